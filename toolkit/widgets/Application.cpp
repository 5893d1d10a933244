#include "toolkit/widgets/Application.h"

#include "toolkit/widgets/MessageBox.h"

#include <QIcon>
#include <QSocketNotifier>
#include <QWidget>
#include <csignal>
#include <unistd.h>

namespace {

// The write end of a pipe the signal handler writes to: the only thing a handler may safely do.
int signalPipeWriteEnd = -1;

void onTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipeWriteEnd, &byte, 1);
}

} // namespace

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    SetBoxPresenter(ShowBoxInWindow);
    SetExceptionReporter(ShowExceptionBox);
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    bool handled = false;
    RunGuarded([&] { handled = QApplication::notify(receiver, event); });
    return handled;
}

void TApplication::CloseOnTerminationSignals(QWidget* window) {
    int fds[2];
    if (::pipe(fds) != 0)
        return;
    signalPipeWriteEnd = fds[1];
    auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [window, fd = fds[0]] {
        char byte;
        [[maybe_unused]] const ssize_t got = ::read(fd, &byte, 1);
        window->close();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void TApplication::ShowException(const std::exception& error) {
    ShowExceptionBox(QString::fromUtf8(error.what()));
}

void TApplication::ShowUnknownException() {
    ShowExceptionBox(QStringLiteral("Unknown exception"));
}

int RunWindowedProgram(int argc, char** argv, const ProgramDescription& program,
                       const QString& iconPath,
                       const std::function<int(const ProgramOptions&)>& run) {
    ProgramOptions options;
    if (const auto status = ParseProgramCommandLine(argc, argv, program, options))
        return *status;
    TApplication app(argc, argv);
    StartProgram(program, options);
    app.setWindowIcon(QIcon(iconPath));
    return run(options);
}
