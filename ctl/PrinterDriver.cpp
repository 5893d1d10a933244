#include "ctl/PrinterDriver.h"

#include <QEventLoop>
#include <QLoggingCategory>
#include <QTimer>

#include "ctl/CommandLine.h"
#include "ctl/Interrupts.h"

// QT_LOGGING_RULES="krv.ctl=true" traces how each step of a command ended.
Q_LOGGING_CATEGORY(lcCtl, "krv.ctl", QtWarningMsg)

namespace krvctl {

namespace {

using Session = PrinterSession;

const QString kSilentReason = QStringLiteral("the printer does not answer");

// The serial line's handshake as the target names it (RTS/CTS, the printer's factory setting,
// when it names none).
Session::FlowControl sessionFlow(SerialFlow flow) {
    switch (flow) {
    case SerialFlow::None:
        return Session::FlowControl::none;
    case SerialFlow::XonXoff:
        return Session::FlowControl::xon_xoff;
    case SerialFlow::RtsCts:
        break;
    }
    return Session::FlowControl::rts_cts;
}

} // namespace

Session::SerialLink serialLinkOf(const Target& target) {
    return {target.device, target.speed, sessionFlow(target.flow)};
}

Session::TcpLink tcpLinkOf(const Target& target) {
    return {target.host, QString::number(target.port)};
}

PrinterDriver::PrinterDriver(const Target& target) : target_(target) {
    connectSessionEvents();
    QObject::connect(&Interrupts::instance(), &Interrupts::interrupted, &context_,
                     [this](int status) { finish(status, QStringLiteral("interrupted")); });
}

PrinterDriver::~PrinterDriver() {
    close();
}

void PrinterDriver::close() {
    session_.Close();
}

// ---- the calls ----------------------------------------------------------------------------------

Outcome PrinterDriver::open() {
    reading_ = {};
    return run(Awaiting::firstRead, [this] { openLink(); });
}

Outcome PrinterDriver::writeSet1(const RecordBytes& record) {
    reading_.set1.reset();
    set1ReadsLeft_ = 1; // the re-read after the pause
    return run(Awaiting::set1Reread, [this, record] { session_.WriteSet1(record); });
}

Outcome PrinterDriver::factorySet1() {
    reading_.set1.reset();
    set1ReadsLeft_ = 2; // everything at once, then the re-read after the pause
    return run(Awaiting::set1Reread, [this] { session_.FactorySet1(); });
}

Outcome PrinterDriver::writeSet2(const Set2Records& records) {
    reading_.set2Printer.reset();
    reading_.set2Network.reset();
    return run(Awaiting::set2Restart, [this, records] { session_.WriteSet2(records); });
}

Outcome PrinterDriver::factorySet2() {
    reading_.set2Printer.reset();
    reading_.set2Network.reset();
    return run(Awaiting::set2Restart, [this] { session_.FactorySet2(); });
}

void PrinterDriver::openLink() {
    if (target_.kind == TargetKind::Tcp) {
        session_.OpenTcp(tcpLinkOf(target_));
        return;
    }
    if (!session_.OpenSerial(serialLinkOf(target_)))
        finish(kExitLinkFailed, session_.LastOpenFailure().reason);
}

// Starts one step and runs the event loop until finish() tells how it ended.
Outcome PrinterDriver::run(Awaiting awaiting, const std::function<void()>& start) {
    if (const int interrupted = Interrupts::instance().status(); interrupted != 0) {
        close();
        return {interrupted, QStringLiteral("interrupted")};
    }
    awaiting_ = awaiting;
    reconnecting_ = false;
    outcome_.reset();
    waiting_ = true;
    start();
    if (!outcome_) {
        QEventLoop loop;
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
    waiting_ = false;
    const Outcome outcome = outcome_.value_or(Outcome{kExitPrinterFailed, kSilentReason});
    qCDebug(lcCtl) << "step ended:" << outcome.status << outcome.reason;
    if (!outcome.done())
        close();
    return outcome;
}

void PrinterDriver::finish(int status, const QString& reason) {
    if (!waiting_ || outcome_)
        return;
    outcome_ = Outcome{status, reason};
    if (quitLoop_)
        quitLoop_();
}

// ---- the session's events -----------------------------------------------------------------------

void PrinterDriver::connectSessionEvents() {
    using Field = Session::IdentificationField;
    using Status = Session::StatusRequest;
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
    session_.OnLinkOpened = [this] { linkOpened_ = true; };
    session_.OnConnectFailed = [this](const QString& reason) { connectFailed(reason); };
    session_.OnLinkLost = [this] { linkLost(); };
    session_.OnReconnecting = [this](const Session::SerialLink&, const Session::TcpLink&) {
        reconnecting_ = true;
    };
    session_.OnReconnectFailed = [this](const QString& reason) { reconnectFailed(reason); };
}

void PrinterDriver::readDone() {
    switch (awaiting_) {
    case Awaiting::firstRead:
        return finish(kExitDone);
    case Awaiting::set1Reread:
        // The read after the pause is the one that counts, as on the window's pages.
        if (--set1ReadsLeft_ == 0)
            finish(kExitDone);
        return;
    case Awaiting::set2Restart:
        if (reconnecting_)
            finish(kExitDone);
        return;
    }
}

void PrinterDriver::connectFailed(const QString& reason) {
    if (!linkOpened_)
        return finish(kExitLinkFailed, reason);
    if (awaiting_ != Awaiting::set2Restart)
        return finish(kExitPrinterFailed, reason);
    // A printer restarting after a set-2 change drops its connection before the reconnect.
    if (reconnecting_)
        reconnectFailed(reason);
}

void PrinterDriver::reconnectFailed(const QString& reason) {
    finish(kExitPrinterFailed,
           QStringLiteral("no link at the new values after the restart: %1").arg(reason));
}

void PrinterDriver::linkLost() {
    // Silence while the printer restarts is not the end when the session still reconnects.
    if (awaiting_ == Awaiting::set2Restart && !reconnecting_ && session_.Timer2->Enabled())
        return;
    finish(kExitPrinterFailed, kSilentReason);
}

} // namespace krvctl
