#pragma once
// Standard input read whole, for the file a command line names "-" (krvctl set TARGET -).
//
// It is read to its end (the writer of a pipe closing it, Ctrl-D on a terminal) and at most
// `limit` bytes, as a file is (toolkit/core/Files.h). The wait belongs to whoever writes the
// input; SIGINT, SIGTERM or SIGHUP (Interrupts.h) ends it at once, so Ctrl-C always works, even
// at a terminal that never sends its end. Reading stays on the calling thread, inside a local
// event loop that watches the input and the interrupts only.

#include <QByteArray>
#include <QString>
#include <optional>
#include <unistd.h>

#include "toolkit/core/Files.h"

namespace krvctl {

// What a command line names a file that is standard input, and how messages name it.
inline constexpr char kStandardInputName[] = "-";
inline constexpr char kStandardInputText[] = "standard input";

struct StandardInputRead {
    std::optional<QByteArray> bytes; // the whole input; empty on failure
    QString error;                   // why not: "larger than 1048576 bytes", "Is a directory" …
    int interrupted = 0;             // the interrupt's status (130 …) when a signal ended it
};

StandardInputRead readStandardInput(int descriptor = STDIN_FILENO,
                                    qint64 limit = files::kTextFileLimit);

} // namespace krvctl
