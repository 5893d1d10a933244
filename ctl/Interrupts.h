#pragma once
// SIGINT, SIGTERM and SIGHUP for krvctl, as a Qt signal on the main thread. SIGHUP counts too: a
// service engineer's SSH session that drops must not leave a port claimed or queues paused.
//
// install() hooks the three signals; the handler only writes the signal number into a pipe, and a
// socket notifier on the main thread turns it into interrupted(status). Commands connect to it to
// stop their exchange, release their link and end their event loop with that status. A second
// signal while the first is being handled changes nothing.

#include <QObject>

namespace krvctl {

class Interrupts : public QObject {
    Q_OBJECT
public:
    static Interrupts& instance();

    // Hooks SIGINT, SIGTERM and SIGHUP. Call once, after the QCoreApplication exists.
    void install();
    // 0 while no signal came; else 128 + the signal's number (SIGHUP 129, SIGINT 130, SIGTERM 143).
    int status() const { return status_; }
    // As if the signal had come (tests, and the handler's own path on the main thread).
    void raise(int signalNumber);
    // Back to "no signal came" (tests run several interrupted commands in one process).
    void reset() { status_ = 0; }

signals:
    void interrupted(int status);

private:
    Interrupts() = default;
    void takePipe();

    int status_ = 0;
    int pipe_[2] = {-1, -1};
};

} // namespace krvctl
