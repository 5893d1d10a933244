#pragma once
// The serial ports a user can pick (the drop-down list that shows them is in
// zcomm/PortComboBox.h).
//
// The list holds the system's serial ports (those QSerialPortInfo knows: ttyS*, ttyUSB*, ttyACM*
// …) plus the /dev/tty* entries that are symbolic links to a pseudo-terminal (the virtual
// null-modem links that socat and the printer emulator offer in place of a real port). It is read
// again every time the drop-down opens, so a USB adapter plugged in after the start appears.
// The list shows the bare name ("ttyUSB0"); a USB adapter's description and serial number are the
// item's tooltip; the device path ("/dev/ttyUSB0") is the item's data.

#include <QList>
#include <QLoggingCategory>
#include <QString>
#include <QStringList>

struct SerialPortEntry {
    QString name;    // as shown: "ttyUSB0"; a path outside /dev is shown whole
    QString path;    // the device to open: "/dev/ttyUSB0"
    QString tooltip; // "USB-Serial Controller, serial number 1234"; "" when the system has none
};

// The system's ports and the pseudo-terminal links, each once, sorted alphabetically regardless
// of letter case.
QList<SerialPortEntry> SerialPorts();
// Their names only.
QStringList SerialPortNames();

// The name the list shows for a device path: "/dev/ttyUSB0" -> "ttyUSB0", "/dev/pts/3" ->
// "pts/3"; a path outside /dev stays whole.
QString SerialPortName(const QString& path);
// The device path of a name from the list: "ttyUSB0" -> "/dev/ttyUSB0"; a name that is a path
// already (a --port outside /dev) is returned as it is; "" for "".
QString SerialDevicePath(const QString& name);

// The port list's tracing category (krv.zcomm.portlist).
Q_DECLARE_LOGGING_CATEGORY(lcPortList)
