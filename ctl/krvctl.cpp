// krvctl: the KRV-310 receipt printer from scripts and terminals without a display.
//
// Parses the command line (CommandLine.h), answers --help and --version on standard output,
// reports bad usage on standard error with exit status 2, and otherwise runs the command
// (Commands.h) inside a QCoreApplication, with SIGINT, SIGTERM and SIGHUP turned into a clean stop
// (Interrupts.h). Its exit status is the command's: scripts and Ansible act on it.

#include <QCoreApplication>
#include <QTextStream>
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "ctl/CommandLine.h"
#include "ctl/Commands.h"
#include "ctl/Interrupts.h"
#include "queues/PausedQueueJournal.h"
#include "queues/PortsPrinters.h"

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
    }
    return nullptr;
}

QStringList argumentsOf(int argc, char** argv) {
    QStringList arguments;
    for (int at = 1; at < argc; ++at)
        arguments << QString::fromLocal8Bit(argv[at]);
    return arguments;
}

// Text for the user that needs no application object: the help, the version, a usage error.
int printAndEnd(std::FILE* stream, const QString& text, int status) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
    std::fflush(stream);
    return status;
}

int runCommand(int argc, char** argv, const CommandLine& line) {
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("krvctl"));
    Interrupts::instance().install();
    // A reader that goes away (krvctl flash ... | head -1) must not end the program halfway:
    // a printer left in its bootloader, a port still claimed, its printer queues paused. The
    // lines it no longer reads are lost; the command runs to its end.
    std::signal(SIGPIPE, SIG_IGN);
    // A krvctl or configurator that was killed outright (SIGKILL, a power cut of the terminal)
    // left the printer queues of its port paused; they print again from here.
    ResumeOrphanedPrinters(DefaultJournalFolder());

    QTextStream out(stdout);
    QTextStream err(stderr);
    Console console{out, err, ::isatty(STDOUT_FILENO) == 1, STDOUT_FILENO, STDERR_FILENO};
    int status = commandFunction(*line.command)(line, console);
    // A signal that came while the command was ending still ends the program as interrupted:
    // whoever sent it waits for 130 or 143.
    if (Interrupts::instance().status() != 0)
        status = Interrupts::instance().status();
    out.flush();
    err.flush();
    return status;
}

} // namespace

int main(int argc, char** argv) {
    const CommandLineParse parse = parseCommandLine(argumentsOf(argc, argv));
    if (const UsageError* error = std::get_if<UsageError>(&parse))
        return printAndEnd(stderr, usageErrorText(*error), kExitBadInput);
    const CommandLine& line = std::get<CommandLine>(parse);
    switch (line.action) {
    case Action::Help:
        return printAndEnd(stdout, line.command ? commandHelpText(*line.command) : helpText(),
                           kExitDone);
    case Action::Version:
        return printAndEnd(stdout, versionText(), kExitDone);
    case Action::Run:
        break;
    }
    return runCommand(argc, argv, line);
}
