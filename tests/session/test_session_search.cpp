// The printer session's search for a printer after a set-2 change: one that restarts slowly is
// tried again until it answers; one that stays silent is given up once the search is over, and
// told once.

#include "SessionRig.h"
#include "TestMain.h"

namespace {

// How long the slow printer of slowRestartIsFoundAgain stays silent after its restart answer.
constexpr int kSlowRestartMs = 9500;
// The pause, the silent restart, the tries of the search that find nothing, the read.
constexpr int kSlowRestartLimitMs = 25000;

} // namespace

class TestSessionSearch : public QObject {
    Q_OBJECT

private slots:
    // The printer answers 1B 42 but comes back only 9.5 s later, 2.5 s after the reconnect
    // pause: the reconnect's read finds silence, and the search tries again until the printer
    // answers. Nothing is reported lost; the write ends done.
    void slowRestartIsFoundAgain_data() { addLinkColumn(); }
    void slowRestartIsFoundAgain() {
        QFETCH(Link, link);
        Rig rig;
        QVERIFY(rig.openAndReadAll(link));
        SlowRestart slow(*rig.printer.sim, kSlowRestartMs);
        rig.session.WriteSet2(rig.session.Set2());
        SessionEvents& events = rig.events;
        KRV_WAIT_COMPARE(events.readsDone, 2, kSlowRestartLimitMs);
        QVERIFY(slow.silenced());
        QCOMPARE(events.writesDone, std::vector{PrinterSession::ParameterSet::set2});
        QCOMPARE(events.linksLost, 0);
        QVERIFY(events.reconnectFailures.empty());
        QVERIFY2(events.reconnects >= 2, qPrintable(QString::number(events.reconnects)));
        QVERIFY(rig.session.IsOpen());
        QVERIFY(!rig.session.ReconnectSearching());
        QVERIFY(rig.session.Idle());
    }
    // A printer that stays silent after its restart is given up once the search is over: the
    // silence is told once, as the last try found it.
    void searchEndsInTheLastTrysFailure() {
        Rig rig;
        QVERIFY(rig.openAndReadAll(Link::Serial));
        SlowRestart never(*rig.printer.sim, 3600 * 1000);
        rig.session.WriteSet2(rig.session.Set2());
        SessionEvents& events = rig.events;
        KRV_WAIT_COMPARE(events.linksLost, 1,
                         kReconnectLimitMs + PrinterSession::kReconnectSearchMs + kReadLimitMs);
        QVERIFY2(events.reconnects >= 3, qPrintable(QString::number(events.reconnects)));
        QCOMPARE(events.lostFailures.back().kind, LinkFailure::Kind::silent);
        QVERIFY(events.writesDone.empty());
        QVERIFY(!rig.session.ReconnectSearching());
        QVERIFY(rig.session.Idle());
        QVERIFY(!rig.session.SerialPortHeld());
    }
};

KRV_TEST_MAIN(TestSessionSearch)
#include "test_session_search.moc"
