#pragma once
// The serial ports a user can pick, as the port lists of krvconfig and krvload-com show them.

#include <QString>
#include <QStringList>

// The system's serial ports (those QSerialPortInfo knows) plus the /dev/tty* entries that are
// symbolic links to a pseudo-terminal (the virtual null-modem links tools such as socat and the
// printer emulator offer in place of a real port). Names without "/dev/", each once, sorted
// alphabetically regardless of letter case. Empty when the system has none.
QStringList SerialPortNames();

// The device path of a name from that list ("/dev/" + name); "" for an empty name.
QString SerialDevicePath(const QString& name);

