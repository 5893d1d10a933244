/*
 * Collects ports from QSerialPortInfo and from pseudo-terminal links in /dev, drops repeated names
 * and sorts the rest. Nothing is cached: SerialPorts() scans anew on each call, and so does
 * SerialPortNames() through it, so two calls can differ. The two functions that convert between
 * name and path work on the text alone and do not check that a device exists.
 */
#include "zcomm/PortList.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSerialPortInfo>
#include <algorithm>

Q_LOGGING_CATEGORY(lcPortList, "krv.zcomm.portlist", QtWarningMsg)

namespace {

const QString kDevPrefix = QStringLiteral("/dev/");

QString usbTooltip(const QSerialPortInfo& port) {
    QStringList parts;
    if (!port.description().isEmpty())
        parts << port.description();
    // Some ports give the same text twice: description A, manufacturer A and serial number 7
    // become "A, serial number 7".
    if (!port.manufacturer().isEmpty() && port.manufacturer() != port.description())
        parts << port.manufacturer();
    if (!port.serialNumber().isEmpty())
        parts << QStringLiteral("serial number %1").arg(port.serialNumber());
    return parts.join(QStringLiteral(", "));
}

QList<SerialPortEntry> pseudoTerminalLinks() {
    QList<SerialPortEntry> links;
    const QDir dev(QStringLiteral("/dev"));
    const QFileInfoList entries = dev.entryInfoList(
        {QStringLiteral("tty*")}, QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        // canonicalFilePath() follows a chain of links to its end and is empty for a dangling one,
        // which is therefore left out. The entry keeps the link's own path, not the /dev/pts
        // target.
        if (entry.isSymLink() && entry.canonicalFilePath().startsWith(QStringLiteral("/dev/pts/")))
            links.append({entry.fileName(), entry.filePath(), QString()});
    }
    return links;
}

// Digits compare as characters, so ttyS10 comes before ttyS2.
bool lessByName(const SerialPortEntry& a, const SerialPortEntry& b) {
    return QString::compare(a.name, b.name, Qt::CaseInsensitive) < 0;
}

} // namespace

QList<SerialPortEntry> SerialPorts() {
    QList<SerialPortEntry> ports;
    QStringList seen;
    const auto addOnce = [&](const SerialPortEntry& entry) {
        // The first entry with a name wins, so a port from QSerialPortInfo keeps its tooltip when
        // a link has the same name.
        if (!seen.contains(entry.name)) {
            seen << entry.name;
            ports << entry;
        }
    };
    for (const QSerialPortInfo& port : QSerialPortInfo::availablePorts())
        addOnce({port.portName(), port.systemLocation(), usbTooltip(port)});
    for (const SerialPortEntry& link : pseudoTerminalLinks())
        addOnce(link);
    std::sort(ports.begin(), ports.end(), lessByName);
    return ports;
}

QStringList SerialPortNames() {
    QStringList names;
    for (const SerialPortEntry& port : SerialPorts())
        names << port.name;
    return names;
}

QString SerialPortName(const QString& path) {
    return path.startsWith(kDevPrefix) ? path.mid(kDevPrefix.size()) : path;
}

QString SerialDevicePath(const QString& name) {
    // Only a leading slash marks a full path: "pts/3" still becomes "/dev/pts/3".
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')))
        return name;
    return kDevPrefix + name;
}
