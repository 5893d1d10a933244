// ports: the serial ports the configurator would list, read from the system now, so an adapter
// plugged in a moment ago is there.

#include "ctl/Commands.h"
#include "ctl/Report.h"
#include "zcomm/PortList.h"

namespace krvctl {

namespace {

std::vector<PortEntry> systemPorts() {
    std::vector<PortEntry> ports;
    for (const SerialPortEntry& port : SerialPorts())
        ports.push_back({port.name, port.path, port.tooltip});
    return ports;
}

} // namespace

int runPorts(const CommandLine& line, Console& console) {
    const std::vector<PortEntry> ports = systemPorts();
    if (line.json)
        console.out << portsReport(ports) << '\n';
    else
        console.out << portsTable(ports);
    return kExitDone;
}

} // namespace krvctl
