// The printer session's reconnect after a set-2 change to a printer that restarts without
// answering 1B 42: its silence lets the link go, and the reconnect still follows the pause.

#include "SessionRig.h"
#include "TestMain.h"

class TestSessionSilentRestart : public QObject {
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
};

KRV_TEST_MAIN(TestSessionSilentRestart)
#include "test_session_silent_restart.moc"
