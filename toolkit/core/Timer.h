#pragma once
// TTimer: a periodic timer with the rules the programs' timing depends on.
//
//   Enabled   false -> true   starts a full period.
//             true  -> true   leaves the running period alone (QTimer::start would restart it).
//             -> false        stops it; no tick follows, not even one already due.
//   Interval  same value      changes nothing.
//             new value       restarts the period of a running timer.
//   OnTimer   runs on the GUI thread with the timer as Sender. A handler may switch the timer
//             off and on again: the next period then starts when the handler switches it on.
//             An exception escaping the handler reaches the application's exception box.
//
// A timer with Interval 0 never ticks, even when enabled. Timers start disabled: each window
// enables the ones it needs.

#include <QObject>
#include <QTimer>

#include "toolkit/core/Component.h"

class TTimer : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultIntervalMs = 1000;

    explicit TTimer(QObject* owner = nullptr);

    int Interval() const { return interval_; }
    void SetInterval(int ms);

    bool Enabled() const { return enabled_; }
    void SetEnabled(bool on);

    TNotifyEvent OnTimer;

private:
    void restart();
    void tick();

    QTimer timer_;
    int interval_ = kDefaultIntervalMs;
    bool enabled_ = false;
};
