#pragma once
// TCommThread: the event thread of one open serial port.
//
// It exists so that the GUI thread never waits for incoming bytes. It waits (poll) for
// received bytes on the port and for a stop request, and when bytes are waiting it posts ONE
// notification (a TCommNotification event) to the component's notification object on the GUI
// thread. It then waits until the GUI thread reports that the notification was handled
// (NotificationHandled, called after OnDataAvailable returned) before it looks at the port
// again, so at most one notification is ever outstanding and a handler is never re-entered.
//
//     wait for bytes ──▶ post notification ──▶ wait until handled ──┐
//          ▲                                                       │
//          └───────────────────────────────────────────────────────┘
//   A stop request ends every one of these waits at once.
//
// Received bytes the component took in itself (a write that watched for XON) are announced with
// NotifyAgain, which the thread treats as bytes waiting.
// After a notification has been handled, bytes still waiting lead to a further notification at
// once, unless the handler took none of them and none came in meanwhile (no handler assigned, or
// one that does not read): then the thread waits until more bytes arrive, so an owner that
// ignores its data costs no CPU.
//
// A device that has gone away (USB adapter unplugged, peer of a pseudo-terminal closed) keeps
// poll() reporting POLLHUP/POLLERR with nothing to read. The thread then pauses
// kHangupBackoffMs between looks instead of spinning; the owner's reply time-out ends the
// exchange.
//
// Threads: the constructor, RequestStop, NotificationHandled and the destructor run on the GUI
// thread; run() on the event thread. The event thread only polls the port and asks how many
// bytes are queued (FIONREAD); it never reads, writes or changes the port and never calls owner
// code. The owner stops it with RequestStop() and joins it (wait()) before it closes the port.

#include <QEvent>
#include <QThread>
#include <atomic>

// The notification the event thread posts: the port's descriptor and the number of the thread
// that posted it, so that a notification left over from an earlier opening is recognised.
class TCommNotification : public QEvent {
public:
    static constexpr QEvent::Type kType = QEvent::User;

    TCommNotification(int port, int generation)
        : QEvent(kType), Port(port), Generation(generation) {}

    const int Port;
    const int Generation;
};

class TCommThread : public QThread {
public:
    // Pause between looks at a port that reports a hang-up or error with nothing to read.
    static constexpr int kHangupBackoffMs = 100;
    // Period of the look for new bytes while the owner leaves unread bytes in the queue.
    static constexpr int kHeldQueueRecheckMs = 10;

    // notifyTarget: the GUI-thread object that receives TCommNotification events.
    // port: the open port's descriptor; the thread only polls it.
    TCommThread(QObject* notifyTarget, int port);
    ~TCommThread() override;

    // False when the thread's stop and hand-over descriptors could not be made; such a thread
    // must not be started.
    bool IsReady() const;
    // The errno that kept the thread from being ready, 0 when it is.
    int SetupError() const { return setupError_; }

    // Ends every wait of the thread; it then returns from run(). Join with wait().
    void RequestStop();

    // Called on the GUI thread after the notification was handled. heldBytes: 0 when the
    // thread may notify again as soon as bytes are queued; otherwise the queue count the
    // handler left untouched, and the thread notifies again only once the queue grows past it.
    void NotificationHandled(int heldBytes);
    // Called on the GUI thread when the component holds received bytes the line no longer
    // shows (a write took them in): the thread posts a notification without waiting for bytes,
    // at once, or once the outstanding one has been handled.
    void NotifyAgain();

    // Unique number of this thread among all event threads of the process.
    int Generation() const { return generation_; }

    // Notifications posted so far (diagnostics and tests).
    int NotificationsPosted() const { return posted_.load(); }

protected:
    // The thread body (the event loop drawn above).
    void run() override;

private:
    bool waitForBytes(int heldBytes);
    bool waitUntilHandled();
    bool stopWithin(int ms);
    bool takeNotifyAgain();
    int queuedBytes() const;

    QObject* const notifyTarget_;
    const int port_;
    const int generation_;
    int stopFd_ = -1;    // eventfd: readable once a stop was requested (never reset)
    int handledFd_ = -1; // eventfd: signalled when the GUI thread handled a notification
    int againFd_ = -1;   // eventfd: signalled by NotifyAgain
    int setupError_ = 0;
    std::atomic<int> heldBytes_{0};
    std::atomic<int> posted_{0};
};
