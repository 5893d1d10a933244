#pragma once
// Tracing of the programs. Every component traces through its own QLoggingCategory, named
// "krv.<component>" (krv.link, krv.zcomm, krv.zsocket, krv.loader …), off by default, so that a
// service engineer can record what went over the wire when a printer misbehaves.
//
// StartTracing() turns all krv.* categories on, with a timestamp on every line. Without a log
// file the lines go to stderr; with one they are appended to it (a program started from the
// desktop has no terminal). Call it once, early in main(), from the GUI thread; the lines
// themselves may come from any thread.

#include <QString>

struct TraceOptions {
    bool verbose = false; // --verbose: krv.* on, to stderr
    QString logFile;      // --log-file FILE: krv.* on, to FILE (appended)

    bool Enabled() const { return verbose || !logFile.isEmpty(); }
};

// Turns tracing on as asked; does nothing when !options.Enabled(). Returns false, with error
// filled, when the log file cannot be opened for appending (tracing then goes to stderr).
bool StartTracing(const TraceOptions& options, QString& error);

// The rule and the line layout StartTracing() installs (exposed for the tests).
inline constexpr char kTraceFilterRules[] = "krv.*=true";
inline constexpr char kTraceMessagePattern[] =
    "%{time yyyy-MM-dd hh:mm:ss.zzz} %{category} %{if-warning}warning: %{endif}"
    "%{if-critical}error: %{endif}%{message}";
