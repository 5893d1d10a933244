// The timer's restart rules, observed through the time of each tick relative to the moment of
// the action. Periods are long enough (200 ms) that a slow machine cannot turn a "restarted"
// tick into an "untouched" one: the two differ by at least 100 ms.

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include "TestMain.h"
#include "toolkit/core/Timer.h"

namespace {

constexpr int kPeriodMs = 200;

// Runs the event loop until the timer ticked once (or the deadline passed); returns the elapsed
// time from `clock`'s start to the tick, or -1.
qint64 waitForTick(TTimer& timer, const QElapsedTimer& clock, int deadlineMs = 2000) {
    qint64 tickedAt = -1;
    timer.OnTimer = [&](QObject*) {
        if (tickedAt < 0)
            tickedAt = clock.elapsed();
    };
    (void)QTest::qWaitFor([&] { return tickedAt >= 0; }, deadlineMs);
    return tickedAt;
}

} // namespace

class TestTimer : public QObject {
    Q_OBJECT
private slots:
    void startsDisabled() {
        TTimer timer;
        QVERIFY(!timer.Enabled());
        int ticks = 0;
        timer.OnTimer = [&](QObject*) { ++ticks; };
        timer.SetInterval(10);
        QTest::qWait(60);
        QCOMPARE(ticks, 0);
    }

    void ticksRepeatedlyWithSender() {
        TTimer timer;
        timer.SetInterval(20);
        int ticks = 0;
        QObject* sender = nullptr;
        timer.OnTimer = [&](QObject* s) {
            ++ticks;
            sender = s;
        };
        timer.SetEnabled(true);
        QVERIFY(QTest::qWaitFor([&] { return ticks >= 3; }, 2000));
        QCOMPARE(sender, &timer);
    }

    // Action taken 120 ms into a 200 ms period: left alone, the tick comes ~80 ms later;
    // restarted, ~200 ms later.
    void restartRules_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("restarts");
        QTest::newRow("enable while running") << "enable" << false;
        QTest::newRow("same interval") << "same" << false;
        QTest::newRow("different interval") << "different" << true;
        QTest::newRow("disable then enable") << "toggle" << true;
    }
    void restartRules() {
        QFETCH(QString, action);
        QFETCH(bool, restarts);
        TTimer timer;
        timer.SetInterval(kPeriodMs);
        timer.SetEnabled(true);
        QTest::qWait(120);

        QElapsedTimer clock;
        clock.start();
        if (action == "enable") {
            timer.SetEnabled(true);
        } else if (action == "same") {
            timer.SetInterval(kPeriodMs);
        } else if (action == "different") {
            timer.SetInterval(kPeriodMs + 1);
        } else {
            timer.SetEnabled(false);
            timer.SetEnabled(true);
        }
        const qint64 tick = waitForTick(timer, clock);
        QVERIFY(tick >= 0);
        if (restarts)
            QVERIFY2(tick >= 180, qPrintable(QString("tick after %1 ms").arg(tick)));
        else
            QVERIFY2(tick < 180, qPrintable(QString("tick after %1 ms").arg(tick)));
    }

    void disableStopsWithNoFurtherTick() {
        TTimer timer;
        timer.SetInterval(10);
        int ticks = 0;
        timer.OnTimer = [&](QObject*) { ++ticks; };
        timer.SetEnabled(true);
        QVERIFY(QTest::qWaitFor([&] { return ticks >= 1; }, 2000));
        // Let a tick fall due while the event loop is busy, then switch off before it runs.
        QTest::qSleep(30);
        timer.SetEnabled(false);
        const int before = ticks;
        QTest::qWait(80);
        QCOMPARE(ticks, before);
    }

    void handlerCanRestartItself() {
        // The pattern of the reply countdown: stop, then re-enable inside the handler.
        TTimer timer;
        timer.SetInterval(20);
        int ticks = 0;
        timer.OnTimer = [&](QObject*) {
            timer.SetEnabled(false);
            if (++ticks < 3)
                timer.SetEnabled(true);
        };
        timer.SetEnabled(true);
        QTest::qWait(300);
        QCOMPARE(ticks, 3);
        QVERIFY(!timer.Enabled());
    }

    void zeroIntervalNeverTicks() {
        TTimer timer;
        timer.SetInterval(0);
        int ticks = 0;
        timer.OnTimer = [&](QObject*) { ++ticks; };
        timer.SetEnabled(true);
        QTest::qWait(50);
        QCOMPARE(ticks, 0);
        timer.SetInterval(10);
        QVERIFY(QTest::qWaitFor([&] { return ticks >= 1; }, 2000));
    }
};

KRV_TEST_MAIN(TestTimer)
#include "test_timer.moc"
