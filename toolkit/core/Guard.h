#pragma once
// Guarded handlers: no exception ever unwinds through the event loop.
//
// Every handler the programs connect (a click, a timer tick, a data notification) runs through
// RunGuarded(): an exception it throws ends that handler only, is handed to the exception
// reporter and the program goes on. Exceptions unwinding through Qt's own frames would leave
// some of Qt's bookkeeping behind, so they are caught right at the handler's edge.
//
// The reporter is the exception box in a windowed program (the widgets layer installs it) and a
// line on stderr in a program without windows.

#include <QString>
#include <functional>

// Receives the message of an exception that escaped a handler.
using ExceptionReporter = std::function<void(const QString& message)>;

// Installs the reporter (an empty one restores the stderr line). Returns the previous one.
ExceptionReporter SetExceptionReporter(ExceptionReporter reporter);

// Runs action; an exception it throws goes to the reporter. Returns false if one was thrown.
bool RunGuarded(const std::function<void()>& action);

// Wraps a handler without arguments for connect(): Guarded([this] { ... }) runs it through
// RunGuarded. The signal's arguments, if any, are not passed on.
template <typename Handler> auto Guarded(Handler handler) {
    return [handler = std::move(handler)]() { RunGuarded(handler); };
}
