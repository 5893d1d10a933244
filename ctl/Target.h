#pragma once
// A TARGET of krvctl: which printer a command talks to, and over which link.
//
//   serial:NAME[@BAUD][,FLOW]
//                        NAME as the port list shows it (ttyUSB0) or a device path
//                        (/dev/ttyUSB0, ./link). BAUD is one of the printer's RS-232 speeds (the
//                        configurator's speed list, 115200 down to 600), 115200 when left out.
//                        FLOW is rtscts, xonxoff or none; rtscts (the printer's factory setting)
//                        when left out.
//   PATH[@BAUD][,FLOW]   a bare device path (one with a '/'): the same as serial:PATH...
//   tcp:HOST[:PORT]      HOST a name or a dotted address; PORT 1..65535, 62002 when left out
//                        (the printer's command port).
//
// parseTarget is pure: it checks the syntax and the numbers only; whether the device exists or
// the host answers is found out when the link is opened. A bad target gives an error text that
// names the target and what is wrong with it, ready to follow "krvctl: ".

#include <QString>
#include <variant>

#include "printer/FactoryLink.h"

namespace krvctl {

enum class TargetKind { Serial, Tcp };
// The serial line's handshake; the printer's own setting must match it.
enum class SerialFlow { RtsCts, XonXoff, None };

inline constexpr int kDefaultSerialSpeed = 115200;                    // bit/s
inline constexpr int kDefaultPrinterTcpPort = kPrinterFactoryTcpPort; // the command port
inline constexpr int kMinTcpPort = 1;
inline constexpr int kMaxTcpPort = 65535;

struct Target {
    TargetKind kind = TargetKind::Serial;
    QString device;                       // serial: the device path, "/dev/" + NAME for a bare name
    int speed = 0;                        // serial: bit/s
    QString host;                         // tcp
    int port = 0;                         // tcp
    SerialFlow flow = SerialFlow::RtsCts; // serial
    bool operator==(const Target&) const = default;
};

// Either the target or the error text.
using TargetParse = std::variant<Target, QString>;

TargetParse parseTarget(const QString& text);

// The target written back in its full form, defaults spelled out: "serial:/dev/ttyUSB0@115200",
// "tcp:192.168.0.100:62002". Reports name targets this way. A flow control other than RTS/CTS
// follows the speed ("serial:/dev/ttyUSB0@9600,none"); the default one is left out, so that the
// names scripts already match stay as they were.
QString targetText(const Target& target);

// The speeds a serial target may name, fastest first, as the configurator lists them.
QString serialSpeedList(); // "115200, 57600, ..., 600"
// The flow controls a serial target may name, the default first.
QString serialFlowList(); // "rtscts, xonxoff, none"

} // namespace krvctl
