// krvctl flash, in process, against emulated printers: several printers over TCP/UDP at once
// (each on a loopback address of its own), one over a pseudo-terminal, their faults, a bad
// image, links that cannot be opened and an interruption.

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTimer>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../loader/LoaderTestSupport.h"
#include "LoopbackPorts.h"
#include "TestMain.h"
#include "ctl/CommandLine.h"
#include "ctl/Commands.h"
#include "ctl/Interrupts.h"
#include "ctl/Report.h"
#include "flash/BootChannel.h"

using namespace krvctl;

Q_DECLARE_METATYPE(krvload::TImageLoad)

namespace {

constexpr int kImageBlocks = 12;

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

FlashResult flash(const CommandLine& line, bool terminal = false) {
    FlashResult result;
    QTextStream out(&result.out);
    QTextStream err(&result.err);
    Console console{out, err, terminal};
    result.status = runFlash(line, console);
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

QString tcpTarget(const Printer& printer) {
    return QStringLiteral("tcp:%1:%2")
        .arg(QString::fromStdString(printer.sim->TcpHost()))
        .arg(printer.sim->TcpPort());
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
        const int descriptorsBefore = openDescriptorCount();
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
        QCOMPARE(openDescriptorCount(), descriptorsBefore); // every socket released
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
        QCOMPARE(result.err, QStringLiteral("krvctl: %1: Time Out!!! Connection close (no greeting "
                                            "from the bootloader)\n")
                                 .arg(tcpTarget(printer)));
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
                 QStringLiteral("::1: has IPv6 addresses only; printers are flashed over IPv4: "
                                "name its IPv4 address"));
        QCOMPARE(result.events("done").size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(printer.sim->State().firmwareUpdates, 1, 10000);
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
        QVERIFY2(reason.contains("10061"), qPrintable(reason)); // connection refused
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
        const int descriptorsBefore = openDescriptorCount();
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
        QCOMPARE(openDescriptorCount(), descriptorsBefore);
        QVERIFY(result.err.isEmpty());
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
};

KRV_TEST_MAIN(TestCtlFlash)
#include "test_ctl_flash.moc"
