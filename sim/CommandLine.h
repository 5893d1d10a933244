#pragma once
// The command line of krvsim, parsed into emulator options. Pure: parseCommandLine() only looks
// at its arguments, so the tests can check every option without starting a program. A valued
// option takes its value as the next argument or after "=" (--tcp 127.0.0.1:62002,
// --tcp=127.0.0.1:62002).

#include <string>
#include <vector>

#include "sim/Sim.h"

namespace krvsim {

constexpr const char* kDefaultSerialLink = "/dev/ttyKRV0";

struct CommandLine {
    SimOptions options;                               // without callbacks
    StatusBits status;                                // the sensors at start
    std::string model, maker, firmware, serialNumber; // "" = the emulator's default
    bool verbose = false;
    std::string logFile; // --log-file: the log lines, with timestamps, go here as well
    bool help = false;
    bool version = false;
    // --make-image FILE BLOCKS: write a test image of BLOCKS blocks to FILE and end.
    std::string makeImagePath;
    int makeImageBlocks = 0;
    std::string error; // not empty: the arguments are wrong, error says why
};

CommandLine parseCommandLine(const std::vector<std::string>& arguments);
std::string usageText();

// Looks at the file system (the only check here that does): the --state file must be readable
// when it exists, and its folder writable, since every store rewrites it through a new file in
// that folder. Returns "" when it will do, else what is wrong with it.
std::string checkStateFile(const std::string& path);

} // namespace krvsim
