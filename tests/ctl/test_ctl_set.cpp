// krvctl get and set: the profile's round trip over both links (the printer moved by set 2 and
// found again), profiles that are refused before any link opens, the flow control spelt any way,
// a dry run that writes nothing, and the report of every field a write changes.

#include "CtlPrinterRig.h"
#include "TestFiles.h"
#include "TestMain.h"

class TestCtlSet : public QObject {
    Q_OBJECT
    QueueJournalHome journal_; // the journal of the printer queues paused goes here

private slots:
    void initTestCase() { QVERIFY2(journal_.take(), qPrintable(journal_.error())); }
    void init() { Interrupts::instance().reset(); }

    void badProfiles_data() {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("error");
        QTest::newRow("unknown key") << "[set1]\nprint_width = 512\nprint_widht = 500\n"
                                     << "line 3: [set1] unknown key print_widht";
        QTest::newRow("value out of range") << "[set1]\n; wider than the head\nprint_width = 577\n"
                                            << "line 3: [set1] print_width = 577: expected 0..576";
        QTest::newRow("not a value") << "[set2.network]\nip_address = 10.0.0\n"
                                     << "line 2: [set2.network] ip_address = 10.0.0: expected";
        QTest::newRow("over 1 MB") << ";" + QString(1024 * 1024, u'x') + "\n"
                                   << "larger than 1048576 bytes";
    }
    void badProfiles() {
        QFETCH(QString, profile);
        QFETCH(QString, error);
        Printer printer(Link::serial);
        QVERIFY(printer.started);
        QTemporaryDir dir;
        const QString path = writeTextFile(dir, "bad.ini", profile);
        const Result result = runCommand({"set", printer.target(), path, "--json"});
        QCOMPARE(result.status, kExitBadInput);
        QVERIFY2(result.err.startsWith("krvctl: " + path + ": " + error), qPrintable(result.err));
        QVERIFY2(jsonOf(result)["error"].toString().startsWith(path + ": " + error),
                 qPrintable(result.out));
        QVERIFY(!printer.receivedStore());
        QCOMPARE(bytesOf(printer.sim->State().set1), bytesOf(krvsim::factorySet1()));
    }

    void missingProfileOpensNoLink() {
        Printer printer(Link::tcp);
        QVERIFY(printer.started);
        QTemporaryDir dir;
        const QString path = dir.filePath("absent.ini");
        const Result result = runCommand({"set", printer.target(), path});
        QCOMPARE(result.status, kExitBadInput);
        QVERIFY2(result.err.startsWith("krvctl: " + path + ": "), qPrintable(result.err));
        QVERIFY(printer.received().isEmpty());
    }

    void profileRoundTrip_data() { addLinkRows(); }
    void profileRoundTrip() {
        QFETCH(Link, link);
        Printer printer(link);
        QVERIFY(printer.started);
        QTemporaryDir dir;
        const QString original = dir.filePath("original.ini");
        const QString target = printer.target();

        // get: the profile of what the printer holds, to a file and to stdout alike.
        const Result got = runCommand({"get", target, "-o", original});
        QCOMPARE(got.status, kExitDone);
        QCOMPARE(QString::fromUtf8(readFile(original)),
                 writeProfile(printer.held().set1, printer.held().set2));
        QCOMPARE(runCommand({"get", target}).out, QString::fromUtf8(readFile(original)));

        // Change the printer: both sets, set 2 down to its link values, so that the printer
        // restarts where the next command must find it.
        const QString moved = link == Link::serial
                                  ? QStringLiteral("serial_speed = 57600\n")
                                  : QStringLiteral("tcp_port = %1\n").arg(freeLoopbackPort());
        const QString change =
            writeTextFile(dir, "change.ini",
                          "[set1]\nprint_width = 512\nbold = on\n[set2.printer]\ncontrast = 60\n" +
                              QString(link == Link::serial ? moved : "") + "[set2.network]\n" +
                              QString(link == Link::tcp ? moved : ""));
        const Result changed = runCommand({"set", target, change, "--json"});
        QCOMPARE(changed.status, kExitDone);
        QCOMPARE(jsonOf(changed)["changed"].toBool(), true);
        QCOMPARE(jsonOf(changed)["sets"].toArray(), (QJsonArray{"set1", "set2"}));
        QCOMPARE(jsonOf(changed)["target"].toString(), target); // the target as given
        QCOMPARE(printer.held().set1.printAreaWidth, 512u);
        QCOMPARE(printer.held().set2.printer.contrast, 60u);
        const QString movedTarget = printer.target();
        QVERIFY(movedTarget != target);
        // The result says where the printer is from now on.
        QCOMPARE(jsonOf(changed)["new_target"].toString(), movedTarget);

        // set the profile read first: the printer holds its sets byte for byte, and is back
        // where it was, which the last line says.
        const Result restored = runCommand({"set", movedTarget, original});
        QCOMPARE(restored.status, kExitDone);
        QVERIFY2(restored.out.startsWith("changed:\n"), qPrintable(restored.out));
        QVERIFY2(restored.out.contains("\n  set1.print_width: 512 → 576\n"),
                 qPrintable(restored.out));
        QVERIFY2(restored.out.endsWith("\ntarget from now on: " + target + "\n"),
                 qPrintable(restored.out));
        const ProfileRead wanted =
            readProfile(QString::fromUtf8(readFile(original)), set1FactoryDisplay(),
                        {set2PrinterFactoryDisplay(), set2NetworkDefaults()});
        QVERIFY(std::holds_alternative<ProfileSets>(wanted));
        const ProfileSets& sets = std::get<ProfileSets>(wanted);
        const krvsim::PrinterState state = printer.sim->State();
        QCOMPARE(bytesOf(state.set1), bytesOf(encodeSet1Record(sets.set1)));
        QCOMPARE(bytesOf(state.set2Printer), bytesOf(encodeSet2PrinterRecord(sets.set2.printer)));
        QCOMPARE(bytesOf(state.set2Network), bytesOf(encodeSet2NetworkRecord(sets.set2.network)));
        QCOMPARE(printer.target(), target);

        // set again: nothing differs, nothing is written.
        QCOMPARE(runCommand({"set", target, original, "--dry-run"}).out,
                 QStringLiteral("would change: nothing\n"));
        QCOMPARE(runCommand({"set", target, original}).out, QStringLiteral("changed: nothing\n"));
        printer.sim->ClearReceived();
        const Result again = runCommand({"set", target, original, "--json"});
        QCOMPARE(again.status, kExitDone);
        QCOMPARE(jsonOf(again)["changed"].toBool(), false);
        QCOMPARE(jsonOf(again)["differences"].toArray(), QJsonArray());
        QVERIFY(!jsonOf(again).contains("new_target")); // set 2 was not written
        QVERIFY(!printer.received().isEmpty());         // it was read ...
        QVERIFY(!printer.receivedStore());              // ... and nothing written
    }

    // A profile may spell the flow control as a target does (rtscts, xonxoff) or as the window
    // lists it: the printer moves to Xon/Xoff, and the plain output ends with the target that
    // reaches it now, in the one spelling krvctl writes, which works as it stands.
    void flowControlSpeltAnyWay() {
        Printer printer(Link::serial);
        QVERIFY(printer.started);
        QTemporaryDir dir;
        const QString profile =
            writeTextFile(dir, "flow.ini", "[set2.printer]\nflow_control = XonXoff\n");
        const Result result = runCommand({"set", printer.target(), profile});
        QCOMPARE(result.status, kExitDone);
        QCOMPARE(printer.held().set2.printer.flowControl, 2u);
        const QString now = printer.target() + ",xon-xoff";
        QCOMPARE(result.out, "changed:\n  set2: factory → user\n"
                             "  set2.printer.flow_control: rts-cts → xon-xoff\n"
                             "target from now on: " +
                                 now + "\n");
        QCOMPARE(runCommand({"info", now}).status, kExitDone);
    }

    void dryRunWritesNothing_data() { addLinkRows(); }
    void dryRunWritesNothing() {
        QFETCH(Link, link);
        Printer printer(link);
        QVERIFY(printer.started);
        QTemporaryDir dir;
        const QString path = writeTextFile(
            dir, "p.ini", "[set1]\nprint_width = 512\n[set2.printer]\nbuzzer = drawer-1\n");
        const Result plain = runCommand({"set", printer.target(), path, "--dry-run"});
        QCOMPARE(plain.status, kExitDone);
        // The printer holds its factory sets: the write would make them user sets.
        QCOMPARE(plain.out, QStringLiteral("would change:\n"
                                           "  set1: factory → user\n"
                                           "  set1.print_width: 576 → 512\n"
                                           "  set2: factory → user\n"
                                           "  set2.printer.buzzer: off → drawer-1\n"));
        const Result json = runCommand({"set", printer.target(), path, "--dry-run", "--json"});
        QCOMPARE(json.status, kExitDone);
        QCOMPARE(jsonOf(json)["changed"].toBool(), true);
        QCOMPARE(jsonOf(json)["dry_run"].toBool(), true);
        QVERIFY(!jsonOf(json).contains("new_target"));
        QVERIFY(!printer.receivedStore());
        QCOMPARE(bytesOf(printer.sim->State().set1), bytesOf(krvsim::factorySet1()));
    }

    // A factory set stores values of its own, which the profile shows as the fixed factory
    // values: the report lists that the set becomes a user set and every field whose stored
    // value the write changes, not only the key the profile changed.
    void reportListsWhatTheWriteChanges() {
        krvsim::Record set1 = krvsim::factorySet1();
        RecordBytes stored;
        std::copy(set1.begin(), set1.end(), stored.begin());
        setRecordField(stored, kSet1LineSpacingOffset, 30);     // shown as 24
        setRecordField(stored, kSet1PrintAreaWidthOffset, 500); // shown as 576
        std::copy(stored.begin(), stored.end(), set1.begin());
        PrinterWithRecords printer(
            {set1, krvsim::factorySet2Printer(), krvsim::factorySet2Network(0x7F000001, 62002)});
        QVERIFY(printer.started);
        QTemporaryDir dir;
        const QString profile = writeTextFile(dir, "p.ini", "[set1]\nprint_width = 512\n");
        const QString expected = QStringLiteral("  set1: factory → user\n"
                                                "  set1.line_spacing: 30 → 24\n"
                                                "  set1.print_width: 500 → 512\n");
        const Result dry = runCommand({"set", printer.target(), profile, "--dry-run"});
        QCOMPARE(dry.status, kExitDone);
        QCOMPARE(dry.out, "would change:\n" + expected);
        const Result written = runCommand({"set", printer.target(), profile});
        QCOMPARE(written.status, kExitDone);
        QCOMPARE(written.out, "changed:\n" + expected);
        Set1Record meant = set1FactoryDisplay();
        meant.userDefined = true;
        meant.printAreaWidth = 512;
        QCOMPARE(bytesOf(printer.sim->State().set1), bytesOf(encodeSet1Record(meant)));
    }
};

KRV_TEST_MAIN(TestCtlSet)
#include "test_ctl_set.moc"
