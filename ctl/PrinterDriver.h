#pragma once
// PrinterDriver: one printer session (session/PrinterSession.h) driven for one
// command of krvctl. Each call starts one step of the command on the session and runs a local
// event loop until the session says it has ended, then returns how it ended:
//
//   open()           opens the target's link, reads identification, status and both sets
//   reread(set)      reads identification, status and one set again over the open link
//   writeSet1(r)     stores set 1; ends with the re-read the session makes 1 s later
//   factorySet1()    restores the factory set 1; ends with the same re-read
//   writeSet2(r)     stores set 2; the printer answers 1B 42 and restarts, the session
//                    reconnects at the new link values and reads set 2 back
//   factorySet2()    restores the factory set 2; the same restart, reconnect (at the link
//                    values last read and, by turns, at the factory ones) and read-back
//
// A write ends when the session says so (OnWriteDone, OnWriteFailed); a printer that stays silent
// while its set-2 reconnect is still pending has not failed yet.
//
// What was read lands in reading(): each call first forgets what it re-reads, so after it the
// reading holds the printer's answers to this call, never stale ones.
//
// Outcome: kExitDone; kExitLinkFailed when the link could not be opened (the reason names the
// port or host and what is wrong: missing, busy, permission with the 'dialout' hint, refused,
// host not found, the name server silent); kExitPrinterFailed when the printer went silent, the
// device answered but not as the printer does (bytes that are no reply), its line hung up or its
// connection broke, a write did not leave whole (the reason names the set, why: held off, hung
// up, and says that the printer may hold part of it), or it did not come back after a restart
// (the outcome then says where the printer now listens). Reasons are worded by FailureText.h;
// the interrupt's status (130, 143) when SIGINT or SIGTERM came (Interrupts.h). A failure lets
// the link go at once (a serial port closed, its printer queues resumed), so the port may be
// opened again as soon as the call returns.
//
// Time: every wait ends by the session's own limits: the reply countdown (about 1.1 s of
// silence) and the reply limit (a few seconds however much a device talks), the pauses of the
// writes, the search for a printer that restarts slowly (PrinterSession::kReconnectSearchMs),
// the TCP connect's time-out. One guard of kGuardMs per call stands behind them, only so that a
// lost event can never leave a script hanging.

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <utility>

#include "ctl/FailureText.h"
#include "ctl/PrinterReading.h"
#include "ctl/Report.h"
#include "ctl/Target.h"
#include "session/PrinterSession.h"

namespace krvctl {

struct Outcome {
    int status = 0; // kExit... or the interrupt's status
    QString reason; // empty when done
    bool done() const { return status == 0; }
};

// The session's link values of a target: a serial target at its speed and flow control, a tcp
// target at its host and port.
PrinterSession::SerialLink serialLinkOf(const Target& target);
PrinterSession::TcpLink tcpLinkOf(const Target& target);
// The other way: `target` moved to the session's link values (a serial target keeps its device,
// a tcp target its kind).
Target targetAt(const Target& target, const PrinterSession::SerialLink& serial,
                const PrinterSession::TcpLink& tcp);

class PrinterDriver {
public:
    // Far beyond the longest step: a set-2 write at 600 bit/s (printer block, 1 s, network
    // block, an 11.6 s restart pause, then identification, status and set 2 read at 60 bytes/s)
    // takes about 26 s, and the search for a slow printer may add its 15 s and a last try.
    static constexpr int kGuardMs = 90000;

    explicit PrinterDriver(const Target& target);
    ~PrinterDriver(); // lets the link go
    PrinterDriver(const PrinterDriver&) = delete;
    PrinterDriver& operator=(const PrinterDriver&) = delete;

    Outcome open();
    // Forgets what it re-reads first, as every call does.
    Outcome reread(PrinterSession::ParameterSet set);
    Outcome writeSet1(const RecordBytes& record);
    Outcome factorySet1();
    Outcome writeSet2(const Set2Records& records);
    Outcome factorySet2();
    // Lets the link go (a serial port with its printer queues resumed). Idempotent.
    void close();

    const PrinterReading& reading() const { return reading_; }
    // The last write or restore failed because a block did not leave whole: the printer may hold
    // part of the set and take the next bytes as the rest of it.
    bool lastWriteCut() const { return lastWriteCut_; }
    // Blocks of the last write or restore that left whole (PrinterSession::BlocksLeftWhole).
    int blocksLeftWhole() const { return session_.BlocksLeftWhole(); }
    // Where the printer now listens, when the last call failed in its set-2 reconnect.
    const std::optional<ReconnectPlace>& reconnectPlace() const { return reconnectPlace_; }
    // The target that reaches the printer after the set-2 reconnect of the last write or
    // restore (the link it reconnected at); none when that was no set-2 write or restore.
    std::optional<Target> reconnectedTarget() const;

private:
    using ParameterSet = PrinterSession::ParameterSet;

    // What ends the running call.
    enum class Awaiting {
        firstRead, // the read that follows the open, or a read again
        write,     // the session's end of a write or restore (OnWriteDone, OnWriteFailed)
    };

    Outcome run(Awaiting awaiting, const std::function<void()>& start);
    Outcome runWrite(ParameterSet set, bool factory, const std::function<void()>& start);
    void forget(ParameterSet set);
    void openLink();
    void connectSessionEvents();
    void readDone();
    void writeDone(ParameterSet set);
    void writeFailed(ParameterSet set, const LinkFailure& failure);
    void connectFailed(const LinkFailure& failure);
    void reconnectFailed(const LinkFailure& failure, const PrinterSession::SerialLink& serial,
                         const PrinterSession::TcpLink& tcp);
    void linkLost(const LinkFailure& failure);
    void finish(int status, const QString& reason = {},
                std::optional<ReconnectPlace> reconnect = std::nullopt);

    Target target_;
    PrinterSession session_;
    PrinterReading reading_;
    Awaiting awaiting_ = Awaiting::firstRead;
    ParameterSet writing_ = ParameterSet::set1; // the set of the running write
    bool factoryWrite_ = false;                 // the running write is a factory restore
    // The running set-2 write has reconnected: at these values.
    std::optional<std::pair<PrinterSession::SerialLink, PrinterSession::TcpLink>> reconnectedAt_;
    bool waiting_ = false;
    bool linkOpened_ = false; // the first open succeeded
    bool lastWriteCut_ = false;
    std::optional<Outcome> outcome_;
    std::optional<ReconnectPlace> reconnectPlace_;
    QObject context_; // receiver of the interrupt, so it is disconnected with the driver
    std::function<void()> quitLoop_;
};

} // namespace krvctl
