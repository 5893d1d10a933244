#include "TestMain.h"

#include <csignal>

void prepareTestEnvironment() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // A peer that goes away must show up as an error code, never kill the test.
    std::signal(SIGPIPE, SIG_IGN);
}
