// The printer session's reconnect while it is pending after a set-2 change: a user who takes the
// link elsewhere gives it up, and nothing opens when its pause ends.

#include "SessionRig.h"
#include "TestMain.h"

class TestSessionPending : public QObject {
    Q_OBJECT

private slots:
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
