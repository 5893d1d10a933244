#include "zcomm/thread.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcCommThread, "krv.zcomm.thread", QtWarningMsg)

namespace {

std::atomic<int> nextGeneration{1};

void signalEventFd(int fd) {
    const uint64_t one = 1;
    // An eventfd write of 8 bytes cannot be short; it fails only when the counter is full.
    (void)!::write(fd, &one, sizeof one);
}

void drainEventFd(int fd) {
    uint64_t value = 0;
    (void)!::read(fd, &value, sizeof value);
}

int pollRetrying(pollfd* fds, nfds_t count, int timeoutMs) {
    int r;
    do {
        r = ::poll(fds, count, timeoutMs);
    } while (r < 0 && errno == EINTR);
    return r;
}

} // namespace

TCommThread::TCommThread(QObject* notifyTarget, int port)
    : notifyTarget_(notifyTarget), port_(port), generation_(nextGeneration.fetch_add(1)) {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0)
        setupError_ = errno;
    handledFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (handledFd_ < 0 && !setupError_)
        setupError_ = errno;
    againFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (againFd_ < 0 && !setupError_)
        setupError_ = errno;
}

TCommThread::~TCommThread() {
    RequestStop();
    wait();
    if (stopFd_ >= 0)
        ::close(stopFd_);
    if (handledFd_ >= 0)
        ::close(handledFd_);
    if (againFd_ >= 0)
        ::close(againFd_);
}

bool TCommThread::IsReady() const {
    return stopFd_ >= 0 && handledFd_ >= 0 && againFd_ >= 0;
}

void TCommThread::NotifyAgain() {
    signalEventFd(againFd_);
}

// True (and the request taken) when NotifyAgain was called since the last look.
bool TCommThread::takeNotifyAgain() {
    pollfd p = {againFd_, POLLIN, 0};
    if (pollRetrying(&p, 1, 0) <= 0)
        return false;
    drainEventFd(againFd_);
    return true;
}

void TCommThread::RequestStop() {
    if (stopFd_ >= 0)
        signalEventFd(stopFd_);
}

void TCommThread::NotificationHandled(int heldBytes) {
    heldBytes_.store(heldBytes);
    signalEventFd(handledFd_);
}

void TCommThread::run() {
    if (!IsReady())
        return;
    int held = 0;
    while (waitForBytes(held)) {
        posted_.fetch_add(1);
        QCoreApplication::postEvent(notifyTarget_, new TCommNotification(port_, generation_));
        if (!waitUntilHandled())
            break;
        held = heldBytes_.load();
    }
    qCDebug(lcCommThread) << "event thread" << generation_ << "ends";
}

// Returns true when there are bytes to notify, false when a stop was requested.
bool TCommThread::waitForBytes(int heldBytes) {
    for (;;) {
        if (takeNotifyAgain())
            return true;
        if (heldBytes > 0) {
            // poll() would report the untouched bytes at once: look at the queue's growth
            // instead. A read made outside a handler may also shrink it.
            if (stopWithin(kHeldQueueRecheckMs))
                return false;
            const int queued = queuedBytes();
            if (queued > heldBytes)
                return true;
            heldBytes = queued < 0 ? 0 : queued;
            continue;
        }
        pollfd fds[3] = {{port_, POLLIN, 0}, {stopFd_, POLLIN, 0}, {againFd_, POLLIN, 0}};
        const int r = pollRetrying(fds, 3, -1);
        if (r > 0 && fds[1].revents)
            return false;
        if (r > 0 && fds[2].revents)
            continue; // taken at the top of the loop
        if (r > 0 && queuedBytes() > 0)
            return true;
        // Woken with nothing to read: the device hung up, reports an error, or poll itself
        // failed. Pause rather than spin.
        qCDebug(lcCommThread) << "port" << port_ << "woke without data, revents" << fds[0].revents;
        if (stopWithin(kHangupBackoffMs))
            return false;
    }
}

// Returns true once the GUI thread handled the notification, false on a stop request.
bool TCommThread::waitUntilHandled() {
    pollfd fds[2] = {{handledFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
        const int r = pollRetrying(fds, 2, -1);
        if (r < 0 || fds[1].revents)
            return false;
        if (fds[0].revents) {
            drainEventFd(handledFd_);
            return true;
        }
    }
}

bool TCommThread::stopWithin(int ms) {
    pollfd fd = {stopFd_, POLLIN, 0};
    return pollRetrying(&fd, 1, ms) != 0; // a failed poll also ends the thread
}

int TCommThread::queuedBytes() const {
    int queued = 0;
    return ::ioctl(port_, FIONREAD, &queued) == 0 ? queued : -1;
}
