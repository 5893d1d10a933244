// krvctl scan as a service engineer runs it: the built program against emulated printers.
// Serial: three printers on pseudo-terminals at 115200, 14400 (Xon/Xoff) and 1200 bit/s, a
// device that babbles and a port another program holds exclusively, all in one run: each is
// reported for what it is, and the links found work as they stand with `info`. TCP: nine
// printers on 127.0.0.1-9 of 127.0.0.0/28 beside a refused and a silent address; an empty
// network ends with 1. Only loopback addresses are ever scanned.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "EmulatorSupport.h"
#include "ProgramRun.h"
#include "PtyPair.h"
#include "TestMain.h"
#include "ctl/CommandLine.h"
#include "ctl/Target.h"
#include "sim/Sim.h"

namespace {

using krvtest::describe;
using krvtest::Run;

constexpr int kProgramDeadlineMs = 120000; // sanitized programs on a busy 2-core machine
constexpr int kBabbleGapMs = 5;
constexpr int kPrinterCount = 9;
constexpr quint16 kPrinterPort = 62002;

QString krvctlBinary() {
    return QCoreApplication::applicationDirPath() + "/krvctl";
}

Run runKrvctl(const QStringList& arguments) {
    QProcess process;
    process.setProcessEnvironment(krvtest::withoutDisplay());
    process.start(krvctlBinary(), arguments);
    return krvtest::finish(process, kProgramDeadlineMs);
}

// The --json lines: the printers found (by link) and the summary object.
struct ScanOutput {
    std::map<QString, QJsonObject> printers;
    QJsonObject summary;
    int lines = 0;
};

ScanOutput parseScan(const QByteArray& out) {
    ScanOutput parsed;
    for (const QByteArray& line : out.split('\n')) {
        if (line.isEmpty())
            continue;
        ++parsed.lines;
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.contains("summary"))
            parsed.summary = object;
        else
            parsed.printers[object.value("link").toString()] = object;
    }
    return parsed;
}

// The miss the summary lists for `what`, or an empty object.
QJsonObject missOf(const QJsonObject& summary, const QString& what) {
    for (const QJsonValue miss : summary.value("misses").toArray())
        if (miss.toObject().value("what").toString() == what)
            return miss.toObject();
    return {};
}

std::unique_ptr<krvsim::Emulator> serialPrinter(const std::string& serialNumber) {
    krvsim::SimOptions options;
    options.serial = true;
    options.checkLineSpeed = true; // bytes at any other speed are lost, as on a real line
    auto printer = std::make_unique<krvsim::Emulator>(options);
    if (!startEmulator(*printer))
        return nullptr;
    printer->SetTexts("KRV-310", "KRV", "1.01", serialNumber);
    return printer;
}

// A device that talks all the time and never answers a model: bursts of noise, some of them
// ending in 00 after control bytes, written to the master side until stopped.
class Babbler {
public:
    Babbler() {
        ::fcntl(pty_.master(), F_SETFL, ::fcntl(pty_.master(), F_GETFL) | O_NONBLOCK);
        thread_ = std::thread([this] {
            static const char kNoise[] = "\x5F\x01noise\x02\x00~~\r\n";
            while (!stop_) {
                [[maybe_unused]] const ssize_t n =
                    ::write(pty_.master(), kNoise, sizeof kNoise - 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(kBabbleGapMs));
            }
        });
    }
    ~Babbler() {
        stop_ = true;
        thread_.join();
    }
    QString path() const { return QString::fromLocal8Bit(pty_.slavePath()); }
    bool isOpen() const { return pty_.isOpen(); }

private:
    PtyPair pty_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A listener that never takes a connection and whose queue is full: a connect to it gets no
// answer at all, as from a host that drops the packets.
class SilentAddress {
public:
    explicit SilentAddress(const char* host) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kPrinterPort);
        ::inet_pton(AF_INET, host, &address.sin_addr);
        const auto* raw = reinterpret_cast<const sockaddr*>(&address);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ready_ = ::bind(listener_, raw, sizeof address) == 0 && ::listen(listener_, 0) == 0 &&
                 ::connect(filler_, raw, sizeof address) == 0;
    }
    ~SilentAddress() {
        ::close(filler_);
        ::close(listener_);
    }
    bool ready() const { return ready_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    bool ready_ = false;
};

// The printer on `target` moved to another speed and flow control through krvctl set: it
// answers 1B 42 and restarts at the new values.
bool movePrinter(const QString& target, const char* speed, const char* flow, QProcess& process,
                 QTemporaryDir& dir) {
    const QString profile = dir.filePath(QStringLiteral("move%1.ini").arg(speed));
    QFile file(profile);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The print speed within what the slowest line allows, so that the profile is valid at any.
    file.write(QStringLiteral("[set2.printer]\nserial_speed=%1\nflow_control=%2\n"
                              "max_print_speed=18\n")
                   .arg(QLatin1StringView(speed), QLatin1StringView(flow))
                   .toUtf8());
    file.close();
    process.setProcessEnvironment(krvtest::withoutDisplay());
    process.start(krvctlBinary(), {"set", target, profile});
    return true;
}

} // namespace

class TestCtlScan : public QObject {
    Q_OBJECT
private slots:
    void serialPortsInOneRun() {
        auto fast = serialPrinter("31000115");
        auto xon = serialPrinter("31014400");
        auto slow = serialPrinter("31001200");
        QVERIFY(fast && xon && slow);
        const QString fastPath = QString::fromStdString(fast->SlavePath());
        const QString xonPath = QString::fromStdString(xon->SlavePath());
        const QString slowPath = QString::fromStdString(slow->SlavePath());

        QTemporaryDir dir;
        QProcess moveXon, moveSlow;
        QVERIFY(movePrinter("serial:" + xonPath, "14400", "xon-xoff", moveXon, dir));
        QVERIFY(movePrinter("serial:" + slowPath, "1200", "rts-cts", moveSlow, dir));
        const Run movedXon = krvtest::finish(moveXon, kProgramDeadlineMs);
        const Run movedSlow = krvtest::finish(moveSlow, kProgramDeadlineMs);
        QVERIFY2(movedXon.status == 0, qPrintable(describe(movedXon)));
        QVERIFY2(movedSlow.status == 0, qPrintable(describe(movedSlow)));
        QCOMPARE(xon->State().speedCode, 6u);
        QCOMPARE(slow->State().speedCode, 10u);
        xon->ClearReceived();

        Babbler babbler;
        QVERIFY(babbler.isOpen());
        PtyPair heldPty;
        QVERIFY(heldPty.isOpen());
        const int holder = ::open(heldPty.slavePath().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(holder >= 0);
        QCOMPARE(::ioctl(holder, TIOCEXCL), 0);
        const QString heldPath = QString::fromLocal8Bit(heldPty.slavePath());

        const Run run = runKrvctl(
            {"scan", "serial", fastPath, xonPath, slowPath, babbler.path(), heldPath, "--json"});
        ::close(holder);
        QVERIFY2(run.status == krvctl::kExitDone, qPrintable(describe(run)));
        QVERIFY2(!run.out.contains('\r'), "no progress in a pipe");
        const ScanOutput scan = parseScan(run.out);

        const QString fastLink = "serial:" + fastPath + "@115200";
        const QString xonLink = "serial:" + xonPath + "@14400,xon-xoff";
        const QString slowLink = "serial:" + slowPath + "@1200";
        QCOMPARE(scan.printers.size(), std::size_t(3));
        for (const auto& [link, serial] :
             {std::pair{fastLink, "31000115"}, std::pair{xonLink, "31014400"},
              std::pair{slowLink, "31001200"}}) {
            QVERIFY2(scan.printers.count(link), qPrintable(link + "\n" + describe(run)));
            QCOMPARE(scan.printers.at(link).value("serial_number").toString(), serial);
            QCOMPARE(scan.printers.at(link).value("model").toString(), "KRV-310");
        }
        QCOMPARE(scan.summary.value("tried").toInt(), 5);
        QCOMPARE(scan.summary.value("found").toInt(), 3);
        QCOMPARE(scan.summary.value("busy").toInt(), 1);
        QCOMPARE(scan.summary.value("not_printer").toInt(), 1);
        QCOMPARE(missOf(scan.summary, heldPath).value("result").toString(), "busy");
        QVERIFY(missOf(scan.summary, heldPath).value("reason").toString().contains(heldPath));
        const QJsonObject babble = missOf(scan.summary, babbler.path());
        QCOMPARE(babble.value("result").toString(), "not_printer");
        QCOMPARE(babble.value("reason").toString(),
                 "something answers, not a KRV printer (it talked at 115200 bit/s)");

        // The question at each speed from 115200 down (the emulator logs what the wrong speeds
        // garbled too), at 14400 the initialize command that clears that garbage, and only
        // then the identification read.
        const QByteArray question("\x1D\x49\x43", 3);
        const QByteArray heard = toQByteArray(xon->Received(krvsim::LinkKind::Serial));
        QVERIFY2(heard.startsWith(question.repeated(6) + QByteArray("\x1B\x40", 2) + question),
                 heard.toHex(' ').constData());
        QCOMPARE(heard.count(QByteArray("\x1B\x40", 2)), 1);

        // The links work as they stand with info (a flow suffix once targets take one).
        for (const auto& [link, printer] : scan.printers) {
            if (!std::holds_alternative<krvctl::Target>(krvctl::parseTarget(link))) {
                QVERIFY2(link == xonLink, qPrintable(link));
                continue;
            }
            const Run info = runKrvctl({"info", link, "--json"});
            QVERIFY2(info.status == 0, qPrintable(link + "\n" + describe(info)));
            QCOMPARE(QJsonDocument::fromJson(info.out)
                         .object()
                         .value("identification")
                         .toObject()
                         .value("serial_number"),
                     printer.value("serial_number"));
        }
    }

    // Ctrl-C in the middle of a sweep ends it at once with 130.
    void interrupted() {
        PtyPair empty;
        QVERIFY(empty.isOpen());
        QProcess process;
        process.setProcessEnvironment(krvtest::withoutDisplay());
        process.start(krvctlBinary(),
                      {"scan", "serial", QString::fromLocal8Bit(empty.slavePath())});
        // The first question on the line: the sweep runs.
        QCOMPARE(empty.peerRead(3, kProgramDeadlineMs), QByteArray("\x1D\x49\x43", 3));
        ::kill(pid_t(process.processId()), SIGINT);
        const Run run = krvtest::finish(process, kProgramDeadlineMs);
        QVERIFY2(run.status == krvctl::kExitInterrupted, qPrintable(describe(run)));
    }

    // Every port named missing or held: nothing could be opened at all.
    void noPortOpened() {
        const Run run = runKrvctl({"scan", "serial", "/dev/ttyKRVnone", "--json"});
        QVERIFY2(run.status == krvctl::kExitLinkFailed, qPrintable(describe(run)));
        const ScanOutput scan = parseScan(run.out);
        QCOMPARE(scan.lines, 1);
        QCOMPARE(scan.summary.value("errors").toInt(), 1);
    }

    void network() {
        std::vector<std::unique_ptr<krvsim::Emulator>> printers;
        for (int n = 1; n <= kPrinterCount; ++n) {
            krvsim::SimOptions options;
            options.tcp = true;
            options.tcpHost = QStringLiteral("127.0.0.%1").arg(n).toStdString();
            options.bootPort = 0;
            printers.push_back(std::make_unique<krvsim::Emulator>(options));
            QVERIFY(startEmulator(*printers.back()));
            printers.back()->SetTexts("KRV-310", "KRV", "1.01", "3100000" + std::to_string(n));
        }
        SilentAddress silent("127.0.0.11");
        QVERIFY(silent.ready());

        const Run run = runKrvctl({"scan", "tcp", "127.0.0.0/28", "--json"});
        QVERIFY2(run.status == krvctl::kExitDone, qPrintable(describe(run)));
        const ScanOutput scan = parseScan(run.out);
        QCOMPARE(scan.printers.size(), std::size_t(kPrinterCount));
        for (int n = 1; n <= kPrinterCount; ++n) {
            const QString link = QStringLiteral("tcp:127.0.0.%1").arg(n);
            QVERIFY2(scan.printers.count(link), qPrintable(describe(run)));
            QCOMPARE(scan.printers.at(link).value("serial_number").toString(),
                     QStringLiteral("3100000%1").arg(n));
        }
        QCOMPARE(scan.summary.value("tried").toInt(), 14);
        QCOMPARE(scan.summary.value("silent").toInt(), 1);
        QCOMPARE(scan.summary.value("refused").toInt(), 4); // .10, .12, .13, .14
        QVERIFY2(!scan.summary.contains("misses"), "listed only with --verbose");

        const Run info = runKrvctl({"info", "tcp:127.0.0.7", "--json"});
        QVERIFY2(info.status == 0, qPrintable(describe(info)));
        QVERIFY(info.out.contains("31000007"));

        const Run verbose = runKrvctl({"scan", "tcp", "127.0.0.8/29", "--verbose"});
        QVERIFY2(verbose.status == krvctl::kExitDone, qPrintable(describe(verbose)));
        QVERIFY2(verbose.out.contains("tcp:127.0.0.9 ") && verbose.out.contains("31000009"),
                 verbose.out.constData());
        QVERIFY2(verbose.out.contains("127.0.0.11: no connection within 1 s"),
                 verbose.out.constData());
        QVERIFY2(verbose.out.contains("127.0.0.10: "), verbose.out.constData());
    }

    void emptyNetwork() {
        const Run run = runKrvctl({"scan", "tcp", "127.0.0.20/30"});
        QVERIFY2(run.status == krvctl::kExitPrinterFailed, qPrintable(describe(run)));
        QVERIFY2(run.out.startsWith("2 tried, 0 found, 2 refused in "), run.out.constData());
    }
};

KRV_TEST_MAIN(TestCtlScan)
#include "test_ctl_scan.moc"
