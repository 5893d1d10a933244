#pragma once
// Names of the links under /dev that a test makes for a pseudo-terminal, so that a port list
// shows it as a serial port (making them needs root).

#include <QString>
#include <unistd.h>

// A /dev/tty* name of the test's own: the process's id and a count, so that tests running at the
// same time, and the links of one test, never share a name.
inline QString uniqueLinkName() {
    static int counter = 0;
    return QStringLiteral("ttyKRVt%1x%2").arg(::getpid()).arg(++counter);
}
