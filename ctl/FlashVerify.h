#pragma once
// FirmwareProbe: the firmware version a printer reports (GS I 41), read over the target's own
// command link for `krvctl flash --verify`: once before the flash, and again after it while the
// printer restarts into its new firmware.
//
//   readOnce()        one attempt: open the link (a serial target at its own speed and flow
//                     control, a tcp target at its address and port), read the identification,
//                     let the link go; OnRead(firmware) or OnFailed(why).
//   readWithin(ms)    attempts one after the other, kRetryPauseMs apart, until one reads the
//                     version (OnRead) or `ms` have passed since the call (OnFailed). A printer
//                     restarting after its flash is silent or refuses connections for a while.
//   stop()            lets the link go and stops every wait; no event follows.
//
// The link is always let go before an event runs, so the port (and the bootloader) is free as
// soon as the caller hears of the result. Events run on the owner's thread, from its event
// loop, never from inside the caller's own call.

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

#include "ctl/Target.h"
#include "session/PrinterSession.h"

namespace krvctl {

class FirmwareProbe {
public:
    static constexpr int kRetryPauseMs = 1000; // between two attempts of readWithin

    explicit FirmwareProbe(const Target& target);
    FirmwareProbe(const FirmwareProbe&) = delete;
    FirmwareProbe& operator=(const FirmwareProbe&) = delete;

    void readOnce();
    void readWithin(int limitMs);
    void stop();

    std::function<void(const QString& firmware)> OnRead;
    std::function<void(const QString& reason)> OnFailed;

private:
    void attempt();
    void attemptFailed(const QString& reason);
    void failLater(const LinkFailure& failure);
    void readDone();
    void givenUp();
    void later(const std::function<void()>& step);

    Target target_;
    PrinterSession session_;
    QString firmware_;
    QString lastReason_;
    bool attempting_ = false; // an attempt holds the link and waits for its events
    QTimer retryPause_;       // the pause before the next attempt (readWithin)
    QTimer limit_;            // readWithin's whole limit; active while it runs
    int limitMs_ = 0;
    unsigned generation_ = 0; // counts stop(): deferred steps of an earlier run are dropped
    QObject context_;         // receiver of the deferred steps: none runs after the probe is gone
};

} // namespace krvctl
