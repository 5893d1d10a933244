#pragma once
// TApplication: the application object of every windowed program. Besides running the event
// loop it shows message boxes as modal windows and any exception that escapes an event handler
// (a click, a timer tick, a posted data notification) in the exception box, and lets the program
// go on: no exception ever unwinds through Qt's event loop.
//
// Every handler the programs connect is wrapped in Guarded() (toolkit/core/Guard.h): the
// exception is caught right at the handler's edge. notify() remains the safety net for anything
// not wrapped.

#include "toolkit/core/Guard.h"

#include <QApplication>
#include <exception>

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
