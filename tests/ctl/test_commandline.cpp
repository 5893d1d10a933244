// The command line scripts are written against: every accepted form gives the intended command,
// every mistake the exact message and exit status 2, and the help is complete and its examples
// are themselves valid command lines.

#include <QTest>

#include "TestMain.h"
#include "ctl/CommandLine.h"

using namespace krvctl;

// Feeds argument lists to parseCommandLine and compares what comes back with hand-built
// CommandLine values or exact error texts, then checks the help and version texts. Small builders
// in the anonymous namespace make the expected values, and a fixed port list stands in for the
// ports of the machine, so bare names resolve alike on any host. Parsing is covered by two tables
// of rows, one accepted and one refused, each read by the slot of the same name. The help checks
// go back through the same parser, so a command name or example that the help prints but the
// parser refuses fails here. No printer is contacted and no state passes between the slots.
Q_DECLARE_METATYPE(krvctl::CommandLine)
Q_DECLARE_METATYPE(krvctl::Command)

namespace {

// `device` is the full path the parser must arrive at, so a row typed as serial:ttyUSB0 expects
// "/dev/ttyUSB0". The flow is not named in the braces and keeps Target's own default.
Target serial(const char* device, int speed = 115200) {
    // The last two values are the host and port of a TCP target. They stay empty and 0, and since
    // whole values are compared, the parser must leave them so for a serial port.
    return {TargetKind::Serial, QString::fromLatin1(device), speed, {}, 0};
}

// Speed has no default here, so a call with one or two arguments can only mean the overload above
// and is never ambiguous.
Target serial(const char* device, int speed, FlowControl flow) {
    Target target = serial(device, speed);
    target.flow = flow;
    return target;
}

Target tcp(const char* host, int port = 62002) {
    return {TargetKind::Tcp, {}, 0, QString::fromLatin1(host), port};
}

// Fields not set here keep CommandLine's defaults, so a row also fails when the parser sets an
// option nobody typed.
CommandLine run(Command command, std::vector<Target> targets = {}) {
    CommandLine line;
    line.command = command;
    line.targets = std::move(targets);
    return line;
}

// Takes the line by value and changes the copy. A line used by several rows, such as `help`
// further down, therefore stays as it was built.
template <typename Change> CommandLine with(CommandLine line, Change change) {
    change(line);
    return line;
}

// Splits at spaces and knows no quoting, so an argument that itself holds a space or is empty
// cannot be written this way. Runs of spaces count as one.
QStringList words(const char* text) {
    return QString::fromLatin1(text).split(u' ', Qt::SkipEmptyParts);
}

// The port list a bare TARGET is looked up in.
QStringList listedPorts() {
    // Rows rely on what is missing here as well: ttyS9 is refused as a bare name, while
    // serial:ttyUSB1 is accepted because the prefix makes a look-up needless.
    return {"ttyS0", "ttyUSB0"};
}

// Gives the text a user would see, so the refused rows cover the wording of usageErrorText as well
// as the parser's choice of error.
QString errorOf(const CommandLineParse& parse) {
    if (const UsageError* error = std::get_if<UsageError>(&parse))
        return usageErrorText(*error);
    // A parse that succeeded yields this marker instead of an empty string, so a refused row that
    // was wrongly accepted shows plainly in the failure output.
    return QStringLiteral("<no usage error>");
}

// Every status a script may see, the interrupted ones too.
const char* const kExitStatuses =
    "Exit status:\n"
    "    0  done (set: also when nothing had to change)\n"
    "    1  the printer failed: silent, an error reply, a time-out or a verify mismatch;\n"
    "       or the output could not be written (\"write error: ...\"), nor get's -o FILE\n"
    "    2  bad usage or a bad input file (image, profile)\n"
    "    3  the link could not be opened: the port is missing or busy, or no\n"
    "       permission (serial ports belong to the group dialout), or the printer\n"
    "       refused the connection\n"
    "  130  interrupted by Ctrl-C (SIGINT), 143 ended by SIGTERM: the exchange is\n"
    "       stopped, the port released and its printer queues resumed;\n"
    "  129  likewise when the terminal or SSH session goes away (SIGHUP)\n";

} // namespace

// Qt Test runs each private slot as a test and calls the slot with the suffix _data first to fill
// its table. The class sits in a .cpp file, so the moc output has to be included after it, at the
// end of the file.
class TestCommandLine : public QObject {
    Q_OBJECT
private slots:
    // Each row pairs the words typed after the program name with the complete CommandLine they
    // must produce.
    void accepted_data() {
        QTest::addColumn<QStringList>("arguments");
        // A column of this type, and QFETCH on it, work only because CommandLine is declared as a
        // metatype above.
        QTest::addColumn<CommandLine>("expected");
        QTest::newRow("ports") << words("ports") << run(Command::Ports);
        QTest::newRow("ports json")
            << words("ports --json") << with(run(Command::Ports), [](auto& l) { l.json = true; });
        QTest::newRow("info") << words("info serial:ttyUSB0")
                              << run(Command::Info, {serial("/dev/ttyUSB0")});
        QTest::newRow("info, option first")
            << words("info --json tcp:10.0.0.1")
            << with(run(Command::Info, {tcp("10.0.0.1")}), [](auto& l) { l.json = true; });
        QTest::newRow("get to standard output")
            << words("get tcp:printer:9100") << run(Command::Get, {tcp("printer", 9100)});
        QTest::newRow("get to a file") << words("get tcp:printer -o shop.ini")
                                       << with(run(Command::Get, {tcp("printer")}),
                                               [](auto& l) { l.outputFile = "shop.ini"; });
        // -o must take the next word as its value; otherwise shop.ini would be read as TARGET and
        // the serial target as one argument too many.
        QTest::newRow("get, -o first") << words("get -o shop.ini serial:/dev/ttyS0@600")
                                       << with(run(Command::Get, {serial("/dev/ttyS0", 600)}),
                                               [](auto& l) { l.outputFile = "shop.ini"; });
        QTest::newRow("set") << words("set serial:ttyUSB0@9600 shop.ini")
                             << with(run(Command::Set, {serial("/dev/ttyUSB0", 9600)}),
                                     [](auto& l) { l.profileFile = "shop.ini"; });
        QTest::newRow("set, dry run, json")
            << words("set --dry-run tcp:10.0.0.1 shop.ini --json")
            << with(run(Command::Set, {tcp("10.0.0.1")}), [](auto& l) {
                   l.profileFile = "shop.ini";
                   l.dryRun = true;
                   l.json = true;
               });
        // After "--" a leading dash no longer marks an option, so -odd.ini becomes the profile
        // instead of being read as -o with a value. The --json before it still counts.
        QTest::newRow("set, file after --")
            << words("set tcp:10.0.0.1 --json -- -odd.ini")
            << with(run(Command::Set, {tcp("10.0.0.1")}), [](auto& l) {
                   l.profileFile = "-odd.ini";
                   l.json = true;
               });
        // The expected line leaves factorySet alone, so set1 has to parse to the default of that
        // field. A changed default would break this row, not the set2 one.
        QTest::newRow("factory set1")
            << words("factory tcp:10.0.0.1 set1") << run(Command::Factory, {tcp("10.0.0.1")});
        QTest::newRow("factory set2")
            << words("factory serial:ttyUSB1 set2 --json")
            << with(run(Command::Factory, {serial("/dev/ttyUSB1")}), [](auto& l) {
                   l.factorySet = FactorySet::Set2;
                   l.json = true;
               });
        // Spelling out 115200 is allowed for flash and equals leaving the speed off; other speeds
        // are refused further down.
        QTest::newRow("flash one") << words("flash fw.krvbin serial:ttyUSB0@115200")
                                   << with(run(Command::Flash, {serial("/dev/ttyUSB0")}),
                                           [](auto& l) { l.imageFile = "fw.krvbin"; });
        QTest::newRow("flash several")
            << words("flash fw.krvbin serial:ttyUSB0 tcp:10.0.0.1 tcp:10.0.0.1:62003 --json")
            << with(run(Command::Flash,
                        {serial("/dev/ttyUSB0"), tcp("10.0.0.1"), tcp("10.0.0.1", 62003)}),
                    [](auto& l) {
                        l.imageFile = "fw.krvbin";
                        l.json = true;
                    });
        QTest::newRow("flash, partial block")
            << words("flash fw.krvbin tcp:10.0.0.1 --allow-partial-block")
            << with(run(Command::Flash, {tcp("10.0.0.1")}), [](auto& l) {
                   l.imageFile = "fw.krvbin";
                   l.allowPartialBlock = true;
               });
        QTest::newRow("flash, verify")
            << words("flash --verify fw.krvbin serial:ttyUSB0,none")
            << with(run(Command::Flash, {serial("/dev/ttyUSB0")}), [](auto& l) {
                   l.imageFile = "fw.krvbin";
                   // Index 0 exists because run() was given exactly one target for this row.
                   l.targets[0].flow = FlowControl::none;
                   l.verify = true;
               });
        QTest::newRow("flash, resend") << words("flash fw.krvbin tcp:10.0.0.1 --resend")
                                       << with(run(Command::Flash, {tcp("10.0.0.1")}), [](auto& l) {
                                              l.imageFile = "fw.krvbin";
                                              l.resend = true;
                                          });
        // Help asked for without a command leaves `command` unset, unlike the rows below where the
        // command comes first and is kept.
        CommandLine help;
        help.action = Action::Help;
        QTest::newRow("help") << words("--help") << help;
        CommandLine version;
        version.action = Action::Version;
        QTest::newRow("version") << words("--version") << version;
        // Neither TARGET nor FILE is given, yet no error results: a request for help comes before
        // the check for missing arguments.
        QTest::newRow("command help")
            << words("set --help")
            << with(run(Command::Set), [](auto& l) { l.action = Action::Help; });
        // The unknown option stands before --help, so the parser cannot stop at the first mistake
        // it meets; it has to notice the help request later in the line.
        QTest::newRow("command help wins over mistakes")
            << words("flash --bogus --help")
            << with(run(Command::Flash), [](auto& l) { l.action = Action::Help; });
        QTest::newRow("-h") << words("-h") << help;
        // The expected line has no targets although tcp:a was typed: a help request drops what was
        // read besides the command.
        QTest::newRow("command -h")
            << words("info tcp:a -h")
            << with(run(Command::Info), [](auto& l) { l.action = Action::Help; });
        QTest::newRow("bare device path")
            << words("info /dev/ttyUSB0@9600,none")
            << run(Command::Info, {serial("/dev/ttyUSB0", 9600, FlowControl::none)});
        // The name is found in listedPorts and becomes the same device path that serial:ttyS0
        // would give.
        QTest::newRow("bare port name")
            << words("info ttyS0") << run(Command::Info, {serial("/dev/ttyS0")});
        // The slash in RTS/CTS belongs to the flow and must not turn the word into a device path.
        // The expected target names no flow, so RTS/CTS has to equal Target's default.
        QTest::newRow("bare port names, flow spelt as the window does")
            << words("flash fw.krvbin ttyUSB0,RTS/CTS ttyS0")
            << with(run(Command::Flash, {serial("/dev/ttyUSB0"), serial("/dev/ttyS0")}),
                    [](auto& l) { l.imageFile = "fw.krvbin"; });
        // A single dash is a positional argument, not an option, and reaches the command unchanged
        // as the file name.
        QTest::newRow("set from standard input")
            << words("set ttyUSB0@9600,xon-xoff -")
            << with(run(Command::Set, {serial("/dev/ttyUSB0", 9600, FlowControl::xon_xoff)}),
                    [](auto& l) { l.profileFile = "-"; });
        // The trace options are accepted on either side of the command, unlike --json or -o, which
        // belong to particular commands.
        QTest::newRow("trace before the command")
            << words("--verbose info tcp:10.0.0.1")
            << with(run(Command::Info, {tcp("10.0.0.1")}), [](auto& l) { l.verbose = true; });
        QTest::newRow("log file after it")
            << words("get tcp:10.0.0.1 --log-file trace.log -o p.ini")
            << with(run(Command::Get, {tcp("10.0.0.1")}), [](auto& l) {
                   l.logFile = "trace.log";
                   l.outputFile = "p.ini";
               });
        // Trace options survive a help request, although targets do not.
        QTest::newRow("both, with help")
            << words("--log-file t.log --verbose -h") << with(help, [](auto& l) {
                   l.verbose = true;
                   l.logFile = "t.log";
               });
        // Behind "--" even a known option is plain text, so `verbose` must stay false here.
        QTest::newRow("a file named --verbose after --")
            << words("set tcp:10.0.0.1 -- --verbose")
            << with(run(Command::Set, {tcp("10.0.0.1")}),
                    [](auto& l) { l.profileFile = "--verbose"; });
    }
    void accepted() {
        QFETCH(QStringList, arguments);
        QFETCH(CommandLine, expected);
        const CommandLineParse parse = parseCommandLine(arguments, listedPorts);
        // Has to come before std::get, which throws when the variant holds a UsageError. On
        // failure the parser's own message is shown.
        QVERIFY2(std::holds_alternative<CommandLine>(parse), qPrintable(errorOf(parse)));
        // Compares whole values, so one differing field fails the row; the output then names the
        // row but not the field.
        QVERIFY(std::get<CommandLine>(parse) == expected);
    }

    // Messages are written without the leading "krvctl: " and the closing hint, which refused()
    // adds. Once the command is known its name comes first, as in "info: missing TARGET".
    void refused_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("nothing") << QStringList{} << "missing command";
        QTest::newRow("unknown command") << words("frobnicate") << "unknown command 'frobnicate'";
        // Options are not completed from a prefix: --verbos is unknown even though --verbose
        // exists.
        QTest::newRow("unknown option first") << words("--verbos") << "unknown option '--verbos'";
        // When --help comes first, with no command, anything after it is an error. This is the
        // opposite of help after a command, which overrides mistakes.
        QTest::newRow("help with more") << words("--help info") << "unexpected argument 'info'";
        QTest::newRow("version with more") << words("--version x") << "unexpected argument 'x'";
        QTest::newRow("ports with argument")
            << words("ports ttyUSB0") << "ports: unexpected argument 'ttyUSB0'";
        // -o exists, but for another command, so the wording is "no option here". A word no
        // command knows gives "unknown option" instead, as in the misspelt row below.
        QTest::newRow("ports with -o") << words("ports -o x") << "ports: no option '-o' here";
        QTest::newRow("info without target") << words("info --json") << "info: missing TARGET";
        QTest::newRow("info with two targets")
            << words("info tcp:a tcp:b") << "info: unexpected argument 'tcp:b'";
        QTest::newRow("info dry run")
            << words("info tcp:a --dry-run") << "info: no option '--dry-run' here";
        QTest::newRow("misspelt option")
            << words("info tcp:a --jsn") << "info: unknown option '--jsn'";
        QTest::newRow("bad target") << words("info usb:ttyUSB0")
                                    << "info: target 'usb:ttyUSB0' is neither a port 'krvctl "
                                       "ports' lists, a device path, serial:NAME[@BAUD][,FLOW] "
                                       "nor tcp:HOST[:PORT]";
        QTest::newRow("bare name not listed")
            << words("info ttyS9")
            << "info: target 'ttyS9' is neither a port 'krvctl ports' lists, a device path, "
               "serial:NAME[@BAUD][,FLOW] nor tcp:HOST[:PORT]";
        // Duplicates are found after names are resolved: ttyS0 and serial:/dev/ttyS0 both become
        // /dev/ttyS0. The message quotes the second one as it was typed.
        QTest::newRow("flash one port twice, once by its bare name")
            << words("flash fw.krvbin ttyS0 serial:/dev/ttyS0")
            << "flash: target 'serial:/dev/ttyS0' is named twice";
        QTest::newRow("get json") << words("get tcp:a --json") << "get: no option '--json' here";
        QTest::newRow("-h with more") << words("-h info") << "unexpected argument 'info'";
        // Errors about the trace options carry no command prefix, even when the command is already
        // known, because they apply to the whole program.
        QTest::newRow("log file without a name")
            << words("info tcp:a --log-file") << "--log-file needs a FILE";
        // One is before the command and one after it; both places count towards the same limit of
        // one.
        QTest::newRow("log file twice")
            << words("--log-file a info tcp:a --log-file b") << "--log-file given twice";
        QTest::newRow("trace option alone") << words("--verbose") << "missing command";
        QTest::newRow("unknown flow")
            << words("info /dev/ttyS0,dsr")
            << "info: target '/dev/ttyS0,dsr': flow control 'dsr' is not one of rts-cts, "
               "xon-xoff, none";
        QTest::newRow("-o without file") << words("get tcp:a -o") << "get: -o needs a FILE";
        QTest::newRow("-o twice") << words("get tcp:a -o x -o y") << "get: -o given twice";
        QTest::newRow("set without file") << words("set tcp:a --dry-run") << "set: missing FILE";
        // With both arguments missing, the first in order is reported, so TARGET is named here and
        // FILE only in the row above.
        QTest::newRow("set without target") << words("set") << "set: missing TARGET";
        QTest::newRow("set, bad speed")
            << words("set serial:ttyUSB0@115201 p.ini")
            << "set: target 'serial:ttyUSB0@115201': speed '115201' is not one of 115200, 57600, "
               "38400, 28800, 19200, 14400, 9600, 4800, 2400, 1200, 600";
        QTest::newRow("factory without set")
            << words("factory tcp:a") << "factory: missing set1 or set2";
        QTest::newRow("factory set3")
            << words("factory tcp:a set3") << "factory: 'set3' is neither set1 nor set2";
        QTest::newRow("factory both")
            << words("factory tcp:a set1 set2") << "factory: unexpected argument 'set2'";
        QTest::newRow("flash nothing") << words("flash") << "flash: missing IMAGE";
        // The single positional word fills IMAGE, which is why the message asks for TARGET.
        QTest::newRow("flash no target")
            << words("flash fw.krvbin --json") << "flash: missing TARGET";
        // The message quotes the target at fault, not the first in the list. A speed that info or
        // set would accept is still refused for flash.
        QTest::newRow("flash slower")
            << words("flash fw.krvbin tcp:a serial:ttyUSB0@9600")
            << "flash: target 'serial:ttyUSB0@9600': the bootloader runs at 115200 bit/s only";
        QTest::newRow("flash one port twice")
            << words("flash fw.krvbin serial:ttyUSB0 serial:/dev/ttyUSB0")
            << "flash: target 'serial:/dev/ttyUSB0' is named twice";
        // Flow control does not make a port a different one: the device path decides, since two
        // transfers cannot share it.
        QTest::newRow("flash one port twice, another flow control")
            << words("flash fw.krvbin serial:ttyUSB0 /dev/ttyUSB0,none")
            << "flash: target '/dev/ttyUSB0,none' is named twice";
        QTest::newRow("flash one host twice")
            << words("flash fw.krvbin tcp:10.0.0.1 tcp:10.0.0.2 tcp:10.0.0.1:62002")
            << "flash: target 'tcp:10.0.0.1:62002' is named twice";
        QTest::newRow("flash bad target")
            << words("flash fw.krvbin tcp:") << "flash: target 'tcp:' names no host";
    }
    void refused() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        // Checks the complete text, including the hint line and the final line break, so changing
        // either in usageErrorText fails every row of the table.
        QCOMPARE(errorOf(parseCommandLine(arguments, listedPorts)),
                 "krvctl: " + message + "\nTry 'krvctl --help'.\n");
    }

    // A synopsis must match the help letter for letter, since it is searched for in the manual and
    // also decides which options the command's help may explain.
    void helpNamesEveryCommand_data() {
        QTest::addColumn<Command>("command");
        QTest::addColumn<QString>("synopsis");
        QTest::newRow("ports") << Command::Ports << "ports [--json]";
        QTest::newRow("info") << Command::Info << "info TARGET [--json]";
        QTest::newRow("get") << Command::Get << "get TARGET [-o FILE]";
        QTest::newRow("set") << Command::Set << "set TARGET FILE [--dry-run] [--json]";
        QTest::newRow("factory") << Command::Factory << "factory TARGET set1|set2 [--json]";
        QTest::newRow("flash") << Command::Flash << "flash IMAGE TARGET... [--json]";
        QTest::newRow("scan") << Command::Scan << "scan serial|tcp ... [--json]";
    }
    // The option loop compares two yes-or-no answers, so it works in both directions: get must
    // explain "-o FILE" because its synopsis has it, and factory must not because its synopsis
    // lacks it.
    void helpNamesEveryCommand() {
        QFETCH(Command, command);
        QFETCH(QString, synopsis);
        // The line break and two blanks in front tie the match to the start of an entry, and the
        // blank behind it keeps a synopsis with further options appended from matching.
        QVERIFY(helpText().contains("\n  " + synopsis + " "));
        const QString help = commandHelpText(command);
        QVERIFY2(help.startsWith("Usage: krvctl " + synopsis + "\n"), qPrintable(help));
        QVERIFY2(help.endsWith(QString::fromLatin1(kExitStatuses)), qPrintable(help));
        // Every option of the synopsis is explained in the command's help.
        for (const char* option : {"--json", "--dry-run", "-o FILE"})
            QCOMPARE(help.contains(QStringLiteral("\n  ") + QLatin1StringView(option) + u' '),
                     synopsis.contains(QLatin1StringView(option)));
        // Options outside the synopsis: each in its own command's help only.
        QCOMPARE(help.contains("\n  --verify "), command == Command::Flash);
        QCOMPARE(help.contains("\n  --resend "), command == Command::Flash);
        QCOMPARE(help.contains("\n  --allow-partial-block\n                   flash an image"),
                 command == Command::Flash);
        // The first word of the synopsis is the command's name: "get TARGET [-o FILE]" gives
        // "get".
        QCOMPARE(commandName(command), synopsis.section(u' ', 0, 0));
        // Feeds the printed name back to the parser, so the name shown and the name understood
        // cannot drift apart. With --help no TARGET is needed, which lets one line serve all
        // commands.
        const CommandLineParse parse = parseCommandLine({commandName(command), "--help"});
        QVERIFY(std::get<CommandLine>(parse).command == command);
    }

    // Looks for fragments with their exact indentation and line breaks, so re-wrapping these
    // paragraphs of the help fails here even when the words stay the same.
    void helpTellsTargetsAndExitStatuses() {
        const QString help = helpText();
        QVERIFY(help.contains(QString::fromLatin1(kExitStatuses)));
        QVERIFY(help.contains("  serial:NAME[@BAUD][,FLOW]\n"
                              "                       NAME as 'krvctl ports' lists it (ttyUSB0)"));
        // The default is RTS/CTS, said so beside it, never read as if it were the last named.
        QVERIFY(help.contains("FLOW the serial handshake: rts-cts (the default, the printer's\n"
                              "                       factory setting), xon-xoff or none;"));
        QVERIFY(help.contains("  NAME[@BAUD][,FLOW]   a port name 'krvctl ports' lists, alone"));
        QVERIFY(help.contains("never a file here (that is ./NAME)"));
        QVERIFY(help.contains("  PATH[@BAUD][,FLOW]   a device path alone is a serial target"));
        QVERIFY(help.contains("  tcp:HOST[:PORT]      HOST a name or an address; PORT default "
                              "62002\n"));
        const QString speeds = serialSpeedList();
        QCOMPARE(speeds.count(u','), 10); // the eleven speeds of the printer's list
        // The list has to stand on a line of its own in the help, exactly as serialSpeedList()
        // gives it.
        QVERIFY(help.contains("                       " + speeds + "\n"));
        QVERIFY(help.contains("\n  -h, --help "));
        QVERIFY(help.contains("\n  --version "));
        // The whole manual lists the options of every command.
        QVERIFY(help.contains("\n  --verify "));
        QVERIFY(help.contains("\n  --allow-partial-block\n"));
    }

    // The examples are real command lines, and together they show every command.
    void helpExamplesAreValid() {
        const QString help = helpText();
        const qsizetype examplesAt = help.indexOf("\nExamples:\n");
        // indexOf gives -1 when the heading is missing; without this stop the code below would
        // take ordinary help lines for examples.
        QVERIFY(examplesAt > 0);
        // 11 is the length of the heading searched for: two line breaks and the nine characters of
        // "Examples:". Everything after it is taken as examples, so the section must stay the last
        // one in the help.
        const QStringList examples = help.mid(examplesAt + 11).split(u'\n', Qt::SkipEmptyParts);
        QSet<QString> shown;
        for (const QString& example : examples) {
            // Empty parts are kept here, so a double space inside an example would become an empty
            // argument. Examples must use single spaces and no quotes.
            QStringList arguments = example.trimmed().split(u' ');
            // Removes the program name while checking it, leaving the arguments as
            // parseCommandLine expects them.
            QCOMPARE(arguments.takeFirst(), QStringLiteral("krvctl"));
            const CommandLineParse parse = parseCommandLine(arguments);
            QVERIFY2(std::holds_alternative<CommandLine>(parse), qPrintable(errorOf(parse)));
            // An argument is certain to be left, since an empty list would have been refused just
            // above. An example must start with its command: a leading option would land in the
            // set and fail the comparison.
            shown.insert(arguments.front());
        }
        // Comparing sets ignores order and repeats, but a command without an example fails just as
        // an unexpected word does.
        QCOMPARE(shown, (QSet<QString>{"ports", "info", "get", "set", "factory", "flash", "scan"}));
    }

    // Pins one command's help in full, with the option and TARGET sections included, so a change
    // of wording there has to be made here too. Only the \n marks are line breaks of the output;
    // the breaks between the quoted pieces are not.
    void factoryHelpText() {
        QCOMPARE(commandHelpText(Command::Factory),
                 QStringLiteral(
                     "Usage: krvctl factory TARGET set1|set2 [--json]\n"
                     "Restores the printer's factory parameter set 1 or 2 and lists what changed, "
                     "one line a\n"
                     "field, or \"changed: nothing\" when the printer held the factory set "
                     "already. Restoring\n"
                     "set 2 restarts the printer with its factory connection parameters: the "
                     "reconnect tries\n"
                     "the values read before and, by turns, the factory ones (115200 bit/s, "
                     "RTS/CTS on the\n"
                     "same serial port; over TCP 192.168.0.100:62002 once the host given refuses), "
                     "for\n"
                     "up to 15 s after the restart pause. The target that reaches it from now on "
                     "follows\n"
                     "(\"target from now on: ...\"; with --json \"new_target\").\n"
                     "\n"
                     "Options:\n"
                     "  --json           print the result as JSON on standard output: one object, "
                     "or for flash\n"
                     "                   one object a line per event (started, progress, done, "
                     "failed)\n"
                     "  --verbose        trace the exchange with the printer (krv.* categories, "
                     "with timestamps)\n"
                     "                   to standard error; scan: also list what was tried and is "
                     "not a printer\n"
                     "  --log-file FILE  append that trace to FILE instead\n"
                     "  -h, --help       show this help\n"
                     "\n"
                     "TARGET:\n"
                     "  serial:NAME[@BAUD][,FLOW]\n"
                     "                       NAME as 'krvctl ports' lists it (ttyUSB0) or a device "
                     "path\n"
                     "                       (/dev/ttyUSB0); BAUD in bit/s, default 115200 (flash "
                     "always 115200):\n"
                     "                       115200, 57600, 38400, 28800, 19200, 14400, 9600, "
                     "4800, 2400, 1200, 600\n"
                     "                       FLOW the serial handshake: rts-cts (the default, "
                     "the printer's\n"
                     "                       factory setting), xon-xoff or none; in any letter "
                     "case, with or\n"
                     "                       without the '-', or '/' for it (rtscts, RTS/CTS)\n"
                     "  NAME[@BAUD][,FLOW]   a port name 'krvctl ports' lists, alone: "
                     "ttyUSB0@9600; a\n"
                     "                       word without '/' is never a file here (that is "
                     "./NAME)\n"
                     "  PATH[@BAUD][,FLOW]   a device path alone is a serial target: "
                     "/dev/ttyUSB0,\n"
                     "                       ./link@9600,none\n"
                     "  tcp:HOST[:PORT]      HOST a name or an address; PORT default 62002\n"
                     "\n") +
                     QString::fromLatin1(kExitStatuses));
    }

    // KRV_EXPECTED_VERSION has to be defined as a string literal, because it is joined to its
    // neighbours at compile time.
    void version() { QCOMPARE(versionText(), QStringLiteral("krvctl " KRV_EXPECTED_VERSION "\n")); }
};

KRV_TEST_MAIN(TestCommandLine)
#include "test_commandline.moc"
