// The printer session's writes and factory restores of parameter set 1, against the emulator
// over a pseudo-terminal and over TCP on loopback: what goes on the wire and in which order, the
// re-read that follows, and a line held off in the middle of a write (of either set).

#include "LineHold.h"
#include "SessionRig.h"
#include "TestMain.h"

class TestSessionSet1 : public QObject {
    Q_OBJECT

private slots:
    // The printer holds the written set byte for byte; a second later the session reads set 1
    // back and reports it.
    void writeSet1IsStoredAndReadBack_data() { addLinkColumn(); }
    void writeSet1IsStoredAndReadBack() {
        QFETCH(Link, link);
        Rig rig;
        QVERIFY(rig.openAndReadAll(link));
        Set1Record values = set1WindowDefaults();
        values.characterSpacing = 17;
        values.leftMargin = 300;
        values.barcodeHeight = 90;
        const RecordBytes written = encodeSet1Record(values);
        QVERIFY(written != rig.events.set1.front());
        rig.session.WriteSet1(written);
        KRV_WAIT_COMPARE(rig.events.readsDone, 2, kReadLimitMs);
        QVERIFY(recordOf(rig.printer.sim->State().set1) == written);
        QCOMPARE(rig.events.set1.size(), std::size_t(2));
        QVERIFY(rig.events.set1.back() == written);
        QVERIFY(rig.session.IsOpen());
    }
    // The factory command, a full read at once, and the re-read of set 1 once that has ended.
    void factorySet1RestoresAndReadsTwice_data() { addLinkColumn(); }
    void factorySet1RestoresAndReadsTwice() {
        QFETCH(Link, link);
        Rig rig;
        QVERIFY(rig.openAndReadAll(link));
        rig.session.WriteSet1(encodeSet1Record(set1WindowDefaults()));
        KRV_WAIT_COMPARE(rig.events.readsDone, 2, kReadLimitMs);
        QVERIFY(recordOf(rig.printer.sim->State().set1) != recordOf(krvsim::factorySet1()));
        rig.session.FactorySet1();
        KRV_WAIT_COMPARE(rig.events.readsDone, 4, kReadLimitMs);
        QVERIFY(recordOf(rig.printer.sim->State().set1) == recordOf(krvsim::factorySet1()));
        QVERIFY(rig.events.set1.back() == recordOf(krvsim::factorySet1()));
        QCOMPARE(rig.events.set2Printer.size(), std::size_t(2)); // the full read after the command
        QVERIFY(rig.session.Idle());
    }
    // At 4800 bit/s the full read after the factory command outlasts the one-second pause before
    // set 1 is read again: the re-read starts only once that read has ended, so every reply
    // lands in its own step and the requests leave in this order.
    void factorySet1RereadWaitsForTheRunningRead_data() { addLinkColumn(); }
    void factorySet1RereadWaitsForTheRunningRead() {
        QFETCH(Link, link);
        Rig rig({}, 4800);
        QVERIFY(rig.openAndReadAll(link, kSlowReadLimitMs));
        rig.printer.sim->ClearReceived();
        rig.session.FactorySet1();
        KRV_WAIT_COMPARE(rig.events.readsDone, 3, kSlowReadLimitMs);

        const QByteArray askSet1 = QByteArray::fromHex("1d284502000674");
        const QByteArray identificationAndStatus =
            QByteArray::fromHex("1d49431d49421d49411d4944100401100402100404");
        const QByteArray expected =
            QByteArray::fromHex("1d2845020005761b40") + identificationAndStatus + askSet1 +
            QByteArray::fromHex("1d2845020006751d284502000678") + identificationAndStatus + askSet1;
        QCOMPARE(bytesOf(rig.printer.sim->Received(link)).toHex(), expected.toHex());
        QCOMPARE(rig.events.linksLost, 0);
        QCOMPARE(rig.events.set1.size(), std::size_t(3));
        QVERIFY(rig.events.set1[1] == recordOf(krvsim::factorySet1()));
        QVERIFY(rig.events.set1[2] == recordOf(krvsim::factorySet1()));
        QCOMPARE(rig.events.texts[Field::model],
                 QString::fromStdString(rig.printer.sim->State().model));
        QVERIFY(rig.session.Idle());
    }
    // A block held on the line past the write's limit ends the write at once: the re-read of
    // set 1, the network block of set 2 and the restart command are never sent, no reconnect is
    // pending, and the link is let go (a new connect works).
    void heldLineEndsTheWrite_data() {
        QTest::addColumn<PrinterSession::ParameterSet>("set");
        QTest::addColumn<bool>("factory");
        QTest::newRow("set 1") << PrinterSession::ParameterSet::set1 << false;
        QTest::newRow("set 1 factory") << PrinterSession::ParameterSet::set1 << true;
        QTest::newRow("set 2") << PrinterSession::ParameterSet::set2 << false;
        QTest::newRow("set 2 factory") << PrinterSession::ParameterSet::set2 << true;
    }
    void heldLineEndsTheWrite() {
        QFETCH(PrinterSession::ParameterSet, set);
        QFETCH(bool, factory);
        Rig rig;
        QVERIFY(rig.openAndReadAll(Link::Serial));
        rig.printer.sim->ClearReceived();
        PrinterSession& session = rig.session;
        {
            LineHold hold(rig.printer.sim->SlavePath());
            QVERIFY(hold.held());
            if (set == PrinterSession::ParameterSet::set1 && factory)
                session.FactorySet1();
            else if (set == PrinterSession::ParameterSet::set1)
                session.WriteSet1(encodeSet1Record(set1WindowDefaults()));
            else if (factory)
                session.FactorySet2();
            else
                session.WriteSet2(session.Set2());
        }
        SessionEvents& events = rig.events;
        QCOMPARE(events.writesFailed, std::vector{set});
        QCOMPARE(session.BlocksLeftWhole(), 0);
        QTest::qWait(2500); // the re-read or the second block was due a second after the first
        QCOMPARE(bytesOf(rig.printer.sim->Received(Link::Serial)), QByteArray());
        QCOMPARE(events.readsDone, 1);
        QCOMPARE(events.reconnectsPending, 0);
        QVERIFY(!session.ReconnectPending());
        QVERIFY(events.writesDone.empty());
        QCOMPARE(rig.printer.sim->State().restarts, 0);
        QVERIFY(!session.IsOpen());
        QVERIFY(!session.SerialPortHeld());
        QVERIFY(rig.open(Link::Serial, PrinterSession::FirstRead::all));
        KRV_WAIT_COMPARE(events.readsDone, 2, kReadLimitMs);
    }
};

KRV_TEST_MAIN(TestSessionSet1)
#include "test_session_set1.moc"
