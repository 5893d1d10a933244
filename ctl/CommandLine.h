#pragma once
// The command line of krvctl, the suite's program for scripts and fleets:
//
//   krvctl ports [--json]
//   krvctl info    TARGET [--json]
//   krvctl get     TARGET [-o FILE]
//   krvctl set     TARGET FILE [--dry-run] [--json]
//   krvctl factory TARGET set1|set2 [--json]
//   krvctl flash   IMAGE TARGET... [--json] [--allow-partial-block] [--verify] [--resend]
//   krvctl scan    serial [PORT...] [--json]
//   krvctl scan    tcp CIDR [--port N] [--json]
//   krvctl -h | --help | --version   (also krvctl COMMAND --help)
//   --verbose, --log-file FILE       with any command, before or after it: trace the exchange
//
// Options may stand anywhere after the command (the tracing ones before it too); "--" ends them, so
// that a file whose name starts with "-" can be named. TARGET is parsed here (Target.h), so a bad
// target is bad usage before any link is opened. Flashing always runs at the bootloader's 115200
// bit/s: a flash target that asks for another speed is refused, and one printer named twice in a
// flash is refused too (two sessions on one line would brick it).
//
// parseCommandLine is pure: it takes the arguments after the program name (and the port list, for
// a TARGET that is a bare port name) and gives either what to do or the usage error; the program
// prints usageErrorText(error) on standard error and exits with kExitBadInput, and prints the
// help and version texts on standard output with kExitDone.

#include <QString>
#include <QStringList>
#include <optional>
#include <variant>
#include <vector>

#include "ctl/Target.h"

namespace krvctl {

// Exit statuses, for scripts.
inline constexpr int kExitDone = 0;
inline constexpr int kExitPrinterFailed = 1; // the printer did not answer or refused
inline constexpr int kExitOutputFailed = 1;  // standard output could not be written
inline constexpr int kExitBadInput = 2;      // bad usage, or a bad image or profile file
inline constexpr int kExitLinkFailed = 3;    // the port or connection could not be opened
// Ended by a signal, cleanly (Interrupts.h): 128 + the signal's number, as shells report it.
inline constexpr int kExitInterrupted = 130; // SIGINT, Ctrl-C
inline constexpr int kExitTerminated = 143;  // SIGTERM
inline constexpr int kExitHungUp = 129;      // SIGHUP: the terminal or SSH session went away

inline constexpr int kFlashSerialSpeed = 115200; // the bootloader's only speed, bit/s
// flash --verify: how long a printer may take to answer again after its flash (its restart).
inline constexpr int kVerifyAnswerLimitMs = 60000;

enum class Command { Ports, Info, Get, Set, Factory, Flash, Scan };
enum class ScanKind { Serial, Tcp };
enum class FactorySet { Set1, Set2 };
enum class Action { Run, Help, Version };

struct CommandLine {
    Action action = Action::Run;
    // Run: the command to run. Help: the command whose help is asked, or none for the whole.
    std::optional<Command> command;
    bool json = false;                        // ports, info, set, factory, flash
    bool dryRun = false;                      // set
    QString outputFile;                       // get: -o FILE; empty for standard output
    QString profileFile;                      // set
    QString imageFile;                        // flash
    bool allowPartialBlock = false;           // flash: an image that ends inside a block
    bool verify = false;                      // flash: firmware versions before and after
    bool resend = false;                      // flash: a late acknowledgement's frame again
    int verifyLimitMs = kVerifyAnswerLimitMs; // flash --verify: no option; tests shorten it
    FactorySet factorySet = FactorySet::Set1; // factory
    std::vector<Target> targets;              // one, except for flash: one or more; scan
                                              // serial: the ports named (none: every port)
    ScanKind scanKind = ScanKind::Serial;     // scan
    QString scanNetwork;                      // scan tcp: the CIDR as given (checked here)
    int scanPort = kDefaultPrinterTcpPort;    // scan tcp: --port N
    bool verbose = false;                     // --verbose: trace to standard error; scan:
                                              // also list what was not a printer
    QString logFile;                          // --log-file FILE: trace to FILE instead
    bool operator==(const CommandLine&) const = default;
};

// What is wrong, without the program name: "set: missing FILE".
struct UsageError {
    QString message;
};

using CommandLineParse = std::variant<CommandLine, UsageError>;

// `listedPorts` gives the port names a bare TARGET may be (Target.h); empty: none.
CommandLineParse parseCommandLine(const QStringList& arguments, const PortNames& listedPorts = {});

// "krvctl: <message>\nTry 'krvctl --help'.\n"
QString usageErrorText(const UsageError& error);
// The whole manual: every command and its options, TARGET, exit statuses, examples.
QString helpText();
// One command's synopsis, what it does, its options, TARGET and exit statuses.
QString commandHelpText(Command command);
// "krvctl <version>\n", the suite's version.
QString versionText();
// The command's name as typed: "ports", "info", ...
QString commandName(Command command);

} // namespace krvctl
