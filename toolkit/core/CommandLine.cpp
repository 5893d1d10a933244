/*
 * Turns argv into ProgramOptions or an exit status, and applies the options in a second step once
 * the application object exists. ParseProgramCommandLine runs before that object, so it decodes
 * the arguments itself and uses the parser's parse(), which only records errors, where process()
 * would print and exit. StartProgram then names the application and hands the trace options to
 * StartTracing.
 */
#include "toolkit/core/CommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>
#include <cstdio>

namespace {

void print(std::FILE* stream, const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

} // namespace

const char* ProgramVersion() {
    return KRV_VERSION;
}

std::optional<int> ParseProgramCommandLine(int argc, char** argv, const ProgramDescription& program,
                                           ProgramOptions& options) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // Needs argc of at least 1, since the list must have an entry 0 to overwrite. The parser takes
    // that entry as the program's name, not as an argument.
    arguments[0] = QString::fromLatin1(program.name); // the usage line names the program

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(program.summary));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Display this help and exit."));
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Output version information and exit."));
    const QCommandLineOption verbose(
        QStringLiteral("verbose"),
        QStringLiteral("Trace the krv.* logging categories, with timestamps, to stderr."));
    const QCommandLineOption logFile(QStringLiteral("log-file"),
                                     QStringLiteral("Append the trace to <file> instead."),
                                     QStringLiteral("file"));
    const QCommandLineOption port(
        QStringLiteral("port"),
        QStringLiteral("Add the serial device <path> (such as the pseudo-terminal krvsim "
                       "offers) to the port list and select it."),
        QStringLiteral("path"));
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(verbose);
    parser.addOption(logFile);
    // Where it is not registered, --port is an unknown option and ends as bad usage.
    if (program.takesPort)
        parser.addOption(port);

    // No application object exists yet: the texts below are printed by us, not by the parser.
    const QString name = QString::fromLatin1(program.name);
    // Tested before --help and --version, so "--help foo" is bad usage too. The parser's error
    // text is empty when only a stray argument is wrong: "krvconfig foo" prints "krvconfig:
    // Unexpected argument 'foo'." and returns 2.
    if (!parser.parse(arguments) || !parser.positionalArguments().isEmpty()) {
        const QString why = parser.errorText().isEmpty()
                                ? QStringLiteral("Unexpected argument '%1'.")
                                      .arg(parser.positionalArguments().value(0))
                                : parser.errorText();
        print(stderr, QStringLiteral("%1: %2\nTry '%1 --help'.\n").arg(name, why));
        return kExitBadUsage;
    }
    if (parser.isSet(help)) {
        QString text = parser.helpText();
        // Without an application object Qt cannot know the program's name.
        text.replace(QStringLiteral("<executable_name>"), name);
        print(stdout, text);
        return kExitOk;
    }
    if (parser.isSet(version)) {
        print(stdout, QStringLiteral("%1 %2\n").arg(name, QString::fromLatin1(ProgramVersion())));
        return kExitOk;
    }
    // The options are written only from here on; every earlier return leaves them as the caller
    // passed them.
    options.trace.verbose = parser.isSet(verbose);
    options.trace.logFile = parser.value(logFile);
    // Asking the parser for an option it was never given logs a warning, hence the same condition
    // as at registration.
    if (program.takesPort)
        options.port = parser.value(port);
    return std::nullopt;
}

void StartProgram(const ProgramDescription& program, const ProgramOptions& options) {
    QCoreApplication::setApplicationName(QString::fromLatin1(program.name));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(ProgramVersion()));
    QString error;
    // A failure here is only reported; the program carries on.
    if (!StartTracing(options.trace, error))
        print(stderr, QStringLiteral("%1: %2\n").arg(QString::fromLatin1(program.name), error));
}
