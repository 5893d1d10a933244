/*
 * Runs handlers inside a catch-all and passes the text of what they throw to one process-wide
 * reporter, or to stderr while none is installed.
 */
#include "toolkit/core/Guard.h"

#include <cstdio>
#include <exception>

namespace {

ExceptionReporter& reporter() {
    static ExceptionReporter current;
    return current;
}

void report(const QString& message) {
    if (reporter()) {
        ExceptionReporter handler = reporter(); // copy: the reporter may replace itself
        handler(message);
        return;
    }
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

} // namespace

ExceptionReporter SetExceptionReporter(ExceptionReporter handler) {
    // A moved-from std::function holds an unspecified value, so the assignment that follows is
    // needed even when handler is empty.
    ExceptionReporter previous = std::move(reporter());
    reporter() = std::move(handler);
    return previous;
}

bool RunGuarded(const std::function<void()>& action) {
    try {
        action();
        return true;
    } catch (const std::exception& error) {
        report(QString::fromUtf8(error.what()));
    } catch (...) {
        report(QStringLiteral("Unknown exception"));
    }
    return false;
}
