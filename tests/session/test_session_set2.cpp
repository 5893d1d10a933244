// The printer session's writes and factory restores of parameter set 2, against the emulator
// and against lines the test plays: both blocks whole at a low line speed, the pause between them,
// the restart answer, and a line held off after the first block.

#include "LineHold.h"
#include "SessionRig.h"
#include "TestMain.h"

class TestSessionSet2 : public QObject {
    Q_OBJECT

private slots:
    // The printer's restart answer must start with 1B 42. Anything else is no answer: the write
    // waits on until the countdown ends it and lets the link go (the reconnect stays pending).
    void restartAnswerMustStartWithEscB_data() {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<Link>("link");
        struct Answer {
            const char* name;
            QByteArray bytes;
            bool accepted;
        };
        const Answer answers[] = {{"1B 42", QByteArray::fromHex("1b42"), true},
                                  {"1B 42 and more", QByteArray::fromHex("1b4200ff"), true},
                                  {"other first", QByteArray::fromHex("001b42"), false},
                                  {"1B alone", QByteArray::fromHex("1b"), false},
                                  {"42 1B", QByteArray::fromHex("421b"), false}};
        for (const auto& [linkName, link] :
             {std::pair{"serial", Link::Serial}, std::pair{"tcp", Link::Tcp}})
            for (const Answer& answer : answers)
                QTest::addRow("%s, %s", linkName, answer.name)
                    << answer.bytes << answer.accepted << link;
    }
    void restartAnswerMustStartWithEscB() {
        QFETCH(QByteArray, answer);
        QFETCH(bool, accepted);
        QFETCH(Link, link);
        LineRig rig(link);
        QVERIFY(rig.open());
        PrinterSession& session = rig.session;
        SessionEvents& events = rig.events;
        session.FactorySet2();
        QCOMPARE(rig.read(9), QByteArray::fromHex("1d2845020005771b42"));
        QVERIFY(session.ExchangeRunning());
        QVERIFY(session.ReconnectPending());
        QVERIFY(rig.write(answer));
        QVERIFY(QTest::qWaitFor([&] { return !session.ExchangeRunning(); }, 5000));
        QCOMPARE(session.IsOpen(), accepted);
        QCOMPARE(events.linksLost, accepted ? 0 : 1);
        QVERIFY(session.ReconnectPending());
        session.Close();
        QVERIFY(session.Idle());
        QCOMPARE(events.reconnectsCancelled, 1);
    }
    // At 1200 bit/s every reply takes seconds on the line: both set-2 blocks still leave whole
    // and once, the network block with 1B 42 after the pause, and the printer holds them.
    void set2BlocksLeaveWholeAtLowSpeed_data() { addLinkColumn(); }
    void set2BlocksLeaveWholeAtLowSpeed() {
        QFETCH(Link, link);
        Rig rig({}, 1200);
        QVERIFY(rig.openAndReadAll(link, kSlowReadLimitMs));
        const quint16 newPort = freeLoopbackPort();
        QVERIFY(newPort != 0);
        const Set2Records written = movingSet2(rig, link, 7, newPort); // 9600 bit/s
        rig.printer.sim->ClearReceived();
        rig.session.WriteSet2(written);
        QVERIFY(QTest::qWaitFor([&] { return !rig.session.ExchangeRunning(); }, kSlowReadLimitMs));

        const QByteArray sent = bytesOf(rig.printer.sim->Received(link));
        QCOMPARE(sent.size(), 263 + 265);
        QCOMPARE(sent.toHex(), (QByteArray::fromHex("1d284502000575") + asBytes(written.printer) +
                                QByteArray::fromHex("1d284502000578") + asBytes(written.network) +
                                QByteArray::fromHex("1b42"))
                                   .toHex());
        const krvsim::PrinterState state = rig.printer.sim->State();
        QVERIFY(recordOf(state.set2Printer) == written.printer);
        QVERIFY(recordOf(state.set2Network) == written.network);
        QVERIFY(rig.session.ReconnectPending()); // the restart answer was taken
        QVERIFY(rig.events.writesFailed.empty());
        QCOMPARE(rig.session.BlocksLeftWhole(), 2);
        QCOMPARE(rig.events.linksLost, 0);
        rig.session.Close();
        QVERIFY(rig.session.Idle());
    }
    // Bytes that arrive in the pause between the two set-2 blocks belong to no request and are
    // dropped: the printer block goes once, and only the 1B 42 that comes after the network block
    // is the restart answer (a stray 1B 42 in the pause is not).
    void strayBytesDuringTheBlockPauseAreDropped_data() {
        QTest::addColumn<Link>("link");
        QTest::addColumn<QByteArray>("stray");
        for (const auto& [linkName, link] :
             {std::pair{"serial", Link::Serial}, std::pair{"tcp", Link::Tcp}}) {
            QTest::addRow("%s, model text", linkName) << link
                                                      << QByteArray("\x5F"
                                                                    "KRV-310\x00",
                                                                    9);
            QTest::addRow("%s, 1B 42", linkName) << link << QByteArray::fromHex("1b42");
        }
    }
    void strayBytesDuringTheBlockPauseAreDropped() {
        QFETCH(Link, link);
        QFETCH(QByteArray, stray);
        LineRig rig(link);
        QVERIFY(rig.open());
        PrinterSession& session = rig.session;
        const Set2Records written{encodeSet2PrinterRecord(set2PrinterWindowDefaults()),
                                  encodeSet2NetworkRecord(set2NetworkDefaults())};
        session.WriteSet2(written);
        QCOMPARE(rig.read(263).toHex(),
                 (QByteArray::fromHex("1d284502000575") + asBytes(written.printer)).toHex());
        QVERIFY(rig.write(stray)); // the printer says something in the pause, unasked
        QCOMPARE(rig.read(265).toHex(), (QByteArray::fromHex("1d284502000578") +
                                         asBytes(written.network) + QByteArray::fromHex("1b42"))
                                            .toHex());
        QTest::qWait(200); // well within the reply countdown
        QVERIFY(session.ExchangeRunning());
        QVERIFY(rig.write(QByteArray::fromHex("1b42")));
        QVERIFY(QTest::qWaitFor([&] { return !session.ExchangeRunning(); }, 5000));
        QVERIFY(session.ReconnectPending()); // the restart answer was taken
        QVERIFY(session.IsOpen());
        QCOMPARE(rig.events.linksLost, 0);
        QCOMPARE(rig.read(1, 1500), QByteArray()); // nothing more: each block went once
        session.Close();
        QVERIFY(session.Idle());
    }
    // The line is held off once the printer block has left: the network block cannot leave in
    // its time, the write ends there, and the session says that one block went whole (the
    // printer stored it, and may hold part of the other).
    void set2CutAfterItsPrinterBlock() {
        LineRig rig(Link::Serial);
        QVERIFY(rig.open());
        rig.session.WriteSet2({encodeSet2PrinterRecord(set2PrinterWindowDefaults()),
                               encodeSet2NetworkRecord(set2NetworkDefaults())});
        QCOMPARE(rig.read(263).size(), 263);
        LineHold hold(rig.line.slavePath().toStdString());
        QVERIFY(hold.held());
        // The block pause, then the network block's write limit (its wire time and 2 s).
        KRV_WAIT_COMPARE(rig.events.writesFailed.size(), std::size_t(1),
                         1000 + 2500 + kReadLimitMs);
        QCOMPARE(rig.events.writesFailed.front(), PrinterSession::ParameterSet::set2);
        QCOMPARE(rig.session.BlocksLeftWhole(), 1);
        QVERIFY(!rig.session.ReconnectPending());
        QVERIFY(!rig.session.IsOpen());
    }
};

KRV_TEST_MAIN(TestSessionSet2)
#include "test_session_set2.moc"
