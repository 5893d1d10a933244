#pragma once
// A TARGET of krvctl: which printer a command talks to, and over which link.
//
//   serial:NAME[@BAUD][,FLOW]
//                        NAME as the port list shows it (ttyUSB0) or a device path
//                        (/dev/ttyUSB0, ./link). BAUD is one of the printer's RS-232 speeds (the
//                        configurator's speed list, 115200 down to 600), 115200 when left out.
//                        FLOW is rts-cts, xon-xoff or none in any spelling (rtscts, RTS/CTS:
//                        printer/FlowControl.h); rts-cts (the printer's factory setting) when
//                        left out.
//   NAME[@BAUD][,FLOW]   a bare port name the port list shows (ttyS0): the same as serial:NAME...
//                        Only a listed name counts: a word without a '/' is never a file of the
//                        current folder (that is ./NAME) nor a host (that is tcp:NAME).
//   PATH[@BAUD][,FLOW]   a bare device path (one with a '/'): the same as serial:PATH...
//   tcp:HOST[:PORT]      HOST a name or a dotted address; PORT 1..65535, 62002 when left out
//                        (the printer's command port).
//
// parseTarget is pure: it checks the syntax and the numbers only (and, for a bare name, whether
// the port list it is given holds it); whether the device exists or the host answers is found out
// when the link is opened. A bad target gives an error text that names the target and what is
// wrong with it, ready to follow "krvctl: ".

#include <QString>
#include <QStringList>
#include <functional>
#include <variant>

#include "printer/FactoryLink.h"
#include "printer/FlowControl.h"

namespace krvctl {

enum class TargetKind { Serial, Tcp };

inline constexpr int kDefaultSerialSpeed = 115200;                    // bit/s
inline constexpr int kDefaultPrinterTcpPort = kPrinterFactoryTcpPort; // the command port
inline constexpr int kMinTcpPort = 1;
inline constexpr int kMaxTcpPort = 65535;

struct Target {
    TargetKind kind = TargetKind::Serial;
    QString device; // serial: the device path, "/dev/" + NAME for a bare name
    int speed = 0;  // serial: bit/s
    QString host;   // tcp
    int port = 0;   // tcp
    FlowControl flow = kFactoryFlowControl; // serial: the handshake the printer's set 2 holds
    bool operator==(const Target&) const = default;
};

// Either the target or the error text.
using TargetParse = std::variant<Target, QString>;

// The names of the serial ports the system lists now ("ttyS0", "ttyUSB0"), asked only when a
// target is a bare name. Empty: no bare name is a target.
using PortNames = std::function<QStringList()>;

TargetParse parseTarget(const QString& text, const PortNames& listedPorts = {});

// The target written back in its full form, defaults spelled out: "serial:/dev/ttyUSB0@115200",
// "tcp:192.168.0.100:62002". Reports name targets this way. A flow control other than RTS/CTS
// follows the speed as its word ("serial:/dev/ttyUSB0@9600,xon-xoff"); the default one is left
// out, so that the names scripts already match stay as they were.
QString targetText(const Target& target);

// The speeds a serial target may name, fastest first, as the configurator lists them.
QString serialSpeedList(); // "115200, 57600, ..., 600"
// The flow controls a serial target may name, as their words, the default first.
QString serialFlowList(); // "rts-cts, xon-xoff, none"

} // namespace krvctl
