// The printer session's link ending in the middle of its work, against the emulator over a
// pseudo-terminal and over TCP on loopback: by Close() or by the printer's silence, during a read,
// in the pause between the set-2 blocks, or while the restart answer is due.

#include "SessionRig.h"
#include "TestMain.h"

namespace {

// How a link ends in the middle of an exchange.
enum class Ending { Close, Silence };
// What runs when it ends.
enum class Activity { ReadRunning, Set2BlockPause, Set2RestartAnswer };

} // namespace

class TestSessionEndings : public QObject {
    Q_OBJECT

private slots:
    // The link ends, by Close() or by the printer's silence, while a read runs, in the pause
    // between the set-2 blocks, or while the restart answer is awaited: the exchange and its
    // pauses end with it, nothing more leaves, and the link is let go. Only a printer silent
    // after the set-2 command keeps its reconnect pending (its restart outlives the lost link);
    // Close() gives that up too.
    void endingTheLinkEndsTheExchangeAndItsPauses_data() {
        QTest::addColumn<Link>("link");
        QTest::addColumn<Ending>("ending");
        QTest::addColumn<Activity>("activity");
        const std::pair<const char*, Link> links[] = {{"serial", Link::Serial}, {"tcp", Link::Tcp}};
        const std::pair<const char*, Ending> endings[] = {{"Close", Ending::Close},
                                                          {"silence", Ending::Silence}};
        const std::pair<const char*, Activity> activities[] = {
            {"read running", Activity::ReadRunning},
            {"pause between set-2 blocks", Activity::Set2BlockPause},
            {"restart answer due", Activity::Set2RestartAnswer}};
        for (const auto& [linkName, link] : links)
            for (const auto& [endingName, ending] : endings)
                for (const auto& [activityName, activity] : activities)
                    QTest::addRow("%s, %s, %s", linkName, endingName, activityName)
                        << link << ending << activity;
    }
    void endingTheLinkEndsTheExchangeAndItsPauses() {
        QFETCH(Link, link);
        QFETCH(Ending, ending);
        QFETCH(Activity, activity);
        krvsim::Faults faults;
        if (activity == Activity::ReadRunning) {
            faults.replyDelayMs = 100; // a read that runs long enough to be caught running
            if (ending == Ending::Silence)
                faults.silenceAfterCommands = 3;
        }
        Rig rig(faults);
        PrinterSession& session = rig.session;
        SessionEvents& events = rig.events;
        const auto silence = [&] {
            krvsim::Faults silent;
            silent.silenceAfterCommands = 0;
            rig.printer.sim->SetFaults(silent);
        };
        switch (activity) {
        case Activity::ReadRunning:
            QVERIFY(rig.printer.started && rig.open(link, PrinterSession::FirstRead::all));
            QVERIFY(session.ExchangeRunning());
            break;
        case Activity::Set2BlockPause:
            QVERIFY(rig.openAndReadAll(link));
            rig.printer.sim->ClearReceived();
            session.WriteSet2(session.Set2());
            QVERIFY(QTest::qWaitFor([&] { return rig.printer.sim->Received(link).size() >= 263; },
                                    5000));
            QCOMPARE(rig.printer.sim->Received(link).size(), std::size_t(263));
            QVERIFY(session.ExchangeRunning()); // the network block waits for the pause
            if (ending == Ending::Silence)
                silence();
            break;
        case Activity::Set2RestartAnswer:
            QVERIFY(rig.openAndReadAll(link));
            if (ending == Ending::Silence)
                silence();
            session.FactorySet2();
            QVERIFY(session.ExchangeRunning());
            break;
        }

        if (ending == Ending::Close)
            session.Close();
        else
            KRV_WAIT_COMPARE(events.linksLost, 1, 10000);
        // What left before the end may still be on its way into the emulator: wait until the
        // count stands still, then only what leaves from now on counts.
        for (std::size_t seen = SIZE_MAX, now = 0;
             (now = rig.printer.sim->Received(link).size()) != seen; seen = now)
            QTest::qWait(200);
        rig.printer.sim->ClearReceived();
        const bool reconnectPending =
            ending == Ending::Silence && activity != Activity::ReadRunning;
        QCOMPARE(session.ReconnectPending(), reconnectPending);
        QCOMPARE(session.Idle(), !reconnectPending);
        QVERIFY(!session.ExchangeRunning());
        QVERIFY(!session.IsOpen());
        QCOMPARE(session.SerialPortHeld(), reconnectPending && link == Link::Serial);
        QTest::qWait(1500); // the network block or the set-1 re-read would have been due
        QCOMPARE(bytesOf(rig.printer.sim->Received(link)), QByteArray());
        QCOMPARE(events.reconnects, 0);
        QVERIFY(events.writesDone.empty());
        if (reconnectPending) {
            session.Close();
            QVERIFY(session.Idle());
            QVERIFY(!session.SerialPortHeld());
        }
        QCOMPARE(events.reconnectsCancelled, events.reconnectsPending);
    }
};

KRV_TEST_MAIN(TestSessionEndings)
#include "test_session_endings.moc"
