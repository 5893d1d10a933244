#pragma once
// The command line of krvsim, parsed into emulator options. Pure: parseCommandLine() only looks
// at its arguments, so the tests can check every option without starting a program.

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
    bool help = false;
    std::string error; // not empty: the arguments are wrong, error says why
};

CommandLine parseCommandLine(const std::vector<std::string>& arguments);
std::string usageText();

} // namespace krvsim
