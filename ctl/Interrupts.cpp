#include "ctl/Interrupts.h"

#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace krvctl {

namespace {

int gWriteEnd = -1;

// Async-signal-safe: one byte into the pipe, nothing else.
void onSignal(int signalNumber) {
    const char number = static_cast<char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(gWriteEnd, &number, 1);
}

} // namespace

Interrupts& Interrupts::instance() {
    static Interrupts interrupts;
    return interrupts;
}

void Interrupts::install() {
    if (pipe_[0] >= 0)
        return;
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        return; // without the pipe the signals keep their default: the program ends at once
    gWriteEnd = pipe_[1];
    auto* notifier = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] { takePipe(); });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // Started under nohup, the program is meant to outlive its terminal: a SIGHUP that is
    // ignored stays ignored.
    struct sigaction hangUp = {};
    ::sigaction(SIGHUP, nullptr, &hangUp);
    if (hangUp.sa_handler != SIG_IGN)
        ::sigaction(SIGHUP, &action, nullptr);
}

void Interrupts::takePipe() {
    char number = 0;
    while (::read(pipe_[0], &number, 1) == 1)
        raise(number);
}

void Interrupts::raise(int signalNumber) {
    if (status_ != 0)
        return;
    status_ = 128 + signalNumber;
    emit interrupted(status_);
}

} // namespace krvctl
