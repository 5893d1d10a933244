#pragma once
// The exchange sequencer: the configurator talks to the printer only in scripted request/reply
// exchanges. A step table lists the step routines of one exchange in order and ends with an
// empty entry (nullptr). The sequencer keeps the current step, hands each command to the active
// transport, appends every received chunk to the reply buffer, hands the buffer to the current
// step after each chunk, and declares the exchange dead when the printer stays silent for about
// 1.1 s, or when what it sends cannot be the reply.
//
// Step routines follow one of two conventions:
//   request step: AdvanceStep(), then SendToPrinter(command) - whatever the printer answers
//                 goes to the following entry;
//   reply step:   returns at once while the reply is incomplete (the bytes stay, the next chunk
//                 is appended); when complete, acts on it, sets ReplyLength(0) and NextStep().
//
// Two bounds end a wait, each counted in ticks of Timer1 (100 ms):
//   the reply countdown  SendToPrinter and ArmCountdown set it to kReplyCountdownTicks; every
//                        chunk the receive handlers hand over arms it again. Each tick stops
//                        Timer1; a non-zero countdown is decremented and Timer1 enabled again (a
//                        fresh period from that moment). So the eleventh tick after the last
//                        arming, about 1.1 s after the last byte, finds the printer silent.
//   the reply limit      SendToPrinter starts it at ReplyLimitTicks(); chunks never extend it.
//                        A request whose reply is not complete when it runs out is answered by
//                        something that is not the printer (a device that keeps talking, a
//                        line of noise, a reply that never ends). A full reply buffer whose step
//                        still waits ends the exchange the same way at the next tick.
// Arming while Timer1 runs leaves its period alone (TTimer's rule), so however often bytes
// come the ticks keep their pace and both bounds are reached.
// A dead exchange has no current step any more and the owner's LinkLost(why) runs, `why`
// telling silence (nothing came since the request) from bytes that formed no reply.
//
// Owner must provide:  bool WriteToLink(const quint8* bytes, int length);  (false: the bytes did
//                      not leave whole) and  void LinkLost(DeadExchange why);
// Everything runs on the GUI thread; step routines never run concurrently with one another.
//
// Starting a table while another runs simply replaces the current step: the next chunk goes to
// the new table. Starting a table empties the reply buffer: bytes left over from an exchange that
// died (or from a device that kept talking until the buffer was full) would otherwise stand in
// front of the new table's first reply, or leave it no room at all. A chunk that would carry the
// reply past kReplyBufferSize keeps only the bytes that fit; nothing is ever written past the
// buffer.

#include <QtGlobal>
#include <algorithm>
#include <array>
#include <cstring>

#include "printer/Records.h"
#include "toolkit/core/Timer.h"

inline constexpr int kReplyBufferSize = 1024;
inline constexpr int kReplyCountdownTicks = 10;
inline constexpr int kCountdownTickMs = 100;

// The reply limit at a line speed: the countdown's time for the first byte, the longest reply
// (a 256-byte record) on the wire at 10 bits a byte, and a second for a printer that pauses in
// the middle of a reply. 22 ticks at 115200 bit/s, 24 at 9600, 64 at 600; a line speed that is
// not positive counts as the slowest the printer has (600 bit/s).
inline constexpr int kReplyLimitSlackTicks = 10;
constexpr int replyLimitTicks(int lineSpeed) {
    const int speed = lineSpeed > 0 ? lineSpeed : kSlowestLineSpeed;
    const int wireMs = (int(kRecordReplySize) * kLineMsBitsPerByte + speed - 1) / speed;
    const int wireTicks = (wireMs + kCountdownTickMs - 1) / kCountdownTickMs;
    return kReplyCountdownTicks + 1 + wireTicks + kReplyLimitSlackTicks;
}

// Why an exchange died.
enum class DeadExchange {
    silence,  // not a byte since the request, for the whole countdown
    no_reply, // bytes came, but no reply the step takes: within the reply limit, or before the
              // reply buffer was full
};

template <typename Owner> class ExchangeSequencer {
public:
    using StepRoutine = void (Owner::*)();
    using StepTable = const StepRoutine*; // ends with a nullptr entry

    ExchangeSequencer(Owner& owner, TTimer& timer1);

    void StartSteps(StepTable table);
    void NextStep();
    void AdvanceStep();
    // The owner's write, then the countdown and the reply limit start. Returns the write's
    // result: a step may end the exchange on it; the sequencer does not.
    bool SendToPrinter(const quint8* bytes, int length);
    void AcceptChunk(const quint8* bytes, int n);
    void ArmCountdown();
    void StopCountdown();
    void Timer1Timer(QObject* sender);

    // The reply limit of every request from now on, in ticks (replyLimitTicks of the line).
    void SetReplyLimitTicks(int ticks) { replyLimit_ = std::max(ticks, kReplyCountdownTicks + 2); }
    int ReplyLimitTicks() const { return replyLimit_; }

    // No exchange is running (the receive handlers then drop what arrives).
    bool Idle() const { return current_ == nullptr; }
    void EndExchange() { current_ = nullptr; } // current step := none, nothing else

    const quint8* ReplyBuffer() const { return reply_.data(); }
    quint32 ReplyLength() const { return replyLength_; }
    void SetReplyLength(quint32 length) {
        replyLength_ = std::min<quint32>(length, kReplyBufferSize);
    }
    int Countdown() const { return countdown_; }
    void SetCountdown(int ticks) { countdown_ = ticks; }
    StepTable CurrentStep() const { return current_; }

private:
    void run() { (owner_.*(*current_))(); }
    void die(DeadExchange why);

    Owner& owner_;
    TTimer& timer1_;
    StepTable current_ = nullptr;
    std::array<quint8, kReplyBufferSize> reply_{};
    quint32 replyLength_ = 0;
    int countdown_ = kReplyCountdownTicks;
    int replyLimit_ = replyLimitTicks(0);
    int limitLeft_ = replyLimitTicks(0); // ticks the request sent last has left for its reply
    bool heard_ = false;                 // a byte came since the request sent last
};

// ---- how it works --------------------------------------------------------------------------

template <typename Owner>
ExchangeSequencer<Owner>::ExchangeSequencer(Owner& owner, TTimer& timer1)
    : owner_(owner), timer1_(timer1) {
    timer1_.SetInterval(kCountdownTickMs);
    timer1_.OnTimer = [this](QObject* sender) { Timer1Timer(sender); };
}

template <typename Owner> void ExchangeSequencer<Owner>::StartSteps(StepTable table) {
    if (table == nullptr || table[0] == nullptr) {
        StopCountdown();
        return;
    }
    current_ = table;
    replyLength_ = 0;
    limitLeft_ = replyLimit_;
    heard_ = false;
    run();
}

template <typename Owner> void ExchangeSequencer<Owner>::NextStep() {
    AdvanceStep();
    if (current_ != nullptr)
        run();
}

template <typename Owner> void ExchangeSequencer<Owner>::AdvanceStep() {
    if (current_ != nullptr && current_[1] != nullptr) {
        ++current_;
        return;
    }
    current_ = nullptr;
    replyLength_ = 0;
    StopCountdown();
}

template <typename Owner>
bool ExchangeSequencer<Owner>::SendToPrinter(const quint8* bytes, int length) {
    const bool whole = owner_.WriteToLink(bytes, length);
    limitLeft_ = replyLimit_;
    heard_ = false;
    ArmCountdown(); // armed whatever the write did: the countdown ends the exchange, and the
                    // owner tells the write's failure
    return whole;
}

template <typename Owner> void ExchangeSequencer<Owner>::AcceptChunk(const quint8* bytes, int n) {
    if (current_ == nullptr || n <= 0)
        return;
    heard_ = true;
    const quint32 room = kReplyBufferSize - replyLength_;
    const quint32 taken = std::min<quint32>(static_cast<quint32>(n), room);
    std::memcpy(reply_.data() + replyLength_, bytes, taken);
    replyLength_ += taken;
    run();
    // The buffer is full and the step still waits: no byte can complete its reply now. The next
    // tick ends the exchange (not this call: the owner lets the link go, which its receive
    // handler, still running, must not see happen underneath it).
    if (current_ != nullptr && replyLength_ >= quint32(kReplyBufferSize))
        limitLeft_ = 0;
}

template <typename Owner> void ExchangeSequencer<Owner>::ArmCountdown() {
    countdown_ = kReplyCountdownTicks;
    timer1_.SetEnabled(true);
}

template <typename Owner> void ExchangeSequencer<Owner>::StopCountdown() {
    timer1_.SetEnabled(false);
}

template <typename Owner> void ExchangeSequencer<Owner>::Timer1Timer(QObject*) {
    timer1_.SetEnabled(false);
    // The reply limit counts while a step waits for a reply, however often chunks armed the
    // countdown again.
    if (current_ != nullptr && --limitLeft_ <= 0) {
        die(heard_ ? DeadExchange::no_reply : DeadExchange::silence);
        return;
    }
    if (countdown_ != 0) {
        --countdown_;
        timer1_.SetEnabled(true);
        return;
    }
    die(heard_ && current_ != nullptr ? DeadExchange::no_reply : DeadExchange::silence);
}

// The exchange is dead. The reply length stays as it is; the next table starts empty.
template <typename Owner> void ExchangeSequencer<Owner>::die(DeadExchange why) {
    current_ = nullptr;
    owner_.LinkLost(why);
}
