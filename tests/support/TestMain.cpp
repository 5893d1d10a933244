#include "TestMain.h"

#include <csignal>

#include "toolkit/core/Guard.h"
#include "toolkit/core/Messages.h"

#include <QCoreApplication>
#include <QFile>

void prepareTestEnvironment() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // A peer that goes away must show up as an error code, never kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    // A box no test expected must never wait for a click that will not come: it is logged and
    // answered at once. Tests that expect boxes install a BoxRecorder over this.
    SetBoxInterceptor([](const BoxRecord& box) {
        qWarning("unexpected message box \"%s\": %s", qPrintable(box.caption),
                 qPrintable(box.text));
    });
    // An exception that escaped a handler is shown in the exception box, as in the windowed
    // programs, so that a test sees it as a box (without windows it would be a line on stderr).
    SetExceptionReporter(ShowExceptionBox);
}

void forgetSavedSettings() {
    // The test programs have no extension: their settings file is their path plus ".INI".
    QFile::remove(QCoreApplication::applicationFilePath() + QStringLiteral(".INI"));
}
