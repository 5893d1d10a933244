#pragma once
// The exchange sequencer: the configurator talks to the printer only in scripted request/reply
// exchanges. A step table lists the step routines of one exchange in order and ends with an
// empty entry (nullptr). The sequencer keeps the current step, hands each command to the active
// transport, appends every received chunk to the reply buffer, hands the buffer to the current
// step after each chunk, and declares the printer dead when no byte arrives for about 1.1 s.
//
// Step routines follow one of two conventions:
//   request step: AdvanceStep(), then SendToPrinter(command) - whatever the printer answers
//                 goes to the following entry;
//   reply step:   returns at once while the reply is incomplete (the bytes stay, the next chunk
//                 is appended); when complete, acts on it, sets ReplyLength(0) and NextStep().
//
// The reply countdown: SendToPrinter and ArmCountdown set it to kReplyCountdownTicks and enable
// Timer1 (100 ms). Each tick stops Timer1; a non-zero countdown is decremented and Timer1 enabled
// again (a fresh period from that moment); at zero the exchange is dead: no step is current any
// more and the owner's LinkLost() runs. So the eleventh tick, about 1.1 s after the last arming,
// ends the exchange. Enabling Timer1 while it runs leaves its period alone (TTimer's rule).
//
// Owner must provide:  void WriteToLink(const quint8* bytes, int length);  void LinkLost();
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

#include "toolkit/core/Timer.h"

inline constexpr int kReplyBufferSize = 1024;
inline constexpr int kReplyCountdownTicks = 10;
inline constexpr int kCountdownTickMs = 100;

template <typename Owner> class ExchangeSequencer {
public:
    using StepRoutine = void (Owner::*)();
    using StepTable = const StepRoutine*; // ends with a nullptr entry

    ExchangeSequencer(Owner& owner, TTimer& timer1);

    void StartSteps(StepTable table);
    void NextStep();
    void AdvanceStep();
    void SendToPrinter(const quint8* bytes, int length);
    void AcceptChunk(const quint8* bytes, int n);
    void ArmCountdown();
    void StopCountdown();
    void Timer1Timer(QObject* sender);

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

    Owner& owner_;
    TTimer& timer1_;
    StepTable current_ = nullptr;
    std::array<quint8, kReplyBufferSize> reply_{};
    quint32 replyLength_ = 0;
    int countdown_ = kReplyCountdownTicks;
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
void ExchangeSequencer<Owner>::SendToPrinter(const quint8* bytes, int length) {
    owner_.WriteToLink(bytes, length); // its result is not examined: silence shows a failure
    ArmCountdown();
}

template <typename Owner> void ExchangeSequencer<Owner>::AcceptChunk(const quint8* bytes, int n) {
    if (current_ == nullptr || n <= 0)
        return;
    const quint32 room = kReplyBufferSize - replyLength_;
    const quint32 taken = std::min<quint32>(static_cast<quint32>(n), room);
    std::memcpy(reply_.data() + replyLength_, bytes, taken);
    replyLength_ += taken;
    run();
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
    if (countdown_ != 0) {
        --countdown_;
        timer1_.SetEnabled(true);
        return;
    }
    // The printer has been silent for the whole countdown. The reply length stays: bytes held
    // now are kept in front of the next exchange's first reply unless a chunk arrives meanwhile.
    current_ = nullptr;
    owner_.LinkLost();
}
