// The arithmetic and the words of `krvctl scan`: which addresses a network holds, the order and
// the wait of each serial speed, how a printer is told from a device that merely talks (the
// speed sweep and the printer's questions, fed the bytes that misbehaving devices send), the
// target strings the other commands take, the JSON lines, and the command line of scan with its
// mistakes.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include "Bytes.h"
#include "TestMain.h"
#include "ctl/CommandLine.h"
#include "ctl/Scan.h"
#include "ctl/ScanChecks.h"
#include "ctl/Target.h"

using namespace krvctl;

namespace {

// Feeds tables of inputs to the pure functions and small state machines behind the scan and
// compares their results, so no serial port or socket is opened. Most tests come in pairs: the
// slot ending in _data fills a table, and the slot without that ending runs once for each row.
// SpeedSweep and PrinterCheck are driven step by step: the test reads the pending question or
// request, hands in an answer, and reads again until nothing is pending. The helpers in the
// unnamed namespace build the addresses, framed replies and 256-byte records that the rows share.
constexpr quint32 address(quint32 a, quint32 b, quint32 c, quint32 d) {
    return a << 24 | b << 16 | c << 8 | d;
}

QByteArray reply(const char* text) {
    // A reply on the wire is the header byte 5F ('_'), the text and a closing 00. The 00 is added
    // as a one-byte array because appending "\0" as a C string would add nothing.
    return QByteArray("\x5F") + text + QByteArray(1, '\0');
}

// The printer's factory set-2 printer block, as the emulator keeps it.
RecordBytes factoryPrinterBlock() {
    // Zeroing first matters: bytes that no field below sets must stay 0, since a stray byte in the
    // fill makes isSet2PrinterLayout refuse the record.
    RecordBytes record{};
    setRecordField(record, kSet2OriginOffset, 0);
    setRecordField(record, kSet2SpeedCodeOffset, 1);
    // printerChecks reads this value back as flowCode and expects the code of rts_cts, so the two
    // must change together.
    setRecordField(record, kSet2FlowControlOffset, 1);
    setRecordField(record, kSet2ContrastOffset, 100);
    setRecordField(record, kSet2AutoLineFeedOffset, 1);
    setRecordField(record, kSet2AutoCutterOffset, 1);
    setRecordField(record, kSet2MaxPrintSpeedOffset, 125);
    return record;
}

// "_HELLO WORLD\0" again and again, as a device repeats it every 10 ms.
QByteArray hello(qsizetype bytes, qsizetype skip = 0) {
    // The length 13 is given so that the closing 00 counts: 12 characters and the 00. Without it
    // the array would stop before the 00 and no repeated line would ever end.
    const QByteArray line("_HELLO WORLD\0", 13);
    // Two lines more than the whole ones in bytes leave room for a skip of up to 13. For 20 bytes
    // from offset 11, 20 / 13 + 2 = 3 lines give 39 bytes, and 31 are needed. A larger skip could
    // return a shorter array.
    return line.repeated(bytes / line.size() + 2).mid(skip, bytes);
}

using Kind = Answer::Kind;

// One question of a sweep as a test writes it: speed, whole wait or not, confirming or not.
struct Asked {
    int speed;
    bool whole;
    bool confirming;
    bool operator==(const Asked&) const = default;
};

} // namespace

// Lets table columns carry these types inside a QVariant. The macro specialises a Qt template, so
// it stands at global scope, after the unnamed namespace is closed.
Q_DECLARE_METATYPE(Answer::Kind)
Q_DECLARE_METATYPE(SpeedSweep::Outcome)

class TestScan : public QObject {
    Q_OBJECT
private slots:
    void networks_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<quint32>("first");
        QTest::addColumn<quint32>("count");
        // Count leaves out the network and broadcast addresses: 256 - 2 = 254, starting at .1. The
        // /31 and /32 rows below are the exceptions, where each address counts as a host.
        QTest::newRow("/24") << "192.168.0.0/24" << address(192, 168, 0, 1) << 254u;
        QTest::newRow("host bits ignored") << "192.168.0.57/24" << address(192, 168, 0, 1) << 254u;
        QTest::newRow("/28 of loopback") << "127.0.0.0/28" << address(127, 0, 0, 1) << 14u;
        // 20 is a multiple of 4, so .20 is the network itself and .23 the broadcast address, which
        // leaves .21 and .22.
        QTest::newRow("/30") << "127.0.0.20/30" << address(127, 0, 0, 21) << 2u;
        // Clearing the one host bit of .7 gives .6, so the range starts below the address that was
        // typed.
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
        // The result is either a HostRange or the error text. The check comes before std::get
        // because a failed QVERIFY2 leaves the test at once, whereas std::get on the wrong
        // alternative would throw.
        const auto parsed = parseNetwork(text);
        QVERIFY2(std::holds_alternative<HostRange>(parsed),
                 qPrintable(std::get_if<QString>(&parsed) ? *std::get_if<QString>(&parsed) : ""));
        // The outer parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(std::get<HostRange>(parsed), (HostRange{first, count}));
    }

    void badNetworks_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");
        // The rows cover three separate errors: a valid prefix that is too wide, a prefix that is
        // no number from 0 to 32, and an address that does not parse. Each message quotes the
        // input as typed.
        QTest::newRow("/15") << "10.0.0.0/15"
                             << "'10.0.0.0/15' is wider than /16";
        // 0 lies within 0..32, so this must be reported as too wide and not as a bad prefix.
        QTest::newRow("/0") << "0.0.0.0/0"
                            << "'0.0.0.0/0' is wider than /16";
        QTest::newRow("/33") << "10.0.0.0/33"
                             << "'10.0.0.0/33': the prefix after '/' must be 0..32";
        QTest::newRow("no prefix") << "10.0.0.0/"
                                   << "'10.0.0.0/': the prefix after '/' must be 0..32";
        // A general number parser would read "+24" as 24. The prefix must be digits alone, and the
        // signed octet further down is refused in the same way.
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
        // The top byte is printed first, the reverse of address(). Zero octets must appear as "0",
        // and a first octet above 127 must not turn negative.
        QCOMPARE(dottedAddress(address(127, 0, 0, 9)), "127.0.0.9");
        QCOMPARE(dottedAddress(address(255, 254, 0, 1)), "255.254.0.1");
    }

    // The factory speed first, then fastest to slowest: the printer's own list.
    void speedOrder() {
        // sweeps_data repeats these eleven speeds in its list named all, and its expected
        // questions depend on their order. A change here has to be made there too.
        QCOMPARE(serialSweepSpeeds(), (std::vector<int>{115200, 57600, 38400, 28800, 19200, 14400,
                                                        9600, 4800, 2400, 1200, 600}));
    }

    // Question (3 bytes) and model reply (12 bytes) at 10 bits a byte, rounded up, plus 200 ms.
    void speedWaits_data() {
        QTest::addColumn<int>("speed");
        QTest::addColumn<int>("waitMs");
        QTest::newRow("115200") << 115200 << 202; // 150 bits: 1.3 ms
        QTest::newRow("9600") << 9600 << 216;     // 15.6 ms
        // 150 bits take exactly 125 ms at 1200 and 250 ms at 600, so rounding up adds nothing in
        // these two rows, while 15.6 ms at 9600 becomes 16.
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
        // The fixed number catches a change that moves the waits and their sum together. Eleven
        // margins of 200 ms make 2200, and the rounded line times, from 2 ms at 115200 to 250 ms
        // at 600, add 520.
        QCOMPARE(serialSweepBoundMs(), 2720);
    }

    void modelTexts() {
        QVERIFY(isModelText("KRV-310"));
        // An empty text and one with a control byte are both refused. hearAnswer shows the same
        // rule for replies: an empty or broken text between '_' and 00 is noise, not a model.
        QVERIFY(!isModelText(""));
        QVERIFY(!isModelText(QString::fromLatin1("K\x01V")));
        QVERIFY(!isModelText("KRV\n"));
    }

    void targetTexts_data() {
        // This column holds finished output: the functions under test are called while the table
        // is filled, and targetTexts only compares the strings.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("xon/xoff") << serialTargetText("/dev/ttyUSB0", 9600, 2u)
                                  << "serial:/dev/ttyUSB0@9600,xon-xoff";
        QTest::newRow("none") << serialTargetText("/dev/ttyS0", 600, 0u)
                              << "serial:/dev/ttyS0@600,none";
        QTest::newRow("rts/cts, the default")
            << serialTargetText("/dev/ttyS0", 115200, 1u) << "serial:/dev/ttyS0@115200";
        // A code outside the known ones adds no suffix, just like a record that was not read. The
        // text then looks the same as for the default, code 1, so the suffix cannot tell these
        // cases apart.
        QTest::newRow("unknown code")
            << serialTargetText("/dev/ttyS0", 1200, 7u) << "serial:/dev/ttyS0@1200";
        QTest::newRow("set 2 not read")
            << serialTargetText("/dev/ttyS0", 1200, std::nullopt) << "serial:/dev/ttyS0@1200";
        // The factory port 62002 is left out of the text, and any other port is written after a
        // colon. A scan with no --port uses the same 62002.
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
        // Parsing gives back the device and speed that went in. Whatever the text does not mention
        // must come out as {} and 0, since Target's comparison would notice a leftover value.
        QCOMPARE(std::get<Target>(parseTarget(serialTargetText("/dev/pts/7", 1200, 1u))),
                 (Target{TargetKind::Serial, "/dev/pts/7", 1200, {}, 0}));
    }

    void table() {
        // Each column is as wide as its longest cell plus two spaces: the first link has 33
        // characters, so MODEL starts at column 35, counted from 0. The last column gets no
        // padding, and the maker is stored but not shown.
        const std::vector<FoundPrinter> printers{
            {"serial:/dev/pts/12@14400,xon-xoff", "KRV-310", "KRV", "1.01", "31000001"},
            {"tcp:127.0.0.1", "KRV-310", "KRV", "2.0", "7"}};
        QCOMPARE(printerTable(printers),
                 "LINK                               MODEL    FIRMWARE  SERIAL\n"
                 "serial:/dev/pts/12@14400,xon-xoff  KRV-310  1.01      31000001\n"
                 "tcp:127.0.0.1                      KRV-310  2.0       7\n");
    }

    void jsonLines() {
        // QJsonObject keeps its keys sorted, so the expected strings list them alphabetically and
        // not in the order of the struct's fields.
        QCOMPARE(printerJson({"tcp:127.0.0.2", "KRV-310", "KRV", "1.01", "31000002"}),
                 R"({"firmware":"1.01","link":"tcp:127.0.0.2","maker":"KRV","model":"KRV-310",)"
                 R"("serial_number":"31000002"})");
        // The counts agree with each other: 9 found, 4 refused and 1 silent make the 14 tried.
        // Counters left unset must start at 0, as the JSON below prints them.
        ScanSummary summary;
        summary.tried = 14;
        summary.found = 9;
        summary.refused = 4;
        summary.silent = 1;
        summary.seconds = 1.234;
        // With an empty list the "misses" key is left out altogether, while counters of 0 are
        // still written. Seconds are rounded to two places, 1.234 to 1.23.
        QCOMPARE(summaryJson("tcp", summary, {}),
                 R"({"bootloader":0,"busy":0,"denied":0,"errors":0,"found":9,"not_printer":0,)"
                 R"("refused":4,"seconds":1.23,"silent":1,"summary":"tcp","tried":14})");
        const QJsonObject withMisses =
            QJsonDocument::fromJson(
                summaryJson("serial", summary, {{"/dev/pts/3", "busy", "held"}}).toUtf8())
                .object();
        QCOMPARE(withMisses.value("misses").toArray().size(), 1);
        QCOMPARE(withMisses.value("misses")[0].toObject().value("result").toString(), "busy");
        // Unlike the JSON, the line skips counts of 0 and rounds the seconds to one place.
        QCOMPARE(summaryLine(summary), "14 tried, 9 found, 1 silent, 4 refused in 1.2 s");
        // The new counts go between found and silent, in a fixed order. They no longer add up to
        // 14, and the line prints them as they are: it does not check the sum.
        summary.denied = 1;
        summary.bootloader = 2;
        QCOMPARE(summaryLine(summary), "14 tried, 9 found, 1 not permitted, 2 in a bootloader, "
                                       "1 silent, 4 refused in 1.2 s");
    }

    // Progress is for standard error: an event with --json, a line on a terminal.
    void progress() {
        // The values are done, total, found and seconds, in that order. The JSON keeps the
        // seconds, rounded to two places as in the summary, and the terminal line drops them.
        const ScanProgress progress{312, 65534, 2, 12.345};
        QCOMPARE(progressJson("tcp", progress),
                 R"({"done":312,"event":"progress","found":2,"scan":"tcp","seconds":12.35,)"
                 R"("total":65534})");
        QCOMPARE(progressLine(progress), "scanning: 312/65534, 2 found");
    }

    // ---- telling a printer from a device that talks ---------------------------------------------

    // A request's whole wait: its bytes and the reply's on the wire, plus the printer's 1.1 s.
    void requestWaits_data() {
        QTest::addColumn<int>("speed");
        QTest::addColumn<int>("request");
        QTest::addColumn<int>("reply");
        QTest::addColumn<int>("waitMs");
        QTest::newRow("model at 115200") << 115200 << 3 << 12 << 1102;
        // 7 + 256 bytes are 2630 bits, 273.96 ms at 9600, rounded up to 274. At 600 the same bytes
        // take 4383.3 ms, so the line time outweighs the printer's 1100 ms.
        QTest::newRow("record at 9600") << 9600 << 7 << 256 << 1100 + 274;
        QTest::newRow("record at 600") << 600 << 7 << 256 << 1100 + 4384;
    }
    void requestWaits() {
        QFETCH(int, speed);
        QFETCH(int, request);
        QFETCH(int, reply);
        QFETCH(int, waitMs);
        QCOMPARE(requestWaitMs(speed, request, reply), waitMs);
    }

    // What the bytes a question brought so far are.
    void answers_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("text");
        // The kinds differ in whether more bytes could help. maybeReply means that the bytes so
        // far may still become a reply, while model, noise and bootloader are already settled.
        QTest::newRow("nothing") << QByteArray() << Kind::nothing << "";
        QTest::newRow("a model") << reply("KRV-310") << Kind::model << "KRV-310";
        // The text ends at the first 00, and what follows it does not spoil the model.
        QTest::newRow("a model and more") << reply("KRV-310") + "_X" << Kind::model << "KRV-310";
        QTest::newRow("the header alone") << QByteArray("_") << Kind::maybeReply << "";
        QTest::newRow("half a model") << QByteArray("_KRV-3") << Kind::maybeReply << "";
        // Bytes above 7F are not control bytes, so they leave the reply open. The 01 in the next
        // row settles it as noise before any 00 has come.
        QTest::newRow("Cyrillic so far") << QByteArray("_\xCA\xD0") << Kind::maybeReply << "";
        QTest::newRow("a control byte") << QByteArray("_KR\x01") << Kind::noise << "";
        // These bytes have no '_' in front, so a missing header alone does not make noise. The
        // limit does: 66 bytes without an end stay open and the 67th closes the matter.
        QTest::newRow("66 bytes of text") << QByteArray(66, 'A') << Kind::maybeReply << "";
        QTest::newRow("67: longer than any identification")
            << QByteArray(67, 'A') << Kind::noise << "";
        QTest::newRow("a lone 00") << QByteArray(1, '\0') << Kind::noise << "";
        QTest::newRow("an empty text") << QByteArray("_\0", 2) << Kind::noise << "";
        QTest::newRow("a text with a line end") << QByteArray("_KRV\r\n\0", 7) << Kind::noise << "";
        QTest::newRow("the greeting") << QByteArray("SKRV") << Kind::bootloader << "";
        // "OK" 00 00 ends in 00 but is an acknowledgement, not a model "K".
        QTest::newRow("an acknowledgement") << QByteArray("OK\0\0", 4) << Kind::bootloader << "";
        // The literal is split because a hex escape takes as many hex digits as follow: in
        // "\xFFER" the E would be read as part of the number.
        QTest::newRow("error replies") << QByteArray("ER\xFF\xFF"
                                                     "ER\xFF\xFF")
                                       << Kind::bootloader << "";
        // The first three bytes of the greeting are not yet a bootloader, and the fourth decides
        // it. In the row below, ER at the start is not enough either when no error code follows
        // it.
        QTest::newRow("a greeting cut off") << QByteArray("SKR") << Kind::maybeReply << "";
        QTest::newRow("ERROR from a modem") << QByteArray("ERROR\r\n") << Kind::noise << "";
    }
    void answers() {
        QFETCH(QByteArray, bytes);
        QFETCH(Kind, kind);
        QFETCH(QString, text);
        const Answer answer = hearAnswer(bytes);
        QCOMPARE(answer.kind, kind);
        QCOMPARE(answer.text, text);
    }

    void set2Layouts_data() {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<bool>("inLayout");
        // The rows below copy this good record and change one thing each, so a wrong result points
        // at a single rule.
        RecordBytes stored = encodeSet2PrinterRecord(set2PrinterWindowDefaults());
        QTest::newRow("the factory set") << bytesOf(factoryPrinterBlock()) << true;
        QTest::newRow("a stored set") << bytesOf(stored) << true;
        RecordBytes tail = stored;
        tail[254] = 0x12; // the record's own last field
        QTest::newRow("its last two bytes set") << bytesOf(tail) << true;
        QTest::newRow("a line repeated") << hello(256) << false;
        // 0 is an accepted value for each checked field, so a blank record passes. The layout test
        // alone therefore does not prove that the record came from a printer.
        QTest::newRow("256 zero bytes") << QByteArray(256, '\0') << true;
        RecordBytes filled = stored;
        filled[100] = 1;
        QTest::newRow("a byte in the fill") << bytesOf(filled) << false;
        RecordBytes origin = stored;
        setRecordField(origin, kSet2OriginOffset, 7);
        QTest::newRow("origin 7") << bytesOf(origin) << false;
        RecordBytes speed = stored;
        setRecordField(speed, kSet2SpeedCodeOffset, 12);
        QTest::newRow("speed code 12") << bytesOf(speed) << false;
        RecordBytes flow = stored;
        setRecordField(flow, kSet2FlowControlOffset, 3);
        QTest::newRow("flow control 3") << bytesOf(flow) << false;
    }
    void set2Layouts() {
        QFETCH(QByteArray, record);
        QFETCH(bool, inLayout);
        RecordBytes bytes{};
        // copy_n reads as many bytes as the record holds without looking at the source's size, so
        // each row must supply at least that many.
        std::copy_n(record.constData(), bytes.size(), bytes.begin());
        QCOMPARE(isSet2PrinterLayout(bytes), inLayout);
    }

    // The sweep, fed what each question brought: which questions it asks and what it finds.
    void sweeps_data() {
        // One answer for each question, in order. heard and speedsAsked must have the same length,
        // because the test hands in the whole list and then expects the sweep to be over.
        QTest::addColumn<QList<Answer>>("heard");
        QTest::addColumn<SpeedSweep::Outcome>("outcome");
        QTest::addColumn<int>("speed");
        QTest::addColumn<QList<int>>("speedsAsked");
        QTest::addColumn<int>("wholeWaits"); // questions asked with a whole request's wait
        const Answer none;
        const Answer model{Kind::model, "KRV-310"};
        const Answer noise{Kind::noise, {}};
        const QList<int> all{115200, 57600, 38400, 28800, 19200, 14400,
                             9600,   4800,  2400,  1200,  600};
        // One model is not enough: the speed is asked again, this time with the whole wait, and
        // counts as found when the same text returns. That confirmation is the 1 in the last
        // column.
        QTest::newRow("at the factory speed")
            << QList<Answer>{model, model} << SpeedSweep::Outcome::found << 115200
            << QList<int>{115200, 115200} << 1;
        // Six silent speeds, 115200 down to 14400, put the first model at the seventh, 9600. The
        // sweep stops after confirming it, so 4800 and below are not asked.
        QList<Answer> slow(6, none);
        slow << model << model;
        QTest::newRow("at 9600") << slow << SpeedSweep::Outcome::found << 9600
                                 << all.mid(0, 7) + QList<int>{9600} << 1;
        // A printer at 115200 that answers 300 ms late: its model falls into the wait of 57600,
        // which is asked once more and stays silent; the silent 115200 gets a whole wait at the
        // end, and answers twice.
        QList<Answer> late{none, model, none};
        late << QList<Answer>(9, none) << model << model;
        // The three whole waits are the second question at 57600, the return to 115200 and the
        // confirmation there. The questions number 3 + 9 + 2 = 14, matching the answers.
        QTest::newRow("late, on a pseudo-terminal")
            << late << SpeedSweep::Outcome::found << 115200
            << QList<int>{115200, 57600, 57600} + all.mid(2) + QList<int>{115200, 115200} << 3;
        // The same on a real line: the late reply arrives garbled at 57600.
        QList<Answer> garbled{none, noise};
        garbled << QList<Answer>(9, none) << model << model;
        // Noise is not asked again, so 57600 appears once and two whole waits remain. In these
        // rows the sweep goes back only to a silent speed whose next speed brought bytes.
        QTest::newRow("late, garbled at the next speed")
            << garbled << SpeedSweep::Outcome::found << 115200 << all + QList<int>{115200, 115200}
            << 2;
        // Two models that disagree do not confirm each other. The sweep moves on through the other
        // ten speeds and ends as talked, since bytes did arrive.
        QTest::newRow("a different model the second time")
            << QList<Answer>{model, Answer{Kind::model, "KRV-311"}} + QList<Answer>(10, none)
            << SpeedSweep::Outcome::talked << 0 << QList<int>{115200, 115200} + all.mid(1) << 1;
        // No speed was silent here, so there is none to return to. In the row after it nothing
        // talked, so there is no reason to return either. Both end after eleven questions.
        QTest::newRow("noise at every speed")
            << QList<Answer>(11, noise) << SpeedSweep::Outcome::talked << 0 << all << 0;
        QTest::newRow("nothing at all")
            << QList<Answer>(11, none) << SpeedSweep::Outcome::silent << 0 << all << 0;
    }
    void sweeps() {
        QFETCH(QList<Answer>, heard);
        QFETCH(SpeedSweep::Outcome, outcome);
        QFETCH(int, speed);
        QFETCH(QList<int>, speedsAsked);
        QFETCH(int, wholeWaits);
        SpeedSweep sweep;
        QList<int> asked;
        int whole = 0;
        for (const Answer& answer : heard) {
            // question() shows what is pending and heard() moves the sweep on, so the question is
            // read before its answer is handed in. Running dry too early fails here with the
            // number already asked.
            const std::optional<SpeedSweep::Question> question = sweep.question();
            QVERIFY2(question, qPrintable(QStringLiteral("over after %1").arg(asked.size())));
            asked << question->speed;
            // A question with equal short and full waits cannot be given up early, which is how
            // the test recognises a whole wait.
            whole += question->shortWaitMs == question->fullWaitMs ? 1 : 0;
            sweep.heard(answer);
        }
        QVERIFY2(!sweep.question(), "more questions than the test expected");
        QCOMPARE(asked, speedsAsked);
        QCOMPARE(whole, wholeWaits);
        QCOMPARE(sweep.outcome(), outcome);
        // The rows without a printer expect 0, so 0 stands for no speed found.
        QCOMPARE(sweep.foundSpeed(), speed);
        if (outcome == SpeedSweep::Outcome::found)
            QCOMPARE(sweep.model(), "KRV-310");
    }

    void bootloaderInTheSweep() {
        SpeedSweep sweep;
        // The first question is pending from construction, so this answer belongs to 115200
        // although question() has not been called yet.
        sweep.heard({Kind::bootloader, {}});
        while (sweep.question())
            sweep.heard({Kind::noise, {}});
        QCOMPARE(sweep.outcome(), SpeedSweep::Outcome::talked);
        // Both keep the first speed at which they applied: the noise at the ten later speeds must
        // not move talkedAt down to 600.
        QCOMPARE(sweep.bootloaderAt(), std::optional<int>(115200));
        QCOMPARE(sweep.talkedAt(), std::optional<int>(115200));
    }

    // The printer's questions, fed what devices answer: byte for byte the requests, and who
    // counts as a printer.
    void printerChecks_data() {
        // Each request's reply; "" or bytes that complete none: the request's wait ends.
        QTest::addColumn<QList<QByteArray>>("replies");
        QTest::addColumn<bool>("printer");
        QTest::addColumn<QString>("why");
        const QByteArray record = bytesOf(factoryPrinterBlock());
        QTest::newRow("a printer") << QList<QByteArray>{reply("KRV-310"), reply("KRV"),
                                                        reply("1.01"), reply("31000001"), record}
                                   << true << "";
        // The '|' is a mark for the test's loop, which takes it out before feeding, so the check
        // receives the 256 bytes of the record unchanged.
        QTest::newRow("a record in pieces")
            << QList<QByteArray>{reply("KRV-310"), reply("KRV"), reply("1.01"), reply("3"),
                                 record.left(100) + QByteArray("|") + record.mid(100)}
            << true << "";
        QTest::newRow("a line repeated") << QList<QByteArray>(4, reply("HELLO WORLD")) << false
                                         << "the same answer to every GS I request";
        // Each piece starts at another point of the line, as in "LO WORLD" and "RLD", so the rule
        // about equal answers does not catch this device. The last piece is longer than 256 bytes,
        // enough to fill a record, and the layout check refuses it.
        QTest::newRow("a line repeated, in fragments")
            << QList<QByteArray>{hello(20, 4), hello(20, 9), hello(26, 3), hello(20, 11),
                                 hello(300, 5)}
            << false << "its answer to GS ( E is no set-2 record";
        QTest::newRow("GS I but not GS ( E")
            << QList<QByteArray>{reply("KRV-310"), reply("KRV"), reply("1.01"), reply("3"), ""}
            << false << "it answers GS I but not GS ( E";
        // A missing answer ends the check at once, so the list stops here and no later request is
        // expected.
        QTest::newRow("silent to the maker")
            << QList<QByteArray>{reply("KRV-310"), ""} << false << "no answer to GS I 42";
        // Texts other than the model may hold anything: the output escapes them.
        QTest::newRow("a firmware text with control bytes")
            << QList<QByteArray>{reply("KRV-310"), reply("KRV"), reply("1.01\x1b[2J"), reply("3"),
                                 record}
            << true << "";
        QTest::newRow("a maker with no header byte")
            << QList<QByteArray>{reply("KRV-310"), QByteArray(1, '\0')} << false
            << "its answer to GS I 42 is no text";
        QTest::newRow("silent") << QList<QByteArray>{""} << false << "no answer to GS I 43";
        // Bytes arrived but completed nothing, so the reason differs from that of a silent device,
        // and silentToModel() must be false.
        QTest::newRow("noise, no model") << QList<QByteArray>{QByteArray("\x01\x02")} << false
                                         << "no model in its answer to GS I 43";
    }
    void printerChecks() {
        QFETCH(QList<QByteArray>, replies);
        QFETCH(bool, printer);
        QFETCH(QString, why);
        PrinterCheck check;
        // The order is fixed: model, maker, firmware and serial number, then the set-2 record. The
        // last request needs its length, 7, because the 00 inside it would otherwise end the array
        // after four bytes.
        const QList<QByteArray> requests{QByteArray("\x1D\x49\x43"), QByteArray("\x1D\x49\x42"),
                                         QByteArray("\x1D\x49\x41"), QByteArray("\x1D\x49\x44"),
                                         QByteArray("\x1D\x28\x45\x02\x00\x06\x75", 7)};
        for (qsizetype at = 0; at < replies.size(); ++at) {
            // Checked before each reply, so a check that gives up too early fails at the step
            // where it did, and not at the end.
            QVERIFY(!check.over());
            QCOMPARE(check.request(), requests[at]);
            const QByteArray& bytes = replies[at];
            if (bytes.isEmpty()) {
                check.timedOut();
                continue;
            }
            // A byte at a time, as a slow line delivers it: the byte that completes a reply
            // takes it (what follows is not the request's); bytes that complete none leave the
            // wait to end.
            const qsizetype pipe = bytes.indexOf('|');
            const QByteArray whole = pipe < 0 ? bytes : bytes.left(pipe) + bytes.mid(pipe + 1);
            qsizetype fed = 0;
            bool taken = false;
            while (fed < whole.size() && !taken)
                taken = check.take(QByteArrayView(whole).sliced(fed++, 1));
            if (!taken)
                check.timedOut();
        }
        QVERIFY(check.over());
        // An empty request goes with over(): there is nothing left to send.
        QCOMPARE(check.request(), QByteArray());
        QCOMPARE(check.isPrinter(), printer);
        QCOMPARE(check.why(), why);
        if (printer) {
            QCOMPARE(check.model, "KRV-310");
            // Comes from the flow control field of the record, the last reply, so it also shows
            // that the record was read and not just accepted.
            QCOMPARE(check.flowCode, std::optional<quint32>(flowControlCode(FlowControl::rts_cts)));
        }
        QCOMPARE(check.silentToModel(), why == "no answer to GS I 43");
    }

    // After the sweep found the model, the check starts at the maker.
    void checkAfterTheSweep() {
        PrinterCheck check(QStringLiteral("KRV-310"));
        QCOMPARE(check.request(), QByteArray("\x1D\x49\x42"));
        // The model handed in is kept as part of the result, although this check never asked for
        // it.
        QCOMPARE(check.model, "KRV-310");
    }

    // ---- the command line -----------------------------------------------------------------------

    void commandLines() {
        auto parse = [](const QStringList& arguments) {
            const CommandLineParse parsed = parseCommandLine(arguments);
            // The message is printed before std::get, which throws on an error and would not say
            // what was wrong with the arguments.
            if (const UsageError* error = std::get_if<UsageError>(&parsed))
                qWarning("%s", qPrintable(error->message));
            return std::get<CommandLine>(parsed);
        };
        const CommandLine all = parse({"scan", "serial"});
        QCOMPARE(all.command, krvctl::Command::Scan);
        QCOMPARE(all.scanKind, ScanKind::Serial);
        // Naming no port is allowed for serial and leaves the list empty, whereas scan tcp without
        // a network is a mistake.
        QVERIFY(all.targets.empty());

        // Three spellings of a port: a bare name gets /dev/ in front, a full path stays as it is,
        // and the serial: prefix of the other commands is accepted too.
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
        // The network is kept as text. It is still checked while parsing, which is why
        // commandLineMistakes can expect the /16 limit as a usage error.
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
        // An option at the end without a value gives the same message as a value out of range.
        QTest::newRow("port missing") << QStringList{"scan", "tcp", "10.0.0.0/24", "--port"}
                                      << "scan: --port needs a port 1..65535";
        QTest::newRow("port on serial")
            << QStringList{"scan", "serial", "--port", "9100"} << "scan: --port is for scan tcp";
        // The expected text is built from parseTarget's own error, so this row checks that the
        // error is passed on behind "scan: " and does not fix its wording.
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
        const QString help = commandHelpText(krvctl::Command::Scan);
        // The number is computed, so the help has to follow when a speed or a wait changes.
        QVERIFY2(help.contains(QStringLiteral("at most %1 ms").arg(serialSweepBoundMs())),
                 qPrintable(help));
        QVERIFY(help.contains("1B 40"));
        // The line breaks at both ends pin the whole usage line with its indent, so an extra
        // option in it would fail the test.
        QVERIFY(help.contains("\n  krvctl scan serial [PORT...] [--json] [--verbose]\n"));
    }
};

// The class with Q_OBJECT is defined in this .cpp, so moc's output for it is included at the end,
// where the class is already complete.
KRV_TEST_MAIN(TestScan)
#include "test_scan.moc"
