/*
 * Drives one PrinterSession through open, read and close as a small state machine on the Qt event
 * loop. Session callbacks that end an attempt only post a step through later(); readDone() or
 * attemptFailed() then closes the link and reports, or arms the next attempt. attempting_ lets
 * just the first outcome of an attempt count, and generation_ voids steps posted before a stop().
 */
#include "ctl/FlashVerify.h"

#include "ctl/PrinterDriver.h"

namespace krvctl {

namespace {

using Session = PrinterSession;

constexpr int kMsPerSecond = 1000;

} // namespace

FirmwareProbe::FirmwareProbe(const Target& target) : target_(target) {
    retryPause_.setSingleShot(true);
    limit_.setSingleShot(true);
    QObject::connect(&retryPause_, &QTimer::timeout, &context_, [this] { attempt(); });
    QObject::connect(&limit_, &QTimer::timeout, &context_, [this] { givenUp(); });
    session_.OnIdentification = [this](Session::IdentificationField field, const QString& text) {
        if (field == Session::IdentificationField::firmware)
            firmware_ = text;
    };
    // The session's events come from inside its own exchange: the link is let go from the loop,
    // after the event has returned.
    session_.OnReadDone = [this] { later([this] { readDone(); }); };
    session_.OnLinkOpened = [this] {
        if (target_.kind == TargetKind::Tcp)
            session_.ReadInfo();
    };
    session_.OnConnectFailed = [this](const LinkFailure& failure) { failLater(failure); };
    session_.OnLinkLost = [this](const LinkFailure& failure) { failLater(failure); };
}

void FirmwareProbe::readOnce() {
    // With limit_ inactive, attemptFailed() reports the first failure instead of retrying.
    limit_.stop();
    later([this] { attempt(); });
}

void FirmwareProbe::readWithin(int limitMs) {
    limitMs_ = limitMs;
    limit_.start(limitMs);
    later([this] { attempt(); });
}

void FirmwareProbe::stop() {
    ++generation_;
    attempting_ = false;
    retryPause_.stop();
    limit_.stop();
    session_.Close();
}

void FirmwareProbe::later(const std::function<void()>& step) {
    // A step posted before stop() must not open the link again after it.
    QTimer::singleShot(0, &context_, [this, step, generation = generation_] {
        // A step posted at generation 0 finds 1 here after a stop() and is dropped.
        if (generation == generation_)
            step();
    });
}

// The attempt failed: it is told after the event that said so has returned.
void FirmwareProbe::failLater(const LinkFailure& failure) {
    // The text is built now and captured by value, since the failure reference need not outlive
    // the event.
    later([this, reason = failureText(failure, target_)] { attemptFailed(reason); });
}

void FirmwareProbe::attempt() {
    // A version read by an earlier attempt must not be reported for this one.
    firmware_.clear();
    attempting_ = true;
    if (target_.kind == TargetKind::Tcp) {
        // OnLinkOpened starts the read.
        session_.OpenTcp(tcpLinkOf(target_), Session::FirstRead::nothing);
        return;
    }
    if (!session_.OpenSerial(serialLinkOf(target_), Session::FirstRead::nothing)) {
        failLater(session_.LastOpenFailure());
        return;
    }
    session_.ReadInfo();
}

void FirmwareProbe::readDone() {
    if (!attempting_)
        return;
    attempting_ = false;
    session_.Close();
    // Otherwise the limit could still expire and givenUp() would report a failure after the
    // success.
    limit_.stop();
    if (OnRead)
        OnRead(firmware_);
}

void FirmwareProbe::attemptFailed(const QString& reason) {
    if (!attempting_)
        return;
    attempting_ = false;
    session_.Close();
    lastReason_ = reason;
    // An active limit means readWithin() is running, so the failure is kept for givenUp() and
    // another attempt follows.
    if (limit_.isActive())
        retryPause_.start(kRetryPauseMs);
    else if (OnFailed)
        OnFailed(reason);
}

void FirmwareProbe::givenUp() {
    // Leaves limitMs_ and lastReason_ untouched for the message below; the division gives whole
    // seconds, so 2500 ms reads as 2 s.
    stop();
    if (OnFailed)
        OnFailed(QStringLiteral("no answer within %1 s (last: %2)")
                     .arg(limitMs_ / kMsPerSecond)
                     .arg(lastReason_.isEmpty() ? kSilentReason : lastReason_));
}

} // namespace krvctl
