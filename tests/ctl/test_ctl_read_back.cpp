// krvctl set and factory take nothing read from the printer on trust: two reads of the set about
// to be written that differ, a set read back after its write that is not what was meant, and a
// factory restore the printer did not take each fail the command.

#include "CtlPrinterRig.h"
#include "TestMain.h"

class TestCtlReadBack : public QObject {
    Q_OBJECT
    QueueJournalHome journal_; // the journal of the printer queues paused goes here

private slots:
    void initTestCase() { QVERIFY2(journal_.take(), qPrintable(journal_.error())); }
    void init() { Interrupts::instance().reset(); }

    // The set about to be overwritten is read a second time; here another host stores another
    // set 1 in between (as a garbled first read would give another record too): the two reads
    // differ, and nothing is written.
    void readsThatDisagreeWriteNothing() {
        krvsim::SimOptions options;
        options.serial = true;
        options.tcp = true;
        options.tcpPort = 0;
        options.bootPort = 0;
        options.faults = repliesLate();
        krvsim::Emulator sim(options);
        QVERIFY(startEmulator(sim));
        Set1Record other = set1WindowDefaults();
        other.leftMargin = 40;
        bool stored = false;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            // Once the first read has asked for its last record.
            if (!stored && bytesOf(sim.Received(krvsim::LinkKind::Serial))
                               .contains(QByteArray::fromHex("1d284502000678")))
                stored = storeSet1OverTcp(sim.TcpPort(), encodeSet1Record(other));
        });
        watch.start(1);
        QTemporaryDir dir;
        const Result result =
            runCommand({"set", QString::fromStdString(sim.SlavePath()),
                        writeTextFile(dir, "p.ini", "[set1]\nprint_width = 512\n"), "--json"});
        watch.stop();
        QVERIFY(stored);
        QCOMPARE(result.status, kExitPrinterFailed);
        QVERIFY2(result.err.contains("set1 read twice gave two different records"),
                 qPrintable(result.err));
        QVERIFY(!bytesOf(sim.Received(krvsim::LinkKind::Serial)).contains(kStoreCommandHead));
        QCOMPARE(bytesOf(sim.State().set1), bytesOf(encodeSet1Record(other)));
    }

    // The printer answers the read-back of the set just written with garbage in place of the
    // record: what it holds is not what was meant.
    void verifyFailed_data() {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<int>("garbageReply");
        QTest::addColumn<QString>("error");
        // Replies counted from the first: 10 for the first read (4 texts, 3 status bytes, 3
        // records); the read that confirms set 1 before it is written 4 texts, 3 status bytes
        // and the record; set 1's re-read then brings 4 texts, 3 status bytes and the record.
        QTest::newRow("set1") << "[set1]\nprint_width = 512\n"
                              << 10 + 8 + 7 + 1 << "verify failed: set1";
        // Set 2: the confirming read (4 texts, 3 status bytes, 2 blocks), the restart answer,
        // then 4 texts, 3 status bytes, the printer block.
        QTest::newRow("set2") << "[set2.printer]\ncontrast = 60\n"
                              << 10 + 9 + 1 + 7 + 1 << "verify failed: set2";
    }
    void verifyFailed() {
        QFETCH(QString, profile);
        QFETCH(int, garbageReply);
        QFETCH(QString, error);
        krvsim::Faults faults;
        faults.garbageReply = garbageReply;
        Printer printer(Link::serial, faults);
        QVERIFY(printer.started);
        QTemporaryDir dir;
        const Result result =
            runCommand({"set", printer.target(), writeTextFile(dir, "p.ini", profile), "--json"});
        QCOMPARE(result.status, kExitPrinterFailed);
        QVERIFY2(result.err.contains(error), qPrintable(result.err));
        QVERIFY2(jsonOf(result)["error"].toString().startsWith(error), qPrintable(result.out));
        QVERIFY(printer.receivedStore());
    }

    // A printer that takes the restore command but keeps its user set: the set read back is no
    // factory set, and the command says so.
    void factorySetNotTaken_data() { addSetRows(); }
    void factorySetNotTaken() {
        QFETCH(QString, set);
        QFETCH(QString, profile);
        krvsim::Faults faults;
        faults.ignoreFactory = true;
        Printer printer(Link::serial, faults);
        QVERIFY(printer.started);
        QTemporaryDir dir;
        QCOMPARE(runCommand({"set", printer.target(), writeTextFile(dir, "p.ini", profile)}).status,
                 kExitDone);
        const Result result = runCommand({"factory", printer.target(), set, "--json"});
        QCOMPARE(result.status, kExitPrinterFailed);
        QVERIFY2(result.err.contains("factory set not taken"), qPrintable(result.err));
        QCOMPARE(jsonOf(result)["error"].toString(), QString("factory set not taken"));
    }
};

KRV_TEST_MAIN(TestCtlReadBack)
#include "test_ctl_read_back.moc"
