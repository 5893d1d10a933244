/*
 * Builds the loader's frames, classifies the bootloader's replies and steps one flashing procedure
 * from greeting to end frame. Evaluate and Tick are its two inputs, and each returns a step for
 * the caller to carry out, so the state has already moved on when the caller sends the frame. A
 * greeting leads to block 0, and a counted acknowledgement leads to the next block or the end
 * frame. Both inputs end in countAcknowledgement, because an acknowledgement can count on arrival
 * or when its hold runs out. Replies have an effect only after UseImage and Begin.
 */
#include "flash/BootProtocol.h"

namespace krvload {

namespace {

QByteArray frameHeader(char kind, std::uint16_t number) {
    QByteArray header(kFrameHeaderBytes, '\0');
    header[0] = 'W';
    header[1] = kind;
    // Low byte first: number 0x0102 goes out as 02 01.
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
    // qMin keeps first() within the view. A block of full length leaves the resize below nothing
    // to fill (4 + 274 = 278); a shorter one would be padded with FF.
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
    // Widened to 64 bits before multiplying. For 278 bytes at 9600 bit/s, 2780000 / 9600 rounds up
    // to 290 ms, which gives 2290 ms with the margin. bitsPerSecond must be above zero.
    const qint64 bitMs = qint64(bytes) * kLineBitsPerByte * 1000;
    return int((bitMs + bitsPerSecond - 1) / bitsPerSecond) + kFrameWriteMarginMs;
}

TBootReply ClassifyReply(QByteArrayView reply) {
    // Tested first, so that front() here and bytes 2 and 3 in AcknowledgedBlock exist for every
    // reply classified further.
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

std::uint16_t AcknowledgedBlock(QByteArrayView reply) {
    Q_ASSERT(reply.size() >= kReplyMinBytes);
    // The casts to unsigned bytes stop a char of 0x80 or more from spreading its sign over the
    // high byte. Bytes 2C 01 give 300.
    return std::uint16_t(std::uint8_t(reply[2]) | std::uint8_t(reply[3]) << 8);
}

void TFlashProcedure::UseImage(const TFirmwareImage* image) {
    image_ = image;
    currentBlock_ = 0;
}

// The image, the resend setting and the current block are left as they are; the greeting sets the
// block to 0 before a frame is built.
void TFlashProcedure::Begin() {
    active_ = true;
    completed_ = false;
    frameOutstanding_ = false;
    greeted_ = false;
    restarts_ = 0;
    countdown_ = kGreetingCountdownTicks;
    ticksWithoutValidReply_ = 0;
    sameGreetingTicks_ = 0;
    numbering_ = TAckNumbering::unknown;
    ownInARow_ = 0;
    firstUnconfirmed_.reset();
    heldTicksLeft_.reset();
    ticksSinceFrame_ = 0;
    resendsOfFrame_ = 0;
    resendSuspended_ = false;
}

void TFlashProcedure::End() {
    active_ = false;
    completed_ = false;
    frameOutstanding_ = false;
    heldTicksLeft_.reset();
}

QByteArray TFlashProcedure::frameOfCurrentBlock() const {
    return BlockFrame(currentBlock_, image_->Block(currentBlock_));
}

TReplyStep TFlashProcedure::Evaluate(QByteArrayView reply) {
    TReplyStep step;
    step.reply = ClassifyReply(reply);
    // The classification is still returned, with use left at not_evaluated, so the caller can
    // trace a reply that changes nothing.
    if (!active_ || image_ == nullptr || image_->Empty())
        return step;
    switch (step.reply) {
    case TBootReply::greeting:
        takeGreeting(step);
        break;
    case TBootReply::acknowledgement:
        step.named = AcknowledgedBlock(reply);
        takeAcknowledgement(step);
        break;
    case TBootReply::error_reply:
        step.use = TReplyUse::taken;
        failStep(step);
        break;
    case TBootReply::incomplete:
    case TBootReply::unknown:
        break;
    }
    return step;
}

void TFlashProcedure::takeGreeting(TReplyStep& step) {
    if (greeted_ && sameGreetingTicks_ > 0) {
        // The same greeting again. Should it have been a true restart after all, the frame it
        // answered must not be sent to the new bootloader as if it were still awaited.
        step.use = TReplyUse::repeated_greeting;
        resendSuspended_ = true;
        return;
    }
    step.use = TReplyUse::taken;
    // The first greeting is not counted, as greeted_ is still false. With kMaxRestarts at 3, the
    // fourth greeting that would start the transfer over ends the procedure.
    if (greeted_ && ++restarts_ > kMaxRestarts) {
        step.tooManyRestarts = true;
        failStep(step);
        return;
    }
    step.restarted = greeted_;
    greeted_ = true;
    sameGreetingTicks_ = kRepeatedGreetingTicks;
    ReplyArrived();
    ticksWithoutValidReply_ = 0;
    // What was learnt of this pass's acknowledgements starts over with it; the numbering
    // itself is the bootloader's and stays.
    ownInARow_ = 0;
    firstUnconfirmed_.reset();
    heldTicksLeft_.reset();
    currentBlock_ = 0;
    step.closeWaitBox = true;
    sendCurrentBlock(step);
}

void TFlashProcedure::takeAcknowledgement(TReplyStep& step) {
    if (!frameOutstanding_) {
        step.use = TReplyUse::no_frame;
        return;
    }
    // With numbered acknowledgements and block 5 awaited, an "OK" naming 4 falls through to
    // other_block and leaves the countdown running.
    if (step.named == currentBlock_ || numbering_ == TAckNumbering::unnumbered) {
        countAcknowledgement(step, step.named);
        return;
    }
    if (numbering_ == TAckNumbering::numbered) {
        step.use = TReplyUse::other_block;
        return;
    }
    // Numbering unknown: a copy of an earlier acknowledgement, or a bootloader that does not
    // number them. The awaited block's own decides; the first one held keeps its time.
    step.use = TReplyUse::held;
    if (!heldTicksLeft_) {
        heldTicksLeft_ = kHeldAckTicks;
        heldNamed_ = step.named;
    }
}

// named is passed separately because Tick counts a held acknowledgement with a fresh step that has
// no reply bytes.
void TFlashProcedure::countAcknowledgement(TReplyStep& step, std::uint16_t named) {
    step.use = TReplyUse::taken;
    step.named = named;
    heldTicksLeft_.reset();
    resendSuspended_ = false;
    ReplyArrived();
    ticksWithoutValidReply_ = 0;
    step.closeWaitBox = true;
    const bool last = currentBlock_ >= image_->BlockCount - 1;
    if (named == currentBlock_) {
        ++ownInARow_;
    } else {
        ownInARow_ = 0;
        if (!firstUnconfirmed_) {
            firstUnconfirmed_ = currentBlock_;
            unconfirmedNamed_ = named;
        }
        if (numbering_ == TAckNumbering::unknown)
            numbering_ = TAckNumbering::unnumbered;
    }
    // Two in a row that named their blocks (or the last block's own, unlike the one that counted
    // for an earlier block) show a bootloader that numbers its acknowledgements.
    const bool namesItsOwn =
        named == currentBlock_ && !(firstUnconfirmed_ && named == unconfirmedNamed_);
    // Say block 0 counted on an "OK" naming 7, and blocks 1 and 2 are then named properly: the
    // transfer fails for block 0. A bootloader that sends 5 every time, with six blocks, names the
    // last block only by chance; the comparison with unconfirmedNamed_ keeps that from failing the
    // transfer.
    if (numbering_ != TAckNumbering::numbered && namesItsOwn &&
        (ownInARow_ >= 2 || (last && firstUnconfirmed_))) {
        if (firstUnconfirmed_) {
            step.unacknowledgedBlock = firstUnconfirmed_;
            failStep(step);
            return;
        }
        numbering_ = TAckNumbering::numbered;
    }
    if (last) {
        step.frame = EndFrame();
        step.finished = true;
        // The flags are set here instead of through End(), which would clear completed_ and lose
        // the success that TakeCompleted reports.
        frameOutstanding_ = false;
        active_ = false;
        completed_ = true;
        return;
    }
    ++currentBlock_;
    sendCurrentBlock(step);
    // currentBlock_ is already the next block, so this is the share of acknowledged blocks: 3 of 8
    // gives 37.
    step.progressPercent = int(std::uint32_t(currentBlock_) * 100 / image_->BlockCount);
}

void TFlashProcedure::sendCurrentBlock(TReplyStep& step) {
    step.frame = frameOfCurrentBlock();
    frameOutstanding_ = true;
    ticksSinceFrame_ = 0;
    resendsOfFrame_ = 0;
}

void TFlashProcedure::failStep(TReplyStep& step) {
    step.failed = true;
    End();
}

std::optional<TReplyStep> TFlashProcedure::resendDue() {
    if (!resend_ || numbering_ != TAckNumbering::numbered || !frameOutstanding_ || resendSuspended_)
        return std::nullopt;
    // An unanswered frame goes again at ticks 5, 10, 15 and 20. The countdown is not set anew, so
    // the time-out still comes after 30 ticks.
    if (++ticksSinceFrame_ < kResendAfterTicks || resendsOfFrame_ >= kMaxResendsPerFrame)
        return std::nullopt;
    ticksSinceFrame_ = 0;
    ++resendsOfFrame_;
    TReplyStep step;
    step.reply = TBootReply::incomplete;
    step.use = TReplyUse::resent;
    step.frame = frameOfCurrentBlock();
    return step;
}

TTickStep TFlashProcedure::Tick() {
    TTickStep step;
    // Read before the decrement, so a countdown of 150 shows 15 on the first tick.
    if (countdown_ % kTicksPerSecond == 0)
        step.secondsLeft = countdown_ / kTicksPerSecond;
    if (countdown_ > 0)
        --countdown_;
    ++ticksWithoutValidReply_;
    if (sameGreetingTicks_ > 0)
        --sameGreetingTicks_;
    const bool runOut = countdown_ == 0 || ticksWithoutValidReply_ >= kNoValidReplyTicks;
    // Looked at before the time-out: an acknowledgement still held when the countdown runs out is
    // counted, which sets the countdown anew or ends the procedure by its own outcome.
    if (heldTicksLeft_ && active_) {
        if (--*heldTicksLeft_ == 0 || runOut) {
            TReplyStep counted;
            counted.reply = TBootReply::acknowledgement;
            countAcknowledgement(counted, heldNamed_);
            step.step = counted;
            return step;
        }
    }
    if (runOut) {
        End();
        step.timedOut = true;
        return step;
    }
    if (active_)
        step.step = resendDue();
    return step;
}

bool TFlashProcedure::TakeCompleted() {
    const bool completed = completed_;
    completed_ = false;
    return completed;
}

} // namespace krvload
