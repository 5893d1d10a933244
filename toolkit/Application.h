#pragma once
// TApplication: the application object of every program. Besides running the event loop it
// catches any exception that escapes an event handler (a click, a timer tick, a posted data
// notification), shows its message in the exception box and lets the program go on: no
// exception ever unwinds through Qt's event loop.
//
// Exceptions unwinding through Qt's own frames leave some of Qt's bookkeeping behind, so every
// handler the programs connect is wrapped in Guarded(): the exception is caught right at the
// handler's edge. notify() remains the safety net for anything not wrapped, and also catches a
// handler called directly rather than through an event only if it is wrapped.

#include <QApplication>
#include <exception>
#include <functional>

class TApplication : public QApplication {
public:
    TApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // SIGINT and SIGTERM close `window` as if the user had closed it, so that its close handler
    // lets ports go and saves settings before the program ends. Call once, after the window
    // exists.
    static void CloseOnTerminationSignals(QWidget* window);

    // Shows the exception's message in the exception box.
    static void ShowException(const std::exception& error);
    static void ShowUnknownException();
};

// Runs action; an exception it throws is shown in the exception box. Returns false if one was.
bool RunGuarded(const std::function<void()>& action);

// Wraps a handler without arguments for connect(): Guarded([this] { ... }) runs it through
// RunGuarded. The signal's arguments, if any, are not passed on.
template <typename Handler>
auto Guarded(Handler handler) {
    return [handler = std::move(handler)]() { RunGuarded(handler); };
}
