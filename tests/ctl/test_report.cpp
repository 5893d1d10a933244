// The JSON lines krvctl prints for scripts, compared as exact text: a script's jq filter or an
// Ansible task breaks on any renamed key or changed shape. Also the plain output's language and
// the escaping of what a printer sends.

#include <QTest>

#include "TestMain.h"
#include "ctl/Report.h"
#include "printer/StringTable.h"

using namespace krvctl;

// Lets these types serve as columns for addColumn and QFETCH. The macro has to stand outside every
// namespace, which is why the names are written in full here.
Q_DECLARE_METATYPE(krvctl::FlashProgress)
Q_DECLARE_METATYPE(krvctl::Language)

namespace {

// The flow control is not given, and the target prints as "serial:/dev/ttyUSB0@115200" with
// nothing after the speed. Only a target with another flow control gets a suffix, as the row with
// xon_xoff shows.
const Target kSerial{TargetKind::Serial, "/dev/ttyUSB0", 115200, {}, 0};
const Target kTcp{TargetKind::Tcp, {}, 0, "192.168.0.100", 62002};

// Each difference is the field, the value in the printer and the wanted value, in that order. The
// two flags are set by hand and must agree with the list: the set report takes its "sets" from
// them.
ProfileDiff twoSetDiff() {
    ProfileDiff diff;
    diff.differences = {{"set1.print_width", "576", "512"},
                        {"set2.network.ip_address", "192.168.0.100", "10.0.0.7"}};
    diff.set1Differs = true;
    diff.set2Differs = true;
    return diff;
}

} // namespace

// All expected JSON is compact, without spaces between tokens, and has its keys in alphabetical
// order at every level. A new key therefore goes into its sorted place in the expected text, not
// at the end.
class TestReport : public QObject {
    Q_OBJECT
private slots:
    // The long texts are raw literals joined by the compiler. The closing parenthesis and quote at
    // the end of each piece belong to C++, while a comma just before them is part of the JSON.
    void ports_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("json");
        QTest::newRow("none") << 0 << R"({"command":"ports","ports":[]})";
        QTest::newRow("two")
            << 2
            << R"({"command":"ports","ports":[{"description":"FT232R USB UART","name":"ttyUSB0",)"
               R"("path":"/dev/ttyUSB0"},{"description":"","name":"ttyS0","path":"/dev/ttyS0"}]})";
    }
    void ports() {
        QFETCH(int, count);
        QFETCH(QString, json);
        const std::vector<PortEntry> all = {{"ttyUSB0", "/dev/ttyUSB0", "FT232R USB UART"},
                                            {"ttyS0", "/dev/ttyS0", ""}};
        // Passes the first count entries, so 0 gives an empty list, which must still print as []
        // and not drop the key. A count above 2 would run past the end of the vector.
        QCOMPARE(portsReport({all.begin(), all.begin() + count}), json);
    }

    void info_data() {
        QTest::addColumn<bool>("setsRead");
        QTest::addColumn<QString>("json");
        const QString common =
            QStringLiteral("{\"command\":\"info\",\"identification\":{\"firmware\":\"1.07\","
                           "\"maker\":\"ЗАО \\\"КРВ\\\"\",") +
            R"("model":"KRV-310","serial_number":"0042"},)";
        QTest::newRow("identification and status")
            << false
            << common + R"("status":{"cover_open":false,"drawer_closed":true,"error":false,)"
                        R"("paper_near_end":true,"paper_out":false},)"
                        R"("target":"serial:/dev/ttyUSB0@115200"})";
        // The only change from the row above is the "parameter_sets" object, which sorts between
        // "identification" and "status".
        QTest::newRow("with the sets' origin")
            << true
            << common + R"("parameter_sets":{"set1":"user","set2":"factory"},)"
                        R"("status":{"cover_open":false,"drawer_closed":true,"error":false,)"
                        R"("paper_near_end":true,"paper_out":false},)"
                        R"("target":"serial:/dev/ttyUSB0@115200"})";
    }
    void info() {
        QFETCH(bool, setsRead);
        QFETCH(QString, json);
        // The order is model, maker, firmware, serial number. The serial number is text, so the
        // leading zeros of "0042" must survive into the JSON.
        PrinterInfo info{"KRV-310", "ЗАО \"КРВ\"", "1.07", "0042", {}, {}, {}};
        // Just two of the five status keys are true, so a report that swaps one of them with a
        // false one does not match.
        info.status.drawerClosed = true;
        info.status.paperNearEnd = true;
        // Leaving both members unset means the origin was not read, and the whole key is then
        // absent. That differs from false, which is a known answer and prints as "factory".
        if (setsRead) {
            info.set1UserDefined = true;
            info.set2UserDefined = false;
        }
        QCOMPARE(infoReport(kSerial, info), json);
    }

    // The reports are made while the table is being filled and the slot only compares two strings.
    // This lets functions with different parameters share one table.
    void setAndFactory_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("expected");
        // A default diff has no differences and neither flag set, which gives "changed":false and,
        // in the set report, an empty "sets" list.
        const ProfileDiff none;
        ProfileDiff set2Only;
        set2Only.differences = {{"set2.printer.contrast", "100", "60"}};
        set2Only.set2Differs = true;
        QTest::newRow("set, both sets")
            << setReport(kTcp, twoSetDiff(), false)
            << R"({"changed":true,"command":"set","differences":[{"field":"set1.print_width",)"
               R"("printer":"576","profile":"512"},{"field":"set2.network.ip_address",)"
               R"("printer":"192.168.0.100","profile":"10.0.0.7"}],"dry_run":false,)"
               R"("sets":["set1","set2"],"target":"tcp:192.168.0.100:62002"})";
        // A dry run still reports "changed":true and names the set: these tell what differs, and
        // "dry_run" tells that it was not written.
        QTest::newRow("set, dry run of set 2")
            << setReport(kTcp, set2Only, true)
            << R"({"changed":true,"command":"set","differences":[{"field":)"
               R"("set2.printer.contrast","printer":"100","profile":"60"}],"dry_run":true,)"
               R"("sets":["set2"],"target":"tcp:192.168.0.100:62002"})";
        QTest::newRow("set, nothing to change")
            << setReport(kSerial, none, false)
            << R"({"changed":false,"command":"set","differences":[],"dry_run":false,"sets":[],)"
               R"("target":"serial:/dev/ttyUSB0@115200"})";
        // The same diff as in the first row, but its pair of values is now named "before" and
        // "after". The "set" comes from the FactorySet argument and not from the diff's flags, so
        // a difference in set 2 is still listed under "set1".
        QTest::newRow("factory set 1")
            << factoryReport(kSerial, FactorySet::Set1, twoSetDiff())
            << R"({"changed":true,"command":"factory","differences":[{"after":"512",)"
               R"("before":"576","field":"set1.print_width"},{"after":"10.0.0.7",)"
               R"("before":"192.168.0.100","field":"set2.network.ip_address"}],"set":"set1",)"
               R"("target":"serial:/dev/ttyUSB0@115200"})";
        QTest::newRow("factory set 2, already factory")
            << factoryReport(kTcp, FactorySet::Set2, none)
            << R"({"changed":false,"command":"factory","differences":[],"set":"set2",)"
               R"("target":"tcp:192.168.0.100:62002"})";
        // Stands for a port whose speed and flow control changed with set 2. The report keeps the
        // old "target" and adds "new_target", which ends in "@9600,xon-xoff". The earlier rows
        // pass no new target and have no such key.
        Target moved = kSerial;
        moved.speed = 9600;
        moved.flow = FlowControl::xon_xoff;
        QTest::newRow("set 2 written: the target from now on")
            << setReport(kSerial, set2Only, false, moved)
            << R"({"changed":true,"command":"set","differences":[{"field":)"
               R"("set2.printer.contrast","printer":"100","profile":"60"}],"dry_run":false,)"
               R"("new_target":"serial:/dev/ttyUSB0@9600,xon-xoff","sets":["set2"],)"
               R"("target":"serial:/dev/ttyUSB0@115200"})";
        // The new target equals the old one and nothing changed, yet the key is printed. Its
        // presence depends on the argument being given, not on a difference between the two.
        QTest::newRow("factory set 2: the target from now on")
            << factoryReport(kTcp, FactorySet::Set2, none, kTcp)
            << R"({"changed":false,"command":"factory","differences":[],)"
               R"("new_target":"tcp:192.168.0.100:62002","set":"set2",)"
               R"("target":"tcp:192.168.0.100:62002"})";
        // An empty DoneBeforeFailure still prints "written" with three empty lists, so a script
        // can tell that nothing was written. The place to reconnect carries both the serial and
        // the network values, although the target here is serial.
        QTest::newRow("failed reconnect, flow control as its word")
            << failureReport(krvctl::Command::Set, kSerial, "no link", DoneBeforeFailure{},
                             ReconnectPlace{9600, FlowControl::none, "10.0.0.7", 9100, false})
            << R"({"command":"set","error":"no link","reconnect":{"address":"10.0.0.7",)"
               R"("factory":false,"flow_control":"none","port":9100,"speed":9600},)"
               R"("target":"serial:/dev/ttyUSB0@115200","written":{"differences":[],"sets":[],)"
               R"("verified":[]}})";
        // Without the last two arguments the report has neither "written" nor "reconnect", unlike
        // the row above, which passes an empty record.
        QTest::newRow("failure") << failureReport(krvctl::Command::Info, kTcp,
                                                  "the printer does not answer")
                                 << R"({"command":"info","error":"the printer does not answer",)"
                                    R"("target":"tcp:192.168.0.100:62002"})";
        // Set 1 was written and verified, then set 2 broke off after one block. The member cut
        // names the set that may be stored in part; it appears under its own key and not among the
        // written sets. The default record two rows up prints neither that key nor the block
        // count.
        DoneBeforeFailure cut;
        cut.written.set1Differs = true;
        cut.written.differences = {{"set1.print_width", "576", "512"}};
        cut.verified = {FactorySet::Set1};
        cut.set2Blocks = 1;
        cut.cut = FactorySet::Set2;
        QTest::newRow("set that failed after writing")
            << failureReport(krvctl::Command::Set, kSerial, "set2 did not leave whole", cut,
                             std::nullopt)
            << R"({"command":"set","error":"set2 did not leave whole",)"
               R"("printer_may_hold_part_of":"set2","set2_blocks_stored":1,)"
               R"("target":"serial:/dev/ttyUSB0@115200","written":{"differences":[{"field":)"
               R"("set1.print_width","printer":"576","profile":"512"}],"sets":["set1"],)"
               R"("verified":["set1"]}})";
    }
    void setAndFactory() {
        QFETCH(QString, json);
        QFETCH(QString, expected);
        QCOMPARE(json, expected);
    }

    // 274-byte blocks: 10 blocks in 1000 ms are 21.92 kbit/s, shown as 21.9.
    void flashProgress_data() {
        QTest::addColumn<FlashProgress>("progress");
        QTest::addColumn<QString>("json");
        // "target" sorts between "percent" and "total", so this piece ends with a comma and is put
        // in the middle. The + binds tighter than <<, so the text is joined before it goes into
        // the row.
        const QString target = R"("target":"serial:/dev/ttyUSB0@115200",)";
        // The members are blocks done, blocks in total and milliseconds passed. With no block done
        // there is no rate to project from, so the time left is null and not 0, which would mean
        // finished.
        QTest::newRow("nothing sent yet")
            << FlashProgress{0, 240, 0}
            << R"({"done":0,"eta_s":null,"event":"progress","kbps":0,"percent":0,)" + target +
                   R"("total":240})";
        // The rate so far is projected onto the rest: 230 blocks left at 100 ms each are 23 s. The
        // percentage is 10 of 240, or 4.17, shown as 4.
        QTest::newRow("ten blocks in a second")
            << FlashProgress{10, 240, 1000}
            << R"({"done":10,"eta_s":23,"event":"progress","kbps":21.9,"percent":4,)" + target +
                   R"("total":240})";
        // 120 blocks of 274 bytes are 263040 bits; over 9000 ms that is 29.23 bits per ms, which
        // is the same number in kbit/s. The second half is expected to take as long as the first,
        // 9 s.
        QTest::newRow("half way")
            << FlashProgress{120, 240, 9000}
            << R"({"done":120,"eta_s":9,"event":"progress","kbps":29.2,"percent":50,)" + target +
                   R"("total":240})";
        QTest::newRow("last block")
            << FlashProgress{240, 240, 18250}
            << R"({"done":240,"eta_s":0,"event":"progress","kbps":28.8,"percent":100,)" + target +
                   R"("total":240})";
        // 2 of 3 is 66.7 percent, shown as 66, so 100 cannot appear before the last block is done.
        // The block left needs about 150 ms, which shows as 0 s: a zero time left does not mean
        // the end.
        QTest::newRow("percent rounds down")
            << FlashProgress{2, 3, 300}
            << R"({"done":2,"eta_s":0,"event":"progress","kbps":14.6,"percent":66,)" + target +
                   R"("total":3})";
    }
    void flashProgress() {
        QFETCH(FlashProgress, progress);
        QFETCH(QString, json);
        QCOMPARE(flashProgressEvent(kSerial, progress), json);
    }

    void flashEvents_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("expected");
        QTest::newRow("started")
            << flashStartedEvent(kTcp, "/srv/fw/krv310 v2.krvbin", 240)
            << R"({"blocks":240,"event":"started","image":"/srv/fw/krv310 v2.krvbin",)"
               R"("target":"tcp:192.168.0.100:62002"})";
        QTest::newRow("done") << flashDoneEvent(kTcp)
                              << R"({"event":"done","target":"tcp:192.168.0.100:62002"})";
        // The reason passed in holds a real tab. In the raw literal below, \t is two characters,
        // the JSON escape for that tab.
        QTest::newRow("failed") << flashFailedEvent(kSerial,
                                                    "bootloader error reply\tafter block 17",
                                                    "switch it off and on")
                                << R"({"advice":"switch it off and on","event":"failed",)"
                                   R"("reason":"bootloader error reply\tafter block 17",)"
                                   R"("target":"serial:/dev/ttyUSB0@115200"})";
    }
    void flashEvents() {
        QFETCH(QString, json);
        QFETCH(QString, expected);
        QCOMPARE(json, expected);
        QVERIFY(!json.contains(u'\n')); // one event, one line
    }

    // The locale that governs messages: LC_ALL over LC_MESSAGES over LANG, an empty one unset.
    void language_data() {
        // The values are handed to languageOf as strings, so these rows depend on no environment
        // variable of the machine that runs the test.
        QTest::addColumn<QString>("lcAll");
        QTest::addColumn<QString>("lcMessages");
        QTest::addColumn<QString>("lang");
        QTest::addColumn<Language>("language");
        QTest::newRow("nothing set") << ""
                                     << ""
                                     << "" << Language::English;
        // C names no language, and messages then come out in English, the same as with nothing
        // set.
        QTest::newRow("C") << ""
                           << ""
                           << "C" << Language::English;
        QTest::newRow("LANG Russian") << ""
                                      << ""
                                      << "ru_RU.UTF-8" << Language::Russian;
        // The bare language code is enough; a territory and an encoding need not follow it.
        QTest::newRow("LANG ru") << ""
                                 << ""
                                 << "ru" << Language::Russian;
        QTest::newRow("LANG English") << ""
                                      << ""
                                      << "en_GB.UTF-8" << Language::English;
        // The encoding has no say in the choice: KOI8-R gives Russian just as UTF-8 does.
        QTest::newRow("LC_MESSAGES over LANG") << ""
                                               << "ru_RU.KOI8-R"
                                               << "en_US.UTF-8" << Language::Russian;
        QTest::newRow("LC_MESSAGES C over Russian LANG") << ""
                                                         << "C"
                                                         << "ru_RU.UTF-8" << Language::English;
        // A C locale in LC_ALL is a full answer. The search stops there and does not go on to the
        // two Russian values below it.
        QTest::newRow("LC_ALL over both") << "C.UTF-8"
                                          << "ru_RU.UTF-8"
                                          << "ru_RU.UTF-8" << Language::English;
        // Only the part before the underscore decides, so Russian with another territory is still
        // Russian.
        QTest::newRow("LC_ALL Russian") << "ru_UA.UTF-8"
                                        << ""
                                        << "C" << Language::Russian;
        QTest::newRow("Belarusian is not Russian") << ""
                                                   << ""
                                                   << "be_BY.UTF-8" << Language::English;
    }
    void language() {
        QFETCH(QString, lcAll);
        QFETCH(QString, lcMessages);
        QFETCH(QString, lang);
        QFETCH(Language, language);
        QCOMPARE(languageOf(lcAll, lcMessages, lang), language);
    }

    // The first three checks pin exact words. The loop then runs over a continuous range of string
    // ids and requires the English word to differ from the string table's own text, so a new id
    // inside the range needs an English word too. It proves that a separate word exists, not which
    // one it is; on failure it prints the table's text.
    void serviceWords() {
        QCOMPARE(serviceWord(text::kPaperLabel, Language::English), "Paper sensor");
        QCOMPARE(serviceWord(text::kPaperLabel, Language::Russian), "Датчик наличия бумаги");
        QCOMPARE(serviceWord(text::kUserDefinedText, Language::English), "user");
        // Every text of the service page has its English word.
        for (int id = text::kFirstGridLabelId; id <= text::kPaperOut; ++id)
            if (id != text::kFirstGridLabelId + 6) // the "current state:" heading is not printed
                QVERIFY2(serviceWord(id, Language::English) != LoadStr(id),
                         qPrintable(LoadStr(id)));
    }

    // The socket layer's failures, as the printer session words them, in the system's words.
    void tcpFailures_data() {
        // The session's reason usually ends in an error number in parentheses. The number is
        // dropped from the result, but it can decide the wording, as the rows with "Not a WinSock
        // error" show.
        QTest::addColumn<QString>("sessionReason");
        QTest::addColumn<QString>("text");
        QTest::newRow("refused") << "Connection refused (10061)"
                                 << "Connection refused";
        QTest::newRow("timed out") << "Connection timed out (10060)"
                                   << "connection timed out after 5 s";
        // This reason has no number and is known by its wording. It must not be confused with "the
        // printer does not answer" in the last row, which passes through unchanged.
        QTest::newRow("look-up out of time") << "no answer from printer-7.shop:62002"
                                             << "connection timed out after 5 s";
        // The words match those of the next row and only the number differs: 4 becomes a timeout,
        // 3 an unknown host. A match on the words alone could not tell them apart.
        QTest::newRow("time limit") << "Not a WinSock error (4)"
                                    << "connection timed out after 5 s";
        QTest::newRow("name unknown") << "Not a WinSock error (3)"
                                      << "host not found: printer-7.shop";
        // Both look-up errors, 11001 and 11002, end in the same text. The host in it is the second
        // argument of tcpFailureText, as the reason does not name one.
        QTest::newRow("look-up failed") << "Host not found (11001)"
                                        << "host not found: printer-7.shop";
        QTest::newRow("look-up to try again") << "Nonauthoritative host not found (11002)"
                                              << "host not found: printer-7.shop";
        QTest::newRow("no route") << "No route to host (10065)"
                                  << "No route to host";
        QTest::newRow("reset") << "Connection reset by peer (10054)"
                               << "Connection reset by peer";
        // The leading phrase about the restart is kept and only the part after it is reworded,
        // here by losing its number.
        QTest::newRow("after the restart")
            << "no link at the new values after the restart: Connection refused (10061)"
            << "no link at the new values after the restart: Connection refused";
        // The address in the reason differs from the host passed in, and neither appears in the
        // result: a timeout names no host.
        QTest::newRow("look-up out of time after the restart")
            << "no link at the new values after the restart: no answer from 10.0.0.7:9100"
            << "no link at the new values after the restart: connection timed out after 5 s";
        QTest::newRow("the printer's own failure") << "the printer does not answer"
                                                   << "the printer does not answer";
    }
    void tcpFailures() {
        QFETCH(QString, sessionReason);
        QFETCH(QString, text);
        QCOMPARE(tcpFailureText(sessionReason, "printer-7.shop"), text);
    }

    void escapesControlCharacters_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("escaped");
        QTest::newRow("plain") << "KRV-310 v1.01"
                               << "KRV-310 v1.01";
        // Letters beyond ASCII are not control characters and stay readable; only the control
        // ranges and the backslash are rewritten.
        QTest::newRow("Cyrillic stays") << "КРВ"
                                        << "КРВ";
        // The input holds one ESC character, the expected text a visible backslash, x and two
        // digits. The rest of the sequence stays as plain text, which a terminal no longer obeys.
        QTest::newRow("clear screen") << "A\x1b[2JB"
                                      << "A\\x1b[2JB";
        QTest::newRow("title and bell") << "\x1b]0;x\x07"
                                        << "\\x1b]0;x\\x07";
        // Line ends and tabs are escaped too, so a printer's text stays on one line. There are
        // always two digits: \x0ab is 0a followed by the letter b.
        QTest::newRow("line end and tab") << "a\r\nb\tc"
                                          << "a\\x0d\\x0ab\\x09c";
        // Built from single characters because a NUL inside a C string literal would end the text
        // there when it is turned into a QString.
        QTest::newRow("NUL and DEL")
            << QString(u'a') + QChar(0) + u'b' + QChar(0x7f) << "a\\x00b\\x7f";
        // 0x9b is the one-character form of ESC [, so escaping only the codes below 0x20 would let
        // a terminal sequence through.
        QTest::newRow("C1 CSI") << QString(u'a') + QChar(0x9b) + "2J"
                                << "a\\x9b2J";
        // The backslash is doubled to keep the result unambiguous. Otherwise these typed
        // characters and a real ESC would both come out as \x1b.
        QTest::newRow("backslash") << "C:\\x1b"
                                   << "C:\\\\x1b";
    }
    void escapesControlCharacters() {
        QFETCH(QString, text);
        QFETCH(QString, escaped);
        QCOMPARE(escapeControls(text), escaped);
    }
};

// These tests compare strings and create no widgets, so the plain test main is enough. The moc
// output must follow the class, since it refers to its full definition.
KRV_TEST_MAIN(TestReport)
#include "test_report.moc"
