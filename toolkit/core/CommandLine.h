#pragma once
// The command line of the windowed programs (krvconfig, krvload-com, krvload-eth):
//
//   -h, --help          the usage text on stdout, exit status 0
//   --version           "<program> <version>" on stdout, exit status 0
//   --verbose           trace the krv.* categories to stderr (toolkit/core/Logging.h)
//   --log-file FILE     trace them to FILE instead
//   --port PATH         (programs with a serial port list only) add PATH, a serial device such
//                       as the pseudo-terminal krvsim offers, to the list and select it
//
// Anything else (an unknown option, a missing value, an argument) is bad usage: a message and a
// hint on stderr, exit status 2. The line is parsed before the application object exists, so
// --help and --version work without a display (help2man runs them at build time).

#include <QString>
#include <optional>

#include "toolkit/core/Logging.h"

struct ProgramDescription {
    const char* name;       // "krvconfig"
    const char* summary;    // one line: what the program does
    bool takesPort = false; // offers --port PATH
};

struct ProgramOptions {
    TraceOptions trace;
    QString port; // --port, "" when not given
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitBadUsage = 2;

// The version every program reports, set by the build (project version).
const char* ProgramVersion();

// Parses argv. Returns the exit status when the program must end now (--help, --version, bad
// usage; the text is printed already); otherwise std::nullopt with options filled.
std::optional<int> ParseProgramCommandLine(int argc, char** argv, const ProgramDescription& program,
                                           ProgramOptions& options);

// Names the application (QCoreApplication's name and version, for the window and the trace) and
// starts tracing as asked. A log file that cannot be opened is reported on stderr; the trace then
// goes to stderr. Call once the application object exists.
void StartProgram(const ProgramDescription& program, const ProgramOptions& options);
