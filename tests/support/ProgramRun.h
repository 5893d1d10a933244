#pragma once
// Built programs run as a user runs them, for the tests that start them as processes: with no
// display in their environment, waited for within a deadline, their status and output kept.

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

namespace krvtest {

// The environment of the test without any display: a program that needs one fails visibly.
inline QProcessEnvironment withoutDisplay() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(name);
    return env;
}

struct Run {
    int status = -1; // -1: did not end by itself within the deadline, or crashed
    QByteArray out, err;
};

// Waits for a started process to end and collects what it wrote.
inline Run finish(QProcess& process, int deadlineMs) {
    Run run;
    if (process.waitForFinished(deadlineMs) && process.exitStatus() == QProcess::NormalExit)
        run.status = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// Whether process `pid` has a handler for `signalNumber` (the SigCgt mask of /proc/PID/status):
// a signal sent from then on is the program's to handle, not the end of it.
inline bool catchesSignal(qint64 pid, int signalNumber) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("SigCgt:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signalNumber - 1)) & 1;
    return false;
}

// Status and both outputs, for a failed check's message.
inline QString describe(const Run& run) {
    return QStringLiteral("status %1\nstdout: %2\nstderr: %3")
        .arg(run.status)
        .arg(QString::fromLocal8Bit(run.out), QString::fromLocal8Bit(run.err));
}

} // namespace krvtest
