#pragma once
// The tests' helper programs that hold something until they are killed (a port's printer
// queues: ports_hold; a serial port: comm_hold) print "held" once they hold it. startHolder runs
// one and waits for that line, so that a test knows when it may kill it.

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTest>

namespace krvtest {

// Starts `program` with `arguments` and waits, at most deadlineMs, until it says "held". False
// when it did not start, ended first or said something else (its stderr is kept in the process).
inline bool startHolder(QProcess& holder, const QString& program, const QStringList& arguments,
                        int deadlineMs,
                        const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    holder.setProcessEnvironment(env);
    holder.start(program, arguments);
    if (!holder.waitForStarted(deadlineMs))
        return false;
    return QTest::qWaitFor(
               [&] { return holder.canReadLine() || holder.state() != QProcess::Running; },
               deadlineMs) &&
           holder.canReadLine() && holder.readLine() == "held\n";
}

} // namespace krvtest
