// ports: the serial ports the configurator would list, read from the system now, so an adapter
// plugged in a moment ago is there.

#include <algorithm>

#include "ctl/Commands.h"
#include "ctl/Report.h"
#include "zcomm/PortList.h"

namespace krvctl {

namespace {

// Two spaces between a port's name and its description.
constexpr int kDescriptionGap = 2;

std::vector<PortEntry> systemPorts() {
    std::vector<PortEntry> ports;
    for (const SerialPortEntry& port : SerialPorts())
        ports.push_back({port.name, port.path, port.tooltip});
    return ports;
}

// One port a line: its name first, so that `awk '{print $1}'` gives what serial:NAME takes, and
// the USB adapter's description in a column after the names where the system knows one.
QString portLines(const std::vector<PortEntry>& ports) {
    qsizetype nameWidth = 0;
    for (const PortEntry& port : ports)
        nameWidth = std::max(nameWidth, port.name.size());
    QString text;
    for (const PortEntry& port : ports) {
        if (port.description.isEmpty())
            text += port.name;
        else
            text += port.name.leftJustified(nameWidth + kDescriptionGap) + port.description;
        text += u'\n';
    }
    return text;
}

} // namespace

int runPorts(const CommandLine& line, Console& console) {
    const std::vector<PortEntry> ports = systemPorts();
    if (line.json)
        console.out << portsReport(ports) << '\n';
    else
        console.out << portLines(ports);
    return kExitDone;
}

} // namespace krvctl
