// flash: one flashing session per target, all at once.

#include "ctl/Commands.h"

namespace krvctl {

int runFlash(const CommandLine&, Console& console) {
    console.err << "krvctl: this command is not available yet\n";
    return kExitPrinterFailed;
}

} // namespace krvctl
