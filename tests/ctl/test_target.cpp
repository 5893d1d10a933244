// The TARGET syntax of krvctl: which printer a script names, and the exact complaint when a
// target is wrong, before any link is opened.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "TestMain.h"
#include "ctl/Target.h"

using namespace krvctl;

// Feeds target texts to parseTarget and checks the variant it returns, which holds either a Target
// or the complaint as a QString. Three data-driven tests share the work: accepted texts, refused
// texts, and bare names that depend on a port list handed in as a callback. An accepted target is
// also written back by targetText, and goodTargets parses that text once more to show that the
// full form is stable. The helpers in the unnamed namespace build the expected values, and the
// metatype registration lets a Target travel through a QTest data column.
Q_DECLARE_METATYPE(krvctl::Target)

namespace {

// Leaves the flow at whatever a new Target starts with. Rows for texts without a flow word, and
// rows that name RTS/CTS, both use this form, so together they pin that starting value to RTS/CTS.
Target serial(const char* device, int speed) {
    return {TargetKind::Serial, QString::fromLatin1(device), speed, {}, 0};
}

Target serial(const char* device, int speed, FlowControl flow) {
    Target target = serial(device, speed);
    target.flow = flow;
    return target;
}

// The port must be passed even where the text names none: the expected Target has to hold the
// default, 62002, because the parser fills it in.
Target tcp(const char* host, int port) {
    return {TargetKind::Tcp, {}, 0, QString::fromLatin1(host), port};
}

// The speeds in the order and punctuation of the complaint. Error rows append this text as it
// stands, so a speed added, removed or moved in the parser fails the unlisted-speed rows of
// badTargets and bareNames until this list follows.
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
        // A name with a '/' is taken as a path and gets no /dev/ in front, unlike ttyUSB0 above.
        QTest::newRow("path outside /dev")
            << "serial:/tmp/pty@9600" << serial("/tmp/pty", 9600) << "serial:/tmp/pty@9600";
        QTest::newRow("slowest speed")
            << "serial:ttyUSB1@600" << serial("/dev/ttyUSB1", 600) << "serial:/dev/ttyUSB1@600";
        QTest::newRow("14400") << "serial:ttyACM0@14400" << serial("/dev/ttyACM0", 14400)
                               << "serial:/dev/ttyACM0@14400";
        // A bare device path is a serial target, a relative one opened as given.
        QTest::newRow("bare device path")
            << "/dev/ttyUSB0" << serial("/dev/ttyUSB0", 115200) << "serial:/dev/ttyUSB0@115200";
        QTest::newRow("bare relative path with speed")
            << "./link@9600" << serial("./link", 9600) << "serial:./link@9600";
        QTest::newRow("relative path after serial:")
            << "serial:../pty" << serial("../pty", 115200) << "serial:../pty@115200";
        // The part behind '@' is "b/pty", which goes on with a directory separator, so it is path
        // and not speed. The whole text stays the device and the speed falls back to 115200.
        QTest::newRow("'@' in a directory is no speed")
            << "/tmp/a@b/pty" << serial("/tmp/a@b/pty", 115200) << "serial:/tmp/a@b/pty@115200";
        // The flow control: RTS/CTS unless named, and then written back only when it differs,
        // as the profile's word.
        QTest::newRow("rtscts named") << "serial:ttyUSB0,rtscts" << serial("/dev/ttyUSB0", 115200)
                                      << "serial:/dev/ttyUSB0@115200";
        QTest::newRow("none after the speed")
            << "serial:ttyUSB0@9600,none" << serial("/dev/ttyUSB0", 9600, FlowControl::none)
            << "serial:/dev/ttyUSB0@9600,none";
        // The spelling read and the spelling written differ: xonxoff comes back as xon-xoff. The
        // default speed is written out too, in front of the flow, though the text gave none.
        QTest::newRow("xonxoff without a speed")
            << "serial:ttyS0,xonxoff" << serial("/dev/ttyS0", 115200, FlowControl::xon_xoff)
            << "serial:/dev/ttyS0@115200,xon-xoff";
        QTest::newRow("bare path with speed and flow")
            << "./link@19200,none" << serial("./link", 19200, FlowControl::none)
            << "serial:./link@19200,none";
        QTest::newRow("',' in a directory is no flow")
            << "/tmp/a,b/pty" << serial("/tmp/a,b/pty", 115200) << "serial:/tmp/a,b/pty@115200";
        // Every spelling of a flow control, in any letter case; its '/' is no directory.
        QTest::newRow("rts-cts") << "serial:ttyS0,rts-cts" << serial("/dev/ttyS0", 115200)
                                 << "serial:/dev/ttyS0@115200";
        // The last '/' here belongs to the flow word. A parser that simply looked for ',' and '@'
        // behind the last '/' would take "/dev/ttyS0@9600,RTS" for a directory. The flow then
        // disappears from the full text because it equals the default.
        QTest::newRow("RTS/CTS after the speed")
            << "/dev/ttyS0@9600,RTS/CTS" << serial("/dev/ttyS0", 9600) << "serial:/dev/ttyS0@9600";
        QTest::newRow("xon-xoff") << "serial:ttyS0@600,xon-xoff"
                                  << serial("/dev/ttyS0", 600, FlowControl::xon_xoff)
                                  << "serial:/dev/ttyS0@600,xon-xoff";
        QTest::newRow("XON/XOFF on a bare path")
            << "./link,XON/XOFF" << serial("./link", 115200, FlowControl::xon_xoff)
            << "serial:./link@115200,xon-xoff";
        QTest::newRow("Xon/Xoff as the window lists it")
            << "serial:/tmp/pty,Xon/Xoff" << serial("/tmp/pty", 115200, FlowControl::xon_xoff)
            << "serial:/tmp/pty@115200,xon-xoff";
        QTest::newRow("NONE") << "/dev/ttyUSB0,NONE"
                              << serial("/dev/ttyUSB0", 115200, FlowControl::none)
                              << "serial:/dev/ttyUSB0@115200,none";
        QTest::newRow("address") << "tcp:192.168.0.100" << tcp("192.168.0.100", 62002)
                                 << "tcp:192.168.0.100:62002";
        QTest::newRow("name and port") << "tcp:printer-7.shop:9100" << tcp("printer-7.shop", 9100)
                                       << "tcp:printer-7.shop:9100";
        // This row and the next are the two ends of the accepted port range; badTargets_data has
        // their neighbours 0 and 65536.
        QTest::newRow("port 1") << "tcp:10.0.0.1:1" << tcp("10.0.0.1", 1) << "tcp:10.0.0.1:1";
        QTest::newRow("port 65535")
            << "tcp:10.0.0.1:65535" << tcp("10.0.0.1", 65535) << "tcp:10.0.0.1:65535";
    }
    void goodTargets() {
        QFETCH(QString, text);
        QFETCH(Target, target);
        QFETCH(QString, fullText);
        const TargetParse parsed = parseTarget(text);
        // Tested before std::get below, which throws when the variant holds the other alternative.
        // On failure the message shows the parser's own complaint, so the log tells why a good
        // target was refused.
        QVERIFY2(std::holds_alternative<Target>(parsed),
                 qPrintable(std::get_if<QString>(&parsed) ? std::get<QString>(parsed) : ""));
        QVERIFY(std::get<Target>(parsed) == target);
        QCOMPARE(targetText(std::get<Target>(parsed)), fullText);
        // The full form names the same printer.
        QVERIFY(std::get<Target>(parseTarget(fullText)) == target);
    }

    // Every error is the complete text, beginning with the target as typed in quotes, because
    // badTargets compares for equality. The rows thereby also fix which part of a target gets the
    // blame.
    void badTargets_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");
        const QString speeds = QString::fromLatin1(kSpeeds);
        const QString neither =
            QStringLiteral(" is neither a port 'krvctl ports' lists, a device path, "
                           "serial:NAME[@BAUD][,FLOW] nor tcp:HOST[:PORT]");
        // A bare name that no port list holds could be a host as well as a port, or a file: it
        // needs its scheme or its path.
        QTest::newRow("no scheme") << "ttyUSB0"
                                   << "target 'ttyUSB0'" + neither;
        QTest::newRow("unknown scheme") << "usb:ttyUSB0"
                                        << "target 'usb:ttyUSB0'" + neither;
        // Schemes are matched by exact case, while flow words are not: "TCP:" is as unknown as
        // "usb:", although "/dev/ttyUSB0,NONE" is accepted.
        QTest::newRow("scheme in capitals") << "TCP:10.0.0.1"
                                            << "target 'TCP:10.0.0.1'" + neither;
        QTest::newRow("empty") << ""
                               << "target ''" + neither;
        const QString flows = QStringLiteral("rts-cts, xon-xoff, none");
        QTest::newRow("unknown flow")
            << "serial:ttyUSB0@9600,dtrdsr"
            << "target 'serial:ttyUSB0@9600,dtrdsr': flow control 'dtrdsr' is not one of " + flows;
        QTest::newRow("flow with a blank")
            << "/dev/ttyUSB0,rts cts"
            << "target '/dev/ttyUSB0,rts cts': flow control 'rts cts' is not one of " + flows;
        QTest::newRow("flow with an underscore")
            << "serial:ttyUSB0,xon_xoff"
            << "target 'serial:ttyUSB0,xon_xoff': flow control 'xon_xoff' is not one of " + flows;
        // A trailing comma announces a flow, so an empty one is an error and does not fall back to
        // RTS/CTS as a text without a comma does.
        QTest::newRow("empty flow")
            << "serial:ttyUSB0,"
            << "target 'serial:ttyUSB0,': flow control '' is not one of " + flows;
        // Whatever follows the comma is the flow, so a speed written behind it is not split off
        // and the complaint quotes "none@9600" whole. The speed has to come first.
        QTest::newRow("flow before the speed")
            << "serial:ttyUSB0,none@9600"
            << "target 'serial:ttyUSB0,none@9600': flow control 'none@9600' is not one of " + flows;
        QTest::newRow("bare path, unlisted speed")
            << "./link@9601"
            << "target './link@9601': speed '9601' is not one of " + speeds;
        // The flow is a valid word here, which leaves the missing name as the one thing to
        // complain about; "serial:@9600" below does the same with a valid speed.
        QTest::newRow("flow only") << "serial:,none"
                                   << "target 'serial:,none' names no serial port";
        QTest::newRow("no port name") << "serial:"
                                      << "target 'serial:' names no serial port";
        QTest::newRow("speed only") << "serial:@9600"
                                    << "target 'serial:@9600' names no serial port";
        QTest::newRow("unlisted speed")
            << "serial:ttyUSB0@9601"
            << "target 'serial:ttyUSB0@9601': speed '9601' is not one of " + speeds;
        // Speeds are accepted by membership in the list and not by range or by being a plausible
        // number, so this one is refused like 9601.
        QTest::newRow("230400") << "serial:ttyUSB0@230400"
                                << "target 'serial:ttyUSB0@230400': speed '230400' is not one of " +
                                       speeds;
        QTest::newRow("empty speed")
            << "serial:ttyUSB0@"
            << "target 'serial:ttyUSB0@': speed '' is not one of " + speeds;
        // A lenient number conversion would read this as 9600, which is a listed speed. The row
        // requires the text itself to match.
        QTest::newRow("signed speed") << "serial:ttyUSB0@+9600"
                                      << "target 'serial:ttyUSB0@+9600': speed '+9600' is not one "
                                         "of " +
                                             speeds;
        QTest::newRow("IPv6 in brackets")
            << "tcp:[::1]"
            << "target 'tcp:[::1]': an IPv6 address; printers are reached over IPv4 only: name "
               "its IPv4 address";
        QTest::newRow("IPv6 with a port")
            << "tcp:[fe80::1]:62002"
            << "target 'tcp:[fe80::1]:62002': an IPv6 address; printers are reached over IPv4 "
               "only: name its IPv4 address";
        // Behind the scheme stands "::1", whose two colons mark an IPv6 address even without
        // brackets. In the row "port only" below, ":62002" is left, a single colon with an empty
        // host before it, so the complaint there is about the host.
        QTest::newRow("bare IPv6")
            << "tcp:::1"
            << "target 'tcp:::1': an IPv6 address; printers are reached over IPv4 only: name its "
               "IPv4 address";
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
        // The sign is quoted as part of the port text, so the complaint shows what was typed and
        // not a converted number.
        QTest::newRow("negative port") << "tcp:10.0.0.1:-1"
                                       << "target 'tcp:10.0.0.1:-1': port '-1' is not a number "
                                          "1..65535";
    }
    // The variant is checked for the error alternative first, so a wrongly accepted target fails
    // here as a test failure and not as an exception from std::get.
    void badTargets() {
        QFETCH(QString, text);
        QFETCH(QString, error);
        const TargetParse parsed = parseTarget(text);
        QVERIFY(std::holds_alternative<QString>(parsed));
        QCOMPARE(std::get<QString>(parsed), error);
    }

    // A bare port name is a target when the port list shows it, with its speed and flow as after
    // serial:; the list is asked for bare names only. A name it does not show is refused, even
    // where a file of that name is in the current folder.
    void bareNames_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QString>("result"); // the full target, or the error
        QTest::addColumn<int>("lookups");    // how often the port list was asked
        const QStringList ports{"ttyS0", "ttyUSB0", "ttyKRV0"};
        const QString neither = QStringLiteral(
            " is neither a port 'krvctl ports' lists, a device path, serial:NAME[@BAUD][,FLOW] "
            "nor tcp:HOST[:PORT]");
        QTest::newRow("listed") << "ttyS0" << ports << "serial:/dev/ttyS0@115200" << 1;
        QTest::newRow("listed, with speed and flow")
            << "ttyUSB0@9600,Xon/Xoff" << ports << "serial:/dev/ttyUSB0@9600,xon-xoff" << 1;
        // The name is found in the list, so the complaint moves on from the unknown target to the
        // speed. The lookup still counts as one although the parse fails.
        QTest::newRow("listed, bad speed")
            << "ttyKRV0@9601" << ports
            << "target 'ttyKRV0@9601': speed '9601' is not one of " + QString::fromLatin1(kSpeeds)
            << 1;
        QTest::newRow("not listed") << "ttyS1" << ports << "target 'ttyS1'" + neither << 1;
        // Port names are compared by exact case: ttyS0 is in the list, TTYS0 is not.
        QTest::newRow("a name in another case")
            << "TTYS0" << ports << "target 'TTYS0'" + neither << 1;
        QTest::newRow("no port list")
            << "ttyS0" << QStringList() << "target 'ttyS0'" + neither << 1;
        QTest::newRow("a path needs no list")
            << "/dev/ttyS1" << ports << "serial:/dev/ttyS1@115200" << 0;
        QTest::newRow("serial: needs no list")
            << "serial:ttyS1" << ports << "serial:/dev/ttyS1@115200" << 0;
        // The host is spelled like a listed port on purpose. The scheme alone decides, so the
        // result is a host with the default port and the list is not asked.
        QTest::newRow("tcp: needs no list") << "tcp:ttyS0" << ports << "tcp:ttyS0:62002" << 0;
    }
    void bareNames() {
        QFETCH(QString, text);
        QFETCH(QStringList, listed);
        QFETCH(QString, result);
        QFETCH(int, lookups);
        // A file of the bare name in the current folder changes nothing.
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(folder.path()));
        // Texts with a '/' are left out: opening "/dev/ttyS1" for writing would touch a real
        // device instead of making a file here. This also skips "ttyUSB0@9600,Xon/Xoff", whose '/'
        // sits in the flow. A row such as "ttyS1" gets its file and must still be refused.
        if (!text.contains(u'/')) {
            QFile sameName(text);
            QVERIFY(sameName.open(QIODevice::WriteOnly));
        }
        int asked = 0;
        // The callback counts its own calls, which lets the last check tell a name settled by the
        // list from one settled by its scheme or path. It captures the local variables by
        // reference, so it must not be kept beyond this call.
        const TargetParse parsed = parseTarget(text, [&] {
            ++asked;
            return listed;
        });
        // Goes back before the results are compared, because a failing QCOMPARE leaves the
        // function at once. The process would then stay in a folder that QTemporaryDir removes,
        // and later rows would start from there.
        QVERIFY(QDir::setCurrent(previous));
        if (const Target* target = std::get_if<Target>(&parsed))
            QCOMPARE(targetText(*target), result);
        else
            QCOMPARE(std::get<QString>(parsed), result);
        QCOMPARE(asked, lookups);
    }
};

KRV_TEST_MAIN(TestTarget)
#include "test_target.moc"
