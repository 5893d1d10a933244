// The arithmetic and the words of `krvctl scan`: which addresses a network holds, the order and
// the wait of each serial speed, the target strings the other commands take, the JSON lines, and
// the command line of scan with its mistakes.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include "TestMain.h"
#include "ctl/CommandLine.h"
#include "ctl/Scan.h"
#include "ctl/Target.h"

using namespace krvctl;

namespace {

constexpr quint32 address(quint32 a, quint32 b, quint32 c, quint32 d) {
    return a << 24 | b << 16 | c << 8 | d;
}

} // namespace

class TestScan : public QObject {
    Q_OBJECT
private slots:
    void networks_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<quint32>("first");
        QTest::addColumn<quint32>("count");
        QTest::newRow("/24") << "192.168.0.0/24" << address(192, 168, 0, 1) << 254u;
        QTest::newRow("host bits ignored") << "192.168.0.57/24" << address(192, 168, 0, 1) << 254u;
        QTest::newRow("/28 of loopback") << "127.0.0.0/28" << address(127, 0, 0, 1) << 14u;
        QTest::newRow("/30") << "127.0.0.20/30" << address(127, 0, 0, 21) << 2u;
        QTest::newRow("/31: both") << "10.0.0.7/31" << address(10, 0, 0, 6) << 2u;
        QTest::newRow("/32") << "10.0.0.7/32" << address(10, 0, 0, 7) << 1u;
        QTest::newRow("bare address") << "10.0.0.7" << address(10, 0, 0, 7) << 1u;
        QTest::newRow("/16, the widest") << "172.16.9.9/16" << address(172, 16, 0, 1) << 65534u;
        QTest::newRow("top of the space")
            << "255.255.255.0/24" << address(255, 255, 255, 1) << 254u;
    }
    void networks() {
        QFETCH(QString, text);
        QFETCH(quint32, first);
        QFETCH(quint32, count);
        const auto parsed = parseNetwork(text);
        QVERIFY2(std::holds_alternative<HostRange>(parsed),
                 qPrintable(std::get_if<QString>(&parsed) ? *std::get_if<QString>(&parsed) : ""));
        QCOMPARE(std::get<HostRange>(parsed), (HostRange{first, count}));
    }

    void badNetworks_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");
        QTest::newRow("/15") << "10.0.0.0/15"
                             << "'10.0.0.0/15' is wider than /16";
        QTest::newRow("/0") << "0.0.0.0/0"
                            << "'0.0.0.0/0' is wider than /16";
        QTest::newRow("/33") << "10.0.0.0/33"
                             << "'10.0.0.0/33': the prefix after '/' must be 0..32";
        QTest::newRow("no prefix") << "10.0.0.0/"
                                   << "'10.0.0.0/': the prefix after '/' must be 0..32";
        QTest::newRow("signed prefix") << "10.0.0.0/+24"
                                       << "'10.0.0.0/+24': the prefix after '/' must be 0..32";
        QTest::newRow("octet 256") << "10.0.0.256/24"
                                   << "'10.0.0.256/24' is not an IPv4 address or network "
                                      "(192.168.0.0/24)";
        QTest::newRow("three octets") << "10.0.0/24"
                                      << "'10.0.0/24' is not an IPv4 address or network "
                                         "(192.168.0.0/24)";
        QTest::newRow("a name") << "printer.local"
                                << "'printer.local' is not an IPv4 address or network "
                                   "(192.168.0.0/24)";
        QTest::newRow("signed octet") << "10.0.+1.0/24"
                                      << "'10.0.+1.0/24' is not an IPv4 address or network "
                                         "(192.168.0.0/24)";
    }
    void badNetworks() {
        QFETCH(QString, text);
        QFETCH(QString, error);
        const auto parsed = parseNetwork(text);
        QVERIFY(std::holds_alternative<QString>(parsed));
        QCOMPARE(std::get<QString>(parsed), error);
    }

    void dottedAddresses() {
        QCOMPARE(dottedAddress(address(127, 0, 0, 9)), "127.0.0.9");
        QCOMPARE(dottedAddress(address(255, 254, 0, 1)), "255.254.0.1");
    }

    // The factory speed first, then fastest to slowest: the printer's own list.
    void speedOrder() {
        QCOMPARE(serialSweepSpeeds(), (std::vector<int>{115200, 57600, 38400, 28800, 19200, 14400,
                                                        9600, 4800, 2400, 1200, 600}));
    }

    // Question (3 bytes) and model reply (12 bytes) at 10 bits a byte, rounded up, plus 200 ms.
    void speedWaits_data() {
        QTest::addColumn<int>("speed");
        QTest::addColumn<int>("waitMs");
        QTest::newRow("115200") << 115200 << 202; // 150 bits: 1.3 ms
        QTest::newRow("9600") << 9600 << 216;     // 15.6 ms
        QTest::newRow("1200") << 1200 << 325;
        QTest::newRow("600") << 600 << 450;
    }
    void speedWaits() {
        QFETCH(int, speed);
        QFETCH(int, waitMs);
        QCOMPARE(modelWaitMs(speed), waitMs);
    }
    void sweepBoundIsTheSumOfTheWaits() {
        int sum = 0;
        for (int speed : serialSweepSpeeds())
            sum += modelWaitMs(speed);
        QCOMPARE(serialSweepBoundMs(), sum);
        QCOMPARE(serialSweepBoundMs(), 2720);
    }

    void modelTexts() {
        QVERIFY(isModelText("KRV-310"));
        QVERIFY(!isModelText(""));
        QVERIFY(!isModelText(QString::fromLatin1("K\x01V")));
        QVERIFY(!isModelText("KRV\n"));
    }

    void targetTexts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("xon/xoff") << serialTargetText("/dev/ttyUSB0", 9600, 2u)
                                  << "serial:/dev/ttyUSB0@9600,xon-xoff";
        QTest::newRow("none") << serialTargetText("/dev/ttyS0", 600, 0u)
                              << "serial:/dev/ttyS0@600,none";
        QTest::newRow("rts/cts, the default")
            << serialTargetText("/dev/ttyS0", 115200, 1u) << "serial:/dev/ttyS0@115200";
        QTest::newRow("unknown code")
            << serialTargetText("/dev/ttyS0", 1200, 7u) << "serial:/dev/ttyS0@1200";
        QTest::newRow("set 2 not read")
            << serialTargetText("/dev/ttyS0", 1200, std::nullopt) << "serial:/dev/ttyS0@1200";
        QTest::newRow("tcp, factory port")
            << tcpTargetText("192.168.0.57", 62002) << "tcp:192.168.0.57";
        QTest::newRow("tcp, other port")
            << tcpTargetText("127.0.0.3", 9100) << "tcp:127.0.0.3:9100";
    }
    void targetTexts() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }

    // What the scan prints without a flow suffix is a target as it stands.
    void targetsWithoutSuffixParse() {
        for (const QString& text :
             {serialTargetText("/dev/pts/7", 1200, 1u), tcpTargetText("127.0.0.9", 62002),
              tcpTargetText("127.0.0.9", 4000)})
            QVERIFY2(std::holds_alternative<Target>(parseTarget(text)), qPrintable(text));
        QCOMPARE(std::get<Target>(parseTarget(serialTargetText("/dev/pts/7", 1200, 1u))),
                 (Target{TargetKind::Serial, "/dev/pts/7", 1200, {}, 0}));
    }

    void table() {
        const std::vector<FoundPrinter> printers{
            {"serial:/dev/pts/12@14400,xon-xoff", "KRV-310", "KRV", "1.01", "31000001"},
            {"tcp:127.0.0.1", "KRV-310", "KRV", "2.0", "7"}};
        QCOMPARE(printerTable(printers),
                 "LINK                               MODEL    FIRMWARE  SERIAL\n"
                 "serial:/dev/pts/12@14400,xon-xoff  KRV-310  1.01      31000001\n"
                 "tcp:127.0.0.1                      KRV-310  2.0       7\n");
    }

    void jsonLines() {
        QCOMPARE(printerJson({"tcp:127.0.0.2", "KRV-310", "KRV", "1.01", "31000002"}),
                 R"({"firmware":"1.01","link":"tcp:127.0.0.2","maker":"KRV","model":"KRV-310",)"
                 R"("serial_number":"31000002"})");
        ScanSummary summary;
        summary.tried = 14;
        summary.found = 9;
        summary.refused = 4;
        summary.silent = 1;
        summary.seconds = 1.234;
        QCOMPARE(summaryJson("tcp", summary, {}),
                 R"({"busy":0,"errors":0,"found":9,"not_printer":0,"refused":4,"seconds":1.23,)"
                 R"("silent":1,"summary":"tcp","tried":14})");
        const QJsonObject withMisses =
            QJsonDocument::fromJson(
                summaryJson("serial", summary, {{"/dev/pts/3", "busy", "held"}}).toUtf8())
                .object();
        QCOMPARE(withMisses.value("misses").toArray().size(), 1);
        QCOMPARE(withMisses.value("misses")[0].toObject().value("result").toString(), "busy");
        QCOMPARE(summaryLine(summary), "14 tried, 9 found, 1 silent, 4 refused in 1.2 s");
    }

    // ---- the command line -----------------------------------------------------------------------

    void commandLines() {
        auto parse = [](const QStringList& arguments) {
            const CommandLineParse parsed = parseCommandLine(arguments);
            if (const UsageError* error = std::get_if<UsageError>(&parsed))
                qWarning("%s", qPrintable(error->message));
            return std::get<CommandLine>(parsed);
        };
        const CommandLine all = parse({"scan", "serial"});
        QCOMPARE(all.command, Command::Scan);
        QCOMPARE(all.scanKind, ScanKind::Serial);
        QVERIFY(all.targets.empty());

        const CommandLine named =
            parse({"scan", "serial", "ttyUSB0", "/dev/pts/4", "serial:ttyS1", "--json"});
        QCOMPARE(named.targets.size(), std::size_t(3));
        QCOMPARE(named.targets[0].device, "/dev/ttyUSB0");
        QCOMPARE(named.targets[1].device, "/dev/pts/4");
        QCOMPARE(named.targets[2].device, "/dev/ttyS1");
        QVERIFY(named.json);

        const CommandLine network =
            parse({"scan", "tcp", "127.0.0.0/28", "--port", "9100", "--verbose"});
        QCOMPARE(network.scanKind, ScanKind::Tcp);
        QCOMPARE(network.scanNetwork, "127.0.0.0/28");
        QCOMPARE(network.scanPort, 9100);
        QVERIFY(network.verbose);
        QCOMPARE(parse({"scan", "tcp", "10.1.2.3"}).scanPort, 62002);
    }

    void commandLineMistakes_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("no kind") << QStringList{"scan"} << "scan: missing serial or tcp";
        QTest::newRow("bad kind") << QStringList{"scan", "usb"}
                                  << "scan: 'usb' is neither serial nor tcp";
        QTest::newRow("no network") << QStringList{"scan", "tcp"} << "scan: missing CIDR";
        QTest::newRow("two networks") << QStringList{"scan", "tcp", "10.0.0.0/24", "10.0.1.0/24"}
                                      << "scan: unexpected argument '10.0.1.0/24'";
        QTest::newRow("too wide") << QStringList{"scan", "tcp", "10.0.0.0/8"}
                                  << "scan: '10.0.0.0/8' is wider than /16";
        QTest::newRow("port 0") << QStringList{"scan", "tcp", "10.0.0.0/24", "--port", "0"}
                                << "scan: --port needs a port 1..65535";
        QTest::newRow("port missing") << QStringList{"scan", "tcp", "10.0.0.0/24", "--port"}
                                      << "scan: --port needs a port 1..65535";
        QTest::newRow("port on serial")
            << QStringList{"scan", "serial", "--port", "9100"} << "scan: --port is for scan tcp";
        QTest::newRow("bad port speed")
            << QStringList{"scan", "serial", "ttyUSB0@999"}
            << "scan: " + std::get<QString>(parseTarget("serial:ttyUSB0@999"));
        // --verbose traces every command; --port belongs to scan alone.
        QTest::newRow("port elsewhere") << QStringList{"info", "serial:ttyS0", "--port", "9100"}
                                        << "info: no option '--port' here";
    }
    void commandLineMistakes() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        const CommandLineParse parsed = parseCommandLine(arguments);
        QVERIFY(std::holds_alternative<UsageError>(parsed));
        QCOMPARE(std::get<UsageError>(parsed).message, message);
    }

    // The help says what a port without a printer costs and why 1B 40 is sent.
    void help() {
        const QString help = commandHelpText(Command::Scan);
        QVERIFY2(help.contains(QStringLiteral("at most %1 ms").arg(serialSweepBoundMs())),
                 qPrintable(help));
        QVERIFY(help.contains("1B 40"));
        QVERIFY(help.contains("\n  krvctl scan serial [PORT...] [--json] [--verbose]\n"));
    }
};

KRV_TEST_MAIN(TestScan)
#include "test_scan.moc"
