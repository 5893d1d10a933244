// The TARGET syntax of krvctl: which printer a script names, and the exact complaint when a
// target is wrong, before any link is opened.

#include <QTest>

#include "TestMain.h"
#include "ctl/Target.h"

using namespace krvctl;

Q_DECLARE_METATYPE(krvctl::Target)

namespace {

Target serial(const char* device, int speed) {
    return {TargetKind::Serial, QString::fromLatin1(device), speed, {}, 0};
}

Target tcp(const char* host, int port) {
    return {TargetKind::Tcp, {}, 0, QString::fromLatin1(host), port};
}

const char* const kSpeeds =
    "115200, 57600, 38400, 28800, 19200, 14400, 9600, 4800, 2400, 1200, 600";

} // namespace

class TestTarget : public QObject {
    Q_OBJECT
private slots:
    void goodTargets_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Target>("target");
        QTest::addColumn<QString>("fullText");
        QTest::newRow("bare name")
            << "serial:ttyUSB0" << serial("/dev/ttyUSB0", 115200) << "serial:/dev/ttyUSB0@115200";
        QTest::newRow("device path")
            << "serial:/dev/ttyS1" << serial("/dev/ttyS1", 115200) << "serial:/dev/ttyS1@115200";
        QTest::newRow("path outside /dev")
            << "serial:/tmp/pty@9600" << serial("/tmp/pty", 9600) << "serial:/tmp/pty@9600";
        QTest::newRow("slowest speed")
            << "serial:ttyUSB1@600" << serial("/dev/ttyUSB1", 600) << "serial:/dev/ttyUSB1@600";
        QTest::newRow("14400") << "serial:ttyACM0@14400" << serial("/dev/ttyACM0", 14400)
                               << "serial:/dev/ttyACM0@14400";
        QTest::newRow("address") << "tcp:192.168.0.100" << tcp("192.168.0.100", 62002)
                                 << "tcp:192.168.0.100:62002";
        QTest::newRow("name and port") << "tcp:printer-7.shop:9100" << tcp("printer-7.shop", 9100)
                                       << "tcp:printer-7.shop:9100";
        QTest::newRow("port 1") << "tcp:10.0.0.1:1" << tcp("10.0.0.1", 1) << "tcp:10.0.0.1:1";
        QTest::newRow("port 65535")
            << "tcp:10.0.0.1:65535" << tcp("10.0.0.1", 65535) << "tcp:10.0.0.1:65535";
    }
    void goodTargets() {
        QFETCH(QString, text);
        QFETCH(Target, target);
        QFETCH(QString, fullText);
        const TargetParse parsed = parseTarget(text);
        QVERIFY2(std::holds_alternative<Target>(parsed),
                 qPrintable(std::get_if<QString>(&parsed) ? std::get<QString>(parsed) : ""));
        QVERIFY(std::get<Target>(parsed) == target);
        QCOMPARE(targetText(std::get<Target>(parsed)), fullText);
        // The full form names the same printer.
        QVERIFY(std::get<Target>(parseTarget(fullText)) == target);
    }

    void badTargets_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");
        const QString speeds = QString::fromLatin1(kSpeeds);
        QTest::newRow("no scheme") << "ttyUSB0"
                                   << "target 'ttyUSB0' is neither serial:NAME[@BAUD] nor "
                                      "tcp:HOST[:PORT]";
        QTest::newRow("unknown scheme") << "usb:ttyUSB0"
                                        << "target 'usb:ttyUSB0' is neither serial:NAME[@BAUD] "
                                           "nor tcp:HOST[:PORT]";
        QTest::newRow("scheme in capitals") << "TCP:10.0.0.1"
                                            << "target 'TCP:10.0.0.1' is neither "
                                               "serial:NAME[@BAUD] nor tcp:HOST[:PORT]";
        QTest::newRow("empty") << ""
                               << "target '' is neither serial:NAME[@BAUD] nor "
                                  "tcp:HOST[:PORT]";
        QTest::newRow("no port name") << "serial:"
                                      << "target 'serial:' names no serial port";
        QTest::newRow("speed only") << "serial:@9600"
                                    << "target 'serial:@9600' names no serial port";
        QTest::newRow("unlisted speed")
            << "serial:ttyUSB0@9601"
            << "target 'serial:ttyUSB0@9601': speed '9601' is not one of " + speeds;
        QTest::newRow("230400") << "serial:ttyUSB0@230400"
                                << "target 'serial:ttyUSB0@230400': speed '230400' is not one of " +
                                       speeds;
        QTest::newRow("empty speed")
            << "serial:ttyUSB0@"
            << "target 'serial:ttyUSB0@': speed '' is not one of " + speeds;
        QTest::newRow("signed speed") << "serial:ttyUSB0@+9600"
                                      << "target 'serial:ttyUSB0@+9600': speed '+9600' is not one "
                                         "of " +
                                             speeds;
        QTest::newRow("no host") << "tcp:"
                                 << "target 'tcp:' names no host";
        QTest::newRow("port only") << "tcp::62002"
                                   << "target 'tcp::62002' names no host";
        QTest::newRow("port 0") << "tcp:10.0.0.1:0"
                                << "target 'tcp:10.0.0.1:0': port '0' is not a number 1..65535";
        QTest::newRow("port 65536") << "tcp:10.0.0.1:65536"
                                    << "target 'tcp:10.0.0.1:65536': port '65536' is not a number "
                                       "1..65535";
        QTest::newRow("port not a number") << "tcp:10.0.0.1:http"
                                           << "target 'tcp:10.0.0.1:http': port 'http' is not a "
                                              "number 1..65535";
        QTest::newRow("empty port") << "tcp:10.0.0.1:"
                                    << "target 'tcp:10.0.0.1:': port '' is not a number 1..65535";
        QTest::newRow("negative port") << "tcp:10.0.0.1:-1"
                                       << "target 'tcp:10.0.0.1:-1': port '-1' is not a number "
                                          "1..65535";
    }
    void badTargets() {
        QFETCH(QString, text);
        QFETCH(QString, error);
        const TargetParse parsed = parseTarget(text);
        QVERIFY(std::holds_alternative<QString>(parsed));
        QCOMPARE(std::get<QString>(parsed), error);
    }
};

KRV_TEST_MAIN(TestTarget)
#include "test_target.moc"
