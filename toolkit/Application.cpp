/*
 * Keeps an exception thrown during event delivery from reaching Qt's loop: notify() delivers the
 * event inside RunGuarded, which catches and has the matching Show function display it.
 */
#include "Application.h"

#include "Dialogs.h"

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    // Stays false when delivery throws, so Qt sees the event as unhandled.
    bool handled = false;
    RunGuarded([&] { handled = QApplication::notify(receiver, event); });
    return handled;
}

void TApplication::ShowException(const std::exception& error) {
    ShowExceptionBox(QString::fromUtf8(error.what()));
}

void TApplication::ShowUnknownException() {
    ShowExceptionBox(QStringLiteral("Unknown exception"));
}

bool RunGuarded(const std::function<void()>& action) {
    try {
        action();
        return true;
    } catch (const std::exception& error) {
        TApplication::ShowException(error);
    } catch (...) {
        TApplication::ShowUnknownException();
    }
    return false;
}
