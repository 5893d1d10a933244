#pragma once
// The commands of krvctl. Each runs to its end inside the program's QCoreApplication: it opens
// its link, drives the printer session or the flashing sessions in a local event loop, prints
// its results and returns the program's exit status (kExit... in CommandLine.h).
//
// Output: results go to `out` (one JSON object with --json; flash: one object a line), messages
// to `err`, each line starting "krvctl: ". A failure is reported once, with its reason, and
// never as success.
//
// Interruption: when SIGINT, SIGTERM or SIGHUP comes (Interrupts.h), the running command stops its
// exchange, releases its link (a serial port's printer queues resumed) and returns
// Interrupts::instance().status() (130, 143, 129).
//
// Every wait has the configurator's and the loaders' own time limits: no command hangs on a
// silent printer or a dead line.

#include <QTextStream>

#include "ctl/CommandLine.h"
#include "zsocket/HostLookup.h"

namespace krvctl {

struct Console {
    QTextStream& out;
    QTextStream& err;
    bool outIsTerminal = false; // flash: one live progress line per target instead of plain lines
    bool errIsTerminal = false; // scan: a live progress line on standard error
    // The descriptors behind out and err, or -1 (a string in tests). flash writes them from a
    // queue of its own, so that a reader that does not read never stops its sessions.
    int outDescriptor = -1;
    int errDescriptor = -1;
    // Set by a command that wrote outDescriptor itself: the errno of its first failed write
    // (EPIPE when the reader went away), for the program's end to report; 0 when all went.
    int outputError = 0;
    // Keeps the first failure: a later one says less of what went wrong.
    void noteOutputError(int error) {
        if (outputError == 0)
            outputError = error;
    }
};

int runPorts(const CommandLine& line, Console& console);
int runInfo(const CommandLine& line, Console& console);
int runGet(const CommandLine& line, Console& console);
int runSet(const CommandLine& line, Console& console);
int runFactory(const CommandLine& line, Console& console);
int runFlash(const CommandLine& line, Console& console);
// flash with `resolver` in place of the system's for the tcp targets' hosts (a test's look-up
// that never answers). Runs on worker threads; must not touch the command.
int runFlash(const CommandLine& line, Console& console, const THostResolver& resolver);
int runScan(const CommandLine& line, Console& console);

} // namespace krvctl
