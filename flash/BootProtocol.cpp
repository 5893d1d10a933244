/*
 * Builds the frames a loader sends, sorts the printer's answers by their first bytes and keeps the
 * state of one transfer. Evaluate() classifies a reply, moves the state and returns a step holding
 * the frame to send, while Tick() runs the time limits; neither does any I/O. They share active_
 * and the countdown, which a taken greeting or acknowledgement sets anew. Without an image from
 * UseImage() and a Begin(), Evaluate() only classifies.
 */
#include "flash/BootProtocol.h"

namespace krvload {

namespace {

QByteArray frameHeader(char kind, std::uint16_t number) {
    QByteArray header(kFrameHeaderBytes, '\0');
    header[0] = 'W';
    header[1] = kind;
    // Low byte first: block 258 (0x0102) goes out as 02 01.
    header[2] = char(number & 0xFF);
    header[3] = char(number >> 8);
    return header;
}

} // namespace

QByteArray BootRequest() {
    return QByteArray(kBootRequest, kBootRequestBytes);
}

QByteArray BlockFrame(std::uint16_t number, QByteArrayView block) {
    Q_ASSERT(block.size() == kBlockBytes);
    QByteArray frame = frameHeader('F', number);
    // Debug builds assert the length; otherwise a longer block is cut here and a shorter one
    // filled with FF below, so the frame has 278 bytes either way.
    frame.append(block.first(qMin(block.size(), kBlockBytes)));
    frame.resize(kFrameBytes, kFillByte);
    return frame;
}

QByteArray EndFrame() {
    QByteArray frame = frameHeader('R', kEndFrameBlockNumber);
    frame.resize(kFrameBytes, kFillByte);
    return frame;
}

int FrameWriteLimitMs(qsizetype bytes, int bitsPerSecond) {
    const qint64 bitMs = qint64(bytes) * kLineBitsPerByte * 1000;
    // Adding bitsPerSecond − 1 rounds up: 278 bytes at 9600 bit/s take 2,780,000 / 9600 = 289.6,
    // so 290 ms, and the limit is 2290 ms. bitsPerSecond must be above 0.
    return int((bitMs + bitsPerSecond - 1) / bitsPerSecond) + kFrameWriteMarginMs;
}

TBootReply ClassifyReply(QByteArrayView reply) {
    if (reply.size() < kReplyMinBytes)
        return TBootReply::incomplete;
    if (reply.startsWith("SKRV"))
        return TBootReply::greeting;
    if (reply.startsWith("OK"))
        return TBootReply::acknowledgement;
    if (reply.front() == 'E')
        return TBootReply::error_reply;
    return TBootReply::unknown;
}

void TFlashProcedure::UseImage(const TFirmwareImage* image) {
    image_ = image;
    currentBlock_ = 0;
}

void TFlashProcedure::Begin() {
    active_ = true;
    completed_ = false;
    frameOutstanding_ = false;
    greeted_ = false;
    restarts_ = 0;
    countdown_ = kGreetingCountdownTicks;
    ticksWithoutValidReply_ = 0;
}

void TFlashProcedure::End() {
    active_ = false;
    completed_ = false;
    frameOutstanding_ = false;
}

QByteArray TFlashProcedure::frameOfCurrentBlock() const {
    return BlockFrame(currentBlock_, image_->Block(currentBlock_));
}

TReplyStep TFlashProcedure::Evaluate(QByteArrayView reply) {
    TReplyStep step;
    step.reply = ClassifyReply(reply);
    if (!active_ || image_ == nullptr || image_->Empty())
        return step;
    switch (step.reply) {
    case TBootReply::greeting:
        // The first greeting is not counted, because greeted_ is still false. Restarts 1 to 3
        // pass, and the fourth ends the procedure.
        if (greeted_ && ++restarts_ > kMaxRestarts) {
            step.failed = true;
            step.tooManyRestarts = true;
            active_ = false;
            frameOutstanding_ = false;
            break;
        }
        step.restarted = greeted_;
        greeted_ = true;
        ReplyArrived();
        currentBlock_ = 0;
        step.closeWaitBox = true;
        step.frame = frameOfCurrentBlock();
        frameOutstanding_ = true;
        ticksWithoutValidReply_ = 0;
        break;
    case TBootReply::acknowledgement:
        if (!frameOutstanding_)
            break;
        ReplyArrived();
        ticksWithoutValidReply_ = 0;
        step.closeWaitBox = true;
        // With a single block, 0 >= 0 holds and the first acknowledgement already brings the end
        // frame.
        if (currentBlock_ >= image_->BlockCount - 1) {
            step.frame = EndFrame();
            step.finished = true;
            frameOutstanding_ = false;
            active_ = false;
            completed_ = true;
        } else {
            ++currentBlock_;
            step.frame = frameOfCurrentBlock();
            // Computed after the step to the next block: block 50 of 200 gives 25, and the figure
            // stays below 100.
            step.progressPercent = int(std::uint32_t(currentBlock_) * 100 / image_->BlockCount);
        }
        break;
    case TBootReply::error_reply:
        step.failed = true;
        active_ = false;
        break;
    case TBootReply::incomplete:
    case TBootReply::unknown:
        break;
    }
    return step;
}

TTickStep TFlashProcedure::Tick() {
    TTickStep step;
    // Looked at before the decrement: a countdown of 30 reports 3 seconds on its first tick and
    // runs out on its thirtieth.
    if (countdown_ % kTicksPerSecond == 0)
        step.secondsLeft = countdown_ / kTicksPerSecond;
    if (countdown_ > 0)
        --countdown_;
    ++ticksWithoutValidReply_;
    if (countdown_ == 0 || ticksWithoutValidReply_ >= kNoValidReplyTicks) {
        active_ = false;
        step.timedOut = true;
    }
    return step;
}

bool TFlashProcedure::TakeCompleted() {
    const bool completed = completed_;
    completed_ = false;
    return completed;
}

} // namespace krvload
