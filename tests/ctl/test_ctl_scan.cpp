// krvctl scan as a service engineer runs it: the built program against emulated printers and
// devices that misbehave as real ones do. Serial: printers on pseudo-terminals at 115200, 14400
// (Xon/Xoff) and 1200 bit/s and one that answers 300 ms late, a device that babbles, one that
// repeats a line, one that answers GS I but not GS ( E, one that answers the bootloader's way,
// and a port another program holds exclusively, all in one run: each is reported for what it is,
// and the links found work as they stand with `info`. A port the user may not open is "denied",
// not "busy". TCP: nine printers on 127.0.0.1-9 of 127.0.0.0/28 beside a refused and a silent
// address; then talking hosts (one that streams bytes, one that repeats a line, one that answers
// GS I only, one that never says a word) beside a printer waiting in its bootloader. Progress
// goes to standard error only; a printer's texts reach the terminal escaped. An empty network
// ends with 1, and so does a table that cannot be written. Only loopback addresses are ever
// scanned.

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
using krvtest::krvctlBinary;
using krvtest::Run;
using krvtest::runKrvctl;

constexpr int kProgramDeadlineMs = 120000; // sanitized programs on a busy 2-core machine
// A scan of talking hosts ends within a probe's overall limit (about 16 s); one that does not
// end by this time never will.
constexpr int kTalkingScanDeadlineMs = 45000;
constexpr int kBabbleGapMs = 5;
constexpr int kRepeatGapMs = 10;
constexpr int kLateReplyMs = 300;
constexpr int kDevicePollMs = 2;
constexpr int kPrinterCount = 9;
constexpr quint16 kPrinterPort = 62002;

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

std::unique_ptr<krvsim::Emulator> serialPrinter(const std::string& serialNumber,
                                                int replyDelayMs = 0) {
    krvsim::SimOptions options;
    options.serial = true;
    options.checkLineSpeed = true; // bytes at any other speed are lost, as on a real line
    options.faults.replyDelayMs = replyDelayMs;
    auto printer = std::make_unique<krvsim::Emulator>(options);
    if (!startEmulator(*printer))
        return nullptr;
    printer->SetTexts("KRV-310", "KRV", "1.01", serialNumber);
    return printer;
}

// The identification texts a scripted device gives GS I 43, 42, 41 and 44.
QByteArray identificationReply(char request) {
    switch (request) {
    case 0x43:
        return QByteArray("_KRV-310", 9);
    case 0x42:
        return QByteArray("_KRV", 5);
    case 0x41:
        return QByteArray("_1.01", 6);
    default:
        return QByteArray("_31000099", 10);
    }
}

// Answers every GS I n in `heard` (kept across calls: a request may come in pieces) and nothing
// else: a device that knows the printer's identification but not its setup command.
QByteArray answerIdentificationOnly(QByteArray& heard) {
    QByteArray replies;
    for (qsizetype at = heard.indexOf("\x1D\x49"); at >= 0 && at + 2 < heard.size();
         at = heard.indexOf("\x1D\x49")) {
        replies += identificationReply(heard[at + 2]);
        heard.remove(0, at + 3);
    }
    if (heard.size() > 2)
        heard = heard.right(2);
    return replies;
}

// A device on a pseudo-terminal: `answer` turns what it heard into its reply; `babble`, when
// given, goes out every `gapMs` whatever it heard.
class PtyDevice {
public:
    using Answer = std::function<QByteArray(QByteArray& heard)>;
    PtyDevice(Answer answer, QByteArray babble = {}, int gapMs = 0)
        : answer_(std::move(answer)), babble_(std::move(babble)), gapMs_(gapMs) {
        ::fcntl(pty_.master(), F_SETFL, ::fcntl(pty_.master(), F_GETFL) | O_NONBLOCK);
        thread_ = std::thread([this] { run(); });
    }
    ~PtyDevice() {
        stop_ = true;
        thread_.join();
    }
    QString path() const { return QString::fromLocal8Bit(pty_.slavePath()); }
    bool isOpen() const { return pty_.isOpen(); }

private:
    void run() {
        QByteArray heard;
        auto lastBabble = std::chrono::steady_clock::now();
        while (!stop_) {
            pollfd p = {pty_.master(), POLLIN, 0};
            ::poll(&p, 1, kDevicePollMs);
            char chunk[512];
            const ssize_t n = ::read(pty_.master(), chunk, sizeof chunk);
            if (n > 0 && answer_) {
                heard.append(chunk, n);
                write(answer_(heard));
            }
            const auto now = std::chrono::steady_clock::now();
            if (!babble_.isEmpty() && now - lastBabble >= std::chrono::milliseconds(gapMs_)) {
                write(babble_);
                lastBabble = now;
            }
        }
    }
    void write(const QByteArray& bytes) {
        if (!bytes.isEmpty()) [[maybe_unused]]
            const ssize_t n = ::write(pty_.master(), bytes.constData(), std::size_t(bytes.size()));
    }

    PtyPair pty_;
    Answer answer_;
    QByteArray babble_;
    int gapMs_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Talks all the time and never answers a model: bursts of noise, some of them ending in 00 after
// control bytes.
const QByteArray kNoise("\x5F\x01noise\x02\x00~~\r\n", 14);
const QByteArray kRepeatedLine("_HELLO WORLD\0", 13);
// The bootloader's error reply to whatever is no frame.
const QByteArray kBootloaderError("ER\xFF\xFF", 4);

// A host on the printer's port that misbehaves: every connection it takes gets `talk`: bytes
// streamed as fast as the connection takes them, a line every 10 ms, the identification
// answered and nothing else, or never a word.
class TalkingHost {
public:
    enum class Talk { stream, repeat_line, identification_only, quiet };
    TalkingHost(const char* host, Talk talk) : talk_(talk) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kPrinterPort);
        ::inet_pton(AF_INET, host, &address.sin_addr);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ready_ =
            ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener_, 8) == 0;
        thread_ = std::thread([this] { run(); });
    }
    ~TalkingHost() {
        stop_ = true;
        thread_.join();
        for (const auto& [fd, heard] : connections_)
            ::close(fd);
        ::close(listener_);
    }
    bool ready() const { return ready_; }

private:
    void run() {
        auto lastLine = std::chrono::steady_clock::now();
        while (!stop_) {
            std::vector<pollfd> polled{{listener_, POLLIN, 0}};
            for (const auto& [fd, heard] : connections_)
                polled.push_back({fd, short(POLLIN | (talk_ == Talk::stream ? POLLOUT : 0)), 0});
            ::poll(polled.data(), nfds_t(polled.size()), kDevicePollMs);
            const int taken = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (taken >= 0)
                connections_[taken] = {};
            const bool lineDue = std::chrono::steady_clock::now() - lastLine >=
                                 std::chrono::milliseconds(kRepeatGapMs);
            if (lineDue)
                lastLine = std::chrono::steady_clock::now();
            for (auto it = connections_.begin(); it != connections_.end();) {
                if (serve(it->first, it->second, lineDue)) {
                    ++it;
                } else {
                    ::close(it->first);
                    it = connections_.erase(it);
                }
            }
        }
    }
    // False once the peer has gone.
    bool serve(int fd, QByteArray& heard, bool lineDue) {
        char chunk[512];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN))
            return false;
        if (n > 0)
            heard.append(chunk, n);
        QByteArray out;
        switch (talk_) {
        case Talk::stream:
            out = QByteArray(4096, 'A');
            break;
        case Talk::repeat_line:
            if (lineDue)
                out = QByteArray("_HELLO WORLD\0", 13);
            break;
        case Talk::identification_only:
            out = answerIdentificationOnly(heard);
            break;
        case Talk::quiet:
            heard.clear();
            break;
        }
        if (!out.isEmpty())
            ::send(fd, out.constData(), std::size_t(out.size()), MSG_NOSIGNAL);
        return true;
    }

    Talk talk_;
    int listener_ = -1;
    bool ready_ = false;
    std::map<int, QByteArray> connections_; // the thread's own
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

// ESC B over TCP to the printer on `host`: its bootloader starts and waits for frames on UDP.
bool sendBootRequest(const char* host) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPrinterPort);
    ::inet_pton(AF_INET, host, &address.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool sent =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, "\x1B\x42", 2, MSG_NOSIGNAL) == 2;
    ::close(fd);
    return sent;
}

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

        auto late = serialPrinter("31000300", kLateReplyMs);
        QVERIFY(late);
        const QString latePath = QString::fromStdString(late->SlavePath());
        PtyDevice babbler({}, kNoise, kBabbleGapMs);
        PtyDevice repeater({}, kRepeatedLine, kRepeatGapMs);
        PtyDevice identificationOnly(answerIdentificationOnly);
        PtyDevice bootloader([](QByteArray& heard) {
            heard.clear();
            return kBootloaderError;
        });
        QVERIFY(babbler.isOpen() && repeater.isOpen() && identificationOnly.isOpen() &&
                bootloader.isOpen());
        PtyPair heldPty;
        QVERIFY(heldPty.isOpen());
        const int holder = ::open(heldPty.slavePath().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(holder >= 0);
        QCOMPARE(::ioctl(holder, TIOCEXCL), 0);
        const QString heldPath = QString::fromLocal8Bit(heldPty.slavePath());

        const Run run = runKrvctl({"scan", "serial", fastPath, xonPath, slowPath, latePath,
                                   babbler.path(), repeater.path(), identificationOnly.path(),
                                   bootloader.path(), heldPath, "--json"});
        ::close(holder);
        QVERIFY2(run.status == krvctl::kExitDone, qPrintable(describe(run)));
        QVERIFY2(!run.out.contains('\r'), "no progress in a pipe");
        const ScanOutput scan = parseScan(run.out);

        const QString fastLink = "serial:" + fastPath + "@115200";
        const QString xonLink = "serial:" + xonPath + "@14400,xon-xoff";
        const QString slowLink = "serial:" + slowPath + "@1200";
        // Its answer to 115200 comes while 57600 is asked: it is still found at its own speed.
        const QString lateLink = "serial:" + latePath + "@115200";
        QCOMPARE(scan.printers.size(), std::size_t(4));
        for (const auto& [link, serial] :
             {std::pair{fastLink, "31000115"}, std::pair{xonLink, "31014400"},
              std::pair{slowLink, "31001200"}, std::pair{lateLink, "31000300"}}) {
            QVERIFY2(scan.printers.count(link), qPrintable(link + "\n" + describe(run)));
            QCOMPARE(scan.printers.at(link).value("serial_number").toString(), serial);
            QCOMPARE(scan.printers.at(link).value("model").toString(), "KRV-310");
        }
        QCOMPARE(scan.summary.value("tried").toInt(), 9);
        QCOMPARE(scan.summary.value("found").toInt(), 4);
        QCOMPARE(scan.summary.value("busy").toInt(), 1);
        QCOMPARE(scan.summary.value("not_printer").toInt(), 3);
        QCOMPARE(scan.summary.value("bootloader").toInt(), 1);
        QCOMPARE(scan.summary.value("errors").toInt(), 0);
        QCOMPARE(missOf(scan.summary, heldPath).value("result").toString(), "busy");
        QVERIFY(missOf(scan.summary, heldPath).value("reason").toString().contains(heldPath));
        const QJsonObject babble = missOf(scan.summary, babbler.path());
        QCOMPARE(babble.value("result").toString(), "not_printer");
        QCOMPARE(babble.value("reason").toString(),
                 "something answers, not a KRV printer (it talked at 115200 bit/s)");
        // A device repeating a line answers every question, and never as a printer does.
        const QJsonObject repeated = missOf(scan.summary, repeater.path());
        QCOMPARE(repeated.value("result").toString(), "not_printer");
        QVERIFY2(repeated.value("reason").toString().startsWith(
                     "something answers, not a KRV printer ("),
                 qPrintable(describe(run)));
        const QJsonObject identification = missOf(scan.summary, identificationOnly.path());
        QCOMPARE(identification.value("result").toString(), "not_printer");
        QCOMPARE(identification.value("reason").toString(),
                 "something answers, not a KRV printer (it answers GS I but not GS ( E, at "
                 "115200 bit/s)");
        const QJsonObject waiting = missOf(scan.summary, bootloader.path());
        QCOMPARE(waiting.value("result").toString(), "bootloader");
        QVERIFY2(waiting.value("reason").toString().contains("waiting in its bootloader") &&
                     waiting.value("reason").toString().contains("switch it off and on"),
                 qPrintable(describe(run)));

        // The question at each speed from 115200 down (the emulator logs what the wrong speeds
        // garbled too), at 14400 the initialize command that clears that garbage, and only
        // then the identification read.
        const QByteArray question("\x1D\x49\x43", 3);
        const QByteArray heard = bytesOf(xon->Received(krvsim::LinkKind::Serial));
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
        QVERIFY2(verbose.out.contains("127.0.0.11: no connection within 3.5 s"),
                 verbose.out.constData());
        QVERIFY2(verbose.out.contains("127.0.0.10: "), verbose.out.constData());
    }

    // A port the user may not open is not a busy one: a user outside `dialout` must hear so.
    void deniedIsNotBusy() {
        PtyPair forbidden; // root's, mode 0620: nobody may open it
        PtyPair held;
        QVERIFY(forbidden.isOpen() && held.isOpen());
        QCOMPARE(::chmod(held.slavePath().constData(), 0666), 0);
        const int holder = ::open(held.slavePath().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(holder >= 0);
        QCOMPARE(::ioctl(holder, TIOCEXCL), 0);
        const QString forbiddenPath = QString::fromLocal8Bit(forbidden.slavePath());
        const QString heldPath = QString::fromLocal8Bit(held.slavePath());
        QProcess process;
        process.setProcessEnvironment(krvtest::withoutDisplay());
        process.start("setpriv", QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                             "--", krvctlBinary(), "scan", "serial", forbiddenPath,
                                             heldPath, "--json"});
        const Run run = krvtest::finish(process, kProgramDeadlineMs);
        ::close(holder);
        QVERIFY2(run.status == krvctl::kExitLinkFailed, qPrintable(describe(run)));
        const ScanOutput scan = parseScan(run.out);
        QCOMPARE(scan.summary.value("denied").toInt(), 1);
        QCOMPARE(scan.summary.value("busy").toInt(), 1);
        QCOMPARE(missOf(scan.summary, forbiddenPath).value("result").toString(), "denied");
        QVERIFY2(missOf(scan.summary, forbiddenPath)
                     .value("reason")
                     .toString()
                     .contains("permission denied"),
                 qPrintable(describe(run)));
        QCOMPARE(missOf(scan.summary, heldPath).value("result").toString(), "busy");
    }

    // Hosts on the printer's port that talk but are no printers, and a printer waiting in its
    // bootloader: each is named for what it is, and the scan ends within a probe's limit, also
    // beside a host that streams bytes without end. Progress goes to standard error.
    void talkingHosts() {
        krvsim::SimOptions options;
        options.tcp = true;
        options.tcpHost = "127.0.0.1";
        options.bootPort = 0;
        krvsim::Emulator printer(options);
        QVERIFY(startEmulator(printer));
        // A name meant to retitle and clear the user's terminal.
        printer.SetTexts("KRV-310", "KRV", "1.01\x1b]0;owned\x07\x1b[2J", "31000001");
        TalkingHost streamer("127.0.0.2", TalkingHost::Talk::stream);
        TalkingHost repeater("127.0.0.3", TalkingHost::Talk::repeat_line);
        TalkingHost identificationOnly("127.0.0.4", TalkingHost::Talk::identification_only);
        TalkingHost quiet("127.0.0.5", TalkingHost::Talk::quiet);
        QVERIFY(streamer.ready() && repeater.ready() && identificationOnly.ready() &&
                quiet.ready());
        // A printer whose flash stopped after the boot request: its bootloader waits on UDP.
        krvsim::SimOptions waitingOptions;
        waitingOptions.tcp = true;
        waitingOptions.tcpHost = "127.0.0.6";
        krvsim::Emulator waiting(waitingOptions);
        QVERIFY(startEmulator(waiting));
        QVERIFY(sendBootRequest("127.0.0.6"));
        QTRY_VERIFY_WITH_TIMEOUT(waiting.State().mode == krvsim::PrinterMode::Bootloader, 5000);

        QProcess process;
        process.setProcessEnvironment(krvtest::withoutDisplay());
        process.start(krvctlBinary(), {"scan", "tcp", "127.0.0.0/29", "--json"});
        const Run run = krvtest::finish(process, kTalkingScanDeadlineMs);
        QVERIFY2(run.status == krvctl::kExitDone, qPrintable(describe(run)));
        const ScanOutput scan = parseScan(run.out);
        QCOMPARE(scan.printers.size(), std::size_t(1));
        QVERIFY2(scan.printers.count("tcp:127.0.0.1"), qPrintable(describe(run)));
        QCOMPARE(scan.summary.value("not_printer").toInt(), 4);
        QCOMPARE(scan.summary.value("bootloader").toInt(), 1);

        // The reasons, with --verbose.
        const Run verbose = runKrvctl({"scan", "tcp", "127.0.0.0/29", "--verbose"});
        const QString said = QString::fromUtf8(verbose.out);
        for (const char* host : {"127.0.0.2: something answers, not a KRV printer",
                                 "127.0.0.3: something answers, not a KRV printer",
                                 "127.0.0.4: something answers, not a KRV printer (it answers "
                                 "GS I but not GS ( E)",
                                 "127.0.0.5: connected, but no answer to GS I 43",
                                 "127.0.0.6: connected, but only its bootloader's UDP port 62000"})
            QVERIFY2(said.contains(QLatin1StringView(host)), qPrintable(host + ("\n" + said)));
        QVERIFY2(said.contains("switch it off and on"), qPrintable(said));
        // The printer's texts escaped in the table: nothing reaches the terminal raw.
        QVERIFY2(!verbose.out.contains('\x1b') && !verbose.out.contains('\x07'),
                 verbose.out.constData());
        QVERIFY2(said.contains("1.01\\x1b]0;owned\\x07\\x1b[2J"), qPrintable(said));

        // Progress never on standard output; on standard error as JSON events with --json.
        QVERIFY2(!run.out.contains("progress"), run.out.constData());
        const QList<QByteArray> events = run.err.trimmed().split('\n');
        const QJsonObject last = QJsonDocument::fromJson(events.last()).object();
        QCOMPARE(last.value("event").toString(), "progress");
        QCOMPARE(last.value("done").toInt(), 6);
        QCOMPARE(last.value("total").toInt(), 6);
        QCOMPARE(last.value("scan").toString(), "tcp");
    }

    // On a terminal standard error carries a live progress line; standard output only results.
    void progressOnATerminal() {
        SilentAddress silent("127.0.0.11"); // costs the whole connect limit: progress is shown
        QVERIFY(silent.ready());
        PtyPair terminal;
        QVERIFY(terminal.isOpen());
        QProcess process;
        process.setProcessEnvironment(krvtest::withoutDisplay());
        process.setStandardErrorFile(QString::fromLocal8Bit(terminal.slavePath()));
        process.start(krvctlBinary(), {"scan", "tcp", "127.0.0.11"});
        const Run run = krvtest::finish(process, kProgramDeadlineMs);
        QVERIFY2(run.status == krvctl::kExitPrinterFailed, qPrintable(describe(run)));
        QVERIFY2(run.out.startsWith("1 tried, 0 found, 1 silent in "), run.out.constData());
        QVERIFY2(!run.out.contains('\r'), run.out.constData());
        const QByteArray shown = terminal.peerRead(4096, 1000);
        QVERIFY2(shown.contains("\rscanning: 0/1, 0 found"), shown.constData());
        QVERIFY2(shown.endsWith("\r\x1b[K"), shown.toHex(' ').constData());
    }

    void emptyNetwork() {
        const Run run = runKrvctl({"scan", "tcp", "127.0.0.20/30"});
        QVERIFY2(run.status == krvctl::kExitPrinterFailed, qPrintable(describe(run)));
        QVERIFY2(run.out.startsWith("2 tried, 0 found, 2 refused in "), run.out.constData());
    }

    // A scan that found its printer but could not write its table (a full disk) fails; a reader
    // that went away is no failure.
    void outputThatCannotBeWritten_data() {
        QTest::addColumn<bool>("json");
        QTest::addColumn<bool>("full"); // else a pipe whose reader is gone
        QTest::addColumn<int>("status");
        QTest::newRow("table to /dev/full") << false << true << int(krvctl::kExitOutputFailed);
        QTest::newRow("json to /dev/full") << true << true << int(krvctl::kExitOutputFailed);
        QTest::newRow("reader gone") << false << false << int(krvctl::kExitDone);
    }
    void outputThatCannotBeWritten() {
        QFETCH(bool, json);
        QFETCH(bool, full);
        QFETCH(int, status);
        if (full && !QFile::exists("/dev/full"))
            QSKIP("no /dev/full");
        krvsim::SimOptions options;
        options.tcp = true;
        options.tcpHost = "127.0.0.1";
        options.bootPort = 0;
        krvsim::Emulator printer(options);
        QVERIFY(startEmulator(printer));
        QStringList arguments{"scan", "tcp", "127.0.0.1/32"};
        if (json)
            arguments << "--json";
        QProcess reader;
        const Run run =
            runKrvctl(arguments, krvtest::kProgramRunDeadlineMs, [&](QProcess& process) {
                if (full) {
                    process.setStandardOutputFile("/dev/full");
                } else {
                    process.setStandardOutputProcess(&reader);
                    reader.start("true", {});
                }
            });
        QVERIFY2(run.status == status, qPrintable(describe(run)));
        QCOMPARE(run.err.contains("krvctl: write error: " +
                                  QString::fromLocal8Bit(std::strerror(ENOSPC)).toLocal8Bit()),
                 full);
    }
};

KRV_TEST_MAIN(TestCtlScan)
#include "test_ctl_scan.moc"
