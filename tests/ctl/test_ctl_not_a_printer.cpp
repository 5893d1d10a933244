// krvctl against devices that are no printer: one that talks but never as the printer does, and a
// reply of junk where a record belongs; the command fails, and nothing is written.

#include "CtlPrinterRig.h"
#include "TestMain.h"

class TestCtlNotAPrinter : public QObject {
    Q_OBJECT
    QueueJournalHome journal_; // the journal of the printer queues paused goes here

private slots:
    void initTestCase() { QVERIFY2(journal_.take(), qPrintable(journal_.error())); }
    void init() { Interrupts::instance().reset(); }

    // A device on the target talks, but never as the printer does: within a few seconds the
    // command fails with status 1 and says so, however much the device sends.
    void talkingDeviceIsNoPrinter_data() { addTalkingDeviceRows(); }
    void talkingDeviceIsNoPrinter() {
        QFETCH(Talk, talk);
        QFETCH(TalkOn, on);
        TalkingDevice device(talk, on);
        QVERIFY(device.ready());
        const QString target = on == TalkOn::pty
                                   ? device.devicePath()
                                   : QStringLiteral("tcp:127.0.0.1:%1").arg(device.tcpPort());
        const Result result = runCommand({"info", target, "--json"});
        QCOMPARE(result.status, kExitPrinterFailed);
        QVERIFY2(result.err.contains(kNotPrinterReason), qPrintable(result.err));
        QCOMPARE(jsonOf(result)["error"].toString(), kNotPrinterReason);
    }

    // A reply of junk in place of a record reads as a factory set (its origin is not 1): set
    // must not write the factory values over the printer's fields on it. The record is no
    // record a printer holds (its fill is not zero): the command fails, nothing is sent.
    void junkRecordIsNoSet_data() {
        QTest::addColumn<int>("garbageReply");
        QTest::addColumn<QString>("error");
        // The first read's replies: 4 texts, 3 status bytes, then the three records.
        QTest::newRow("set1") << 8 << "set1 as read is no record a printer holds";
        QTest::newRow("set2 printer block")
            << 9 << "set2's printer block as read is no record a printer holds";
        QTest::newRow("set2 network block")
            << 10 << "set2's network block as read is no record a printer holds";
    }
    void junkRecordIsNoSet() {
        QFETCH(int, garbageReply);
        QFETCH(QString, error);
        krvsim::Faults faults;
        faults.garbageReply = garbageReply;
        Printer printer(Link::serial, faults);
        QVERIFY(printer.started);
        QTemporaryDir dir;
        const Result result = runCommand(
            {"set", printer.target(),
             writeTextFile(dir, "p.ini", "[set1]\nbold = on\n[set2.printer]\ncontrast = 60\n"),
             "--json"});
        QCOMPARE(result.status, kExitPrinterFailed);
        QVERIFY2(result.err.contains(error), qPrintable(result.err));
        QVERIFY2(jsonOf(result)["error"].toString().startsWith(error), qPrintable(result.out));
        QVERIFY(!printer.receivedStore());
    }
};

KRV_TEST_MAIN(TestCtlNotAPrinter)
#include "test_ctl_not_a_printer.moc"
