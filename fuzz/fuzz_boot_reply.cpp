// The bootloader's replies as the loaders evaluate them: datagrams of any length and content,
// and countdown ticks between them, fed to a flashing procedure of a three-block image (a reply
// shorter than the 4 bytes that make one must change nothing), resends on. Whatever the printer
// says, the procedure sends only whole frames of the image's blocks, in order, never a block past
// the last, and its gauge stays within 0..100 %; a frame is sent again only once the
// acknowledgements are known to be numbered, and the end frame only after an acknowledgement
// counted for the last block.
//
// Input: a sequence of pieces, each a control byte (low 4 bits: the reply's length, high 4
// bits: countdown ticks before it) and that many reply bytes.

#include <cstddef>
#include <cstdint>

#include "flash/BootProtocol.h"
#include "flash/FirmwareImage.h"
#include "fuzz/FuzzCheck.h"

using namespace krvload;

namespace {

constexpr std::uint16_t kImageBlocks = 3;

TFirmwareImage threeBlockImage() {
    TFirmwareImage image;
    for (std::uint16_t k = 0; k < kImageBlocks; ++k)
        image.Blocks += QByteArray(kBlockBytes, char('a' + k));
    image.BlockCount = kImageBlocks;
    return image;
}

TBootReply expectedClass(QByteArrayView reply) {
    if (reply.size() < kReplyMinBytes)
        return TBootReply::incomplete;
    if (reply.first(4) == QByteArrayView("SKRV"))
        return TBootReply::greeting;
    if (reply.first(2) == QByteArrayView("OK"))
        return TBootReply::acknowledgement;
    return reply[0] == 'E' ? TBootReply::error_reply : TBootReply::unknown;
}

void checkFrame(const TFirmwareImage& image, const TReplyStep& step, std::uint16_t block) {
    if (step.frame.isEmpty())
        return;
    FUZZ_CHECK(step.frame.size() == kFrameBytes);
    if (step.finished) {
        FUZZ_CHECK(step.frame == EndFrame());
        return;
    }
    FUZZ_CHECK(block < image.BlockCount);
    FUZZ_CHECK(step.frame == BlockFrame(block, image.Block(block)));
}

void evaluate(TFlashProcedure& procedure, const TFirmwareImage& image, QByteArrayView reply) {
    const bool wasActive = procedure.Active();
    const TReplyStep step = procedure.Evaluate(reply);
    FUZZ_CHECK(step.reply == expectedClass(reply));
    FUZZ_CHECK(procedure.CurrentBlock() < image.BlockCount);
    if (!wasActive) {
        FUZZ_CHECK(step.frame.isEmpty() && !step.finished && !step.failed);
        return;
    }
    checkFrame(image, step, procedure.CurrentBlock());
    if (step.progressPercent)
        FUZZ_CHECK(*step.progressPercent >= 0 && *step.progressPercent <= 100);
    // A procedure fails on an error reply, on a greeting once more than it may start over, or
    // on a block found counted on an acknowledgement that named another.
    FUZZ_CHECK(step.failed == (step.reply == TBootReply::error_reply || step.tooManyRestarts ||
                               step.unacknowledgedBlock.has_value()));
    if (step.unacknowledgedBlock)
        FUZZ_CHECK(step.reply == TBootReply::acknowledgement &&
                   *step.unacknowledgedBlock < image.BlockCount);
    if (step.finished)
        FUZZ_CHECK(step.reply == TBootReply::acknowledgement);
    if (step.tooManyRestarts)
        FUZZ_CHECK(step.reply == TBootReply::greeting && procedure.Restarts() > kMaxRestarts);
    if (step.restarted)
        FUZZ_CHECK(step.reply == TBootReply::greeting && procedure.Restarts() <= kMaxRestarts);
    if (step.finished || step.failed)
        FUZZ_CHECK(!procedure.Active());
    FUZZ_CHECK(procedure.TakeCompleted() == step.finished);
}

void tick(TFlashProcedure& procedure, const TFirmwareImage& image, int ticks) {
    for (int i = 0; i < ticks; ++i) {
        const std::uint32_t before = procedure.Countdown();
        const TAckNumbering numbering = procedure.Numbering();
        const TTickStep step = procedure.Tick();
        if (step.secondsLeft)
            FUZZ_CHECK(*step.secondsLeft == before / kTicksPerSecond);
        if (step.timedOut)
            FUZZ_CHECK(!procedure.Active() && !step.step);
        if (!step.step)
            continue;
        if (step.step->use == TReplyUse::resent)
            FUZZ_CHECK(numbering == TAckNumbering::numbered);
        checkFrame(image, *step.step, procedure.CurrentBlock());
        FUZZ_CHECK(procedure.TakeCompleted() == step.step->finished);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const TFirmwareImage image = threeBlockImage();
    TFlashProcedure procedure;
    procedure.UseImage(&image);
    procedure.SetResend(true);
    procedure.Begin();
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t control = data[at++];
        const std::size_t length = std::min<std::size_t>(control & 0x0F, size - at);
        tick(procedure, image, control >> 4);
        const QByteArrayView reply(data + at, qsizetype(length));
        at += length;
        evaluate(procedure, image, reply);
        if (!procedure.Active()) { // the user starts the next procedure
            procedure.UseImage(&image);
            procedure.Begin();
        }
    }
    return 0;
}
