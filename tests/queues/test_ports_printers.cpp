// CPortsPrinters against a real CUPS scheduler of the test's own (PrivateCupsd): which queues a
// detach pauses and a restore resumes, that device URIs never change, that a receipt sent while
// the port is held is printed afterwards, and that an absent CUPS or a user without rights
// changes nothing and blocks nothing.

#include "TestMain.h"

#include "HolderProcess.h"
#include "PrivateCupsd.h"
#include "ProgramRun.h"
#include "TestFiles.h"
#include "queues/PausedQueueJournal.h"
#include "queues/PortsPrinters.h"

#include <cups/cups.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kPort0 = QStringLiteral("serial:/dev/ttyKRV0");
constexpr int kHolderDeadlineMs = 30000; // a sanitized helper starting on a busy machine

// ports_hold on kPort0, holding its queues paused until it is killed.
bool startPortsHold(QProcess& holder, const QProcessEnvironment& env) {
    return krvtest::startHolder(holder, krvtest::builtProgram(QStringLiteral("ports_hold")),
                                {kPort0}, kHolderDeadlineMs, env);
}

std::string bytesOf(const QString& text) {
    return text.toStdString();
}

// Points libcups (on this thread) at another server for as long as it lives.
class ServerOverride {
public:
    ServerOverride(const QByteArray& server, const QString& restoreTo)
        : restoreTo_(restoreTo.toUtf8()) {
        cupsSetServer(server.constData());
    }
    ~ServerOverride() { cupsSetServer(restoreTo_.constData()); }

private:
    QByteArray restoreTo_;
};

// A TCP socket on 127.0.0.1 that listens but never accepts: connections complete in the kernel's
// backlog and then hear nothing, like a hung scheduler.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            ::listen(fd_, 8) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A pseudo-terminal standing in for the printer's serial line: the queue's backend writes to
// the slave side, the test reads what arrives on the master side.
class PrinterLine {
public:
    PrinterLine() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            return;
        slavePath_ = QString::fromLocal8Bit(::ptsname(master_));
        // Held open so that the master side keeps working when the backend closes its end.
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    }
    ~PrinterLine() {
        if (slave_ >= 0)
            ::close(slave_);
        if (master_ >= 0)
            ::close(master_);
    }
    bool ok() const { return slave_ >= 0; }
    QString slavePath() const { return slavePath_; }
    // Everything that has arrived so far.
    QByteArray received() {
        char buf[256];
        ssize_t n;
        while ((n = ::read(master_, buf, sizeof buf)) > 0)
            received_.append(buf, n);
        return received_;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    QString slavePath_;
    QByteArray received_;
};

} // namespace

class TestPortsPrinters : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void portOfDeviceUri_data();
    void portOfDeviceUri();
    void snapshotGroupsQueuesByPortInByteOrder();
    void detachPausesExactlyThePortsQueues_data();
    void detachPausesExactlyThePortsQueues();
    void queueStoppedBeforeDetachStaysStopped();
    void queueChangedByOthersWhileHeld_data();
    void queueChangedByOthersWhileHeld();
    void secondDetachAndSecondRestoreDoNothing();
    void restoreWithoutDetachDoesNothing();
    void queuesMatchedByNameOnly();
    void destroyingAfterDetachLeavesQueuesPaused();
    void jobSentWhileDetachedPrintsAfterRestore();
    void unreachableServerChangesNothing_data();
    void unreachableServerChangesNothing();
    void restoreRetriesAfterServerCameBack();
    void userWithoutAdminRightsIsSkippedAndWarned();
    void rightsRefusal_data();
    void rightsRefusal();
    void detachJournalsAndRestoreClearsIt();
    void killedHolderQueuesResumedAtNextStart();
    void pauseResumesWhatARunKilledMeanwhileLeftPaused();
    void orphanedJournalLine_data();
    void orphanedJournalLine();
    void queueOnALinkedDeviceIsPausedAndResumed_data();
    void queueOnALinkedDeviceIsPausedAndResumed();
    void pauseReasonNamesTheProgramAndTheUser();
    void orphanResumedOnlyWithOurReason_data();
    void orphanResumedOnlyWithOurReason();
    void queuePausedAcrossACupsdRestartIsStillResumed();
    void rebootWithEmptiedRunResumesQueuesFromTheRootJournal();

private:
    void addQueues(const QStringList& nameEqualsUri);
    QStringList stoppedQueues() const;
    QMap<QString, QString> deviceUris() const;
    QProcessEnvironment privateCupsEnvironment() const;
    QStringList journalQueues() const;

    PrivateCupsd cupsd_;
    // The journal of paused queues of this test and of its helpers, instead of the machine's.
    QTemporaryDir stateHome_;
    QString journalFolder_;
};

void TestPortsPrinters::initTestCase() {
    // The private scheduler runs its backends as lp and lets only root administer its queues.
    if (::geteuid() != 0)
        QSKIP("needs root: the private cupsd and its queue administration run as root");
    QVERIFY2(cupsd_.start(), qPrintable(cupsd_.error()));
    QVERIFY(stateHome_.isValid());
    qputenv("XDG_STATE_HOME", QFile::encodeName(stateHome_.path()));
    journalFolder_ = stateHome_.filePath(QStringLiteral("krvconfig"));
    // Root's journal is /var/lib/krvconfig whatever XDG_STATE_HOME says; this test's is bound
    // there in a mount namespace of its own.
    QCOMPARE(QString::fromStdString(DefaultJournalFolder()), QStringLiteral("/var/lib/krvconfig"));
    QString why;
    QVERIFY2(keepRootJournalIn(journalFolder_, why), qPrintable(why));
}

void TestPortsPrinters::init() {
    QVERIFY2(cupsd_.deleteAllQueues(), qPrintable(cupsd_.error()));
    QFile::remove(journalFolder_ + QStringLiteral("/paused-queues"));
}

QProcessEnvironment TestPortsPrinters::privateCupsEnvironment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("CUPS_SERVER"), cupsd_.socketPath());
    return env;
}

// The queues the journal lists, in its order.
QStringList TestPortsPrinters::journalQueues() const {
    QStringList queues;
    for (const PausedQueueEntry& entry :
         CPausedQueueJournal(journalFolder_.toStdString()).Entries())
        queues << QString::fromStdString(entry.queue);
    return queues;
}

void TestPortsPrinters::cleanupTestCase() {
    cupsd_.stop();
}

void TestPortsPrinters::addQueues(const QStringList& nameEqualsUri) {
    for (const QString& row : nameEqualsUri) {
        const qsizetype eq = row.indexOf(QLatin1Char('='));
        QVERIFY2(cupsd_.addQueue(row.left(eq), row.mid(eq + 1)), qPrintable(cupsd_.error()));
    }
}

QStringList TestPortsPrinters::stoppedQueues() const {
    QStringList stopped;
    for (const QString& name : cupsd_.queueNames())
        if (cupsd_.queue(name).stopped)
            stopped << name;
    stopped.sort();
    return stopped;
}

QMap<QString, QString> TestPortsPrinters::deviceUris() const {
    QMap<QString, QString> uris;
    for (const QString& name : cupsd_.queueNames())
        uris[name] = cupsd_.queue(name).deviceUri;
    return uris;
}

void TestPortsPrinters::portOfDeviceUri_data() {
    QTest::addColumn<QString>("uri");
    QTest::addColumn<QString>("port");
    QTest::newRow("serial with options")
        << "serial:/dev/ttyUSB0?baud=115200+bits=8+parity=none+flow=none"
        << "serial:/dev/ttyUSB0";
    QTest::newRow("serial without options") << "serial:/dev/ttyS1"
                                            << "serial:/dev/ttyS1";
    QTest::newRow("network printer") << "socket://10.0.0.7:9100"
                                     << "socket://10.0.0.7:9100";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("only options") << "?baud=9600"
                                  << "";
}

void TestPortsPrinters::portOfDeviceUri() {
    QFETCH(QString, uri);
    QFETCH(QString, port);
    QCOMPARE(QString::fromStdString(PrinterPortOfDeviceUri(bytesOf(uri))), port);
    QCOMPARE(SerialPrinterPort("/dev/ttyUSB0"), std::string("serial:/dev/ttyUSB0"));
}

void TestPortsPrinters::snapshotGroupsQueuesByPortInByteOrder() {
    // CUPS lists queues in case-insensitive order ("kiosk" before "Receipt"); the snapshot keeps
    // byte order, where capitals come first.
    addQueues({"kiosk=serial:/dev/ttyKRV0?baud=9600", "Receipt=serial:/dev/ttyKRV0?baud=115200",
               "Other=serial:/dev/ttyKRV1", "Net=socket://127.0.0.1:9100"});
    const CPortsPrinters printers(false);
    const auto& ports = printers.Ports();

    std::vector<std::string> keys;
    for (const auto& [port, list] : ports) {
        keys.push_back(port);
        QVERIFY(!list.detached);
        QVERIFY(list.pausedNames.empty());
    }
    QCOMPARE(keys, (std::vector<std::string>{"serial:/dev/ttyKRV0", "serial:/dev/ttyKRV1",
                                             "socket://127.0.0.1:9100"}));
    QCOMPARE(ports.at("serial:/dev/ttyKRV0").printerNames,
             (std::vector<std::string>{"Receipt", "kiosk"}));
    QCOMPARE(ports.at("serial:/dev/ttyKRV1").printerNames, (std::vector<std::string>{"Other"}));
    QCOMPARE(ports.at("socket://127.0.0.1:9100").printerNames, (std::vector<std::string>{"Net"}));
}

void TestPortsPrinters::detachPausesExactlyThePortsQueues_data() {
    QTest::addColumn<QStringList>("queues");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QStringList>("paused");
    QTest::newRow("no queue on the port")
        << QStringList{"Other=serial:/dev/ttyKRV1?baud=9600"} << kPort0 << QStringList{};
    QTest::newRow("two queues on the port, one on another")
        << QStringList{"Receipt=serial:/dev/ttyKRV0?baud=115200",
                       "kiosk=serial:/dev/ttyKRV0?baud=9600",
                       "Other=serial:/dev/ttyKRV1?baud=115200"}
        << kPort0 << QStringList{"Receipt", "kiosk"};
    QTest::newRow("port names differing in case")
        << QStringList{"Lower=serial:/dev/ttykrv0", "Upper=serial:/dev/TTYKRV0"}
        << "serial:/dev/ttykrv0" << QStringList{"Lower"};
    QTest::newRow("a longer port name is another port")
        << QStringList{"Longer=serial:/dev/ttyKRV01?baud=115200"} << kPort0 << QStringList{};
    QTest::newRow("device path without the scheme")
        << QStringList{"Receipt=serial:/dev/ttyKRV0"} << "/dev/ttyKRV0" << QStringList{};
}

void TestPortsPrinters::detachPausesExactlyThePortsQueues() {
    QFETCH(QStringList, queues);
    QFETCH(QString, port);
    QFETCH(QStringList, paused);
    addQueues(queues);
    const auto urisBefore = deviceUris();

    CPortsPrinters printers(false);
    printers.DetachPrinters(bytesOf(port));
    QCOMPARE(stoppedQueues(), paused);
    for (const QString& name : paused)
        QVERIFY2(
            cupsd_.queue(name).stateMessage.contains(QLatin1String(program_invocation_short_name)),
            qPrintable(cupsd_.queue(name).stateMessage));
    QCOMPARE(deviceUris(), urisBefore);
    const auto entry = printers.Ports().find(bytesOf(port));
    if (entry != printers.Ports().end())
        QVERIFY(entry->second.detached);

    printers.RestorePrinters(bytesOf(port));
    QCOMPARE(stoppedQueues(), QStringList{});
    QCOMPARE(deviceUris(), urisBefore);
    if (entry != printers.Ports().end()) {
        QVERIFY(!entry->second.detached);
        QVERIFY(entry->second.pausedNames.empty());
    }
}

void TestPortsPrinters::queueStoppedBeforeDetachStaysStopped() {
    addQueues({"Receipt=serial:/dev/ttyKRV0", "Spare=serial:/dev/ttyKRV0"});
    QVERIFY(cupsd_.disableQueue(QStringLiteral("Spare")));
    const QString spareMessage = cupsd_.queue(QStringLiteral("Spare")).stateMessage;

    CPortsPrinters printers(false);
    printers.DetachPrinters(bytesOf(kPort0));
    QCOMPARE(stoppedQueues(), (QStringList{"Receipt", "Spare"}));
    QCOMPARE(printers.Ports().at(bytesOf(kPort0)).pausedNames,
             (std::vector<std::string>{"Receipt"}));
    QCOMPARE(cupsd_.queue(QStringLiteral("Spare")).stateMessage, spareMessage);

    printers.RestorePrinters(bytesOf(kPort0));
    QCOMPARE(stoppedQueues(), QStringList{"Spare"});
}

// While the port is held, an administrator (or a backend giving up) stops the queue on his own
// account, or starts it: the restore leaves it as he left it, and the journal forgets it.
void TestPortsPrinters::queueChangedByOthersWhileHeld_data() {
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<QStringList>("stoppedAfter");
    QTest::addColumn<QString>("reasonAfter"); // "" when it does not matter
    QTest::newRow("left as paused") << "" << QStringList{} << "";
    QTest::newRow("started and stopped again") << "restopped" << QStringList{"Receipt"} << "Paused";
    QTest::newRow("stopped with a reason of his own")
        << "reason" << QStringList{"Receipt"} << "Paper jam, call service";
    QTest::newRow("started") << "started" << QStringList{} << "";
}

void TestPortsPrinters::queueChangedByOthersWhileHeld() {
    QFETCH(QString, meanwhile);
    QFETCH(QStringList, stoppedAfter);
    QFETCH(QString, reasonAfter);
    addQueues({"Receipt=serial:/dev/ttyKRV0"});
    CPortsPrinters printers(false);
    printers.DetachPrinters(bytesOf(kPort0));
    QCOMPARE(stoppedQueues(), QStringList{"Receipt"});
    if (meanwhile == "restopped") {
        QVERIFY(cupsd_.enableQueue(QStringLiteral("Receipt")));
        QVERIFY(cupsd_.disableQueue(QStringLiteral("Receipt")));
    } else if (meanwhile == "reason") {
        QVERIFY(cupsd_.disableQueue(QStringLiteral("Receipt"), reasonAfter));
    } else if (meanwhile == "started") {
        QVERIFY(cupsd_.enableQueue(QStringLiteral("Receipt")));
    }
    const QString reasonBefore = cupsd_.queue(QStringLiteral("Receipt")).stateMessage;
    if (!reasonAfter.isEmpty())
        QCOMPARE(reasonBefore, reasonAfter);

    printers.RestorePrinters(bytesOf(kPort0));
    QCOMPARE(stoppedQueues(), stoppedAfter);
    if (!reasonAfter.isEmpty())
        QCOMPARE(cupsd_.queue(QStringLiteral("Receipt")).stateMessage, reasonAfter);
    QVERIFY(!printers.Ports().at(bytesOf(kPort0)).detached);
    QCOMPARE(journalQueues(), QStringList{});
}

void TestPortsPrinters::secondDetachAndSecondRestoreDoNothing() {
    addQueues({"Receipt=serial:/dev/ttyKRV0"});
    CPortsPrinters printers(false);
    printers.DetachPrinters(bytesOf(kPort0));
    QCOMPARE(stoppedQueues(), QStringList{"Receipt"});

    // Started again by someone else: a second detach must not stop it again.
    QVERIFY(cupsd_.enableQueue(QStringLiteral("Receipt")));
    printers.DetachPrinters(bytesOf(kPort0));
    QCOMPARE(stoppedQueues(), QStringList{});
    QVERIFY(printers.Ports().at(bytesOf(kPort0)).detached);

    printers.RestorePrinters(bytesOf(kPort0));
    QVERIFY(!printers.Ports().at(bytesOf(kPort0)).detached);
    // Stopped by someone else after the restore: a second restore must not start it.
    QVERIFY(cupsd_.disableQueue(QStringLiteral("Receipt")));
    printers.RestorePrinters(bytesOf(kPort0));
    QCOMPARE(stoppedQueues(), QStringList{"Receipt"});
}

void TestPortsPrinters::restoreWithoutDetachDoesNothing() {
    addQueues({"Receipt=serial:/dev/ttyKRV0"});
    QVERIFY(cupsd_.disableQueue(QStringLiteral("Receipt")));
    CPortsPrinters printers(false);
    printers.RestorePrinters(bytesOf(kPort0));
    QCOMPARE(stoppedQueues(), QStringList{"Receipt"});
    QVERIFY(!printers.Ports().at(bytesOf(kPort0)).detached);
}

void TestPortsPrinters::queuesMatchedByNameOnly() {
    // After the snapshot: one queue is added to the port, one is moved to another port and one
    // is deleted. The added one is left alone, the moved one is still paused as recorded.
    addQueues({"Moved=serial:/dev/ttyKRV0", "Gone=serial:/dev/ttyKRV0"});
    CPortsPrinters printers(false);
    addQueues({"Added=serial:/dev/ttyKRV0", "Moved=serial:/dev/ttyKRV1"});
    QVERIFY(cupsd_.deleteQueue(QStringLiteral("Gone")));

    printers.DetachPrinters(bytesOf(kPort0));
    QCOMPARE(stoppedQueues(), QStringList{"Moved"});
    QVERIFY(printers.Ports().at(bytesOf(kPort0)).detached);
    printers.RestorePrinters(bytesOf(kPort0));
    QCOMPARE(stoppedQueues(), QStringList{});
}

void TestPortsPrinters::destroyingAfterDetachLeavesQueuesPaused() {
    addQueues({"Receipt=serial:/dev/ttyKRV0"});
    {
        CPortsPrinters printers(false);
        printers.DetachPrinters(bytesOf(kPort0));
    }
    QCOMPARE(stoppedQueues(), QStringList{"Receipt"});
    QCOMPARE(cupsd_.queue(QStringLiteral("Receipt")).deviceUri, kPort0);
}

void TestPortsPrinters::jobSentWhileDetachedPrintsAfterRestore() {
    // The queue's device is a real pseudo-terminal, so the serial backend really prints: the
    // receipt must not reach the line while the port is held, and must reach it after.
    PrinterLine line;
    QVERIFY(line.ok());
    const QString port = QString::fromStdString(SerialPrinterPort(bytesOf(line.slavePath())));
    addQueues({"Receipt=" + port + "?baud=115200"});
    const QByteArray receipt = "KRV-310 receipt 0042\n";

    CPortsPrinters printers(false);
    printers.DetachPrinters(bytesOf(port));
    const int job = cupsd_.submitJob(QStringLiteral("Receipt"), receipt);
    QVERIFY2(job > 0, cupsLastErrorString());
    // Time for a wrongly running queue to start the job; a paused queue keeps it pending.
    QTest::qWait(500);
    QCOMPARE(cupsd_.jobState(job), int(IPP_JSTATE_PENDING));
    QCOMPARE(line.received(), QByteArray());

    printers.RestorePrinters(bytesOf(port));
    QTRY_VERIFY_WITH_TIMEOUT(line.received().contains(receipt.trimmed()), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(cupsd_.jobState(job), int(IPP_JSTATE_COMPLETED), 15000);
}

void TestPortsPrinters::unreachableServerChangesNothing_data() {
    QTest::addColumn<QByteArray>("server");
    QTest::newRow("no socket") << QByteArray("/nonexistent-krv/cups.sock");
    QTest::newRow("connection refused") << QByteArray("127.0.0.1:1");
    QTest::newRow("server never answers") << QByteArray("127.0.0.1:SILENT");
}

void TestPortsPrinters::unreachableServerChangesNothing() {
    QFETCH(QByteArray, server);
    SilentListener silent;
    server.replace("SILENT", QByteArray::number(silent.port()));
    addQueues({"Receipt=serial:/dev/ttyKRV0"});
    CPortsPrinters snapshot(false); // taken while the server is there

    QElapsedTimer elapsed;
    elapsed.start();
    {
        ServerOverride away(server, cupsd_.socketPath());
        CPortsPrinters empty(false);
        QVERIFY(empty.Ports().empty());
        empty.DetachPrinters(bytesOf(kPort0));
        empty.RestorePrinters(bytesOf(kPort0));
        snapshot.DetachPrinters(bytesOf(kPort0));
    }
    // Each call gives up after one time-out at the most (three calls asked the server).
    QVERIFY2(elapsed.elapsed() < 4 * CPortsPrinters::kServerTimeoutMs,
             qPrintable(QString::number(elapsed.elapsed())));
    QVERIFY(!snapshot.Ports().at(bytesOf(kPort0)).detached);
    QCOMPARE(stoppedQueues(), QStringList{});
}

void TestPortsPrinters::restoreRetriesAfterServerCameBack() {
    addQueues({"Receipt=serial:/dev/ttyKRV0"});
    CPortsPrinters printers(false);
    printers.DetachPrinters(bytesOf(kPort0));
    {
        ServerOverride away("/nonexistent-krv/cups.sock", cupsd_.socketPath());
        printers.RestorePrinters(bytesOf(kPort0));
    }
    // Nothing could be resumed, so the port is still detached and a later restore finishes it.
    QVERIFY(printers.Ports().at(bytesOf(kPort0)).detached);
    QCOMPARE(stoppedQueues(), QStringList{"Receipt"});
    printers.RestorePrinters(bytesOf(kPort0));
    QVERIFY(!printers.Ports().at(bytesOf(kPort0)).detached);
    QCOMPARE(stoppedQueues(), QStringList{});
}

void TestPortsPrinters::userWithoutAdminRightsIsSkippedAndWarned() {
    addQueues({"Receipt=serial:/dev/ttyKRV0", "kiosk=serial:/dev/ttyKRV0"});
    QProcess helper;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("CUPS_SERVER"), cupsd_.socketPath());
    env.insert(QStringLiteral("HOME"), QStringLiteral("/nonexistent"));
    helper.setProcessEnvironment(env);
    helper.setStandardInputFile(QProcess::nullDevice()); // a password prompt would fail, not wait
    helper.start(krvtest::builtProgram(QStringLiteral("ports_as_user")),
                 {QStringLiteral("nobody"), kPort0});
    QVERIFY2(helper.waitForFinished(30000), qPrintable(helper.errorString()));
    if (helper.exitCode() == 77)
        QSKIP("needs root to run the detach as nobody");
    QCOMPARE(helper.exitCode(), 0);
    QCOMPARE(helper.readAllStandardOutput().trimmed(), QByteArray("entry=1 detached=1 paused="));
    QCOMPARE(stoppedQueues(), QStringList{});
    // The operator learns why the queues keep printing: a line on stderr naming them.
    const QString stderrText = QString::fromLocal8Bit(helper.readAllStandardError());
    QVERIFY2(stderrText.contains(QLatin1String("not paused (Receipt, kiosk): no lpadmin right")),
             qPrintable(stderrText));
}

void TestPortsPrinters::rightsRefusal_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("refusal");
    QTest::newRow("forbidden") << int(IPP_STATUS_ERROR_FORBIDDEN) << true;
    QTest::newRow("not authenticated") << int(IPP_STATUS_ERROR_NOT_AUTHENTICATED) << true;
    QTest::newRow("not authorized") << int(IPP_STATUS_ERROR_NOT_AUTHORIZED) << true;
    QTest::newRow("password declined")
        << int(IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED) << true;
    QTest::newRow("ok") << int(IPP_STATUS_OK) << false;
    QTest::newRow("queue gone") << int(IPP_STATUS_ERROR_NOT_FOUND) << false;
    QTest::newRow("no server") << int(IPP_STATUS_ERROR_SERVICE_UNAVAILABLE) << false;
    QTest::newRow("internal error") << int(IPP_STATUS_ERROR_INTERNAL) << false;
}

void TestPortsPrinters::rightsRefusal() {
    QFETCH(int, status);
    QFETCH(bool, refusal);
    QCOMPARE(IsRightsRefusal(status), refusal);
}

void TestPortsPrinters::detachJournalsAndRestoreClearsIt() {
    addQueues({"Receipt=serial:/dev/ttyKRV0", "kiosk=serial:/dev/ttyKRV0",
               "Spare=serial:/dev/ttyKRV0", "Other=serial:/dev/ttyKRV1"});
    QVERIFY(cupsd_.disableQueue(QStringLiteral("Spare"))); // not ours: never journalled
    CPortsPrinters printers(false);
    printers.DetachPrinters(bytesOf(kPort0));
    QStringList journalled = journalQueues(); // in the server's order
    journalled.sort();
    QCOMPARE(journalled, (QStringList{"Receipt", "kiosk"}));
    const auto owner = CurrentQueueOwner();
    QVERIFY(owner.has_value());
    for (const PausedQueueEntry& entry :
         CPausedQueueJournal(journalFolder_.toStdString()).Entries())
        QCOMPARE(entry.owner, *owner);
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(journalFolder_ + "/paused-queues").constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0600));

    printers.RestorePrinters(bytesOf(kPort0));
    QCOMPARE(journalQueues(), QStringList{});
    QVERIFY(!QFile::exists(journalFolder_ + "/paused-queues"));
}

void TestPortsPrinters::killedHolderQueuesResumedAtNextStart() {
    addQueues({"Receipt=serial:/dev/ttyKRV0", "Other=serial:/dev/ttyKRV1"});
    QProcess holder;
    QVERIFY2(startPortsHold(holder, privateCupsEnvironment()),
             holder.readAllStandardError().constData());
    QCOMPARE(stoppedQueues(), QStringList{"Receipt"});
    const auto entries = CPausedQueueJournal(journalFolder_.toStdString()).Entries();
    QCOMPARE(entries.size(), size_t(1));
    QCOMPARE(entries[0].owner.pid, (long long)holder.processId());

    // While the holder runs, its queue is its own business.
    QCOMPARE(ResumeOrphanedPrinters(journalFolder_.toStdString()), 0);
    QCOMPARE(stoppedQueues(), QStringList{"Receipt"});
    QCOMPARE(journalQueues(), QStringList{"Receipt"});

    ::kill(pid_t(holder.processId()), SIGKILL);
    QVERIFY(holder.waitForFinished(30000));
    QCOMPARE(holder.exitStatus(), QProcess::CrashExit);
    QCOMPARE(stoppedQueues(), QStringList{"Receipt"}); // what a crash used to leave for good

    QCOMPARE(ResumeOrphanedPrinters(journalFolder_.toStdString()), 1);
    QCOMPARE(stoppedQueues(), QStringList{});
    QCOMPARE(journalQueues(), QStringList{});
}

// A program that is already running when another copy is killed holding its port: its next
// pause resumes the killed copy's queues first (they are orphans, whichever port they are on).
void TestPortsPrinters::pauseResumesWhatARunKilledMeanwhileLeftPaused() {
    addQueues({"Receipt=serial:/dev/ttyKRV0", "Kiosk=serial:/dev/ttyKRV1"});
    CPortQueuesPause pause; // made at our start, before the other copy dies
    QProcess holder;
    QVERIFY2(startPortsHold(holder, privateCupsEnvironment()),
             holder.readAllStandardError().constData());
    ::kill(pid_t(holder.processId()), SIGKILL);
    QVERIFY(holder.waitForFinished(30000));
    QCOMPARE(stoppedQueues(), QStringList{"Receipt"});

    pause.Pause("/dev/ttyKRV1");
    QCOMPARE(stoppedQueues(), QStringList{"Kiosk"});
    QCOMPARE(journalQueues(), QStringList{"Kiosk"});
    pause.Resume();
    QCOMPARE(stoppedQueues(), QStringList{});
    QCOMPARE(journalQueues(), QStringList{});
}

void TestPortsPrinters::orphanedJournalLine_data() {
    QTest::addColumn<bool>("ownerGone");    // the line's start time no longer matches its pid
    QTest::addColumn<QString>("meanwhile"); // what someone else did to the queue since
    QTest::addColumn<int>("resumed");
    QTest::addColumn<QStringList>("stopped");
    QTest::addColumn<QStringList>("journal");
    QTest::newRow("owner still running")
        << false << "" << 0 << QStringList{"Receipt"} << QStringList{"Receipt"};
    QTest::newRow("pid now another process's") << true << "" << 1 << QStringList{} << QStringList{};
    QTest::newRow("stopped again by someone else")
        << true << "restopped" << 0 << QStringList{"Receipt"} << QStringList{};
    QTest::newRow("started by someone else")
        << true << "started" << 0 << QStringList{} << QStringList{};
    QTest::newRow("queue deleted") << true << "deleted" << 0 << QStringList{} << QStringList{};
}

void TestPortsPrinters::orphanedJournalLine() {
    QFETCH(bool, ownerGone);
    QFETCH(QString, meanwhile);
    QFETCH(int, resumed);
    QFETCH(QStringList, stopped);
    QFETCH(QStringList, journal);
    addQueues({"Receipt=serial:/dev/ttyKRV0"});
    CPortsPrinters printers(false);
    printers.DetachPrinters(bytesOf(kPort0));
    const QString journalPath = journalFolder_ + QStringLiteral("/paused-queues");
    QByteArray line = readFile(journalPath);
    if (ownerGone) {
        // The same pid with another start time: a process that got our pid after we died.
        auto entry = ParseJournalLine(line.trimmed().toStdString());
        QVERIFY(entry.has_value());
        ++entry->owner.startTicks;
        line = QByteArray::fromStdString(FormatJournalLine(*entry));
        writeFile(journalPath, line);
    }
    if (meanwhile == "restopped") {
        QVERIFY(cupsd_.enableQueue(QStringLiteral("Receipt")));
        QVERIFY(cupsd_.disableQueue(QStringLiteral("Receipt")));
    } else if (meanwhile == "started") {
        QVERIFY(cupsd_.enableQueue(QStringLiteral("Receipt")));
    } else if (meanwhile == "deleted") {
        QVERIFY(cupsd_.deleteQueue(QStringLiteral("Receipt")));
    }

    QCOMPARE(ResumeOrphanedPrinters(journalFolder_.toStdString()), resumed);
    QCOMPARE(stoppedQueues(), stopped);
    QCOMPARE(journalQueues(), journal);
}

// A queue names its device one way (/dev/ttyUSB0), the user another (/dev/serial/by-id/…): both
// are the same device, and its queues are paused and resumed, also when the link is gone by the
// restore (the adapter unplugged).
void TestPortsPrinters::queueOnALinkedDeviceIsPausedAndResumed_data() {
    QTest::addColumn<bool>("queueOnLink"); // else the queue names the device, the user the link
    QTest::addColumn<bool>("linkGoneAtRestore");
    QTest::newRow("queue on the device, port opened by its link") << false << false;
    QTest::newRow("queue on the link, port opened by the device") << true << false;
    QTest::newRow("link gone by the restore") << false << true;
}

void TestPortsPrinters::queueOnALinkedDeviceIsPausedAndResumed() {
    QFETCH(bool, queueOnLink);
    QFETCH(bool, linkGoneAtRestore);
    QTemporaryDir dev;
    const QString device = dev.filePath("ttyUSB0");
    const QString link = dev.filePath("by-id/usb-KRV_310-if00-port0");
    writeFile(device, "");
    QVERIFY(QDir().mkpath(dev.filePath("by-id")));
    QVERIFY(QFile::link(device, link));
    const QString queuePort = "serial:" + (queueOnLink ? link : device);
    const std::string userPort = bytesOf("serial:" + (queueOnLink ? device : link));
    addQueues({"Receipt=" + queuePort + "?baud=115200", "Other=serial:/dev/ttyKRV1"});

    CPortsPrinters printers(false);
    printers.DetachPrinters(userPort);
    QCOMPARE(stoppedQueues(), QStringList{"Receipt"});
    if (linkGoneAtRestore)
        QVERIFY(QFile::remove(link));
    printers.RestorePrinters(userPort);
    QCOMPARE(stoppedQueues(), QStringList{});
    QCOMPARE(journalQueues(), QStringList{});
}

// The reason of a paused queue names the program and the user whose run paused it.
void TestPortsPrinters::pauseReasonNamesTheProgramAndTheUser() {
    addQueues({"Receipt=serial:/dev/ttyKRV0"});
    CPortsPrinters printers(false);
    printers.DetachPrinters(bytesOf(kPort0));
    const QString program = QString::fromLocal8Bit(program_invocation_short_name);
    QCOMPARE(cupsd_.queue("Receipt").stateMessage,
             "Paused by " + program + " (user root) while it holds the serial port; resumed when " +
                 program + " lets it go (or run: cupsenable <queue>)");
    printers.RestorePrinters(bytesOf(kPort0));
    QCOMPARE(stoppedQueues(), QStringList{});
}

// A queue whose owner in our journal is gone is resumed only while its reason is one a pause of
// ours gave: by any program of the suite, as this version or an earlier one wrote it, for this
// user; never another user's, whatever a journal says, nor an administrator's.
void TestPortsPrinters::orphanResumedOnlyWithOurReason_data() {
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("resumed");
    const QString uid = QString::number(::geteuid());
    const QString rest = " while it holds the serial port; resumed when %1 lets it go "
                         "(or run: cupsenable <queue>)";
    QTest::newRow("ours, this program")
        << QString::fromStdString(PauseReason(program_invocation_short_name, "root")) << 1;
    QTest::newRow("ours, another program of the suite")
        << "Paused by krvctl (user root)" + rest.arg("krvctl") << 1;
    QTest::newRow("ours, as earlier versions wrote it")
        << "Paused by krvconfig (user " + uid + ")" + rest.arg("krvconfig") << 1;
    QTest::newRow("another user's, by name")
        << "Paused by krvctl (user nobody)" + rest.arg("krvctl") << 0;
    QTest::newRow("another user's, by number")
        << "Paused by krvconfig (user 4242)" + rest.arg("krvconfig") << 0;
    QTest::newRow("naming no user") << "Paused by krvconfig" + rest.arg("krvconfig") << 0;
    QTest::newRow("two programs named")
        << "Paused by krvctl (user root)" + rest.arg("krvconfig") << 0;
    QTest::newRow("an administrator's") << "Paused" << 0;
}

void TestPortsPrinters::orphanResumedOnlyWithOurReason() {
    QFETCH(QString, reason);
    QFETCH(int, resumed);
    addQueues({"Kiosk=serial:/dev/ttyKRV1"});
    QVERIFY(cupsd_.disableQueue("Kiosk", reason));
    QCOMPARE(cupsd_.queue("Kiosk").stateMessage, reason);
    QCOMPARE(IsOwnPauseReason(reason.toStdString()), resumed == 1);
    // A line for it stands in our journal (left by a killed run, or planted), its owner gone.
    auto owner = CurrentQueueOwner();
    QVERIFY(owner.has_value());
    ++owner->startTicks; // a process that is gone
    writeFile(journalFolder_ + "/paused-queues",
              QByteArray::fromStdString(FormatJournalLine({*owner, "Kiosk"})));
    ::chmod(QFile::encodeName(journalFolder_ + "/paused-queues").constData(), 0600);

    QCOMPARE(ResumeOrphanedPrinters(journalFolder_.toStdString()), resumed);
    QCOMPARE(stoppedQueues(), resumed ? QStringList{} : QStringList{"Kiosk"});
    QCOMPARE(journalQueues(), QStringList{});
}

// The scheduler restarted (an update, an administrator) while the port is held: the queue it
// kept paused is still resumed when the port is let go.
void TestPortsPrinters::queuePausedAcrossACupsdRestartIsStillResumed() {
    addQueues({"Receipt=serial:/dev/ttyKRV0"});
    CPortsPrinters printers(false);
    printers.DetachPrinters(bytesOf(kPort0));
    QCOMPARE(stoppedQueues(), QStringList{"Receipt"});
    QVERIFY2(cupsd_.restart(), qPrintable(cupsd_.error()));
    QCOMPARE(stoppedQueues(), QStringList{"Receipt"}); // the scheduler keeps it paused
    printers.RestorePrinters(bytesOf(kPort0));
    QCOMPARE(stoppedQueues(), QStringList{});
    QCOMPARE(journalQueues(), QStringList{});
}

// A power cut while root held the port: /run comes back empty and the boot id is new, but root's
// journal is under /var/lib, and the next start resumes the queue.
void TestPortsPrinters::rebootWithEmptiedRunResumesQueuesFromTheRootJournal() {
    addQueues({"Receipt=serial:/dev/ttyKRV0"});
    QProcessEnvironment env = privateCupsEnvironment();
    env.remove(QStringLiteral("XDG_STATE_HOME")); // root as after a boot: nothing set
    QProcess holder;
    QVERIFY2(startPortsHold(holder, env), holder.readAllStandardError().constData());
    ::kill(pid_t(holder.processId()), SIGKILL);
    QVERIFY(holder.waitForFinished(30000));
    QCOMPARE(stoppedQueues(), QStringList{"Receipt"});

    // The reboot: an empty /run (this test's mount namespace only) and another boot id.
    QVERIFY(::mount("tmpfs", "/run", "tmpfs", 0, "size=1m") == 0);
    const QString journalPath = journalFolder_ + "/paused-queues";
    auto entry = ParseJournalLine(readFile(journalPath).trimmed().toStdString());
    QVERIFY(entry.has_value());
    entry->owner.bootId = "00000000-0000-4000-8000-000000000000";
    writeFile(journalPath, QByteArray::fromStdString(FormatJournalLine(*entry)));
    ::chmod(QFile::encodeName(journalPath).constData(), 0600);

    const QByteArray stateHome = qgetenv("XDG_STATE_HOME");
    qunsetenv("XDG_STATE_HOME");
    const int resumed = ResumeOrphanedPrinters(DefaultJournalFolder());
    qputenv("XDG_STATE_HOME", stateHome);
    ::umount("/run");
    QCOMPARE(resumed, 1);
    QCOMPARE(stoppedQueues(), QStringList{});
    QCOMPARE(journalQueues(), QStringList{});
}

KRV_TEST_MAIN(TestPortsPrinters)
#include "test_ports_printers.moc"
