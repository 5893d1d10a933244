#include "ctl/CommandLine.h"

#include <algorithm>

#include "ctl/Scan.h"
#include "toolkit/core/CommandLine.h"

namespace krvctl {

namespace {

constexpr QLatin1StringView kProgram("krvctl");
constexpr double kMsPerSecondReal = 1000.0; // the scan's limits are shown in seconds
constexpr QLatin1StringView kHelpOption("--help");
constexpr QLatin1StringView kShortHelpOption("-h");
constexpr QLatin1StringView kVerboseOption("--verbose");
constexpr QLatin1StringView kLogFileOption("--log-file");
constexpr QLatin1StringView kVersionOption("--version");
constexpr QLatin1StringView kJsonOption("--json");
constexpr QLatin1StringView kDryRunOption("--dry-run");
constexpr QLatin1StringView kOutputOption("-o");
constexpr QLatin1StringView kPortOption("--port");
constexpr QLatin1StringView kAllowPartialBlockOption("--allow-partial-block");
constexpr QLatin1StringView kVerifyOption("--verify");
constexpr QLatin1StringView kResendOption("--resend");
constexpr QLatin1StringView kEndOfOptions("--");

enum OptionFlag : unsigned {
    kJson = 1,
    kDryRun = 2,
    kOutput = 4,
    kVerbose = 8,
    kLogFile = 16,
    kPort = 32,
    kAllowPartialBlock = 64,
    kVerify = 128,
    kResend = 256
};
// The tracing options, which every command takes and which may also stand before it.
constexpr unsigned kTraceOptions = kVerbose | kLogFile;

struct OptionEntry {
    OptionFlag flag;
    QLatin1StringView name;
    const char* help; // the lines after the option's name in the help text, without indentation
};

const OptionEntry kOptions[] = {
    {kJson, kJsonOption,
     "print the result as JSON on standard output: one object, or for flash\n"
     "one object a line per event (started, progress, done, failed)"},
    {kOutput, kOutputOption, "write the profile to FILE instead of standard output"},
    {kDryRun, kDryRunOption, "read the printer and show what would change; write nothing"},
    {kVerbose, kVerboseOption,
     "trace the exchange with the printer (krv.* categories, with timestamps)\n"
     "to standard error; scan: also list what was tried and is not a printer"},
    {kLogFile, kLogFileOption, "append that trace to FILE instead"},
    {kPort, kPortOption, "scan tcp: the TCP port to try, default 62002"},
    {kAllowPartialBlock, kAllowPartialBlockOption,
     "flash an image that ends inside a block: its whole blocks only"},
    {kVerify, kVerifyOption,
     "flash: read each printer's firmware version before the flash and again\n"
     "once it answers after its restart (at most 60 s); both are reported"},
    {kResend, kResendOption,
     "flash: send a block again when its acknowledgement is 0.5 s late (up to 4\n"
     "times, within the 3 s a reply may take); only once the printer's\n"
     "acknowledgements have shown that they name their blocks"},
};

struct CommandEntry {
    Command command;
    const char* name;
    const char* synopsis; // after "krvctl "
    const char* summary;  // one line for the command list
    const char* details;  // what COMMAND --help adds
    unsigned options;
};

const CommandEntry kCommands[] = {
    {Command::Ports, "ports", "ports [--json]", "list the serial ports a printer may be on",
     "Lists the serial ports of this machine, one aligned line each: NAME (as serial:NAME\n"
     "takes it), the device path and, where the system knows them, the adapter's description\n"
     "and serial number.\n",
     kJson | kTraceOptions},
    {Command::Info, "info", "info TARGET [--json]", "show the printer's identification and status",
     "Reads the printer's model, maker, firmware version and serial number, and its status:\n"
     "cash drawer, paper compartment cover, error state and the two paper sensors. The labels\n"
     "are English, or the service page's own where the locale of messages (LC_ALL,\n"
     "LC_MESSAGES, LANG) is Russian. Control characters in the printer's texts are printed\n"
     "escaped (\\x1b).\n",
     kJson | kTraceOptions},
    {Command::Get, "get", "get TARGET [-o FILE]", "read both parameter sets as a profile",
     "Reads parameter set 1 and both blocks of parameter set 2 and prints them as a profile\n"
     "(an INI text with a comment giving each key's range), or writes it to FILE: whole or\n"
     "not at all. A FILE that cannot be written ends the command with status 1, before the\n"
     "printer is asked where its folder cannot be written.\n",
     kOutput | kTraceOptions},
    {Command::Set, "set", "set TARGET FILE [--dry-run] [--json]",
     "write a profile over the printer's parameter sets",
     "Reads the printer's sets, applies the profile FILE over them (keys left out keep the\n"
     "printer's values) and writes only the sets that differ. Each set is read a second time\n"
     "just before it is written, and nothing is written unless both reads give the same\n"
     "record. Writing set 2 restarts the printer with its new connection parameters; about\n"
     "7 s after its answer krvctl reconnects there, and a printer that does not answer yet\n"
     "is tried again for up to 15 s more. A profile with an error is refused as a\n"
     "whole, before anything is written, naming the key and its range; the errors that do not\n"
     "depend on the printer (unknown section or key, a key twice, a malformed line, a value\n"
     "that is not a number or address) before the link is even opened. The sets written are\n"
     "read back and verified, and the differences listed under \"changed:\" (with --dry-run:\n"
     "\"would change:\", and nothing written). Once set 2 was written, the target that reaches\n"
     "the printer from now on follows (\"target from now on: serial:/dev/ttyUSB0@9600\"). With\n"
     "--json the result's \"changed\" says whether anything differed, \"dry_run\" whether it\n"
     "was a dry run and \"new_target\", after set 2 was written, the target from now on.\n"
     "FILE - reads the profile from standard input. In a profile, ';' or '#' starts a comment\n"
     "that runs to the end of its line.\n",
     kJson | kDryRun | kTraceOptions},
    {Command::Factory, "factory", "factory TARGET set1|set2 [--json]",
     "restore a factory parameter set",
     "Restores the printer's factory parameter set 1 or 2 and lists what changed, one line a\n"
     "field, or \"changed: nothing\" when the printer held the factory set already. Restoring\n"
     "set 2 restarts the printer with its factory connection parameters: the reconnect tries\n"
     "the values read before and, by turns, the factory ones (115200 bit/s, RTS/CTS on the\n"
     "same serial port; over TCP 192.168.0.100:62002 once the host given refuses), for\n"
     "up to 15 s after the restart pause. The target that reaches it from now on follows\n"
     "(\"target from now on: ...\"; with --json \"new_target\").\n",
     kJson | kTraceOptions},
    {Command::Flash, "flash", "flash IMAGE TARGET... [--json]",
     "program a firmware image into one or more printers",
     "Checks the firmware IMAGE (*.krvbin) and programs it into every TARGET through the\n"
     "printer's bootloader. Over RS-232 the bootloader always runs at 115200 bit/s. The\n"
     "targets are flashed at once; over Ethernet their replies come to UDP port 62001 of\n"
     "this machine, which a firewall must let in. On a terminal each target has a progress\n"
     "line (blocks done, percent, KB/s, time left); otherwise plain lines are printed.\n"
     "When one printer failed and another target's link could not be opened, the exit\n"
     "status is 1: the printer that failed may be left in its bootloader. A link lost once\n"
     "the boot request has left (a serial port unplugged mid-image) is the printer's\n"
     "failure too (1), at the block it reached; a failed target is told to switch its\n"
     "printer off and on, or, when its boot request never left, that nothing reached it.\n"
     "An IMAGE whose size is not 8 + 274 x N bytes was cut short or damaged: it is refused\n"
     "(status 2) unless --allow-partial-block is given.\n"
     "With --verify each printer's firmware version is read over the TARGET's own link\n"
     "before the flash and again once the printer answers after its restart; the done\n"
     "line (and event: firmware_before, firmware_after) names both. A printer that does\n"
     "not answer within 60 s after its flash fails (status 1). One that does not answer\n"
     "before it (it may be waiting in its bootloader) is flashed all the same, its\n"
     "version before unknown.\n"
     "With --resend a block frame whose acknowledgement has not come after 0.5 s is sent\n"
     "again, up to 4 times, for a network that loses datagrams. A block is sent twice only\n"
     "to a bootloader that places blocks by their number: the printer's acknowledgements\n"
     "must first show that they carry it (blocks 0 and 1 acknowledged as 00 00 and 01 00);\n"
     "until then, and for a bootloader whose acknowledgements do not, nothing is resent.\n",
     kJson | kTraceOptions | kAllowPartialBlock | kVerify | kResend},
    {Command::Scan, "scan", "scan serial|tcp ... [--json]",
     "find printers on serial ports or across a network",
     "  krvctl scan serial [PORT...] [--json] [--verbose]\n"
     "  krvctl scan tcp CIDR [--port N] [--json] [--verbose]\n"
     "serial: asks every port 'krvctl ports' lists, or each PORT named (NAME or device path),\n"
     "for the printer's model at each speed, 115200 first, then 57600 down to 600, with no\n"
     "flow control; the ports are asked at once, each with its printer queues paused. A model\n"
     "counts once it answers a second time at that speed, asked after the initialize command\n"
     "(1B 40) that clears the garbage the wrong speeds left in the printer's buffer. A reply\n"
     "that has started gets its speed's whole reply wait (1.1 s and its wire time), and the\n"
     "speeds that were silent before one that talked are asked again with that wait, so that a\n"
     "printer that answers late is found at its own speed. The identification and parameter\n"
     "set 2 are read there (the flow control it holds).\n"
     "A port with no printer costs at most %1 ms. A busy port is reported, never taken by\n"
     "force; one you may not open is named so (not permitted: see the group 'dialout').\n"
     "tcp: asks every host address of CIDR (192.168.0.0/24; an address alone is a /32; at\n"
     "most a /16), up to %2 at once (the soft descriptor limit is raised to the hard one,\n"
     "ulimit -Hn, which bounds it), each with a %3 s connect limit (room for two lost SYNs),\n"
     "%4 s for each reply and at most %5 s in all, however the address talks. A /24 with no\n"
     "printer takes under 4 s, a /16 of silent addresses about half a minute.\n"
     "Only a device whose replies answer their requests is a printer: four identification\n"
     "texts that are not one and the same, and a set-2 record in the printer's layout. One\n"
     "that answers the bootloader's way (its replies, or over TCP a connection that stays\n"
     "silent beside an open UDP port 62000) is probably a printer waiting in its bootloader:\n"
     "switch it off and on. Refused, silent and not-a-printer addresses are counted, and\n"
     "listed with --verbose. Progress goes to standard error: JSON events with --json, a live\n"
     "line on a terminal, nothing otherwise.\n"
     "Each printer found is shown with a LINK the other commands take as TARGET, its model,\n"
     "firmware and serial number; --json prints one object a printer, then a summary object.\n"
     "Exit status 0 when a printer was found, 1 when none was, 3 when no port could be opened.\n",
     kJson | kTraceOptions | kPort},
};

const char* const kExamples[] = {
    "krvctl ports",
    "krvctl info /dev/ttyUSB0",
    "krvctl info serial:ttyUSB0@9600,none --json",
    "krvctl get tcp:192.168.0.100 -o shop7.ini",
    "krvctl set serial:/dev/ttyUSB0@9600 shop7.ini --dry-run",
    "krvctl factory tcp:192.168.0.100:62002 set1",
    "krvctl flash krv310.krvbin serial:ttyUSB0 tcp:192.168.0.101 --json",
    "krvctl scan tcp 192.168.0.0/24",
};

const CommandEntry* commandNamed(const QString& name) {
    for (const CommandEntry& entry : kCommands)
        if (QLatin1StringView(entry.name) == name)
            return &entry;
    return nullptr;
}

const CommandEntry& entryOf(Command command) {
    for (const CommandEntry& entry : kCommands)
        if (entry.command == command)
            return entry;
    return kCommands[0];
}

const OptionEntry* optionNamed(const QString& name) {
    for (const OptionEntry& option : kOptions)
        if (option.name == name)
            return &option;
    return nullptr;
}

UsageError commandError(const CommandEntry& entry, const QString& what) {
    return {QStringLiteral("%1: %2").arg(QLatin1StringView(entry.name), what)};
}

// ---- operands -----------------------------------------------------------------------------------

std::variant<Target, UsageError> targetOperand(const CommandEntry& entry, const QString& text,
                                               const PortNames& listedPorts = {}) {
    const TargetParse parsed = parseTarget(text, listedPorts);
    if (const QString* error = std::get_if<QString>(&parsed))
        return commandError(entry, *error);
    return std::get<Target>(parsed);
}

// One printer however its target is spelt: the same port with another flow control is still the
// same line.
bool samePrinter(const Target& one, const Target& other) {
    if (one.kind != other.kind)
        return false;
    return one.kind == TargetKind::Serial ? one.device == other.device
                                          : one.host == other.host && one.port == other.port;
}

// Flashing runs at the bootloader's speed; an explicit other speed is a mistake worth stopping.
std::optional<UsageError> checkFlashTarget(const CommandEntry& entry, const QString& text,
                                           const Target& target,
                                           const std::vector<Target>& earlier) {
    if (target.kind == TargetKind::Serial && target.speed != kFlashSerialSpeed)
        return commandError(entry, QStringLiteral("target '%1': the bootloader runs at %2 bit/s "
                                                  "only")
                                       .arg(text)
                                       .arg(kFlashSerialSpeed));
    if (std::any_of(earlier.begin(), earlier.end(),
                    [&](const Target& named) { return samePrinter(named, target); }))
        return commandError(entry, QStringLiteral("target '%1' is named twice").arg(text));
    return std::nullopt;
}

// scan serial [PORT...] | scan tcp CIDR: a PORT as a serial target takes it (NAME, a device path,
// or the whole target); the speed is the scan's to find.
std::optional<UsageError> scanOperands(const CommandEntry& entry, const QStringList& operands,
                                       CommandLine& line) {
    if (operands.isEmpty())
        return commandError(entry, QStringLiteral("missing serial or tcp"));
    if (operands[0] == QLatin1StringView("serial")) {
        line.scanKind = ScanKind::Serial;
        if (line.scanPort != kDefaultPrinterTcpPort)
            return commandError(entry, QStringLiteral("--port is for scan tcp"));
        for (const QString& port : operands.mid(1)) {
            const QString text = port.startsWith(QStringLiteral("serial:"))
                                     ? port
                                     : QStringLiteral("serial:") + port;
            std::variant<Target, UsageError> parsed = targetOperand(entry, text);
            if (UsageError* error = std::get_if<UsageError>(&parsed))
                return *error;
            line.targets.push_back(std::get<Target>(parsed));
        }
        return std::nullopt;
    }
    if (operands[0] != QLatin1StringView("tcp"))
        return commandError(entry,
                            QStringLiteral("'%1' is neither serial nor tcp").arg(operands[0]));
    line.scanKind = ScanKind::Tcp;
    if (operands.size() < 2)
        return commandError(entry, QStringLiteral("missing CIDR"));
    if (operands.size() > 2)
        return commandError(entry, QStringLiteral("unexpected argument '%1'").arg(operands[2]));
    const auto network = parseNetwork(operands[1]);
    if (const QString* error = std::get_if<QString>(&network))
        return commandError(entry, *error);
    line.scanNetwork = operands[1];
    return std::nullopt;
}

// The operands in order; `names` says what each is ("TARGET", "FILE", ...).
std::optional<UsageError> takeOperands(const CommandEntry& entry, const QStringList& operands,
                                       const PortNames& listedPorts, CommandLine& line) {
    auto missing = [&](const char* what) {
        return commandError(entry, QStringLiteral("missing %1").arg(QLatin1StringView(what)));
    };
    auto unexpected = [&](qsizetype from) -> std::optional<UsageError> {
        if (from >= operands.size())
            return std::nullopt;
        return commandError(entry, QStringLiteral("unexpected argument '%1'").arg(operands[from]));
    };
    auto target = [&](qsizetype at) -> std::optional<UsageError> {
        std::variant<Target, UsageError> parsed = targetOperand(entry, operands[at], listedPorts);
        if (UsageError* error = std::get_if<UsageError>(&parsed))
            return *error;
        line.targets.push_back(std::get<Target>(parsed));
        return std::nullopt;
    };

    switch (entry.command) {
    case Command::Ports:
        return unexpected(0);
    case Command::Info:
    case Command::Get:
        if (operands.isEmpty())
            return missing("TARGET");
        if (auto error = target(0))
            return error;
        return unexpected(1);
    case Command::Set:
        if (operands.isEmpty())
            return missing("TARGET");
        if (auto error = target(0))
            return error;
        if (operands.size() < 2)
            return missing("FILE");
        line.profileFile = operands[1];
        return unexpected(2);
    case Command::Factory:
        if (operands.isEmpty())
            return missing("TARGET");
        if (auto error = target(0))
            return error;
        if (operands.size() < 2)
            return missing("set1 or set2");
        if (operands[1] == QLatin1StringView("set1"))
            line.factorySet = FactorySet::Set1;
        else if (operands[1] == QLatin1StringView("set2"))
            line.factorySet = FactorySet::Set2;
        else
            return commandError(entry,
                                QStringLiteral("'%1' is neither set1 nor set2").arg(operands[1]));
        return unexpected(2);
    case Command::Scan:
        return scanOperands(entry, operands, line);
    case Command::Flash:
        if (operands.isEmpty())
            return missing("IMAGE");
        line.imageFile = operands[0];
        if (operands.size() < 2)
            return missing("TARGET");
        for (qsizetype at = 1; at < operands.size(); ++at) {
            const std::vector<Target> earlier = line.targets;
            if (auto error = target(at))
                return error;
            if (auto error = checkFlashTarget(entry, operands[at], line.targets.back(), earlier))
                return error;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// ---- the help -----------------------------------------------------------------------------------

constexpr int kSynopsisColumn = 40; // the command list's summaries start here
constexpr int kOptionColumn = 19;   // the options' explanations start here
constexpr int kExitStatusWidth = 3; // the statuses right-aligned, up to 143

QString targetSection() {
    auto word = [](FlowControl flow) { return QLatin1StringView(flowControlWord(flow)); };
    return QStringLiteral(
               "TARGET:\n"
               "  serial:NAME[@BAUD][,FLOW]\n"
               "                       NAME as 'krvctl ports' lists it (ttyUSB0) or a device path\n"
               "                       (/dev/ttyUSB0); BAUD in bit/s, default %2 (flash always "
               "%3):\n"
               "                       %1\n"
               "                       FLOW the serial handshake: %5 (the default, the printer's\n"
               "                       factory setting), %6 or %7; in any letter case, with or\n"
               "                       without the '-', or '/' for it (rtscts, RTS/CTS)\n"
               "  NAME[@BAUD][,FLOW]   a port name 'krvctl ports' lists, alone: ttyUSB0@9600; a\n"
               "                       word without '/' is never a file here (that is ./NAME)\n"
               "  PATH[@BAUD][,FLOW]   a device path alone is a serial target: /dev/ttyUSB0,\n"
               "                       ./link@9600,none\n"
               "  tcp:HOST[:PORT]      HOST a name or an address; PORT default %4\n")
        .arg(serialSpeedList())
        .arg(kDefaultSerialSpeed)
        .arg(kFlashSerialSpeed)
        .arg(kDefaultPrinterTcpPort)
        .arg(word(FlowControl::rts_cts), word(FlowControl::xon_xoff), word(FlowControl::none));
}

QString exitStatusSection() {
    return QStringLiteral("Exit status:\n"
                          "  %1  done (set: also when nothing had to change)\n"
                          "  %2  the printer failed: silent, an error reply, a time-out or a "
                          "verify mismatch;\n"
                          "       or the output could not be written (\"write error: ...\"), "
                          "nor get's -o FILE\n"
                          "  %3  bad usage or a bad input file (image, profile)\n"
                          "  %4  the link could not be opened: the port is missing or busy, "
                          "or no\n"
                          "       permission (serial ports belong to the group dialout), or "
                          "the printer\n"
                          "       refused the connection\n"
                          "  %5  interrupted by Ctrl-C (SIGINT), %6 ended by SIGTERM: the "
                          "exchange is\n"
                          "       stopped, the port released and its printer queues resumed;\n"
                          "  %7  likewise when the terminal or SSH session goes away (SIGHUP)\n")
        .arg(kExitDone, kExitStatusWidth)
        .arg(kExitPrinterFailed, kExitStatusWidth)
        .arg(kExitBadInput, kExitStatusWidth)
        .arg(kExitLinkFailed, kExitStatusWidth)
        .arg(kExitInterrupted, kExitStatusWidth)
        .arg(kExitTerminated)
        .arg(kExitHungUp, kExitStatusWidth);
}

QString optionLines(unsigned options) {
    QString text;
    for (const OptionEntry& option : kOptions) {
        if (!(options & option.flag))
            continue;
        const QString name = option.flag == kOutput || option.flag == kLogFile
                                 ? option.name + QStringLiteral(" FILE")
                             : option.flag == kPort ? option.name + QStringLiteral(" N")
                                                    : QString(option.name);
        QString help = QLatin1StringView(option.help);
        const QString indent(kOptionColumn, u' ');
        help.replace(u'\n', u'\n' + indent);
        // A name too long for its column stands on a line of its own.
        if (name.size() >= kOptionColumn - 2)
            text += QStringLiteral("  %1\n%2%3\n").arg(name, indent, help);
        else
            text += QStringLiteral("  %1%2\n").arg(name, -(kOptionColumn - 2)).arg(help);
    }
    return text;
}

QString commandListLine(QLatin1StringView synopsis, QLatin1StringView summary) {
    const QString indented = QStringLiteral("  ") + synopsis;
    if (indented.size() < kSynopsisColumn)
        return indented.leftJustified(kSynopsisColumn) + summary + u'\n';
    return indented + u'\n' + QString(kSynopsisColumn, u' ') + summary + u'\n';
}

QString commandList() {
    QString text;
    for (const CommandEntry& entry : kCommands)
        text +=
            commandListLine(QLatin1StringView(entry.synopsis), QLatin1StringView(entry.summary));
    return text + commandListLine(QLatin1StringView("-h | --help | --version"),
                                  QLatin1StringView("this text, or the version (also 'krvctl "
                                                    "COMMAND --help')"));
}

bool isHelpOption(const QString& argument) {
    return argument == kHelpOption || argument == kShortHelpOption;
}

// Takes --verbose and --log-file FILE out of the options part of the line (up to "--"), wherever
// they stand: a trace is asked for the whole run, not for a command.
std::optional<UsageError> takeTraceOptions(QStringList& arguments, CommandLine& line) {
    for (qsizetype at = 0; at < arguments.size() && arguments[at] != kEndOfOptions;) {
        if (arguments[at] == kVerboseOption) {
            line.verbose = true;
            arguments.removeAt(at);
        } else if (arguments[at] == kLogFileOption) {
            if (!line.logFile.isEmpty())
                return UsageError{QStringLiteral("--log-file given twice")};
            if (at + 1 >= arguments.size() || arguments[at + 1].isEmpty() ||
                arguments[at + 1] == kEndOfOptions)
                return UsageError{QStringLiteral("--log-file needs a FILE")};
            line.logFile = arguments[at + 1];
            arguments.remove(at, 2);
        } else {
            ++at;
        }
    }
    return std::nullopt;
}

} // namespace

QString commandName(Command command) {
    return QLatin1StringView(entryOf(command).name);
}

CommandLineParse parseCommandLine(const QStringList& allArguments, const PortNames& listedPorts) {
    CommandLine line;
    QStringList arguments = allArguments;
    if (std::optional<UsageError> error = takeTraceOptions(arguments, line))
        return *error;
    if (arguments.isEmpty())
        return UsageError{QStringLiteral("missing command")};
    const QString& first = arguments.front();
    if (isHelpOption(first) || first == kVersionOption) {
        if (arguments.size() > 1)
            return UsageError{QStringLiteral("unexpected argument '%1'").arg(arguments[1])};
        line.action = isHelpOption(first) ? Action::Help : Action::Version;
        return line;
    }
    const CommandEntry* entry = commandNamed(first);
    if (!entry)
        return UsageError{first.startsWith(u'-')
                              ? QStringLiteral("unknown option '%1'").arg(first)
                              : QStringLiteral("unknown command '%1'").arg(first)};

    line.command = entry->command;
    const qsizetype endOfOptions = arguments.indexOf(kEndOfOptions);
    const QStringList optionPart = arguments.mid(1, endOfOptions < 0 ? -1 : endOfOptions - 1);
    // "COMMAND --help" is answered whatever else the line holds.
    if (std::any_of(optionPart.begin(), optionPart.end(), isHelpOption)) {
        line.action = Action::Help;
        return line;
    }

    QStringList operands;
    for (qsizetype at = 0; at < optionPart.size(); ++at) {
        const QString& argument = optionPart[at];
        if (!argument.startsWith(u'-') || argument.size() == 1) {
            operands << argument; // "-" alone is a name
            continue;
        }
        const OptionEntry* option = optionNamed(argument);
        if (!option)
            return commandError(*entry, QStringLiteral("unknown option '%1'").arg(argument));
        if (!(entry->options & option->flag))
            return commandError(*entry, QStringLiteral("no option '%1' here").arg(argument));
        switch (option->flag) {
        case kJson:
            line.json = true;
            break;
        case kDryRun:
            line.dryRun = true;
            break;
        case kVerbose:
        case kLogFile:
            break; // taken out above
        case kAllowPartialBlock:
            line.allowPartialBlock = true;
            break;
        case kVerify:
            line.verify = true;
            break;
        case kResend:
            line.resend = true;
            break;
        case kOutput:
            if (!line.outputFile.isEmpty())
                return commandError(*entry, QStringLiteral("-o given twice"));
            if (at + 1 >= optionPart.size() || optionPart[at + 1].isEmpty())
                return commandError(*entry, QStringLiteral("-o needs a FILE"));
            line.outputFile = optionPart[++at];
            break;
        case kPort: {
            bool ok = false;
            const int port = at + 1 < optionPart.size() ? optionPart[at + 1].toInt(&ok) : 0;
            if (!ok || port < kMinTcpPort || port > kMaxTcpPort)
                return commandError(*entry, QStringLiteral("--port needs a port 1..65535"));
            line.scanPort = port;
            ++at;
            break;
        }
        }
    }
    if (endOfOptions >= 0)
        operands += arguments.mid(endOfOptions + 1);
    if (std::optional<UsageError> error = takeOperands(*entry, operands, listedPorts, line))
        return *error;
    return line;
}

QString usageErrorText(const UsageError& error) {
    return QStringLiteral("%1: %2\nTry '%1 --help'.\n").arg(kProgram, error.message);
}

QString helpText() {
    QString examples;
    for (const char* example : kExamples)
        examples += QStringLiteral("  ") + QLatin1StringView(example) + u'\n';
    return QStringLiteral("Usage: krvctl COMMAND [ARGUMENTS] [OPTIONS]\n"
                          "The KRV-310 receipt printer from scripts: identification and status,\n"
                          "parameter sets as profiles, factory sets and firmware, over RS-232 or "
                          "TCP.\n"
                          "\n"
                          "Commands:\n") +
           commandList() + QStringLiteral("\nOptions:\n") +
           optionLines(kJson | kOutput | kDryRun | kTraceOptions | kPort | kAllowPartialBlock |
                       kVerify | kResend) +
           QStringLiteral(
               "  -h, --help       show this help; after a command, that command's help\n"
               "  --version        show the version\n"
               "\n") +
           targetSection() + u'\n' + exitStatusSection() + QStringLiteral("\nExamples:\n") +
           examples;
}

QString commandHelpText(Command command) {
    const CommandEntry& entry = entryOf(command);
    QString text = QStringLiteral("Usage: krvctl %1\n").arg(QLatin1StringView(entry.synopsis)) +
                   QLatin1StringView(entry.details);
    if (command == Command::Scan)
        text = text.arg(serialSweepBoundMs())
                   .arg(kMostConnectsAtOnce)
                   .arg(kTcpConnectLimitMs / kMsPerSecondReal)
                   .arg(kTcpRequestWaitMs / kMsPerSecondReal)
                   .arg(kTcpProbeLimitMs / kMsPerSecondReal);
    text += QStringLiteral("\nOptions:\n") + optionLines(entry.options) +
            QStringLiteral("  -h, --help       show this help\n");
    if (command != Command::Ports)
        text += u'\n' + targetSection();
    return text + u'\n' + exitStatusSection();
}

QString versionText() {
    return QStringLiteral("%1 %2\n").arg(kProgram, QLatin1StringView(ProgramVersion()));
}

} // namespace krvctl
