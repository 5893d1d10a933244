/*
 * Turns the session's callbacks into blocking calls. A public call clears the part of the reading
 * it will refill, then run() notes what it waits for, starts the step and sits in a local event
 * loop. The callbacks wired in connectSessionEvents() either store an answer in the reading or
 * judge an ending and pass it to finish(), which records the outcome and stops the loop. The same
 * event can mean different things by state: awaiting_, writing_, factoryWrite_ and reconnectedAt_
 * must therefore be set before a step starts. A failed step closes the link; a successful one
 * leaves it open for the next call.
 */
#include "ctl/PrinterDriver.h"

#include <QEventLoop>
#include <QLoggingCategory>
#include <QTimer>

#include "ctl/CommandLine.h"
#include "ctl/FailureText.h"
#include "ctl/Interrupts.h"

// QT_LOGGING_RULES="krv.ctl=true" traces how each step of a command ended.
Q_LOGGING_CATEGORY(lcCtl, "krv.ctl", QtWarningMsg)

namespace krvctl {

namespace {

using Session = PrinterSession;

// The port travels as text in a TcpLink and as a number here; toInt() gives 0 for text that is no
// number.
ReconnectPlace placeOf(const Session::SerialLink& serial, const Session::TcpLink& tcp,
                       bool factory) {
    return {serial.lineSpeed, serial.flow, tcp.host, tcp.port.toInt(), factory};
}

} // namespace

Session::SerialLink serialLinkOf(const Target& target) {
    return {target.device, target.speed, target.flow};
}

Session::TcpLink tcpLinkOf(const Target& target) {
    return {target.host, QString::number(target.port)};
}

Target targetAt(const Target& target, const Session::SerialLink& serial,
                const Session::TcpLink& tcp) {
    Target moved = target;
    if (target.kind == TargetKind::Serial) {
        moved.speed = serial.lineSpeed;
        moved.flow = serial.flow;
    } else {
        moved.host = tcp.host;
        moved.port = tcp.port.toInt();
    }
    return moved;
}

// The callbacks are in place before a link can be opened, so no early event is missed. An
// interrupt ends the running call through finish(); between calls finish() ignores it, and the
// next run() picks it up from Interrupts::status().
PrinterDriver::PrinterDriver(const Target& target) : target_(target) {
    connectSessionEvents();
    QObject::connect(&Interrupts::instance(), &Interrupts::interrupted, &context_,
                     [this](int status) { finish(status, QStringLiteral("interrupted")); });
}

PrinterDriver::~PrinterDriver() {
    close();
}

std::optional<Target> PrinterDriver::reconnectedTarget() const {
    if (!reconnectedAt_)
        return std::nullopt;
    return targetAt(target_, reconnectedAt_->first, reconnectedAt_->second);
}

void PrinterDriver::close() {
    session_.Close();
}

// ---- the calls ----------------------------------------------------------------------------------

Outcome PrinterDriver::open() {
    // Opening starts from nothing: identification, status and both sets are dropped, so a failed
    // open leaves no values of an earlier one.
    reading_ = {};
    return run(Awaiting::firstRead, [this] { openLink(); });
}

// What was read of a set no longer holds once it is read or written again.
void PrinterDriver::forget(ParameterSet set) {
    if (set == ParameterSet::set1) {
        reading_.set1.reset();
    } else {
        // Set 2 arrives as two separate records, so both go together; keeping one could pair an
        // old block with a new one.
        reading_.set2Printer.reset();
        reading_.set2Network.reset();
    }
}

Outcome PrinterDriver::reread(ParameterSet set) {
    forget(set);
    if (set == ParameterSet::set1)
        return run(Awaiting::firstRead, [this] { session_.ReadSet1(); });
    return run(Awaiting::firstRead, [this] { session_.ReadSet2(); });
}

Outcome PrinterDriver::writeSet1(const RecordBytes& record) {
    // Only OnSet1 fills this again. After a write that fails before its re-read, set1 stays empty,
    // and set1Of() would throw on it.
    forget(ParameterSet::set1);
    return runWrite(ParameterSet::set1, false, [this, record] { session_.WriteSet1(record); });
}

Outcome PrinterDriver::factorySet1() {
    forget(ParameterSet::set1);
    return runWrite(ParameterSet::set1, true, [this] { session_.FactorySet1(); });
}

Outcome PrinterDriver::writeSet2(const Set2Records& records) {
    forget(ParameterSet::set2);
    return runWrite(ParameterSet::set2, false, [this, records] { session_.WriteSet2(records); });
}

Outcome PrinterDriver::factorySet2() {
    forget(ParameterSet::set2);
    return runWrite(ParameterSet::set2, true, [this] { session_.FactorySet2(); });
}

// Clears what the previous write left behind. run() doesn't touch lastWriteCut_ or reconnectedAt_,
// so both survive a later reread() and still describe the last write or restore.
Outcome PrinterDriver::runWrite(ParameterSet set, bool factory,
                                const std::function<void()>& start) {
    writing_ = set;
    factoryWrite_ = factory;
    lastWriteCut_ = false;
    reconnectedAt_.reset();
    return run(Awaiting::write, start);
}

void PrinterDriver::openLink() {
    if (target_.kind == TargetKind::Tcp) {
        session_.OpenTcp(tcpLinkOf(target_));
        return;
    }
    // A serial open reports failure by its return value, so finish() is called here while run() is
    // still inside start(), before its loop exists. The end of a TCP open comes later through the
    // callbacks.
    if (!session_.OpenSerial(serialLinkOf(target_)))
        finish(kExitLinkFailed, failureText(session_.LastOpenFailure(), target_));
}

// Starts one step and runs the event loop until finish() tells how it ended.
Outcome PrinterDriver::run(Awaiting awaiting, const std::function<void()>& start) {
    // An interrupt that came between two calls stops the next one before anything is sent to the
    // printer.
    if (const int interrupted = Interrupts::instance().status(); interrupted != 0) {
        close();
        return {interrupted, QStringLiteral("interrupted")};
    }
    awaiting_ = awaiting;
    outcome_.reset();
    reconnectPlace_.reset();
    // Must be set before start(): finish() drops whatever arrives while waiting_ is false, and a
    // step may fail inside start() itself.
    waiting_ = true;
    start();
    // When start() has already produced an outcome the loop is skipped. Nothing would quit it any
    // more, since finish() accepts one outcome per step.
    if (!outcome_) {
        QEventLoop loop;
        // The lambda refers to the local loop, so it must be cleared before this block ends, or a
        // later finish() would call into a destroyed object.
        quitLoop_ = [&loop] { loop.quit(); };
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &loop, [this] {
            finish(kExitPrinterFailed,
                   QStringLiteral("no end of the exchange within %1 s").arg(kGuardMs / 1000));
        });
        guard.start(kGuardMs);
        loop.exec();
        quitLoop_ = nullptr;
    }
    // From here on events are ignored, including those that close() below may raise.
    waiting_ = false;
    // The fallback covers a loop that ended without finish(), for example because the application
    // was told to quit.
    const Outcome outcome = outcome_.value_or(Outcome{kExitPrinterFailed, kSilentReason});
    qCDebug(lcCtl) << "step ended:" << outcome.status << outcome.reason;
    if (!outcome.done())
        close();
    return outcome;
}

void PrinterDriver::finish(int status, const QString& reason,
                           std::optional<ReconnectPlace> reconnect) {
    // The first ending wins. If a cut write is followed by a lost link, the caller still gets the
    // write's reason, which says what state the printer may be in.
    if (!waiting_ || outcome_)
        return;
    outcome_ = Outcome{status, reason};
    reconnectPlace_ = std::move(reconnect);
    // Empty when finish() was called from within start(); run() then sees outcome_ and never
    // enters the loop.
    if (quitLoop_)
        quitLoop_();
}

// ---- the session's events -----------------------------------------------------------------------

void PrinterDriver::connectSessionEvents() {
    using Field = Session::IdentificationField;
    using Status = Session::StatusRequest;
    // Storing an answer never ends a step. A call ends by the done, failed or lost events further
    // down, so a partial reading can remain after a failure.
    session_.OnIdentification = [this](Field field, const QString& text) {
        switch (field) {
        case Field::model:
            reading_.model = text;
            break;
        case Field::maker:
            reading_.maker = text;
            break;
        case Field::firmware:
            reading_.firmware = text;
            break;
        case Field::serial_number:
            reading_.serialNumber = text;
            break;
        }
    };
    session_.OnStatus = [this](Status request, quint8 status) {
        switch (request) {
        case Status::drawer:
            reading_.drawerStatus = status;
            break;
        case Status::offline:
            reading_.offlineStatus = status;
            break;
        case Status::paper:
            reading_.paperStatus = status;
            break;
        }
    };
    session_.OnSet1 = [this](const RecordBytes& record) { reading_.set1 = record; };
    session_.OnSet2Printer = [this](const RecordBytes& record) { reading_.set2Printer = record; };
    session_.OnSet2Network = [this](const RecordBytes& record) { reading_.set2Network = record; };
    session_.OnReadDone = [this] { readDone(); };
    // Never reset, so a connection that fails after the first successful open counts as a printer
    // failure rather than a link failure.
    session_.OnLinkOpened = [this] { linkOpened_ = true; };
    session_.OnConnectFailed = [this](const LinkFailure& failure) { connectFailed(failure); };
    session_.OnLinkLost = [this](const LinkFailure& failure) { linkLost(failure); };
    session_.OnWriteDone = [this](ParameterSet set) { writeDone(set); };
    session_.OnWriteFailed = [this](ParameterSet set, const LinkFailure& failure) {
        writeFailed(set, failure);
    };
    session_.OnReconnecting = [this](const Session::SerialLink& serial,
                                     const Session::TcpLink& tcp) {
        // Noted when the session reports the reconnect, before the read-back has shown that the
        // printer answers there. A further report replaces the values, so the last place tried is
        // kept.
        reconnectedAt_.emplace(serial, tcp);
    };
    session_.OnReconnectFailed =
        [this](const LinkFailure& failure, const Session::SerialLink& serial,
               const Session::TcpLink& tcp) { reconnectFailed(failure, serial, tcp); };
}

// A finished read doesn't end a write, even if it is the write's own read-back; that call waits
// for writeDone().
void PrinterDriver::readDone() {
    if (awaiting_ == Awaiting::firstRead)
        finish(kExitDone);
}

// The set is compared too, so a report about the other set can't end this write.
void PrinterDriver::writeDone(ParameterSet set) {
    if (awaiting_ == Awaiting::write && set == writing_)
        finish(kExitDone);
}

void PrinterDriver::writeFailed(ParameterSet set, const LinkFailure& failure) {
    lastWriteCut_ = true;
    // For a set-2 write with blocksLeftWhole() at 1, the printer block went out and the network
    // block was cut, and the text says so. At 0, for set 1 or for a restore, %2 becomes empty.
    // arg() applies to the literal alone, so a percent sign in the failure text is left as it is.
    const QString name = setName(set == ParameterSet::set1 ? FactorySet::Set1 : FactorySet::Set2);
    // Some of the block may have reached the printer, which then waits for the rest and takes
    // whatever comes next (the next command's bytes) as record bytes.
    finish(kExitPrinterFailed,
           writeFailureText(name, failure, target_) +
               QStringLiteral("; %2the printer may hold part of %1 and wait for its rest: switch "
                              "the printer off and on, then apply %1 again")
                   .arg(name, set == ParameterSet::set2 && !factoryWrite_ && blocksLeftWhole() == 1
                                  ? QStringLiteral("its printer block was stored, the network "
                                                   "block was cut off; ")
                                  : QString()));
}

// Before the first successful open this is the target's own link failing, with its own exit
// status. Later the same event may be part of a restart.
void PrinterDriver::connectFailed(const LinkFailure& failure) {
    if (!linkOpened_)
        return finish(kExitLinkFailed, failureText(failure, target_));
    // A printer restarting after a set-2 change drops its connection before the reconnect, and
    // may drop a try of the reconnect's search (which then tries again).
    if (awaiting_ == Awaiting::write &&
        (session_.ReconnectPending() || session_.ReconnectSearching()))
        return;
    finish(kExitPrinterFailed, failureText(failure, target_));
}

// linkLost() passes references into reconnectedAt_, so that field must not be reset here before
// placeOf() has copied the values.
void PrinterDriver::reconnectFailed(const LinkFailure& failure, const Session::SerialLink& serial,
                                    const Session::TcpLink& tcp) {
    const QString reason = failureText(failure, target_);
    if (!factoryWrite_) {
        finish(kExitPrinterFailed,
               QStringLiteral("no link at the new values after the restart: %1; the printer now "
                              "listens at %2")
                   .arg(reason, linkValuesText(serial, tcp)),
               placeOf(serial, tcp, false));
        return;
    }
    // The restore gave the printer link values nobody read yet: most likely its factory ones.
    const Session::SerialLink factorySerial = factorySerialLink(target_.device);
    const Session::TcpLink factoryTcp = factoryTcpLink();
    // A copy, so that the advice can name the factory speed while target_ keeps the values the
    // user gave. It is used for a serial target only.
    Target atFactorySpeed = target_;
    atFactorySpeed.speed = factorySerial.lineSpeed;
    const QString reach =
        target_.kind == TargetKind::Serial
            ? QStringLiteral("krvctl scan, or the target %1").arg(targetText(atFactorySpeed))
            : QStringLiteral("krvctl scan, or the target tcp:%1:%2")
                  .arg(factoryTcp.host, factoryTcp.port);
    finish(kExitPrinterFailed,
           QStringLiteral("no link after the factory restore: %1; the printer may now be at its "
                          "factory link values (%2): reach it with %3")
               .arg(reason, linkValuesText(factorySerial, factoryTcp), reach),
           placeOf(factorySerial, factoryTcp, true));
}

// The pending check has to come first: while the session still plans a reconnect, values already
// noted in reconnectedAt_ must not turn the silence into a failure.
void PrinterDriver::linkLost(const LinkFailure& failure) {
    // Silence while the printer restarts is not the end when the session still reconnects.
    if (awaiting_ == Awaiting::write && session_.ReconnectPending())
        return;
    // Silence over the reconnected link: the printer is not where the reconnect looked for it.
    if (awaiting_ == Awaiting::write && reconnectedAt_)
        return reconnectFailed(failure, reconnectedAt_->first, reconnectedAt_->second);
    finish(kExitPrinterFailed, failureText(failure, target_));
}

} // namespace krvctl
