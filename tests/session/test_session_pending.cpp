// The printer session's reconnect while it is pending after a set-2 change: a printer that
// restarts without answering still gets it; a user who takes the link elsewhere gives it up.

#include "SessionRig.h"
#include "TestMain.h"

class TestSessionPending : public QObject {
    Q_OBJECT

private slots:
    // A printer that restarts without answering 1B 42: its silence lets the link go (OnLinkLost),
    // and the reconnect still follows the pause, at the new speed and flow control (or port),
    // reading identification, status and set 2 over the new link.
    void silentRestartStillReconnects_data() { addLinkColumn(); }
    void silentRestartStillReconnects() {
        QFETCH(Link, link);
        krvsim::Faults faults;
        faults.noRestartAnswer = true;
        Rig rig(faults);
        QVERIFY(rig.openAndReadAll(link));
        const quint16 newPort = freeLoopbackPort();
        QVERIFY(newPort != 0);
        const Set2Records written = movingSet2(rig, link, 7, newPort); // 9600 bit/s
        rig.session.WriteSet2(written);

        SessionEvents& events = rig.events;
        KRV_WAIT_COMPARE(events.linksLost, 1, kReconnectLimitMs);
        QCOMPARE(events.reconnectsPending, 1);
        QVERIFY(rig.session.ReconnectPending());
        QVERIFY(!rig.session.IsOpen());
        QCOMPARE(events.reconnects, 0);
        events.texts.clear();
        events.statuses.clear();
        KRV_WAIT_COMPARE(events.readsDone, 2, kReconnectLimitMs);
        QCOMPARE(events.reconnects, 1);
        QCOMPARE(events.reconnectsCancelled, 0);
        QVERIFY(events.reconnectFailures.empty());
        QCOMPARE(events.writesDone, std::vector{PrinterSession::ParameterSet::set2});
        QCOMPARE(events.texts.size(), std::size_t(4));
        QCOMPARE(events.statuses.size(), std::size_t(3));
        QVERIFY(events.set2Printer.back() == written.printer);
        QVERIFY(events.set2Network.back() == written.network);
        QCOMPARE(events.linksOpened, 2);
        const PrinterSession& session = rig.session;
        QVERIFY(session.IsOpen());
        if (link == Link::Serial) {
            QCOMPARE(session.LinkInUse()->serial.lineSpeed, 9600);
            QCOMPARE(session.LinkInUse()->serial.flow, FlowControl::rts_cts);
        } else {
            QCOMPARE(events.reconnectTcp.port, QString::number(newPort));
        }
    }
    // A pending reconnect belongs to the set-2 change until the user takes the link elsewhere:
    // a disconnect or a new connect gives it up, and nothing opens when its pause ends.
    void userGivesUpAPendingReconnect_data() {
        QTest::addColumn<Link>("link");
        QTest::addColumn<bool>("newConnect");
        QTest::newRow("serial, disconnect") << Link::Serial << false;
        QTest::newRow("serial, new connect") << Link::Serial << true;
        QTest::newRow("tcp, disconnect") << Link::Tcp << false;
        QTest::newRow("tcp, new connect") << Link::Tcp << true;
    }
    void userGivesUpAPendingReconnect() {
        QFETCH(Link, link);
        QFETCH(bool, newConnect);
        krvsim::Faults faults;
        faults.noRestartAnswer = true;
        Rig rig(faults);
        QVERIFY(rig.openAndReadAll(link));
        rig.session.WriteSet2(rig.session.Set2()); // the link values stay as they are
        SessionEvents& events = rig.events;
        KRV_WAIT_COMPARE(events.linksLost, 1, kReconnectLimitMs);
        QVERIFY(rig.session.ReconnectPending());
        if (newConnect)
            QVERIFY(rig.open(link, PrinterSession::FirstRead::nothing));
        else
            rig.session.Close();
        QCOMPARE(events.reconnectsCancelled, 1);
        QVERIFY(!rig.session.ReconnectPending());
        QTest::qWait(8000); // past the end of the pause
        QCOMPARE(events.reconnects, 0);
        QCOMPARE(rig.session.IsOpen(), newConnect);
        QVERIFY(events.writesDone.empty());
    }
};

KRV_TEST_MAIN(TestSessionPending)
#include "test_session_pending.moc"
