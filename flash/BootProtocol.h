#pragma once
// The printer's bootloader exchange, as both loaders run it (krvload-com over the serial line,
// krvload-eth over UDP), without any I/O.
//
//   loader                                printer
//   boot request 1B 42        ──────────► firmware starts its bootloader
//                             ◄────────── greeting "SKRV"
//   block frame 0             ──────────►
//                             ◄────────── acknowledgement "OK" + 2 bytes
//   block frame 1 … N−1       ──────────►  (one per acknowledgement)
//                             ◄────────── "OK" …
//   end frame                 ──────────► the printer restarts with the new firmware
//
// An error reply ("E" …) ends the exchange; a greeting in the middle of a transfer means the
// bootloader started over, and the transfer starts over from block 0, at most kMaxRestarts
// times in one procedure: a bootloader that keeps starting over never takes the image, and the
// next greeting ends the procedure as an error reply does. Multi-byte numbers are little-endian.
//
// A reply counts once, and only for the frame it answers. An acknowledgement is "OK" and two
// bytes; a bootloader that numbers them puts the block it took there (little-endian), and the
// procedure learns from the first acknowledgements of each transfer whether this one does:
//   unknown     until shown: an acknowledgement naming the awaited block counts at once; one
//               naming another block (a copy of an earlier one, a late answer, or a bootloader
//               that does not number them) is held for kHeldAckTicks and counts only if the
//               awaited block's own does not come meanwhile.
//   numbered    blocks 0 and 1 were acknowledged by acknowledgements naming them: from then on
//               only the awaited block's own counts; any other is dropped and feeds no countdown.
//   unnumbered  a held acknowledgement counted: any "OK" answers the frame sent last, as the
//               protocol has it (and nothing may be sent twice: such a bootloader may place blocks
//               by the order they come in).
// A transfer that counted a block on an acknowledgement not naming it, and whose
// acknowledgements then name their blocks after all (two in a row, or the last block's own),
// fails naming that block: its own acknowledgement never came. Before the greeting no block
// frame is outstanding, so an "OK" then (a late answer to an ended procedure, a stray datagram)
// is ignored: advancing on it would skip block 0. A greeting within kRepeatedGreetingTicks of
// the one before is that greeting again (an echo, a duplicated datagram), not a restart.
//
// With resends on (SetResend, krvctl's --resend), and only once the acknowledgements are known
// to be numbered, a block frame without its acknowledgement for kResendAfterTicks is sent again,
// at most kMaxResendsPerFrame times; the reply countdown runs on as before and ends the
// procedure as usual.
//
// TFlashProcedure is the loaders' shared state of one flashing procedure: the current block,
// the active and completed flags and the reply countdown. The window feeds it replies and
// countdown ticks and carries out what it answers (send a frame, move the gauge, end). It lives
// on the GUI thread; only Active() may be read from another thread.
//
//   idle ──Begin──► waiting for greeting ──greeting──► transferring ──ack of last──► idle
//                        │  (countdown 150 ticks)          │ (countdown 30 ticks)   (success)
//                        └── error reply / time-out / Cancel / a frame lost ──┴──► idle
//   Only a reply the procedure takes (the greeting, the acknowledgement of the frame sent last,
//   an error reply) sets the countdown anew; bytes that form no such reply leave it running, so
//   a line that trickles noise still ends in the time-out.

#include <QByteArray>
#include <QByteArrayView>
#include <atomic>
#include <cstdint>
#include <optional>

#include "flash/FirmwareImage.h"

namespace krvload {

// ---- Frames sent by the loader ------------------------------------------------------------------
inline constexpr qsizetype kBootRequestBytes = 2;
inline constexpr char kBootRequest[kBootRequestBytes] = {0x1B, 0x42}; // ESC B
inline constexpr qsizetype kFrameHeaderBytes = 4; // 'W', 'F' or 'R', block number
inline constexpr qsizetype kFrameBytes = kFrameHeaderBytes + kBlockBytes; // 278
inline constexpr std::uint16_t kEndFrameBlockNumber = 0xFFFF;
inline constexpr char kFillByte = char(0xFF); // the end frame's data field

QByteArray BootRequest();
// "WF", block number (16-bit LE), the 274 bytes of the block. block must be kBlockBytes long.
QByteArray BlockFrame(std::uint16_t number, QByteArrayView block);
// "WR", FF FF, 274 bytes of FF.
QByteArray EndFrame();

// ---- Replies of the bootloader ------------------------------------------------------------------
// A reply is evaluated once 4 bytes are held; only its first bytes are examined.
inline constexpr qsizetype kReplyMinBytes = 4;

enum class TBootReply {
    incomplete,      // fewer than 4 bytes
    greeting,        // "SKRV"
    acknowledgement, // "OK" and two bytes (see AcknowledgedBlock)
    error_reply,     // "E" (the rest not examined)
    unknown,         // anything else
};

TBootReply ClassifyReply(QByteArrayView reply);
// Bytes 2 and 3 of a reply as a 16-bit little-endian number: the block an acknowledgement names
// when the bootloader numbers them. reply must hold kReplyMinBytes.
std::uint16_t AcknowledgedBlock(QByteArrayView reply);

// ---- Reply countdown ----------------------------------------------------------------------------
inline constexpr int kCountdownTickMs = 100;
inline constexpr std::uint32_t kTicksPerSecond = 1000 / kCountdownTickMs;
inline constexpr std::uint32_t kGreetingCountdownTicks = 150; // 15 s for the bootloader to greet
inline constexpr std::uint32_t kReplyCountdownTicks = 30;     // 3 s for each later reply
// A second bound, over the countdown: without a greeting or a taken acknowledgement for this
// long the procedure times out, however often ReplyArrived() has set the countdown anew (the
// procedure itself calls it only for the replies it takes, so there the countdown ends first).
inline constexpr std::uint32_t kNoValidReplyTicks = 150; // 15 s
// Greetings in the middle of a transfer that start it over, per procedure.
inline constexpr int kMaxRestarts = 3;

// ---- One reply, one frame -------------------------------------------------------------------
// How long an acknowledgement that names another block waits for the awaited block's own while
// the numbering is not known yet: a bootloader answers well within it, and a bootloader that
// does not number its acknowledgements pays it once per transfer (at block 0 or 1).
inline constexpr std::uint32_t kHeldAckTicks = 10; // 1 s
// A greeting this soon after the one before is that one again: a copy arrives within the
// network's or the line's delay (milliseconds), while a bootloader that starts over is reset
// and started first. A true restart inside it is not lost either: the frame it answered gets no
// acknowledgement, and the procedure ends in its time-out (nothing is resent meanwhile).
inline constexpr std::uint32_t kRepeatedGreetingTicks = 10; // 1 s
// Resends (only with SetResend, only once the acknowledgements are known to be numbered): a
// frame without its acknowledgement this long is sent again, at most this many times; a
// bootloader on a LAN answers a frame in milliseconds.
inline constexpr std::uint32_t kResendAfterTicks = 5; // 0.5 s
inline constexpr int kMaxResendsPerFrame = 4;

enum class TAckNumbering {
    unknown,    // not shown yet by this transfer
    numbered,   // bytes 2 and 3 name the block acknowledged
    unnumbered, // they do not (or not reliably): any "OK" answers the frame sent last
};

// ---- Time a frame may take to leave ------------------------------------------------------------
// A frame on the serial line must be gone within its own wire time (10 bits a byte: start bit,
// 8 data bits, stop bit) plus this margin; a stalled adapter must not freeze the window for
// minutes, byte after byte.
inline constexpr int kLineBitsPerByte = 10;
inline constexpr int kFrameWriteMarginMs = 2000;
// Whole milliseconds (rounded up) for `bytes` at `bitsPerSecond`, plus the margin.
int FrameWriteLimitMs(qsizetype bytes, int bitsPerSecond);

// What the procedure made of a reply (for the trace).
enum class TReplyUse {
    not_evaluated,     // inactive, not a reply, or an image with no block
    taken,             // the greeting, an error reply, an acknowledgement that counted
    no_frame,          // an acknowledgement with no block frame outstanding
    held,              // an acknowledgement naming another block, held (numbering unknown)
    other_block,       // an acknowledgement naming another block than the awaited one: dropped
    repeated_greeting, // the greeting again within kRepeatedGreetingTicks: dropped
    resent,            // (ticks only) the frame was sent again
};

// What the window does after a reply was evaluated, in this order: close the wait box, send
// the frame, set the gauge; `finished` (the end frame went, success) or `failed` end the
// procedure.
struct TReplyStep {
    TBootReply reply = TBootReply::incomplete;
    TReplyUse use = TReplyUse::not_evaluated;
    bool closeWaitBox = false;
    QByteArray frame; // empty: nothing to send
    std::optional<int> progressPercent;
    bool finished = false;
    bool failed = false;          // an error reply, or one of the two below
    bool restarted = false;       // a greeting mid-transfer: the transfer starts over at block 0
    bool tooManyRestarts = false; // with failed: one greeting more than kMaxRestarts allows
    // With failed: the acknowledgements name their blocks after all, and the one that counted
    // for this block named another: the block may not have been programmed.
    std::optional<std::uint16_t> unacknowledgedBlock;
    std::uint16_t named = 0; // an acknowledgement's bytes 2 and 3 (AcknowledgedBlock)
};

// What a countdown tick asks for: a new seconds figure for the wait box, the time-out, or a
// step to carry out as after a reply (a held acknowledgement counted, a frame sent again).
struct TTickStep {
    std::optional<std::uint32_t> secondsLeft;
    bool timedOut = false;
    std::optional<TReplyStep> step;
};

class TFlashProcedure {
public:
    // The image the next procedure sends (owned by the window; must outlive the procedure).
    // Sets the current block to 0.
    void UseImage(const TFirmwareImage* image);
    // Resends for the next procedures (off by default; see the top of this file).
    void SetResend(bool resend) { resend_ = resend; }

    // A procedure starts: active, countdown 150 ticks, completed cleared, no frame outstanding,
    // the acknowledgements' numbering unknown.
    void Begin();
    // A procedure ends without success (error reply shown, a frame lost, time-out, Cancel).
    void End();

    // A reply was taken: the next one must come within 30 ticks (Evaluate does this itself for
    // every reply it takes; bytes that form none must not call it).
    void ReplyArrived() { countdown_ = kReplyCountdownTicks; }
    // Evaluates one reply of at least 4 bytes (see TReplyStep). Only while active; an
    // acknowledgement only while a block frame is outstanding (after the greeting).
    TReplyStep Evaluate(QByteArrayView reply);
    // One tick of the 100 ms countdown; times out when the countdown runs out or when no
    // valid reply came for kNoValidReplyTicks. A held acknowledgement counts when its hold ends
    // (or when the countdown runs out meanwhile: it came in time).
    TTickStep Tick();
    // True once after the end frame was sent: the success message is shown once.
    bool TakeCompleted();

    bool Active() const { return active_; }
    bool Completed() const { return completed_; }
    // The bootloader greeted in this procedure.
    bool Greeted() const { return greeted_; }
    std::uint16_t CurrentBlock() const { return currentBlock_; }
    std::uint32_t Countdown() const { return countdown_; }
    // Greetings that started the transfer over in this procedure.
    int Restarts() const { return restarts_; }
    TAckNumbering Numbering() const { return numbering_; }

private:
    QByteArray frameOfCurrentBlock() const;
    void takeGreeting(TReplyStep& step);
    void takeAcknowledgement(TReplyStep& step);
    // The acknowledgement (naming `named`) counts for the current block.
    void countAcknowledgement(TReplyStep& step, std::uint16_t named);
    void sendCurrentBlock(TReplyStep& step);
    void failStep(TReplyStep& step);
    std::optional<TReplyStep> resendDue();

    const TFirmwareImage* image_ = nullptr;
    std::uint16_t currentBlock_ = 0;
    std::atomic<bool> active_{false}; // also read by krvload-eth's UDP listener thread
    bool completed_ = false;
    bool frameOutstanding_ = false; // a block frame went and its acknowledgement is awaited
    bool greeted_ = false;          // the bootloader greeted in this procedure
    int restarts_ = 0;
    std::uint32_t countdown_ = 0;
    std::uint32_t ticksWithoutValidReply_ = 0;
    std::uint32_t sameGreetingTicks_ = 0; // > 0: a greeting now is the last one again

    // The acknowledgements' numbering, learnt per procedure.
    TAckNumbering numbering_ = TAckNumbering::unknown;
    int ownInARow_ = 0; // acknowledgements in a row (this pass) that named the block they answered
    std::optional<std::uint16_t> firstUnconfirmed_; // counted on one that named another block
    std::uint16_t unconfirmedNamed_ = 0;            // the block that one named
    std::optional<std::uint32_t> heldTicksLeft_;    // an acknowledgement is held
    std::uint16_t heldNamed_ = 0;                   // the block the held one names

    bool resend_ = false;
    std::uint32_t ticksSinceFrame_ = 0;
    int resendsOfFrame_ = 0;
    bool resendSuspended_ = false; // a greeting came that was taken for a copy
};

} // namespace krvload
