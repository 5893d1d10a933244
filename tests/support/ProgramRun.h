#pragma once
// Built programs run as a user runs them, for the tests that start them as processes: with no
// display in their environment, waited for within a deadline, their status and output kept.

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <functional>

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

// How long a run of a built program may take before it counts as one that never ends: a
// sanitized program starting on a busy 2-core machine.
inline constexpr int kProgramRunDeadlineMs = 120000;

// A program of the suite where the build puts it: beside the test programs (bin/).
inline QString builtProgram(const QString& name) {
    return QCoreApplication::applicationDirPath() + u'/' + name;
}
inline QString krvctlBinary() {
    return builtProgram(QStringLiteral("krvctl"));
}

// Runs the built program `name` as a script would, with no display in its environment, and waits
// for it within deadlineMs. setUp, when given, prepares the process before it starts (its output
// redirected, a child-process modifier).
inline Run runProgram(const QString& name, const QStringList& arguments,
                      int deadlineMs = kProgramRunDeadlineMs,
                      const std::function<void(QProcess&)>& setUp = {}) {
    QProcess process;
    process.setProcessEnvironment(withoutDisplay());
    if (setUp)
        setUp(process);
    process.start(builtProgram(name), arguments);
    return finish(process, deadlineMs);
}
inline Run runKrvctl(const QStringList& arguments, int deadlineMs = kProgramRunDeadlineMs,
                     const std::function<void(QProcess&)>& setUp = {}) {
    return runProgram(QStringLiteral("krvctl"), arguments, deadlineMs, setUp);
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
