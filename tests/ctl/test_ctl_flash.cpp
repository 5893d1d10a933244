// krvctl flash, in process, against emulated printers: several printers over TCP/UDP at once
// (each on a loopback address of its own), one over a pseudo-terminal, their faults, a bad
// image, links that cannot be opened and an interruption; printers behind a bad network of the
// test's own (UdpRelay.h), with and without --resend; and, as the built program, output that
// cannot be written.

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FlashSupport.h"
#include "LoopbackPorts.h"
#include "ProcessCounts.h"
#include "ProgramRun.h"
#include "RelayedPrinter.h"
#include "SilentResolver.h"
#include "TestMain.h"
#include "ctl/CommandLine.h"
#include "ctl/Commands.h"
#include "ctl/Interrupts.h"
#include "ctl/Report.h"
#include "flash/BootChannel.h"
#include "sim/Protocol.h"
#include "zsocket/Zsocket.h"

using namespace krvctl;

Q_DECLARE_METATYPE(krvload::TImageLoad)

namespace {

constexpr int kImageBlocks = 12;
// The host look-ups' limit with room for a loaded machine: a command ends well inside it.
constexpr qint64 kLookUpEndsAtAllMs = TZSocket::kConnectLimitMs + 10000;

// One run of runFlash with its output.
struct FlashResult {
    int status = -1;
    QString out;
    QString err;

    QList<QJsonObject> events() const {
        QList<QJsonObject> objects;
        for (const QString& line : out.split('\n', Qt::SkipEmptyParts))
            objects << QJsonDocument::fromJson(line.toUtf8()).object();
        return objects;
    }
    QList<QJsonObject> events(const QString& kind, const QString& target = {}) const {
        QList<QJsonObject> found;
        for (const QJsonObject& event : events())
            if (event["event"].toString() == kind &&
                (target.isEmpty() || event["target"].toString() == target))
                found << event;
        return found;
    }
};

FlashResult flash(const CommandLine& line, bool terminal = false,
                  const THostResolver& resolver = SystemHostLookup) {
    FlashResult result;
    QTextStream out(&result.out);
    QTextStream err(&result.err);
    Console console{out, err, terminal};
    result.status = runFlash(line, console, resolver);
    out.flush();
    err.flush();
    return result;
}

CommandLine flashLine(const QStringList& arguments) {
    const CommandLineParse parsed = parseCommandLine(QStringList{"flash"} + arguments);
    if (!std::holds_alternative<CommandLine>(parsed))
        qFatal("bad command line: %s", qPrintable(std::get<UsageError>(parsed).message));
    return std::get<CommandLine>(parsed);
}

FlashResult flash(const QStringList& arguments, bool terminal = false) {
    return flash(flashLine(arguments), terminal);
}

// An emulated printer on 127.0.0.<host>, TCP on a free port, the bootloader on UDP 62000 of
// that address, replying to 62001.
krvsim::SimOptions tcpPrinter(int host, const krvsim::Faults& faults = {}) {
    krvsim::SimOptions options;
    options.tcp = true;
    options.tcpHost = "127.0.0." + std::to_string(host);
    options.tcpPort = 0;
    options.faults = faults;
    return options;
}

krvsim::SimOptions serialPrinter(const krvsim::Faults& faults = {}) {
    krvsim::SimOptions options;
    options.serial = true;
    options.faults = faults;
    return options;
}

QString serialTarget(const Printer& printer) {
    return QStringLiteral("serial:") + QString::fromStdString(printer.sim->SlavePath());
}

QString tcpTarget(const Printer& printer);

// The printer's target as the reports name it.
QString reportedTarget(const Printer& printer) {
    if (printer.sim->SlavePath().empty())
        return tcpTarget(printer);
    return serialTarget(printer) + QStringLiteral("@115200");
}

// The version the printer's new firmware reports once it holds `blocks` test blocks.
QString versionOfImage(int blocks) {
    const QByteArray bytes = testBlocks(blocks);
    return QString::fromStdString(krvsim::firmwareVersionOf(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()), bytes.size())));
}

// The identification read before the flash (maker, model, firmware, serial number and three
// status requests) and the boot request: a printer answering that many commands answers
// nothing after its flash.
constexpr int kCommandsOfAVerifiedFlash = 8;

QString tcpTarget(const Printer& printer) {
    return QStringLiteral("tcp:%1:%2")
        .arg(QString::fromStdString(printer.sim->TcpHost()))
        .arg(printer.sim->TcpPort());
}

// Printers on 127.0.0.2 ... behind relays of their own, each on the factory frame port of its
// address; krvctl's channel takes their replies on 62001 as always.
std::vector<std::unique_ptr<RelayedPrinter>>
relayedPrinters(int count, const DatagramFaults& faults, const krvsim::Faults& printer = {}) {
    std::vector<std::unique_ptr<RelayedPrinter>> printers;
    for (int i = 0; i < count; ++i) {
        DatagramFaults own = faults;
        own.seed = faults.seed * 100u + unsigned(i);
        printers.push_back(std::make_unique<RelayedPrinter>(i + 2, krvload::kBootFramePort,
                                                            krvload::kBootReplyPort, own, printer));
    }
    return printers;
}

} // namespace

class TestCtlFlash : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString image;

private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        image = writeFile(dir, "firmware.krvbin", imageFile(kImageBlocks));
    }

    void init() { Interrupts::instance().reset(); }

    void eightPrintersAtOnceEachHoldTheImage() {
        std::vector<std::unique_ptr<Printer>> printers;
        QStringList arguments{image};
        for (int host = 2; host <= 9; ++host) {
            printers.push_back(std::make_unique<Printer>(tcpPrinter(host)));
            QVERIFY2(printers.back()->started, qPrintable(printers.back()->error));
            arguments << tcpTarget(*printers.back());
        }
        const int descriptorsBefore = openDescriptorCount(Descriptors::notFiles);
        const FlashResult result = flash(arguments << "--json");
        QCOMPARE(result.status, kExitDone);
        QVERIFY2(result.err.isEmpty(), qPrintable(result.err));
        for (const auto& printer : printers) {
            QCOMPARE(printer->sim->State().firmwareUpdates, 1);
            QCOMPARE(printer->firmware(), testBlocks(kImageBlocks));
            const QString target = tcpTarget(*printer);
            QCOMPARE(result.events("started", target).size(), 1);
            QCOMPARE(result.events("started", target)[0]["blocks"].toInt(), kImageBlocks);
            QCOMPARE(result.events("done", target).size(), 1);
            for (const QJsonObject& progress : result.events("progress", target))
                QCOMPARE(progress["total"].toInt(), kImageBlocks);
        }
        QVERIFY(result.events("failed").isEmpty());
        // Every session began before any ended: they ran at once, not one after the other.
        const QList<QJsonObject> events = result.events();
        QCOMPARE(events.size() - result.events("progress").size(), 16);
        for (int i = 0; i < 8; ++i)
            QCOMPARE(events[i]["event"].toString(), QStringLiteral("started"));
        QCOMPARE(openDescriptorCount(Descriptors::notFiles),
                 descriptorsBefore); // every socket released
    }

    void onePrinterOverAPseudoTerminal() {
        krvsim::SimOptions options;
        options.serial = true;
        Printer printer(options);
        QVERIFY2(printer.started, qPrintable(printer.error));
        const QString target =
            QStringLiteral("serial:") + QString::fromStdString(printer.sim->SlavePath());
        const FlashResult result = flash({image, target});
        QCOMPARE(result.status, kExitDone);
        QTRY_COMPARE_WITH_TIMEOUT(printer.sim->State().firmwareUpdates, 1, 10000);
        QCOMPARE(printer.firmware(), testBlocks(kImageBlocks));
        QCOMPARE(printer.received(krvsim::LinkKind::Serial),
                 krvload::BootRequest() +
                     framesOf(QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, true));
        const QString name = QStringLiteral("serial:%1@115200")
                                 .arg(QString::fromStdString(printer.sim->SlavePath()));
        QVERIFY2(result.out.startsWith(name + ": started, 12 blocks\n"), qPrintable(result.out));
        QVERIFY(result.out.endsWith(name + ": done\n"));
        // Plain progress: a line each time another tenth of the image is done.
        QVERIFY2(result.out.contains(name + ": 6/12 blocks, 50%\n"), qPrintable(result.out));
        QCOMPARE(result.out.count(QStringLiteral(" blocks, ")), 9); // 16 % … 91 %; then "done"
        QVERIFY(result.err.isEmpty());
    }

    // A printer slow to read the end frame gets it whole all the same: the port is closed only
    // once the frame has left.
    void slowReaderStillGetsTheEndFrame() {
        krvsim::SimOptions options;
        options.serial = true;
        const int bytesOfTheRun =
            int(krvload::kBootRequestBytes + (kImageBlocks + 1) * krvload::kFrameBytes);
        options.faults.stallAtByte = bytesOfTheRun - 100; // within the end frame
        options.faults.stallMs = 500;
        Printer printer(options);
        QVERIFY2(printer.started, qPrintable(printer.error));
        const FlashResult result = flash(
            {image, QStringLiteral("serial:") + QString::fromStdString(printer.sim->SlavePath())});
        QCOMPARE(result.status, kExitDone);
        QTRY_COMPARE_WITH_TIMEOUT(printer.received(krvsim::LinkKind::Serial).size(),
                                  qsizetype(bytesOfTheRun), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(printer.sim->State().firmwareUpdates, 1, 10000);
        QCOMPARE(printer.firmware(), testBlocks(kImageBlocks));
    }

    // An error reply at block k fails that printer only; the others are flashed all the same.
    void errorReplyFailsItsPrinterOnly() {
        krvsim::Faults faulty;
        faulty.errorAtBlock = 4;
        Printer good1(tcpPrinter(2));
        Printer bad(tcpPrinter(3, faulty));
        krvsim::SimOptions serial;
        serial.serial = true;
        Printer good2(serial);
        QVERIFY(good1.started && bad.started && good2.started);
        const QString serialTarget =
            QStringLiteral("serial:") + QString::fromStdString(good2.sim->SlavePath());
        const FlashResult result =
            flash({image, tcpTarget(good1), tcpTarget(bad), serialTarget, "--json"});
        QCOMPARE(result.status, kExitPrinterFailed);
        const QList<QJsonObject> failed = result.events("failed");
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed[0]["target"].toString(), tcpTarget(bad));
        QCOMPARE(failed[0]["reason"].toString(),
                 QStringLiteral("Flash programming Error (block 4 of 12)"));
        QCOMPARE(failed[0]["advice"].toString(), krvload::kSwitchOffAndOnText);
        // The printer that failed mid-image sits in its bootloader: the user is told what to do,
        // for that printer alone.
        QCOMPARE(result.err.count(QStringLiteral("switch it off and on before flashing it again")),
                 1);
        QVERIFY2(result.err.contains(tcpTarget(bad)), qPrintable(result.err));
        QCOMPARE(result.events("done").size(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(good2.sim->State().firmwareUpdates, 1, 10000);
        QCOMPARE(good1.firmware(), testBlocks(kImageBlocks));
        QCOMPARE(good2.firmware(), testBlocks(kImageBlocks));
        QCOMPARE(bad.sim->State().firmwareUpdates, 0);
    }

    void silentPrinterFailsByTimeOut() {
        krvsim::Faults silent;
        silent.silenceAfterCommands = 0;
        Printer printer(tcpPrinter(2, silent));
        QVERIFY(printer.started);
        const FlashResult result = flash({image, tcpTarget(printer)});
        QCOMPARE(result.status, kExitPrinterFailed);
        // A greeting that never came may mean a printer already waiting in its bootloader (a flash
        // cut off earlier): the user learns how to get it out.
        QCOMPARE(result.err, QStringLiteral("krvctl: %1: Time Out!!! Connection close (no greeting "
                                            "from the bootloader)\nkrvctl: %1: %2\n")
                                 .arg(tcpTarget(printer), krvload::kSwitchOffAndOnText));
        QCOMPARE(printer.received(krvsim::LinkKind::Tcp), krvload::BootRequest());
    }

    void badImageOpensNothing_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<krvload::TImageLoad>("load");
        QTest::newRow("wrong magic")
            << QByteArray("KRVBIM") + testBlocks(2) << krvload::TImageLoad::illegal_format;
        QTest::newRow("no whole block")
            << QByteArray("KRVBIN") + QByteArray(100, 'x') << krvload::TImageLoad::no_block;
    }
    void badImageOpensNothing() {
        QFETCH(QByteArray, content);
        QFETCH(krvload::TImageLoad, load);
        Printer printer(tcpPrinter(2));
        QVERIFY(printer.started);
        const QString path = writeFile(dir, "bad.krvbin", content);
        const FlashResult result = flash({path, tcpTarget(printer), "--json"});
        QCOMPARE(result.status, kExitBadInput);
        QCOMPARE(result.err,
                 QStringLiteral("krvctl: %1: %2\n").arg(path, krvload::ImageLoadErrorText(load)));
        QVERIFY(result.out.isEmpty());
        QVERIFY(printer.received(krvsim::LinkKind::Tcp).isEmpty());
    }

    // What is no image to flash is refused before any link opens, in krvctl's words, with
    // exit 2; a FIFO is never opened (the command would wait for a writer).
    void imageFilesThatAreNoImage_data() {
        QTest::addColumn<TBadImageFile>("file");
        QTest::addColumn<QString>("problem");
        const QString notRegular = QStringLiteral("not a regular file");
        const QString illegal = QStringLiteral("Illegal format input file");
        QTest::newRow("FIFO") << TBadImageFile::fifo << notRegular;
        QTest::newRow("directory") << TBadImageFile::directory << notRegular;
        QTest::newRow("device") << TBadImageFile::device << notRegular;
        QTest::newRow("over the limit")
            << TBadImageFile::over_limit
            << QStringLiteral("Input file holds more than 65535 firmware blocks");
        QTest::newRow("missing") << TBadImageFile::missing
                                 << QStringLiteral(
                                        "Cannot open input file (No such file or directory)");
        QTest::newRow("lower-case magic") << TBadImageFile::lower_case_magic << illegal;
        QTest::newRow("short file") << TBadImageFile::short_file << illegal;
        QTest::newRow("cut inside a block")
            << TBadImageFile::cut_inside_block
            << QStringLiteral("5000 bytes is not 8 + 274 x N: the file ends inside block 18 and "
                              "may be cut short; --allow-partial-block flashes the 18 whole "
                              "blocks before it");
    }
    void imageFilesThatAreNoImage() {
        QFETCH(TBadImageFile, file);
        QFETCH(QString, problem);
        Printer printer(tcpPrinter(2));
        QVERIFY(printer.started);
        const QString path = dir.filePath("no-image.krvbin");
        makeBadImageFile(file, path);
        const FifoWatch watch(path);
        const FlashResult result = flash({path, tcpTarget(printer)});
        removePath(path);
        QCOMPARE(result.status, kExitBadInput);
        QCOMPARE(result.err, QStringLiteral("krvctl: %1: %2\n").arg(path, problem));
        QVERIFY(result.out.isEmpty());
        QVERIFY(!watch.opened());
        QVERIFY(printer.received(krvsim::LinkKind::Tcp).isEmpty());
    }

    // An image cut inside a block (head -c 5000) is refused before any link opens, naming its
    // size and the block it ends in; --allow-partial-block flashes its whole blocks.
    void imageEndingInsideABlock() {
        Printer printer(tcpPrinter(2));
        QVERIFY(printer.started);
        const QString path = writeFile(dir, "cut.krvbin", imageFile(20).left(5000));
        const FlashResult refused = flash({path, tcpTarget(printer), "--json"});
        QCOMPARE(refused.status, kExitBadInput);
        QCOMPARE(refused.err,
                 QStringLiteral("krvctl: %1: 5000 bytes is not 8 + 274 x N: the file ends inside "
                                "block 18 and may be cut short; --allow-partial-block flashes the "
                                "18 whole blocks before it\n")
                     .arg(path));
        QVERIFY(refused.out.isEmpty());
        QVERIFY(printer.received(krvsim::LinkKind::Tcp).isEmpty());

        const FlashResult allowed =
            flash({path, tcpTarget(printer), "--allow-partial-block", "--json"});
        QCOMPARE(allowed.status, kExitDone);
        QCOMPARE(allowed.events("started")[0]["blocks"].toInt(), 18);
        // "done" means the end frame left; the printer takes it a moment later.
        QTRY_COMPARE_WITH_TIMEOUT(printer.sim->State().firmwareUpdates, 1, 10000);
        QCOMPARE(printer.firmware(), testBlocks(18));
    }

    // The hosts of all tcp targets are looked up before any printer is sent to its bootloader;
    // an IPv6 address gets its own message, not "host not found".
    void hostsAreLookedUpBeforeAnyStart() {
        krvsim::SimOptions options;
        options.serial = true;
        Printer printer(options);
        QVERIFY2(printer.started, qPrintable(printer.error));
        CommandLine line = flashLine(
            {image, QStringLiteral("serial:") + QString::fromStdString(printer.sim->SlavePath()),
             "--json"});
        line.targets.push_back(Target{TargetKind::Tcp, {}, 0, QStringLiteral("::1"), 62002});
        const FlashResult result = flash(line);
        QCOMPARE(result.status, kExitLinkFailed);
        const QList<QJsonObject> events = result.events();
        QVERIFY(!events.isEmpty());
        QCOMPARE(events[0]["event"].toString(), QStringLiteral("failed"));
        QCOMPARE(events[0]["target"].toString(), QStringLiteral("tcp:::1:62002"));
        QCOMPARE(events[0]["reason"].toString(),
                 QStringLiteral("::1: has IPv6 addresses only; printers are reached over IPv4: "
                                "name its IPv4 address"));
        QCOMPARE(result.events("done").size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(printer.sim->State().firmwareUpdates, 1, 10000);
    }

    // A tcp host whose look-up never answers fails its target at the socket limit, with its
    // own message; the other targets are flashed all the same.
    void silentHostLookUpFailsItsTargetAtTheLimit() {
        Printer printer(serialPrinter());
        QVERIFY2(printer.started, qPrintable(printer.error));
        SilentResolver silent;
        QElapsedTimer since;
        since.start();
        const FlashResult result =
            flash(flashLine({image, serialTarget(printer), "tcp:silent-printer", "--json"}), false,
                  silent.resolver());
        QVERIFY2(since.elapsed() < kLookUpEndsAtAllMs,
                 qPrintable(QString::number(since.elapsed())));
        QCOMPARE(result.status, kExitLinkFailed);
        const QList<QJsonObject> failed = result.events("failed");
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed[0]["target"].toString(), QStringLiteral("tcp:silent-printer:62002"));
        QCOMPARE(failed[0]["reason"].toString(),
                 QStringLiteral("silent-printer: no answer to the host name look-up within 5 s"));
        QCOMPARE(result.events("done", reportedTarget(printer)).size(), 1);
        QCOMPARE(silent.waiting(), 1); // abandoned, not waited for
    }

    // SIGINT while a host's look-up hangs ends the command at once with the signal's status: it
    // waits neither for the resolver nor for the look-up limit, and no printer was sent to its
    // bootloader. The signal goes through the program's own handler.
    void interruptionDuringAHangingLookUpEndsAtOnce() {
        Printer printer(serialPrinter());
        QVERIFY2(printer.started, qPrintable(printer.error));
        Interrupts::instance().install();
        SilentResolver silent;
        QTimer interrupter; // once the look-up is blocked in the resolver
        interrupter.setInterval(10);
        connect(&interrupter, &QTimer::timeout, [&] {
            if (silent.waiting() > 0) {
                interrupter.stop();
                ::kill(::getpid(), SIGINT);
            }
        });
        interrupter.start();
        QElapsedTimer since;
        since.start();
        const FlashResult result =
            flash(flashLine({image, "tcp:silent-printer", serialTarget(printer), "--json"}), false,
                  silent.resolver());
        const qint64 elapsed = since.elapsed();
        QCOMPARE(result.status, 130);
        QVERIFY2(elapsed < TZSocket::kConnectLimitMs, qPrintable(QString::number(elapsed)));
        QVERIFY(result.events("started").isEmpty());
        QVERIFY(result.events("failed").isEmpty());
        QVERIFY2(result.err.isEmpty(), qPrintable(result.err)); // no "no answer to the look-up"
        QVERIFY(printer.received(krvsim::LinkKind::Serial).isEmpty());
        QCOMPARE(silent.waiting(), 1);
    }

    void missingImageIsBadInput() {
        const FlashResult result = flash({dir.filePath("none.krvbin"), "tcp:127.0.0.2"});
        QCOMPARE(result.status, kExitBadInput);
        QVERIFY(result.err.contains(krvload::ImageLoadErrorText(krvload::TImageLoad::cannot_open)));
    }

    void refusedConnectionIsALinkFailure() {
        const std::uint16_t port = freeLoopbackPort();
        const QString target = QStringLiteral("tcp:127.0.0.1:%1").arg(port);
        const FlashResult result = flash({image, target, "--json"});
        QCOMPARE(result.status, kExitLinkFailed);
        const QList<QJsonObject> failed = result.events("failed", target);
        QCOMPARE(failed.size(), 1);
        const QString reason = failed[0]["reason"].toString();
        QVERIFY2(reason.startsWith(QStringLiteral("127.0.0.1:%1: cannot connect: ").arg(port)),
                 qPrintable(reason));
        // In the system's words, without the socket layer's number.
        QVERIFY2(reason.endsWith(": Connection refused"), qPrintable(reason));
        // The printer never got the boot request: it is not in its bootloader, and the user is
        // not sent to switch it off and on.
        QCOMPARE(failed[0]["advice"].toString(), krvload::kNothingReachedText);
        QCOMPARE(result.err,
                 QStringLiteral("krvctl: %1: %2\n").arg(target, krvload::kNothingReachedText));
    }

    // A printer failure and a link failure in one run: the printer failure decides the status.
    void printerFailureWinsOverLinkFailure() {
        krvsim::Faults faulty;
        faulty.errorAtBlock = 0;
        Printer bad(tcpPrinter(2, faulty));
        QVERIFY(bad.started);
        const FlashResult result = flash(
            {image, tcpTarget(bad), QStringLiteral("serial:/dev/krv-no-such-port"), "--json"});
        QCOMPARE(result.status, kExitPrinterFailed);
        QCOMPARE(result.events("failed").size(), 2);
        const QString reason =
            result.events("failed", "serial:/dev/krv-no-such-port@115200")[0]["reason"].toString();
        QVERIFY2(reason.contains("no such device"), qPrintable(reason));
    }

    void missingPortIsALinkFailure() {
        const FlashResult result = flash({image, QStringLiteral("serial:/dev/krv-no-such-port")});
        QCOMPARE(result.status, kExitLinkFailed);
        QVERIFY2(result.err.startsWith("krvctl: serial:/dev/krv-no-such-port@115200: "),
                 qPrintable(result.err));
        QVERIFY(result.out.isEmpty()); // nothing started
    }

    void replyPortTakenIsALinkFailure() {
        Printer printer(tcpPrinter(2));
        QVERIFY(printer.started);
        const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(krvload::kBootReplyPort);
        QCOMPARE(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const FlashResult result = flash({image, tcpTarget(printer), "--json"});
        ::close(holder);
        QCOMPARE(result.status, kExitLinkFailed);
        QCOMPARE(result.events("failed", tcpTarget(printer))[0]["reason"].toString(),
                 QStringLiteral("Cannot open UDP port 62001"));
        QVERIFY(printer.received(krvsim::LinkKind::Tcp).isEmpty()); // no boot request went
    }

    // Two targets at one address cannot be told apart by their replies.
    void twoTargetsAtOneAddressAreRefused() {
        Printer printer(tcpPrinter(2));
        QVERIFY(printer.started);
        const FlashResult result =
            flash({image, tcpTarget(printer), QStringLiteral("tcp:127.0.0.2:1"), "--json"});
        QCOMPARE(result.status, kExitLinkFailed);
        QCOMPARE(result.events("done").size(), 1);
        QCOMPARE(result.events("failed", "tcp:127.0.0.2:1").size(), 1);
    }

    void interruptionEndsEverySessionAndReleasesItsLinks() {
        krvsim::Faults silent;
        silent.silenceAfterCommands = 0;
        Printer tcp(tcpPrinter(2, silent));
        krvsim::SimOptions serial;
        serial.serial = true;
        serial.faults = silent;
        Printer pty(serial);
        QVERIFY(tcp.started && pty.started);
        const int descriptorsBefore = openDescriptorCount(Descriptors::notFiles);
        // Raised once both boot requests are out, from the command's own event loop.
        QTimer raiser;
        raiser.setInterval(10);
        connect(&raiser, &QTimer::timeout, [&] {
            if (tcp.received(krvsim::LinkKind::Tcp) == krvload::BootRequest() &&
                pty.received(krvsim::LinkKind::Serial) == krvload::BootRequest()) {
                raiser.stop();
                Interrupts::instance().raise(SIGINT);
            }
        });
        raiser.start();
        const FlashResult result =
            flash({image, tcpTarget(tcp),
                   QStringLiteral("serial:") + QString::fromStdString(pty.sim->SlavePath())});
        QCOMPARE(result.status, 130);
        QCOMPARE(openDescriptorCount(Descriptors::notFiles), descriptorsBefore);
        // Both printers had their boot request: each may now sit in its bootloader, and the user
        // is told to switch it off and on; nothing else is said.
        QCOMPARE(result.err.count(QStringLiteral("switch it off and on before flashing it again")),
                 2);
        QCOMPARE(result.err.count(u'\n'), 2);
    }

    // --verify reads the version over the target's own link before the boot request and again
    // after the restart; a second flash of the same image finds the version the first left.
    void verifyReportsTheVersionBeforeAndAfter_data() {
        QTest::addColumn<bool>("overTcp");
        QTest::newRow("pty") << false;
        QTest::newRow("tcp") << true;
    }
    void verifyReportsTheVersionBeforeAndAfter() {
        QFETCH(bool, overTcp);
        Printer printer(overTcp ? tcpPrinter(2) : serialPrinter());
        QVERIFY2(printer.started, qPrintable(printer.error));
        const std::string versionBefore = printer.sim->State().firmware;
        const QString expected = versionOfImage(kImageBlocks);
        QVERIFY(QString::fromStdString(versionBefore) != expected);
        const QString target = overTcp ? tcpTarget(printer) : serialTarget(printer);

        const FlashResult first = flash({image, target, "--verify", "--json"});
        QCOMPARE(first.status, kExitDone);
        QVERIFY2(first.err.isEmpty(), qPrintable(first.err));
        QCOMPARE(printer.sim->State().firmwareUpdates, 1);
        QCOMPARE(printer.firmware(), testBlocks(kImageBlocks));
        const QList<QJsonObject> done = first.events("done", reportedTarget(printer));
        QCOMPARE(done.size(), 1);
        QCOMPARE(done[0]["firmware_before"].toString(), QString::fromStdString(versionBefore));
        QCOMPARE(done[0]["firmware_after"].toString(), expected);
        // Both reads asked for the firmware version (GS I 41) on the command link.
        const krvsim::LinkKind link = overTcp ? krvsim::LinkKind::Tcp : krvsim::LinkKind::Serial;
        QCOMPARE(printer.received(link).count(QByteArray("\x1d\x49\x41", 3)), 2);

        const FlashResult second = flash({image, target, "--verify"});
        QCOMPARE(second.status, kExitDone);
        QVERIFY2(second.out.endsWith(QStringLiteral("%1: done, firmware before: %2, after: %2\n")
                                         .arg(reportedTarget(printer), expected)),
                 qPrintable(second.out));
        QVERIFY2(second.out.contains(reportedTarget(printer) +
                                     ": flashed, waiting for the printer to answer\n"),
                 qPrintable(second.out));
    }

    // Without --verify nothing but the boot request and the frames reaches the printer, and the
    // done event carries no versions.
    void withoutVerifyNoVersionIsRead() {
        Printer printer(tcpPrinter(2));
        QVERIFY(printer.started);
        const FlashResult result = flash({image, tcpTarget(printer), "--json"});
        QCOMPARE(result.status, kExitDone);
        const QList<QJsonObject> done = result.events("done");
        QCOMPARE(done.size(), 1);
        QVERIFY(!done[0].contains("firmware_before") && !done[0].contains("firmware_after"));
        QCOMPARE(printer.received(krvsim::LinkKind::Tcp), krvload::BootRequest());
    }

    // A printer whose firmware version holds terminal control sequences (a title change, a
    // screen clear): the plain lines show them escaped, nothing raw reaches the terminal, and the
    // JSON carries the text as it came.
    void versionFromThePrinterReachesTheTerminalEscaped() {
        Printer printer(tcpPrinter(2));
        QVERIFY(printer.started);
        const std::string hostile = "KRV\x1b]0;owned\x07\x1b[2J";
        const krvsim::PrinterState state = printer.sim->State();
        printer.sim->SetTexts(state.model, state.maker, hostile, state.serialNumber);

        const FlashResult plain = flash({image, tcpTarget(printer), "--verify"});
        QCOMPARE(plain.status, kExitDone);
        const QString shown =
            QStringLiteral("firmware before: KRV\\x1b]0;owned\\x07\\x1b[2J, after: ") +
            versionOfImage(kImageBlocks);
        QVERIFY2(plain.out.contains(shown), qPrintable(plain.out));
        for (const QChar control : {QChar(0x1b), QChar(0x07)})
            QVERIFY2(!plain.out.contains(control) && !plain.err.contains(control),
                     qPrintable(plain.out + plain.err));

        printer.sim->SetTexts(state.model, state.maker, hostile, state.serialNumber);
        const FlashResult json = flash({image, tcpTarget(printer), "--verify", "--json"});
        QCOMPARE(json.status, kExitDone);
        QVERIFY2(!json.out.contains(QChar(0x1b)), qPrintable(json.out));
        const QList<QJsonObject> done = json.events("done");
        QCOMPARE(done.size(), 1);
        QCOMPARE(done[0]["firmware_before"].toString(), QString::fromStdString(hostile));
    }

    // A printer silent before its flash (it may be waiting in its bootloader) is flashed all the
    // same; its version before is unknown.
    void verifyFlashesAPrinterSilentBefore() {
        Printer printer(tcpPrinter(2));
        QVERIFY(printer.started);
        krvsim::Faults silentOnce;
        silentOnce.garbageReply = 1; // the maker's reply is no reply: the read before fails
        printer.sim->SetFaults(silentOnce);
        const FlashResult result = flash({image, tcpTarget(printer), "--verify", "--json"});
        QCOMPARE(result.status, kExitDone);
        const QList<QJsonObject> done = result.events("done");
        QCOMPARE(done.size(), 1);
        QVERIFY(done[0]["firmware_before"].isNull());
        QCOMPARE(done[0]["firmware_after"].toString(), versionOfImage(kImageBlocks));
    }

    // A printer that answers nothing after its flash failed, with the flash itself done.
    void verifyFailsWhenThePrinterDoesNotComeBack() {
        krvsim::Faults silentAfterFlash;
        silentAfterFlash.silenceAfterCommands = kCommandsOfAVerifiedFlash;
        Printer printer(serialPrinter(silentAfterFlash));
        QVERIFY(printer.started);
        CommandLine line = flashLine({image, serialTarget(printer), "--verify", "--json"});
        line.verifyLimitMs = 3000;
        const int descriptorsBefore = openDescriptorCount(Descriptors::notFiles);
        const FlashResult result = flash(line);
        QCOMPARE(result.status, kExitPrinterFailed);
        QTRY_COMPARE_WITH_TIMEOUT(printer.sim->State().firmwareUpdates, 1, 10000);
        QVERIFY(result.events("done").isEmpty());
        const QList<QJsonObject> failed = result.events("failed", reportedTarget(printer));
        QCOMPARE(failed.size(), 1);
        QVERIFY2(failed[0]["reason"].toString().startsWith(
                     "flashed, but the printer did not answer after its restart: no answer "
                     "within 3 s"),
                 qPrintable(failed[0]["reason"].toString()));
        QCOMPARE(openDescriptorCount(Descriptors::notFiles),
                 descriptorsBefore); // the port was let go
    }

    // Ctrl-C ends the wait for the restarted printer at once, not after the minute.
    void interruptionEndsTheVerifyWait() {
        krvsim::Faults silentAfterFlash;
        silentAfterFlash.silenceAfterCommands = kCommandsOfAVerifiedFlash;
        Printer printer(tcpPrinter(2, silentAfterFlash));
        QVERIFY2(printer.started, qPrintable(printer.error));
        QTimer raiser;
        raiser.setInterval(10);
        connect(&raiser, &QTimer::timeout, [&] {
            if (printer.sim->State().firmwareUpdates == 1) {
                raiser.stop();
                Interrupts::instance().raise(SIGINT);
            }
        });
        raiser.start();
        const int descriptorsBefore = openDescriptorCount(Descriptors::notFiles);
        QElapsedTimer took;
        took.start();
        const FlashResult result = flash({image, tcpTarget(printer), "--verify"});
        QCOMPARE(result.status, 130);
        QVERIFY2(took.elapsed() < kVerifyAnswerLimitMs / 2,
                 qPrintable(QString::number(took.elapsed())));
        QVERIFY(!result.out.contains(": done"));
        QCOMPARE(openDescriptorCount(Descriptors::notFiles),
                 descriptorsBefore); // nothing of the read left open
    }

    void terminalShowsOneLiveLinePerTarget() {
        Printer first(tcpPrinter(2));
        Printer second(tcpPrinter(3));
        QVERIFY(first.started && second.started);
        const FlashResult result =
            flash({image, tcpTarget(first), tcpTarget(second)}, /*terminal=*/true);
        QCOMPARE(result.status, kExitDone);
        // The last drawing shows both targets done, each on its own line.
        const QString last = result.out.mid(result.out.lastIndexOf("\x1b[2A"));
        QCOMPARE(last, QStringLiteral("\x1b[2A\r\x1b[2K%1  12/12 blocks  100%  done\n"
                                      "\r\x1b[2K%2  12/12 blocks  100%  done\n")
                           .arg(tcpTarget(first), tcpTarget(second)));
    }

    // ---- one reply, one frame, over a bad network ------------------------------------------

    // Eight printers behind a network that duplicates and reorders 10 % of the datagrams (each
    // copy late by up to 10 ms): every one that is reported done holds the image, and with
    // --resend every one is done; a printer that answers its last block "E" is never reported
    // done, whatever copies of its earlier acknowledgements come, and its failure names that
    // block.
    void eightPrintersBehindABadNetwork_data() {
        QTest::addColumn<bool>("lastBlockFails");
        QTest::addColumn<bool>("resend");
        QTest::newRow("every block taken") << false << false;
        QTest::newRow("every block taken, resend") << false << true;
        QTest::newRow("E to the last block") << true << false;
    }
    void eightPrintersBehindABadNetwork() {
        QFETCH(bool, lastBlockFails);
        QFETCH(bool, resend);
        DatagramFaults network;
        network.duplicate = 0.10;
        network.reorder = 0.10;
        network.delayMaxMs = 10;
        network.seed = 28;
        krvsim::Faults printerFaults;
        if (lastBlockFails)
            printerFaults.errorAtBlock = kImageBlocks - 1;
        const auto printers = relayedPrinters(8, network, printerFaults);
        QStringList arguments{image, "--json"};
        if (resend)
            arguments << "--resend";
        for (const auto& printer : printers) {
            QVERIFY2(printer->ready, qPrintable(printer->why()));
            arguments << tcpTarget(*printer->printer);
        }
        const FlashResult result = flash(arguments);
        for (const auto& printer : printers) {
            const QString target = tcpTarget(*printer->printer);
            if (!result.events("done", target).isEmpty()) {
                QVERIFY(!lastBlockFails);
                QTRY_COMPARE_WITH_TIMEOUT(printer->flash(), testBlocks(kImageBlocks), 5000);
                continue;
            }
            const QList<QJsonObject> failed = result.events("failed", target);
            QCOMPARE(failed.size(), 1);
            const QString reason = failed[0]["reason"].toString();
            if (lastBlockFails)
                QCOMPARE(reason, QStringLiteral("Flash programming Error (block %1 of %2)")
                                     .arg(kImageBlocks - 1)
                                     .arg(kImageBlocks));
            else
                QVERIFY2(!resend && reason.contains(QRegularExpression(" \\(block \\d+ of 12\\)$")),
                         qPrintable(reason));
            QCOMPARE(failed[0]["advice"].toString(), krvload::kSwitchOffAndOnText);
        }
        QCOMPARE(result.status, lastBlockFails || !result.events("failed").isEmpty()
                                    ? kExitPrinterFailed
                                    : kExitDone);
        if (lastBlockFails || resend)
            QCOMPARE(result.events(lastBlockFails ? "failed" : "done").size(), 8);
    }

    // One datagram in seven lost (the acknowledgement of block 3 first): with --resend its
    // frame goes again and the printer is flashed; without, the flash ends at block 3.
    void resendCarriesTheFlashOverLoss_data() {
        QTest::addColumn<bool>("resend");
        QTest::newRow("--resend") << true;
        QTest::newRow("without") << false;
    }
    void resendCarriesTheFlashOverLoss() {
        QFETCH(bool, resend);
        DatagramFaults lossy;
        lossy.dropEvery = 7;
        lossy.dropFrom = 5;
        const auto printers = relayedPrinters(1, lossy);
        QVERIFY2(printers[0]->ready, qPrintable(printers[0]->why()));
        const QString target = tcpTarget(*printers[0]->printer);
        QStringList arguments{image, target, "--json"};
        if (resend)
            arguments << "--resend";
        const FlashResult result = flash(arguments);
        if (resend) {
            QCOMPARE(result.status, kExitDone);
            QTRY_COMPARE_WITH_TIMEOUT(printers[0]->flash(), testBlocks(kImageBlocks), 5000);
            return;
        }
        QCOMPARE(result.status, kExitPrinterFailed);
        QCOMPARE(result.events("failed", target)[0]["reason"].toString(),
                 QStringLiteral("Time Out!!! Connection close (block 3 of 12)"));
    }

    // ---- advice and outcomes that are true ---------------------------------------------------

    // The serial port lost in the middle of the image: the printer sits halfway in its
    // bootloader, so this is the printer's failure (1), at the block reached, with the advice.
    void serialPortLostMidImageIsThePrintersFailure() {
        krvsim::Faults hangUp;
        hangUp.hangUpAfterBlocks = 4;
        Printer printer(serialPrinter(hangUp));
        QVERIFY2(printer.started, qPrintable(printer.error));
        const FlashResult result = flash({image, serialTarget(printer), "--json"});
        QCOMPARE(result.status, kExitPrinterFailed);
        const QList<QJsonObject> failed = result.events("failed");
        QCOMPARE(failed.size(), 1);
        const QString reason = failed[0]["reason"].toString();
        QVERIFY2(reason.startsWith(QString::fromStdString(printer.sim->SlavePath()) +
                                   ": the port went away (hang-up) (block "),
                 qPrintable(reason));
        QVERIFY2(reason.endsWith(" of 12)"), qPrintable(reason));
        QCOMPARE(failed[0]["advice"].toString(), krvload::kSwitchOffAndOnText);
        QVERIFY2(result.err.contains(krvload::kSwitchOffAndOnText), qPrintable(result.err));
    }

    // A bootloader that keeps starting over: the reason says so, after the loader's text and the
    // block it was at.
    void bootloaderStartingOverTooOftenIsSaid() {
        krvsim::Faults restarts;
        restarts.greetingEveryBlocks = 2;
        Printer printer(tcpPrinter(2, restarts));
        QVERIFY2(printer.started, qPrintable(printer.error));
        const FlashResult result = flash({image, tcpTarget(printer), "--json"});
        QCOMPARE(result.status, kExitPrinterFailed);
        QCOMPARE(result.events("failed")[0]["reason"].toString(),
                 QStringLiteral("Flash programming Error (block 1 of 12). ") +
                     krvload::kStartedOverText);
    }

    // The greeting came, but from another address than the printer's: the time-out names it.
    void greetingFromAnotherAddressIsNamedAtTheTimeOut() {
        krvsim::Faults elsewhere;
        elsewhere.udpFrom = "127.0.0.3";
        Printer printer(tcpPrinter(2, elsewhere));
        QVERIFY2(printer.started, qPrintable(printer.error));
        const FlashResult result = flash({image, tcpTarget(printer), "--json"});
        QCOMPARE(result.status, kExitPrinterFailed);
        QCOMPARE(
            result.events("failed")[0]["reason"].toString(),
            QStringLiteral("Time Out!!! Connection close (no greeting from the bootloader). ") +
                krvload::kGreetingFromElsewhereText.arg("127.0.0.3", "127.0.0.2"));
    }

    // Output that cannot be written is a failure (1, with its reason) however the flash went; a
    // reader that went away is not: the printer is flashed, and the status is the flash's.
    void outputThatCannotBeWritten_data() {
        QTest::addColumn<QString>("output"); // "full", "closed", "gone"
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("writeError");
        QTest::newRow("/dev/full")
            << "full" << int(kExitOutputFailed) << QString::fromLocal8Bit(std::strerror(ENOSPC));
        QTest::newRow("closed") << "closed" << int(kExitOutputFailed)
                                << QString::fromLocal8Bit(std::strerror(EBADF));
        QTest::newRow("pipe closed early") << "gone" << int(kExitDone) << QString();
    }
    void outputThatCannotBeWritten() {
        QFETCH(QString, output);
        QFETCH(int, status);
        QFETCH(QString, writeError);
        if (output == "full" && !QFile::exists("/dev/full"))
            QSKIP("no /dev/full");
        krvsim::Faults slow;
        slow.replyDelayMs = 5; // the flash outlasts the reader of "gone"
        Printer printer(serialPrinter(slow));
        QVERIFY2(printer.started, qPrintable(printer.error));
        QProcess reader;
        const krvtest::Run run = krvtest::runKrvctl(
            {"flash", image, serialTarget(printer)}, krvtest::kProgramRunDeadlineMs,
            [&](QProcess& process) {
                if (output == "full")
                    process.setStandardOutputFile("/dev/full");
                if (output == "closed")
                    process.setChildProcessModifier([] { ::close(STDOUT_FILENO); });
                if (output == "gone") {
                    process.setStandardOutputProcess(&reader);
                    reader.start("true", {});
                }
            });
        QVERIFY2(run.status == status, qPrintable(krvtest::describe(run)));
        QTRY_COMPARE_WITH_TIMEOUT(printer.sim->State().firmwareUpdates, 1, 10000);
        QCOMPARE(printer.firmware(), testBlocks(kImageBlocks));
        // Nothing but the boot request and the frames reached the printer's port.
        QCOMPARE(printer.received(krvsim::LinkKind::Serial),
                 krvload::BootRequest() +
                     framesOf(QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, true));
        if (writeError.isEmpty())
            QVERIFY2(!run.err.contains("write error"), run.err.constData());
        else
            QCOMPARE(QString::fromLocal8Bit(run.err), "krvctl: write error: " + writeError + "\n");
    }
};

KRV_TEST_MAIN(TestCtlFlash)
#include "test_ctl_flash.moc"
