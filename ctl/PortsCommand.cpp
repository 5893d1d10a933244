// ports: the serial ports the configurator would list.

#include "ctl/Commands.h"

namespace krvctl {

int runPorts(const CommandLine&, Console& console) {
    console.err << "krvctl: this command is not available yet\n";
    return kExitPrinterFailed;
}

} // namespace krvctl
