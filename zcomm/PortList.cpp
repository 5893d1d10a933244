#include "zcomm/PortList.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <algorithm>

namespace {

QStringList pseudoTerminalLinks() {
    QStringList names;
    const QDir dev(QStringLiteral("/dev"));
    const QFileInfoList entries = dev.entryInfoList(
        {QStringLiteral("tty*")}, QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        if (entry.isSymLink() && entry.canonicalFilePath().startsWith(QStringLiteral("/dev/pts/")))
            names << entry.fileName();
    }
    return names;
}

} // namespace

QStringList SerialPortNames() {
    QStringList names;
    for (const QSerialPortInfo& port : QSerialPortInfo::availablePorts())
        names << port.portName();
    names << pseudoTerminalLinks();
    names.removeDuplicates();
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
    return names;
}

QString SerialDevicePath(const QString& name) {
    return name.isEmpty() ? QString() : QStringLiteral("/dev/") + name;
}

