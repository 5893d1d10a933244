/*
 * Wraps a repeating QTimer so that only a real change of interval or enabled state restarts the
 * period.
 */
#include "toolkit/core/Timer.h"

#include "toolkit/core/Guard.h"

TTimer::TTimer(QObject* owner) : QObject(owner) {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setSingleShot(false);
    connect(&timer_, &QTimer::timeout, this, &TTimer::tick);
}

void TTimer::SetInterval(int ms) {
    if (ms == interval_)
        return;
    interval_ = ms;
    restart();
}

void TTimer::SetEnabled(bool on) {
    if (on == enabled_)
        return;
    enabled_ = on;
    restart();
}

void TTimer::restart() {
    timer_.stop();
    // A QTimer started with 0 would fire on every pass of the event loop, so an interval of 0
    // leaves it stopped.
    if (enabled_ && interval_ > 0)
        timer_.start(interval_);
}

void TTimer::tick() {
    // A tick queued before the timer was switched off must not run its handler.
    if (!enabled_)
        return;
    if (OnTimer)
        RunGuarded([this] { OnTimer(this); });
}
