// info, get, set and factory: one printer session each.

#include "ctl/Commands.h"

namespace krvctl {

namespace {
int notYet(Console& console) {
    console.err << "krvctl: this command is not available yet\n";
    return kExitPrinterFailed;
}
} // namespace

int runInfo(const CommandLine&, Console& console) {
    return notYet(console);
}
int runGet(const CommandLine&, Console& console) {
    return notYet(console);
}
int runSet(const CommandLine&, Console& console) {
    return notYet(console);
}
int runFactory(const CommandLine&, Console& console) {
    return notYet(console);
}

} // namespace krvctl
