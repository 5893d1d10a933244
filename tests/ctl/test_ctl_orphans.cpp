// krvctl, the built program, after a copy of the suite died holding a serial port, and when its
// own terminal goes away:
//   - the printer queues that a holder killed with SIGKILL left paused print again once krvctl
//     runs any command (even one that fails), and leave the journal of paused queues; the queues
//     of a holder that still runs stay paused and journalled (against a private cupsd, as root);
//   - a hang-up during an info exchange with a slow printer ends krvctl with 129 and lets the
//     port go; started with SIGHUP ignored, as nohup starts it, krvctl runs the exchange to its
//     end and prints the printer's data.

#include "TestMain.h"

#include "PrivateCupsd.h"
#include "ctl/CommandLine.h"
#include "queues/PausedQueueJournal.h"
#include "queues/PortsPrinters.h"
#include "sim/Sim.h"

#include <cups/cups.h>

#include <QProcess>
#include <QTemporaryDir>

#include "EmulatorSupport.h"
#include "HolderProcess.h"
#include "ProgramRun.h"
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using krvtest::describe;
using krvtest::Run;

constexpr int kProgramDeadlineMs = 60000; // a sanitized program starting on a busy machine
constexpr int kPrintDeadlineMs = 20000;   // the scheduler starting a job's serial backend
// Each reply comes well inside the exchange's reply time limit, yet an info exchange of several
// requests lasts seconds: long enough to be in the middle of it when the signal comes.
constexpr int kSlowReplyMs = 400;

const QString kQueue = QStringLiteral("Receipt");
const QString kHeldQueue = QStringLiteral("Kitchen");
const QString kHeldPort = QStringLiteral("serial:/dev/ttyKRVkitchen");
const QByteArray kReceipt = "KRV ORPHAN TEST RECEIPT\r\n";

// krvctl as a script starts it: no display, SIGPIPE at its default (this test program ignores
// it, and an ignored signal stays ignored across exec), SIGHUP ignored only when asked.
void startKrvctl(QProcess& process, const QProcessEnvironment& environment,
                 const QStringList& arguments, bool hangUpIgnored = false) {
    QProcessEnvironment env = environment;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(name);
    process.setProcessEnvironment(env);
    process.setChildProcessModifier([hangUpIgnored] {
        std::signal(SIGPIPE, SIG_DFL);
        std::signal(SIGHUP, hangUpIgnored ? SIG_IGN : SIG_DFL);
    });
    process.start(QStringLiteral(KRVCTL_PROGRAM), arguments);
}

Run finish(QProcess& process) {
    return krvtest::finish(process, kProgramDeadlineMs);
}

// An emulated printer on a pseudo-terminal (/dev/pts/N).
std::unique_ptr<krvsim::Emulator> startPrinter(const krvsim::Faults& faults = {}) {
    krvsim::SimOptions options;
    options.serial = true;
    options.faults = faults;
    auto printer = std::make_unique<krvsim::Emulator>(options);
    startEmulator(*printer);
    return printer;
}

QByteArray receivedOnSerial(const krvsim::Emulator& printer) {
    return bytesOf(printer.Received(krvsim::LinkKind::Serial));
}

// True when the next program can claim the port: neither exclusive use nor the serial
// component's lock left behind (the emulator keeps its side open, so a claim that was not taken
// back would still be there).
bool portFree(const QString& device) {
    const int fd =
        ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int exclusive = -1;
    const bool free = ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive == 0 &&
                      ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

} // namespace

class TestCtlOrphans : public QObject {
    Q_OBJECT

    // Starts ports_hold on `port` and waits until it has paused the port's queues.
    void startHolder(QProcess& holder, const QProcessEnvironment& env, const QString& port) {
        QVERIFY2(krvtest::startHolder(holder, QStringLiteral(PORTS_HOLD_PROGRAM), {port},
                                      kProgramDeadlineMs, env),
                 holder.readAllStandardError().constData());
    }

    static QStringList journalQueues(const QString& folder) {
        QStringList queues;
        for (const PausedQueueEntry& entry : CPausedQueueJournal(folder.toStdString()).Entries())
            queues << QString::fromStdString(entry.queue);
        queues.sort();
        return queues;
    }

private slots:
    void killedHoldersQueuePrintsAgainAfterAnyCommand_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::newRow("ports") << QStringList{"ports"} << int(krvctl::kExitDone);
        QTest::newRow("info on a missing port")
            << QStringList{"info", "serial:/dev/ttyKRVmissing"} << int(krvctl::kExitLinkFailed);
    }
    void killedHoldersQueuePrintsAgainAfterAnyCommand() {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        if (::geteuid() != 0)
            QSKIP("needs root: the private cupsd and its queue administration run as root");

        PrivateCupsd cupsd;
        QVERIFY2(cupsd.start(), qPrintable(cupsd.error()));
        QTemporaryDir stateHome; // the journal of paused queues, instead of the machine's
        QVERIFY(stateHome.isValid());
        const QString journalFolder = stateHome.filePath(QStringLiteral("krvconfig"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("CUPS_SERVER"), cupsd.socketPath());
        env.insert(QStringLiteral("XDG_STATE_HOME"), stateHome.path());
        QString why; // root's own journal folder, this test's in a mount namespace of its own
        QVERIFY2(keepRootJournalIn(journalFolder, why), qPrintable(why));

        // The queue's device is the emulator's pseudo-terminal, so its serial backend really
        // prints once the queue runs.
        auto printer = startPrinter();
        const QString slave = QString::fromStdString(printer->SlavePath());
        QVERIFY(!slave.isEmpty());
        const QString port = QString::fromStdString(SerialPrinterPort(slave.toStdString()));
        QVERIFY2(cupsd.addQueue(kQueue, port + "?baud=115200"), qPrintable(cupsd.error()));
        QVERIFY2(cupsd.addQueue(kHeldQueue, kHeldPort + "?baud=115200"), qPrintable(cupsd.error()));

        QProcess killed;
        startHolder(killed, env, port);
        QProcess running; // holds its port all through the command
        startHolder(running, env, kHeldPort);
        QVERIFY(cupsd.queue(kQueue).stopped);
        QVERIFY(cupsd.queue(kHeldQueue).stopped);
        const int receipt = cupsd.submitJob(kQueue, kReceipt);
        QVERIFY2(receipt > 0, cupsLastErrorString());

        QCOMPARE(::kill(pid_t(killed.processId()), SIGKILL), 0);
        QVERIFY(killed.waitForFinished(kProgramDeadlineMs));
        QCOMPARE(killed.exitStatus(), QProcess::CrashExit);
        // What the killed holder leaves: its queue paused with the receipt waiting.
        QVERIFY(cupsd.queue(kQueue).stopped);
        QCOMPARE(cupsd.jobState(receipt), int(IPP_JSTATE_PENDING));
        QCOMPARE(journalQueues(journalFolder), (QStringList{kHeldQueue, kQueue}));

        QProcess krvctl;
        startKrvctl(krvctl, env, arguments);
        const Run run = finish(krvctl);
        QVERIFY2(run.status == status, qPrintable(describe(run)));
        // The user is told, by the program that did it.
        QVERIFY2(run.err.contains("krvctl: resumed printer queue " + kQueue.toUtf8()),
                 run.err.constData());

        QVERIFY(!cupsd.queue(kQueue).stopped);
        QCOMPARE(cupsd.queue(kQueue).deviceUri, port + "?baud=115200");
        QCOMPARE(journalQueues(journalFolder), QStringList{kHeldQueue});
        QVERIFY(cupsd.queue(kHeldQueue).stopped);
        QTRY_COMPARE_WITH_TIMEOUT(cupsd.jobState(receipt), int(IPP_JSTATE_COMPLETED),
                                  kPrintDeadlineMs);
        QTRY_VERIFY_WITH_TIMEOUT(receivedOnSerial(*printer).contains(kReceipt.trimmed()),
                                 kPrintDeadlineMs);
        // The queue accepts and prints a new receipt as before.
        const int next = cupsd.submitJob(kQueue, kReceipt);
        QVERIFY2(next > 0, cupsLastErrorString());
        QTRY_COMPARE_WITH_TIMEOUT(cupsd.jobState(next), int(IPP_JSTATE_COMPLETED),
                                  kPrintDeadlineMs);

        // The holder that still runs lets its port go as usual and strikes its line.
        running.closeWriteChannel();
        QVERIFY(running.waitForFinished(kProgramDeadlineMs));
        QCOMPARE(running.exitCode(), 0);
        QVERIFY(!cupsd.queue(kHeldQueue).stopped);
        QCOMPARE(journalQueues(journalFolder), QStringList{});
    }

    // The reason a queue shows while krvctl holds its port names krvctl and the user by name,
    // so that an administrator looking at `lpstat -p` knows whom to ask.
    void pauseReasonNamesKrvctlAndItsUser() {
        if (::geteuid() != 0)
            QSKIP("needs root: the private cupsd and its queue administration run as root");
        PrivateCupsd cupsd;
        QVERIFY2(cupsd.start(), qPrintable(cupsd.error()));
        QTemporaryDir stateHome;
        QVERIFY(stateHome.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("CUPS_SERVER"), cupsd.socketPath());
        env.insert(QStringLiteral("XDG_STATE_HOME"), stateHome.path());
        QString why;
        QVERIFY2(keepRootJournalIn(stateHome.filePath(QStringLiteral("krvconfig")), why),
                 qPrintable(why));
        krvsim::Faults slow;
        slow.replyDelayMs = kSlowReplyMs; // the info exchange holds the port for seconds
        auto printer = startPrinter(slow);
        const QString slave = QString::fromStdString(printer->SlavePath());
        QVERIFY(!slave.isEmpty());
        const QString port = QString::fromStdString(SerialPrinterPort(slave.toStdString()));
        QVERIFY2(cupsd.addQueue(kQueue, port + "?baud=115200"), qPrintable(cupsd.error()));

        QProcess krvctl;
        startKrvctl(krvctl, env, {"info", "serial:" + slave});
        QVERIFY(QTest::qWaitFor(
            [&] { return cupsd.queue(kQueue).stopped || krvctl.state() == QProcess::NotRunning; },
            kProgramDeadlineMs));
        QCOMPARE(cupsd.queue(kQueue).stateMessage,
                 QStringLiteral("Paused by krvctl (user root) while it holds the serial port; "
                                "resumed when krvctl lets it go (or run: cupsenable <queue>)"));
        const Run run = finish(krvctl);
        QVERIFY2(run.status == krvctl::kExitDone, qPrintable(describe(run)));
        QVERIFY(!cupsd.queue(kQueue).stopped);
    }

    void hangUpDuringInfo_data() {
        QTest::addColumn<bool>("hangUpIgnored");
        QTest::addColumn<int>("status");
        QTest::newRow("from a terminal") << false << int(krvctl::kExitHungUp);
        QTest::newRow("under nohup") << true << int(krvctl::kExitDone);
    }
    void hangUpDuringInfo() {
        QFETCH(bool, hangUpIgnored);
        QFETCH(int, status);
        krvsim::Faults slow;
        slow.replyDelayMs = kSlowReplyMs;
        auto printer = startPrinter(slow);
        const QString slave = QString::fromStdString(printer->SlavePath());
        QVERIFY(!slave.isEmpty());

        QProcess krvctl;
        startKrvctl(krvctl, QProcessEnvironment::systemEnvironment(), {"info", "serial:" + slave},
                    hangUpIgnored);
        // In the exchange once the printer has the first request; its reply is still to come.
        QTRY_VERIFY_WITH_TIMEOUT(!receivedOnSerial(*printer).isEmpty() ||
                                     krvctl.state() == QProcess::NotRunning,
                                 kProgramDeadlineMs);
        QVERIFY2(krvctl.state() == QProcess::Running, krvctl.readAllStandardError().constData());
        const qsizetype receivedAtHangUp = receivedOnSerial(*printer).size();
        QCOMPARE(::kill(pid_t(krvctl.processId()), SIGHUP), 0);

        const Run run = finish(krvctl);
        QVERIFY2(run.status == status, qPrintable(describe(run)));
        const krvsim::PrinterState state = printer->State();
        const QByteArray model = QByteArray::fromStdString(state.model);
        if (hangUpIgnored) {
            // The exchange went on past the hang-up to its end.
            QVERIFY(receivedOnSerial(*printer).size() > receivedAtHangUp);
            QVERIFY2(run.out.contains(model), run.out.constData());
            QVERIFY2(run.out.contains(QByteArray::fromStdString(state.serialNumber)),
                     run.out.constData());
        } else {
            QVERIFY2(!run.out.contains(model), run.out.constData()); // no result of half a read
        }
        QVERIFY(portFree(slave));
    }
};

KRV_TEST_MAIN(TestCtlOrphans)
#include "test_ctl_orphans.moc"
