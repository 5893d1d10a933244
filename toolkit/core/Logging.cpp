#include "toolkit/core/Logging.h"

#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <cstdio>

namespace {

// The open log file, written by whatever thread traces; one line at a time under the lock.
QFile* traceFile = nullptr;
QMutex traceFileLock;

void writeToTraceFile(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    const QByteArray line = (qFormatLogMessage(type, context, text) + QLatin1Char('\n')).toUtf8();
    QMutexLocker lock(&traceFileLock);
    traceFile->write(line);
    traceFile->flush(); // the program may be killed: every line is on disk as soon as it exists
}

} // namespace

bool StartTracing(const TraceOptions& options, QString& error) {
    if (!options.Enabled())
        return true;
    qSetMessagePattern(QString::fromLatin1(kTraceMessagePattern));
    QLoggingCategory::setFilterRules(QString::fromLatin1(kTraceFilterRules));
    if (options.logFile.isEmpty())
        return true;
    auto file = std::make_unique<QFile>(options.logFile);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        error = QStringLiteral("cannot open the log file %1: %2")
                    .arg(options.logFile, file->errorString());
        return false;
    }
    traceFile = file.release(); // lives until the process ends: threads may trace to the last
    qInstallMessageHandler(writeToTraceFile);
    return true;
}
