// krvctl set failing part-way: set 2 cut after its printer block, and a printer silent after its
// restart; the failure says what was written before it, what the printer may hold and where it
// now listens.

#include "CtlPrinterRig.h"
#include "TestMain.h"

class TestCtlSetFailures : public QObject {
    Q_OBJECT
    QueueJournalHome journal_; // the journal of the printer queues paused goes here

private slots:
    void initTestCase() { QVERIFY2(journal_.take(), qPrintable(journal_.error())); }
    void init() { Interrupts::instance().reset(); }

    // Set 1 goes whole, then set 2's network block is held off: the plain output lists what was
    // written before the failure, the message says that the printer block was stored and that the
    // printer may hold part of set 2 and what to do, and the JSON says the same.
    void cutSet2TellsWhatWentBefore_data() {
        QTest::addColumn<bool>("json");
        QTest::newRow("plain") << false;
        QTest::newRow("json") << true;
    }
    void cutSet2TellsWhatWentBefore() {
        QFETCH(bool, json);
        Printer printer(Link::serial);
        QVERIFY(printer.started);
        std::unique_ptr<LineHold> hold;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (!hold && printer.received().contains(QByteArray::fromHex("1d284502000575")))
                hold = std::make_unique<LineHold>(printer.sim->SlavePath());
        });
        watch.start(1);
        QTemporaryDir dir;
        QStringList arguments{"set", printer.target(),
                              writeTextFile(dir, "p.ini",
                                            "[set1]\nprint_width = 512\n[set2.printer]\n"
                                            "contrast = 60\n")};
        if (json)
            arguments << "--json";
        const Result result = runCommand(arguments);
        watch.stop();
        QVERIFY(hold && hold->held());
        hold.reset();
        QCOMPARE(result.status, kExitPrinterFailed);
        QVERIFY2(result.err.contains("set2 did not leave whole") &&
                     result.err.contains("its printer block was stored") &&
                     result.err.contains("the printer may hold part of set2") &&
                     result.err.contains("switch the printer off and on, then apply set2 again"),
                 qPrintable(result.err));
        QCOMPARE(printer.sim->State().restarts, 0);
        if (!json) {
            QCOMPARE(result.out, QStringLiteral("written before the failure:\n"
                                                "  set1: factory → user\n"
                                                "  set1.print_width: 576 → 512\n"));
            return;
        }
        const QJsonObject failure = jsonOf(result);
        QCOMPARE(stringsOf(failure["written"].toObject()["sets"]), QStringList{"set1"});
        QCOMPARE(failure["set2_blocks_stored"].toInt(), 1);
        QCOMPARE(failure["printer_may_hold_part_of"].toString(), QString("set2"));
    }

    // Set 1 is written and verified, set 2 stored whole, then the printer stays silent after
    // its restart: the failure says what went before it, and where the printer now listens with
    // the address and port its network block holds (also over RS-232).
    void failedSetTellsWhatWentBefore() {
        Printer printer(Link::serial);
        QVERIFY(printer.started);
        SlowRestart never(*printer.sim, 3600 * 1000);
        QTemporaryDir dir;
        const Result result =
            runCommand({"set", printer.target(),
                        writeTextFile(dir, "p.ini",
                                      "[set1]\nprint_width = 512\n[set2.printer]\ncontrast = 60\n"),
                        "--json"});
        QCOMPARE(result.status, kExitPrinterFailed);
        QVERIFY2(result.err.contains("no link at the new values after the restart"),
                 qPrintable(result.err));
        QVERIFY(never.silenced());
        const QJsonObject failure = jsonOf(result);
        const QJsonObject written = failure["written"].toObject();
        QCOMPARE(stringsOf(written["sets"]), (QStringList{"set1", "set2"}));
        QCOMPARE(stringsOf(written["verified"]), QStringList{"set1"});
        QCOMPARE(fieldsOf(written["differences"]),
                 (QStringList{"set1", "set1.print_width", "set2", "set2.printer.contrast"}));
        QCOMPARE(failure["set2_blocks_stored"].toInt(), 2);
        QVERIFY(!failure.contains("printer_may_hold_part_of"));
        const QJsonObject reconnect = failure["reconnect"].toObject();
        QCOMPARE(reconnect["address"].toString(), QString("127.0.0.1"));
        QCOMPARE(reconnect["port"].toInt(), 62002);
        QCOMPARE(reconnect["speed"].toInt(), 115200);
    }
};

KRV_TEST_MAIN(TestCtlSetFailures)
#include "test_ctl_set_failures.moc"
