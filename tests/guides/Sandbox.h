#pragma once
// A machine of the test's own, for commands that use the machine's names as they stand:
// /dev/ttyUSB0, 127.0.0.1:62002, /tmp/shop.ini, ~/krv310-own.ini.
//
// enterSandbox() is called first in main(), while the program has a single thread. As root it
// makes new PID, mount and network namespaces and goes on as the first process of the new PID
// namespace (the process that called it stays outside, waits, and exits with its status), so
// every process the test starts, also one a command left running in the background, ends
// with it (and with it the namespaces and their mounts):
//  - the network: a loopback of its own, up, with nothing listening;
//  - /dev: a tmpfs with the machine's null, zero, full, random, urandom and tty bound in, a
//    devpts instance of its own (pseudo-terminals numbered from 0) and /dev/shm; links made
//    there (/dev/ttyUSB0) are seen by the test's processes only;
//  - /tmp and /run/cups: empty tmpfs (the machine's CUPS is never asked), but for the folders of
//    the machine's /tmp that hold a path of `keep` (the sources and the build, when a clone
//    lives under /tmp), which are bound in again at their own paths;
//  - /proc: that of the new PID namespace.
// Nothing of the machine's is changed.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <sys/types.h>

// Empty inside the sandbox; else why there is none (not root, or the call that failed).
QString enterSandbox(const QStringList& keep);

// Over the file `path`, in the sandbox only, a file holding `contents` (kept as `copy`).
// Empty when done, else why not.
QString coverFile(const QString& path, const QString& copy, const QByteArray& contents);

// The sandbox's processes that run the program `path`.
QList<pid_t> processesRunning(const QString& path);

// Ends every other process of the sandbox: SIGTERM, SIGKILL to those left after `graceMs`,
// and reaps the ones whose parent ended (they were left to the test, the sandbox's first
// process). Call it with no QProcess of the test's running.
void endOtherProcesses(int graceMs);
