// krvctl and the printer queues of a serial port, against a CUPS scheduler of the test's own and
// the printer emulator on a pseudo-terminal offered under /dev: while krvctl flashes a printer,
// the queues on its port are paused, so a receipt sent meanwhile waits instead of running into
// the bootloader; at every end of the flash (done, error reply, time-out, interruption, a port
// that does not open) the port is let go first and the queues are running again, and the
// receipt prints. The same for krvctl info interrupted in the middle of its exchange.

#include "CategoryWatch.h"
#include "TestMain.h"

#include "DeviceLinks.h"
#include "FlashSupport.h"
#include "PrivateCupsd.h"
#include "QueueJournalHome.h"
#include "ctl/CommandLine.h"
#include "ctl/Commands.h"
#include "ctl/Interrupts.h"

#include <QBuffer>
#include <QIODevice>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTimer>
#include <csignal>
#include <cups/cups.h>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sys/file.h>
#include <unistd.h>

using namespace krvctl;

namespace {

constexpr int kImageBlocks = 40; // plain progress lines come every 10 %: several per flash
const QString kQueue = QStringLiteral("Receipt");
const QString kOtherQueue = QStringLiteral("Kitchen");
const QByteArray kReceipt = "KRV QUEUE TEST RECEIPT\r\n";
constexpr int kLateReplyMs = 600; // well within the reply countdown, but an exchange lasts seconds
constexpr int kWatchEveryMs = 10;

// The emulator on a pseudo-terminal linked as /dev/<name>.
struct PrinterOnDevLink {
    explicit PrinterOnDevLink(const krvsim::Faults& faults = {}) : name(uniqueLinkName()) {
        krvsim::SimOptions options;
        options.serial = true;
        options.serialLink = path().toStdString();
        options.faults = faults;
        printer = std::make_unique<Printer>(options);
    }
    QString path() const { return QStringLiteral("/dev/") + name; }
    bool linked() const {
        return printer->started && printer->sim->SerialLinkPath() == path().toStdString();
    }

    QString name;
    std::unique_ptr<Printer> printer;
};

// True when nobody holds the port: the serial component takes an exclusive lock on every port
// it opens, and a root test would get past TIOCEXCL.
bool portFree(const QString& device) {
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// What krvctl writes to stdout, handed over line by line as it is written: the test looks at
// the queues from inside the flash, at each of its progress lines.
class LineTap : public QIODevice {
public:
    explicit LineTap(std::function<void(const QString&)> onLine) : onLine_(std::move(onLine)) {
        open(QIODevice::WriteOnly);
    }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override {
        pending_.append(data, size);
        for (qsizetype end = pending_.indexOf('\n'); end >= 0; end = pending_.indexOf('\n')) {
            const QString line = QString::fromUtf8(pending_.left(end));
            pending_.remove(0, end + 1);
            onLine_(line);
        }
        return size;
    }

private:
    std::function<void(const QString&)> onLine_;
    QByteArray pending_;
};

// Each queue paused or resumed while it lives (from the krv.ports messages), with whether the
// port was free at that moment.
struct QueueActions {
    explicit QueueActions(const QString& device)
        : watch("krv.ports", [this, device](QtMsgType type, const QString& text) {
              const QStringList words = text.split(' ', Qt::SkipEmptyParts);
              if (type != QtDebugMsg || words.size() < 2 ||
                  (words[0] != "pause" && words[0] != "resume"))
                  return;
              actions << words[0] + ' ' + words[1];
              if (words[0] == "resume")
                  portFreeAtResume << portFree(device);
          }) {}
    QStringList actions; // "pause Receipt", "resume Receipt"
    QList<bool> portFreeAtResume;
    CategoryWatch watch; // last: it fills the lists above
};

using Command = int (*)(const CommandLine&, Console&);

// One krvctl command in process: `arguments` as after "krvctl", stdout into `out`.
int runCommand(Command command, const QStringList& arguments, QIODevice& out, QString& err) {
    const CommandLineParse parsed = parseCommandLine(arguments);
    if (!std::holds_alternative<CommandLine>(parsed))
        qFatal("bad command line: %s", qPrintable(std::get<UsageError>(parsed).message));
    QTextStream outStream(&out);
    QTextStream errStream(&err);
    Console console{outStream, errStream, false};
    const int status = command(std::get<CommandLine>(parsed), console);
    outStream.flush();
    errStream.flush();
    return status;
}

} // namespace

class TestCtlQueues : public QObject {
    Q_OBJECT
    QueueJournalHome journal_;
    QTemporaryDir files_;
    QString image_;

private slots:
    void initTestCase() {
        if (!QueueJournalHome::runningAsRoot())
            QSKIP(QueueJournalHome::kNeedsRoot);
        QVERIFY2(journal_.take(), qPrintable(journal_.error()));
        QVERIFY(files_.isValid());
        image_ = writeFile(files_, "firmware.krvbin", imageFile(kImageBlocks));
    }

    void init() { Interrupts::instance().reset(); }

    void flashKeepsTheQueuesOfItsPortPaused_data() {
        QTest::addColumn<krvsim::Faults>("faults");
        QTest::addColumn<int>("interruptAtProgressLine"); // 0: never
        QTest::addColumn<int>("status");

        krvsim::Faults errorReply;
        errorReply.errorAtBlock = kImageBlocks / 2;
        krvsim::Faults silent;
        silent.silenceAfterBlocks = kImageBlocks / 2;
        QTest::newRow("done") << krvsim::Faults{} << 0 << int(kExitDone);
        QTest::newRow("error reply") << errorReply << 0 << int(kExitPrinterFailed);
        QTest::newRow("time-out") << silent << 0 << int(kExitPrinterFailed);
        QTest::newRow("SIGTERM") << krvsim::Faults{} << 2 << 128 + SIGTERM;
    }
    void flashKeepsTheQueuesOfItsPortPaused() {
        QFETCH(krvsim::Faults, faults);
        QFETCH(int, interruptAtProgressLine);
        QFETCH(int, status);

        PrivateCupsd cupsd;
        QVERIFY2(cupsd.start(), qPrintable(cupsd.error()));
        PrinterOnDevLink line(faults);
        QVERIFY2(line.linked(), qPrintable(line.printer->error));
        QVERIFY2(cupsd.addQueue(kQueue, "serial:" + line.path() + "?baud=115200"),
                 qPrintable(cupsd.error()));
        // A queue on another port is none of the flash's business.
        QVERIFY2(cupsd.addQueue(kOtherQueue, "serial:" + line.path() + "0?baud=115200"),
                 qPrintable(cupsd.error()));

        // At each progress line: the queue's state and the receipt's. The receipt is sent at the
        // first line; a paused queue keeps it waiting until the flash has ended.
        int progressLines = 0;
        QList<bool> queueStopped;
        QList<bool> otherQueueStopped;
        QList<int> receiptStates;
        int receipt = 0;
        LineTap out([&](const QString& text) {
            if (!text.contains(QLatin1String(" blocks, ")))
                return;
            ++progressLines;
            queueStopped << cupsd.queue(kQueue).stopped;
            otherQueueStopped << cupsd.queue(kOtherQueue).stopped;
            if (receipt == 0)
                receipt = cupsd.submitJob(kQueue, kReceipt);
            receiptStates << cupsd.jobState(receipt);
            if (progressLines == interruptAtProgressLine)
                Interrupts::instance().raise(SIGTERM);
        });

        QString err;
        QueueActions queues(line.path());
        QCOMPARE(runCommand(runFlash, {"flash", image_, "serial:" + line.path()}, out, err),
                 status);

        QVERIFY2(progressLines >= 2, qPrintable(err));
        QCOMPARE(queueStopped, QList<bool>(progressLines, true));
        QCOMPARE(otherQueueStopped, QList<bool>(progressLines, false));
        QVERIFY2(receipt > 0, cupsLastErrorString());
        QCOMPARE(receiptStates, QList<int>(progressLines, int(IPP_JSTATE_PENDING)));
        // Paused once, resumed once, and only after the port was let go.
        QCOMPARE(queues.actions, (QStringList{"pause " + kQueue, "resume " + kQueue}));
        QCOMPARE(queues.portFreeAtResume, QList<bool>{true});
        QVERIFY(!cupsd.queue(kQueue).stopped);
        QCOMPARE(cupsd.queue(kQueue).deviceUri, "serial:" + line.path() + "?baud=115200");

        // The receipt prints now; none of its bytes came into the flash.
        QTRY_COMPARE_WITH_TIMEOUT(cupsd.jobState(receipt), int(IPP_JSTATE_COMPLETED), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(
            line.printer->received(krvsim::LinkKind::Serial).contains(kReceipt.trimmed()), 20000);
        if (status == kExitDone)
            QCOMPARE(line.printer->firmware(), testBlocks(kImageBlocks));
    }

    // A port that does not open (another program holds it): its queues are paused for the
    // attempt and running again when the command ends with the link failure.
    void portThatDoesNotOpenResumesItsQueues() {
        PrivateCupsd cupsd;
        QVERIFY2(cupsd.start(), qPrintable(cupsd.error()));
        PrinterOnDevLink line;
        QVERIFY2(line.linked(), qPrintable(line.printer->error));
        QVERIFY2(cupsd.addQueue(kQueue, "serial:" + line.path()), qPrintable(cupsd.error()));

        const int holder = ::open(QFile::encodeName(line.path()).constData(), O_RDWR | O_NOCTTY);
        QVERIFY(holder >= 0);
        QCOMPARE(::flock(holder, LOCK_EX | LOCK_NB), 0);

        QString err;
        QBuffer out;
        QueueActions queues(line.path());
        const int status =
            runCommand(runFlash, {"flash", image_, "serial:" + line.path()}, out, err);
        ::close(holder);

        QCOMPARE(status, int(kExitLinkFailed));
        QVERIFY2(err.startsWith("krvctl: serial:" + line.path() + "@115200: "), qPrintable(err));
        QCOMPARE(queues.actions, (QStringList{"pause " + kQueue, "resume " + kQueue}));
        QVERIFY(!cupsd.queue(kQueue).stopped);
        QCOMPARE(line.printer->received(krvsim::LinkKind::Serial), QByteArray());
    }

    // krvctl info holds the port for its exchange as the configurator does: interrupted in the
    // middle of it (every reply comes late), the port is let go, then the queue runs again.
    void infoInterruptedResumesTheQueues() {
        PrivateCupsd cupsd;
        QVERIFY2(cupsd.start(), qPrintable(cupsd.error()));
        krvsim::Faults repliesLate;
        repliesLate.replyDelayMs = kLateReplyMs;
        PrinterOnDevLink line(repliesLate);
        QVERIFY2(line.linked(), qPrintable(line.printer->error));
        QVERIFY2(cupsd.addQueue(kQueue, "serial:" + line.path() + "?baud=115200"),
                 qPrintable(cupsd.error()));

        // Once the first request has reached the printer, its reply is still on its way.
        std::optional<bool> pausedDuringExchange;
        int receipt = 0;
        QTimer watch;
        connect(&watch, &QTimer::timeout, [&] {
            if (line.printer->received(krvsim::LinkKind::Serial).isEmpty())
                return;
            watch.stop();
            pausedDuringExchange = cupsd.queue(kQueue).stopped;
            receipt = cupsd.submitJob(kQueue, kReceipt);
            Interrupts::instance().raise(SIGTERM);
        });
        watch.start(kWatchEveryMs);

        QString err;
        QBuffer out;
        QueueActions queues(line.path());
        QCOMPARE(runCommand(runInfo, {"info", "serial:" + line.path()}, out, err), 128 + SIGTERM);

        QCOMPARE(pausedDuringExchange, std::optional<bool>(true));
        QCOMPARE(queues.actions, (QStringList{"pause " + kQueue, "resume " + kQueue}));
        QCOMPARE(queues.portFreeAtResume, QList<bool>{true});
        QVERIFY(portFree(line.path()));
        QVERIFY(!cupsd.queue(kQueue).stopped);
        QVERIFY2(receipt > 0, cupsLastErrorString());
        QTRY_COMPARE_WITH_TIMEOUT(cupsd.jobState(receipt), int(IPP_JSTATE_COMPLETED), 20000);
    }
};

KRV_TEST_MAIN(TestCtlQueues)
#include "test_ctl_queues.moc"
