// ports: the serial ports the configurator would list, read from the system now, so an adapter
// plugged in a moment ago is there.

#include <algorithm>

#include "ctl/Commands.h"
#include "ctl/Report.h"
#include "zcomm/PortList.h"

namespace krvctl {

namespace {

// Two spaces between the columns.
constexpr int kColumnGap = 2;

std::vector<PortEntry> systemPorts() {
    std::vector<PortEntry> ports;
    for (const SerialPortEntry& port : SerialPorts())
        ports.push_back({port.name, port.path, port.tooltip});
    return ports;
}

// One port a line in aligned columns: its name first, so that `awk '{print $1}'` gives what
// serial:NAME takes, then its device path (a target as it stands), then the adapter's
// description and serial number where the system knows them.
QString portLines(const std::vector<PortEntry>& ports) {
    qsizetype nameWidth = 0;
    qsizetype pathWidth = 0;
    for (const PortEntry& port : ports) {
        nameWidth = std::max(nameWidth, port.name.size());
        pathWidth = std::max(pathWidth, port.path.size());
    }
    QString text;
    for (const PortEntry& port : ports) {
        QString line = port.name.leftJustified(nameWidth + kColumnGap) +
                       port.path.leftJustified(pathWidth + kColumnGap) + port.description;
        while (line.endsWith(u' '))
            line.chop(1);
        text += line + u'\n';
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
