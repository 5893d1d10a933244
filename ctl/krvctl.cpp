// krvctl: the KRV-310 receipt printer from scripts and terminals without a display.
//
// Parses the command line (CommandLine.h), answers --help and --version on standard output,
// reports bad usage on standard error with exit status 2, and otherwise runs the command
// (Commands.h) inside a QCoreApplication, with SIGINT, SIGTERM and SIGHUP turned into a clean stop
// (Interrupts.h). Its exit status is the command's: scripts and Ansible act on it.

#include <QCoreApplication>
#include <QIODevice>
#include <QTextStream>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "ctl/CommandLine.h"
#include "ctl/Commands.h"
#include "ctl/Interrupts.h"
#include "queues/PausedQueueJournal.h"
#include "queues/PortsPrinters.h"
#include "toolkit/core/Files.h"
#include "toolkit/core/Logging.h"
#include "zcomm/PortList.h"

namespace {

using namespace krvctl;

using CommandFunction = int (*)(const CommandLine&, Console&);

CommandFunction commandFunction(Command command) {
    switch (command) {
    case Command::Ports:
        return runPorts;
    case Command::Info:
        return runInfo;
    case Command::Get:
        return runGet;
    case Command::Set:
        return runSet;
    case Command::Factory:
        return runFactory;
    case Command::Flash:
        return runFlash;
    case Command::Scan:
        return runScan;
    }
    return nullptr;
}

QStringList argumentsOf(int argc, char** argv) {
    QStringList arguments;
    for (int at = 1; at < argc; ++at)
        arguments << QString::fromLocal8Bit(argv[at]);
    return arguments;
}

// Output that did not arrive is a failure, as for the standard tools: "krvctl: write error: No
// space left on device" and status 1, or the command's own status when it failed already. A
// reader that went away on purpose (krvctl flash ... | head -1) is no failure: the command ran to
// its end for the printer's sake, and the lines were not wanted.
int writeFailure(int error, int status) {
    if (error == 0 || error == EPIPE)
        return status;
    const QByteArray text =
        QByteArrayLiteral("krvctl: write error: ") + std::strerror(error) + '\n';
    std::fwrite(text.constData(), 1, std::size_t(text.size()), stderr);
    std::fflush(stderr);
    return status == kExitDone ? kExitOutputFailed : status;
}

bool standardDescriptorOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Keeps the number of a standard descriptor that started closed taken, by /dev/null.
void holdWithNull(int fd) {
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
    }
}

// Closes standard output; the error of the last write or of the close, or 0.
int closeStandardOutput() {
    int error = 0;
    if (std::fflush(stdout) != 0)
        error = errno;
    if (std::fclose(stdout) != 0 && error == 0)
        error = errno;
    return error;
}

// Text for the user that needs no application object: the help, the version, a usage error.
int printAndEnd(std::FILE* stream, const QString& text, int status) {
    const QByteArray bytes = text.toLocal8Bit();
    // A long text is partly written (and may fail) inside fwrite already: keep that reason.
    errno = 0;
    const bool whole = std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream) ==
                       std::size_t(bytes.size());
    const int writeError = whole ? 0 : errno;
    if (stream != stdout) {
        std::fflush(stream);
        return status;
    }
    const int closeError = closeStandardOutput();
    return writeFailure(writeError != 0 ? writeError : closeError, status);
}

// Standard output for the commands, written straight to its descriptor so that the first failed
// write's reason is kept for the end (a stdio stream would only say that something failed).
class StandardOutput : public QIODevice {
public:
    StandardOutput() { open(QIODevice::WriteOnly | QIODevice::Unbuffered); }
    int firstError() const { return firstError_; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override {
        if (const int error = files::writeAll(STDOUT_FILENO, data, size)) {
            if (firstError_ == 0)
                firstError_ = error;
            return -1;
        }
        return size;
    }

private:
    int firstError_ = 0;
};

// Without a trace, a warning of the suite's components is a line for the user that names the
// program itself ("krvctl: printer queues on /dev/ttyUSB0 not paused ..."): it is printed as it
// is, without the component's category in front ("krv.ports: krvctl: ..."), which belongs to
// the trace. Qt's own messages keep their usual form.
void writeUserMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    const bool ours = (type == QtWarningMsg || type == QtCriticalMsg) && context.category &&
                      std::strncmp(context.category, "krv.", 4) == 0;
    const QByteArray line = (ours ? text : qFormatLogMessage(type, context, text)).toLocal8Bit();
    std::fwrite(line.constData(), 1, std::size_t(line.size()), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// The trace when one is asked for (--verbose, --log-file), else the components' plain warnings.
void startMessages(const CommandLine& line, QTextStream& err) {
    const TraceOptions trace{line.verbose, line.logFile};
    if (!trace.Enabled()) {
        qInstallMessageHandler(writeUserMessage);
        return;
    }
    QString error;
    if (!StartTracing(trace, error))
        err << "krvctl: " << error << Qt::endl;
}

int runCommand(int argc, char** argv, const CommandLine& line, bool stdoutWasClosed) {
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("krvctl"));
    Interrupts::instance().install();
    // A reader that goes away (krvctl flash ... | head -1) must not end the program halfway:
    // a printer left in its bootloader, a port still claimed, its printer queues paused. The
    // lines it no longer reads are lost; the command runs to its end.
    std::signal(SIGPIPE, SIG_IGN);
    // A profile beyond the file size limit (ulimit -f) is an error krvctl reports, not the end of
    // the program with no word.
    files::ignoreFileSizeSignal();
    QTextStream err(stderr);
    startMessages(line, err);
    // A krvctl or configurator that was killed outright (SIGKILL, a power cut of the terminal)
    // left the printer queues of its port paused; they print again from here.
    ResumeOrphanedPrinters(DefaultJournalFolder());

    StandardOutput standardOutput;
    QTextStream out(&standardOutput);
    Console console{
        out,           err,          ::isatty(STDOUT_FILENO) == 1, ::isatty(STDERR_FILENO) == 1,
        STDOUT_FILENO, STDERR_FILENO};
    int status = commandFunction(*line.command)(line, console);
    // A signal that came while the command was ending still ends the program as interrupted:
    // whoever sent it waits for 130 or 143.
    if (Interrupts::instance().status() != 0)
        status = Interrupts::instance().status();
    out.flush();
    err.flush();
    int error = standardOutput.firstError();
    if (error == 0)
        error = console.outputError;
    if (error == 0 && stdoutWasClosed)
        error = EBADF;
    if (const int closeError = closeStandardOutput(); error == 0)
        error = closeError;
    return writeFailure(error, status);
}

} // namespace

int main(int argc, char** argv) {
    const bool stdoutWasClosed = !standardDescriptorOpen(STDOUT_FILENO);
    // A standard descriptor started closed (krvctl … >&-) would be the number the next open
    // takes: lines meant for the terminal would go into a serial port or a printer's socket.
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        if (!standardDescriptorOpen(fd))
            holdWithNull(fd);
    // A bare TARGET is a port name only when the system lists that port now.
    const CommandLineParse parse =
        parseCommandLine(argumentsOf(argc, argv), [] { return SerialPortNames(); });
    if (const UsageError* error = std::get_if<UsageError>(&parse))
        return printAndEnd(stderr, usageErrorText(*error), kExitBadInput);
    const CommandLine& line = std::get<CommandLine>(parse);
    switch (line.action) {
    case Action::Help:
        return printAndEnd(stdout, line.command ? commandHelpText(*line.command) : helpText(),
                           stdoutWasClosed ? writeFailure(EBADF, kExitDone) : kExitDone);
    case Action::Version:
        return printAndEnd(stdout, versionText(),
                           stdoutWasClosed ? writeFailure(EBADF, kExitDone) : kExitDone);
    case Action::Run:
        break;
    }
    return runCommand(argc, argv, line, stdoutWasClosed);
}
