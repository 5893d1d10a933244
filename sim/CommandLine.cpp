/*
 * Turns the simulator's argument list into one CommandLine value, supplies the help text, and
 * checks whether a state file path can be used. Options with a value go through a table that maps
 * each name to a closure; the closure checks the text and writes straight into the result, while
 * plain switches are handled by comparison in the loop. Nothing here prints or exits: a failure
 * travels back to the caller as a message, in the result's error field or as the returned string.
 * parseCommandLine does not call checkStateFile, so the caller has to run that check itself.
 */
#include "sim/CommandLine.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace krvsim {

namespace {

// Succeeds only when the whole text is one decimal number within low..high, both included.
// from_chars skips no blanks and takes no plus sign, so " 5" and "+5" fail, and "12x" fails
// because parsing stops before the end. A number outside the range has already been stored in
// value when false comes back, so callers use value only after true.
bool toNumber(const std::string& text, long long low, long long high, long long& value) {
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return !text.empty() && result.ec == std::errc() && result.ptr == end && value >= low &&
           value <= high;
}

// "HOST:PORT" with a dotted IPv4 host and a port 0..65535 (0: the system picks one).
bool parseHostPort(const std::string& text, std::string& host, std::uint16_t& port) {
    const std::size_t colon = text.rfind(':');
    long long value = 0;
    if (colon == std::string::npos || !parseIpv4(text.substr(0, colon)) ||
        !toNumber(text.substr(colon + 1), 0, 65535, value))
        return false;
    // Both outputs are written only after both halves have passed, so a refused text leaves the
    // earlier host and port in place.
    host = text.substr(0, colon);
    port = static_cast<std::uint16_t>(value);
    return true;
}

// The BLOCKS after --make-image FILE: 1 .. 65535 (block number FFFF is the end frame's).
bool takeBlockCount(const std::vector<std::string>& arguments, std::size_t& i, CommandLine& c) {
    // 65535 blocks can be numbered 0 to FFFE, which leaves FFFF free for the end frame.
    constexpr long long kMostBlocks = 0xFFFF;
    long long blocks = 0;
    // On entry i stands on the argument that held FILE, whether it was written "--make-image FILE"
    // or "--make-image=FILE", so BLOCKS is the one after it.
    if (i + 1 == arguments.size()) {
        c.error = "--make-image needs a file and a block count";
        return false;
    }
    // The increment happens inside the condition, so the message below quotes the block count and
    // not the file name. It also leaves i on BLOCKS, and the caller's loop then goes on with the
    // argument after it.
    if (!toNumber(arguments[++i], 1, kMostBlocks, blocks)) {
        c.error = "bad block count for --make-image: \"" + arguments[i] + "\" (1..65535)";
        return false;
    }
    c.makeImageBlocks = static_cast<int>(blocks);
    return true;
}

// Changes only the bits whose names appear; the others keep what the caller put there. An unknown
// name ends the scan with false, but names before it have already taken effect.
bool parseStatus(const std::string& text, StatusBits& bits) {
    std::size_t start = 0;
    // The comparison includes the end so that the last name, which has no comma after it, is still
    // handled. With "error,paper-out" (15 characters) the names start at 0 and 6; then start
    // becomes 16 and the loop ends. An empty list makes one pass with an empty name and is
    // accepted.
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string name = text.substr(start, comma - start);
        // The drawer bit works the other way round from the rest: an open drawer clears it, while
        // the other conditions set theirs. An empty name and "ok" change nothing, so "error,ok"
        // still reports the error.
        if (name == "drawer-open")
            bits.drawer = false;
        else if (name == "cover-open")
            bits.coverOpen = true;
        else if (name == "error")
            bits.error = true;
        else if (name == "paper-near-end")
            bits.paperNearEnd = true;
        else if (name == "paper-out")
            bits.paperOut = true;
        else if (!name.empty() && name != "ok")
            return false;
        start = comma + 1;
    }
    return true;
}

} // namespace

// Nothing derives this text from the option table, so a new option or a changed limit in
// parseCommandLine has to be entered here by hand as well.
std::string usageText() {
    return R"(Usage: krvsim [options]
A KRV-310 receipt printer on the wire: the command protocol of its firmware (GS I, DLE EOT,
GS ( E, ESC @, ESC B) and its bootloader, over a pseudo-terminal and over TCP/UDP.
Without --serial and --tcp it offers both: --serial /dev/ttyKRV0 --tcp 127.0.0.1:62002.
Ctrl-C (or SIGTERM) ends it and removes the symlink it made.

Options:
Links:
  --serial PATH          offer the serial port: a pseudo-terminal whose slave gets the symlink
                         PATH (when it cannot be made, the slave's /dev/pts path is printed)
  --tcp HOST:PORT        listen for TCP on HOST:PORT (port 0: pick a free one and print it);
                         the Ethernet bootloader takes frames on UDP HOST:62000 and replies to
                         port 62001 of the host that sent the boot request. Both ports are
                         bound on HOST alone, so each loopback address (127.0.0.1 ...
                         127.255.255.254) can hold a printer of its own
  --boot-port N          UDP port for bootloader frames (default 62000; 0: pick one)
  --boot-reply-port N    UDP port the bootloader replies to (default 62001)
  --check-speed          drop serial bytes that arrive while the pty is set to another speed
                         than the printer's (as a UART would see framing errors); bytes
                         framed otherwise than 8N1 (2 stop bits, odd, mark or space parity)
                         are always dropped, and another flow control than set 2's is logged

Printer:
  --state FILE           keep the stored parameter sets in FILE (read at start, rewritten
                         atomically after each store or factory restore)
  --firmware-out FILE    write the blocks a bootloader run programmed to FILE (274 bytes a
                         block, in block order) when it ends with its end frame
  --model TEXT, --maker TEXT, --firmware TEXT, --serial-number TEXT
                         identification texts (GS I 43, 42, 41, 44)
  --status LIST          sensors at start, comma-separated: drawer-open, cover-open, error,
                         paper-near-end, paper-out (default: all well)

Faults:
  --silence-after-commands N   answer the first N commands, then nothing
  --silence-after-blocks N     answer the first N bootloader frames, then nothing
  --error-at-block N           answer the frame of block N with the error reply "ER" n n
  --greeting-at-block N        once: answer the frame of block N with the greeting "SKRV"
                               (the bootloader restarts mid-transfer: it greets 1.2 s later)
  --garbage-reply N            replace the Nth reply (counted from 1) by '?' bytes
  --reply-delay MS             each reply leaves MS milliseconds after its command came
  --split-replies              each reply leaves as single bytes, 2 ms apart (single datagrams
                               over UDP)
  --udp-from ADDR              bootloader datagrams leave from local address ADDR (for instance
                               127.0.0.2) instead of the printer's address
  --pace BITS                  serial and TCP bytes leave no faster than BITS bit/s
                               (10 bits a byte)
  --greet-on-esc-b             the running bootloader answers ESC B with the greeting again
  --pace-receive               with --pace, serial bytes also come in no faster than that
  --stall-at-byte N            once: after N serial bytes, read nothing for --stall-ms MS
  --stall-ms MS                (a printer set to Xon/Xoff sends XOFF then, and XON after it)
  --hang-up-after-blocks N     the serial line hangs up once the reply to block frame N left
  --trickle-ms MS              while the bootloader runs on the serial line, a junk byte
                               (7E) leaves every MS ms
  --greet-every-blocks N       the bootloader answers every Nth block frame with the greeting
                               (1.2 s later, as after a restart)
  --no-restart-answer          ESC B after a set-2 change: restart without answering 1B 42
  --ignore-factory             the factory commands are taken but change no parameter set

Other:
  --make-image FILE BLOCKS
                         write a firmware image of BLOCKS blocks (1..65535, test contents) to
                         FILE and end: something to try krvload-com and krvload-eth with
  -v, --verbose          log one line per command received and per answer, with timestamps,
                         on stderr
  --log-file FILE        write those lines to FILE as well (appended)
  -h, --help             this text
  --version              the version

A valued option takes its value as the next argument or after "=": --tcp=127.0.0.1:62002.

Several printers at once, each on a loopback address of its own with the factory ports:
  for n in 2 3 4 5 6 7 8 9; do
      krvsim --tcp 127.0.0.$n:62002 --serial-number 3100000$n --state printer$n.state &
  done
  krvctl flash firmware.krvbin tcp:127.0.0.2 tcp:127.0.0.3 ... tcp:127.0.0.9

Exit status: 0 after Ctrl-C or SIGTERM, 1 when a link cannot be opened (or its name belongs to
another running krvsim), 2 for bad usage or an unusable --state file.
)";
}

// Works from left to right and stops at the first mistake, returning with error set and the
// options before it already stored. When a single-valued option is repeated the last one wins,
// whereas repeated --status lists add up.
CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine c;
    // These record that an option was named at all, which decides after the loop whether the
    // default links apply.
    bool serialGiven = false, tcpGiven = false;
    Faults& f = c.options.faults;
    // Makes the checker for one integer option. The inner closure refers to the caller's int
    // itself and not to the parameter, so it stays valid after this call returns, but only as long
    // as c exists. The limits are copied into it.
    auto intoInt = [](int& target, long long low, long long high) {
        return [&target, low, high](const std::string& v) {
            long long value = 0;
            // Parsing in long long lets a value such as 3000000000 be read and refused by its
            // range; the cast below then cannot cut anything off, because the limits used in the
            // table fit an int.
            if (!toNumber(v, low, high, value))
                return false;
            target = static_cast<int>(value);
            return true;
        };
    };
    // The lower limit differs by use: a port to listen on may be 0, which lets the system choose,
    // but the port replies are sent to must be a real one, so it starts at 1.
    auto intoPort = [](std::uint16_t& target, long long low) {
        return [&target, low](const std::string& v) {
            long long value = 0;
            if (!toNumber(v, low, 65535, value))
                return false;
            target = static_cast<std::uint16_t>(value);
            return true;
        };
    };
    // Paths must not be empty, but identification texts may be: "--model=" sets an empty model.
    // The target is overwritten even when the value is refused.
    auto intoText = [](std::string& target, bool mayBeEmpty) {
        return [&target, mayBeEmpty](const std::string& v) {
            target = v;
            return mayBeEmpty || !v.empty();
        };
    };
    // 2 to the power of 30, which still fits the int these counts are stored in.
    constexpr long long kCountLimit = 1 << 30;
    constexpr long long kLastBlock = 0xFFFE; // FFFF numbers the end frame
    // Options that take a value: name -> what to do with it (false: the value is wrong).
    const std::map<std::string, std::function<bool(const std::string&)>> valued = {
        {"--serial",
         [&](const std::string& v) {
             serialGiven = true;
             return intoText(c.options.serialLink, false)(v);
         }},
        {"--tcp",
         [&](const std::string& v) {
             tcpGiven = true;
             return parseHostPort(v, c.options.tcpHost, c.options.tcpPort);
         }},
        {"--boot-port", intoPort(c.options.bootPort, 0)},
        {"--boot-reply-port", intoPort(c.options.bootReplyPort, 1)},
        {"--state", intoText(c.options.stateFile, false)},
        {"--firmware-out", intoText(c.options.firmwareOut, false)},
        {"--model", intoText(c.model, true)},
        {"--maker", intoText(c.maker, true)},
        {"--firmware", intoText(c.firmware, true)},
        {"--serial-number", intoText(c.serialNumber, true)},
        {"--status", [&](const std::string& v) { return parseStatus(v, c.status); }},
        {"--silence-after-commands", intoInt(f.silenceAfterCommands, 0, kCountLimit)},
        {"--silence-after-blocks", intoInt(f.silenceAfterBlocks, 0, kCountLimit)},
        {"--error-at-block", intoInt(f.errorAtBlock, 0, kLastBlock)},
        {"--greeting-at-block", intoInt(f.greetingAtBlock, 0, kLastBlock)},
        {"--garbage-reply", intoInt(f.garbageReply, 1, kCountLimit)},
        {"--reply-delay", intoInt(f.replyDelayMs, 0, 600'000)},
        {"--udp-from",
         [&](const std::string& v) {
             // The address is kept as text; parsing it here only decides whether it is accepted.
             f.udpFrom = v;
             return parseIpv4(v).has_value();
         }},
        {"--pace", intoInt(f.paceBitsPerSecond, 10, 100'000'000)},
        {"--log-file", intoText(c.logFile, false)},
        {"--make-image", intoText(c.makeImagePath, false)}, // its block count follows below
        {"--stall-at-byte", intoInt(f.stallAtByte, 0, kCountLimit)},
        {"--stall-ms", intoInt(f.stallMs, 0, 600'000)},
        {"--hang-up-after-blocks", intoInt(f.hangUpAfterBlocks, 0, kLastBlock)},
        {"--trickle-ms", intoInt(f.trickleMs, 1, 600'000)},
        {"--greet-every-blocks", intoInt(f.greetingEveryBlocks, 1, kCountLimit)},
    };
    // The index also moves inside the body, once for a value given as a separate argument and once
    // more for the block count of --make-image.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        // "--name=value" is "--name value".
        const std::size_t equals = arguments[i].find('=');
        // Only names with two dashes can be joined, so "-v=1" ends as an unknown option. The split
        // is at the first equals sign: "--model=A=B" gives the value "A=B".
        const bool joined = arguments[i].rfind("--", 0) == 0 && equals != std::string::npos;
        const std::string arg = joined ? arguments[i].substr(0, equals) : arguments[i];
        // Without this test "--verbose=1" would be cut to "--verbose" and match the switch below,
        // and its value would be silently lost. An unknown name with a value is refused here too.
        if (joined && valued.find(arg) == valued.end()) {
            c.error = "\"" + arguments[i] + "\": " + arg + " is no option that takes a value";
            return c;
        }
        // Parsing goes on after the help switch, so a wrong option later on still sets error; the
        // caller may find both.
        if (arg == "-h" || arg == "--help") {
            c.help = true;
        } else if (arg == "--version") {
            c.version = true;
        } else if (arg == "-v" || arg == "--verbose") {
            c.verbose = true;
        } else if (arg == "--split-replies") {
            f.splitReplies = true;
        } else if (arg == "--greet-on-esc-b") {
            f.greetOnBootRequest = true;
        } else if (arg == "--pace-receive") {
            f.paceReceive = true;
        } else if (arg == "--no-restart-answer") {
            f.noRestartAnswer = true;
        } else if (arg == "--ignore-factory") {
            f.ignoreFactory = true;
        } else if (arg == "--check-speed") {
            c.options.checkLineSpeed = true;
        } else if (const auto it = valued.find(arg); it != valued.end()) {
            // A joined value may be empty and is left to the option's checker. A separate value is
            // taken whatever it looks like: after "--state", the argument "--verbose" becomes the
            // file name.
            if (!joined && i + 1 == arguments.size()) {
                c.error = arg + " needs a value";
                return c;
            }
            const std::string value = joined ? arguments[i].substr(equals + 1) : arguments[++i];
            if (!it->second(value)) {
                c.error = "bad value for " + arg + ": \"" + value + "\"";
                return c;
            }
            // Runs only once the file name has been accepted, and relies on i still standing on
            // the argument that held it.
            if (arg == "--make-image" && !takeBlockCount(arguments, i, c))
                return c;
        } else {
            c.error = "unknown option \"" + arg + "\"";
            return c;
        }
    }
    // Naming one link turns the other off; only when neither is named are both offered. The TCP
    // host and port need no assignment here, as they keep their initial values.
    if (!serialGiven && !tcpGiven) {
        serialGiven = tcpGiven = true;
        c.options.serialLink = kDefaultSerialLink;
    }
    c.options.serial = serialGiven;
    c.options.tcp = tcpGiven;
    return c;
}

// Returns an empty string when the path can be used, otherwise a message for the user. A file that
// does not exist yet is accepted as long as its folder allows one to be created.
std::string checkStateFile(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return path + " is a folder";
        if (::access(path.c_str(), R_OK) != 0)
            return "cannot read " + path + ": " + std::strerror(errno);
    } else if (errno != ENOENT) {
        // ENOENT also means that a folder on the way is missing; that case passes here and is
        // caught by the folder test below.
        return "cannot use " + path + ": " + std::strerror(errno);
    }
    // "printer.state" gives ".", "/printer.state" gives "/", and "data/printer.state" gives
    // "data". The root needs its own case because cutting at index 0 would leave an empty name.
    const std::size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    // Creating or replacing an entry takes write and search permission on the folder, so both are
    // asked for. The write permission of an existing file itself is not tested.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return "cannot write " + path + " (its folder " + folder + ": " + std::strerror(errno) +
               ")";
    return "";
}

} // namespace krvsim
