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
        if (entry.isSymLink() && entry.canonicalFilePath().startsWith(QStringLiteral("/dev/pts/")))
            links.append({entry.fileName(), entry.filePath(), QString()});
    }
    return links;
}

bool lessByName(const SerialPortEntry& a, const SerialPortEntry& b) {
    return QString::compare(a.name, b.name, Qt::CaseInsensitive) < 0;
}

int indexOfPath(const QComboBox* box, const QString& path) {
    return path.isEmpty() ? -1 : box->findData(path);
}

} // namespace

QList<SerialPortEntry> SerialPorts() {
    QList<SerialPortEntry> ports;
    QStringList seen;
    const auto addOnce = [&](const SerialPortEntry& entry) {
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
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')))
        return name;
    return kDevPrefix + name;
}

TPortComboBox::TPortComboBox(QWidget* parent) : QComboBox(parent) {}

void TPortComboBox::AddPort(const QString& path) {
    const QString absolute = QFileInfo(path).absoluteFilePath();
    if (!addedPaths_.contains(absolute))
        addedPaths_ << absolute;
    FillPortList(this);
    setCurrentIndex(indexOfPath(this, absolute));
    qCDebug(lcPortList) << "added" << absolute << "as" << currentText() << "and selected it";
}

QString TPortComboBox::SelectedPath() const {
    return currentIndex() < 0 ? QString() : currentData().toString();
}

void TPortComboBox::showPopup() {
    FillPortList(this); // an adapter plugged in since the last look shows up now
    QComboBox::showPopup();
}

void FillPortList(QComboBox* box) {
    QList<SerialPortEntry> ports = SerialPorts();
    if (const auto* portBox = qobject_cast<const TPortComboBox*>(box)) {
        for (const QString& path : portBox->addedPaths_) {
            const QString name = SerialPortName(path);
            if (std::none_of(ports.begin(), ports.end(),
                             [&](const SerialPortEntry& p) { return p.path == path; }))
                ports.append({name, path, QString()});
        }
    }
    const bool firstFill = box->count() == 0;
    const QString selectedPath =
        box->currentIndex() >= 0 ? box->currentData().toString() : QString();
    const QString typed = box->isEditable() ? box->currentText() : QString();

    const QSignalBlocker quiet(box); // a re-read is no choice of the user's
    box->clear();
    for (const SerialPortEntry& port : ports) {
        box->addItem(port.name, port.path);
        if (!port.tooltip.isEmpty())
            box->setItemData(box->count() - 1, port.tooltip, Qt::ToolTipRole);
    }
    if (firstFill || !selectedPath.isEmpty()) {
        const int kept = indexOfPath(box, selectedPath);
        box->setCurrentIndex(kept >= 0 ? kept : (box->count() > 0 ? 0 : -1));
    } else {
        box->setCurrentIndex(-1);
    }
    if (box->isEditable() && box->currentIndex() < 0)
        box->setEditText(typed);
    qCDebug(lcPortList) << box->objectName() << "lists" << box->count() << "ports, selected"
                        << box->currentText();
}
