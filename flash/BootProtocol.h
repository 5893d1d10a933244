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
// An acknowledgement answers the block frame sent last, and only that. Before the greeting no
// block frame is outstanding, so an "OK" then (a late answer to a procedure that has ended, or a
// stray datagram) is ignored: advancing on it would skip block 0 and leave that flash page with
// whatever it held before.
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
    acknowledgement, // "OK" (bytes 2 and 3 not examined)
    error_reply,     // "E" (the rest not examined)
    unknown,         // anything else
};

TBootReply ClassifyReply(QByteArrayView reply);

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

// ---- Time a frame may take to leave ------------------------------------------------------------
// A frame on the serial line must be gone within its own wire time (10 bits a byte: start bit,
// 8 data bits, stop bit) plus this margin; a stalled adapter must not freeze the window for
// minutes, byte after byte.
inline constexpr int kLineBitsPerByte = 10;
inline constexpr int kFrameWriteMarginMs = 2000;
// Whole milliseconds (rounded up) for `bytes` at `bitsPerSecond`, plus the margin.
int FrameWriteLimitMs(qsizetype bytes, int bitsPerSecond);

// What the window does after a reply was evaluated, in this order: close the wait box, send
// the frame, set the gauge; `finished` (the end frame went, success) or `failed` (error reply)
// end the procedure.
struct TReplyStep {
    TBootReply reply = TBootReply::incomplete;
    bool closeWaitBox = false;
    QByteArray frame; // empty: nothing to send
    std::optional<int> progressPercent;
    bool finished = false;
    bool failed = false;
    bool restarted = false;       // a greeting mid-transfer: the transfer starts over at block 0
    bool tooManyRestarts = false; // with failed: one greeting more than kMaxRestarts allows
};

// What a countdown tick asks for: a new seconds figure for the wait box, or the time-out.
struct TTickStep {
    std::optional<std::uint32_t> secondsLeft;
    bool timedOut = false;
};

class TFlashProcedure {
public:
    // The image the next procedure sends (owned by the window; must outlive the procedure).
    // Sets the current block to 0.
    void UseImage(const TFirmwareImage* image);

    // A procedure starts: active, countdown 150 ticks, completed cleared, no frame outstanding.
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
    // valid reply came for kNoValidReplyTicks.
    TTickStep Tick();
    // True once after the end frame was sent: the success message is shown once.
    bool TakeCompleted();

    bool Active() const { return active_; }
    bool Completed() const { return completed_; }
    std::uint16_t CurrentBlock() const { return currentBlock_; }
    std::uint32_t Countdown() const { return countdown_; }
    // Greetings that started the transfer over in this procedure.
    int Restarts() const { return restarts_; }

private:
    QByteArray frameOfCurrentBlock() const;

    const TFirmwareImage* image_ = nullptr;
    std::uint16_t currentBlock_ = 0;
    std::atomic<bool> active_{false}; // also read by krvload-eth's UDP listener thread
    bool completed_ = false;
    bool frameOutstanding_ = false; // a block frame went and its acknowledgement is awaited
    bool greeted_ = false;          // the bootloader greeted in this procedure
    int restarts_ = 0;
    std::uint32_t countdown_ = 0;
    std::uint32_t ticksWithoutValidReply_ = 0;
};

} // namespace krvload
