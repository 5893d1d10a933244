#pragma once
// The pure part of `krvctl scan`: which addresses a network holds, in which order and for how
// long each serial speed is tried, and how what was found is written (the target strings the
// other commands take, the table, the JSON lines, the progress events). How a printer is told
// from other devices is in ScanChecks.h.
//
// Serial: the model question GS I 43 goes out at each speed of the printer's list, 115200 (the
// factory speed) first, then the others from fastest to slowest. Each speed waits the wire time
// of the question and of a model reply of kModelReplyBytes, plus kModelReplySlackMs; a port with
// no printer therefore costs at most serialSweepBoundMs().
//
// TCP: every host address of an IPv4 network given as ADDRESS/PREFIX (a bare address is a /32),
// at most kWidestScanPrefix wide.
//
// Texts from outside (a device's identification, a port's path, an adapter's name) reach the
// plain output only through escapeControls (Report.h): the table and the miss lines escape them.

#include <QString>
#include <QtGlobal>
#include <optional>
#include <variant>
#include <vector>

namespace krvctl {

// ---- serial speeds ------------------------------------------------------------------------------

// A model reply as the wait allows for it: header byte, up to ten characters of text, 00.
inline constexpr int kModelReplyBytes = 12;
// What a printer needs to turn the question round, on top of the bytes' wire time.
inline constexpr int kModelReplySlackMs = 200;

// The speeds in the order they are tried: 115200, 57600, ..., 600.
std::vector<int> serialSweepSpeeds();
// `bytes` on the wire at `speed` bit/s: 10 bits a byte, rounded up to whole ms.
int lineMs(int speed, int bytes);
// How long the model question waits at `speed` bit/s: question and reply on the wire (10 bits a
// byte, rounded up to whole ms) plus kModelReplySlackMs.
int modelWaitMs(int speed);
// The sum of modelWaitMs over all speeds: what a port with no printer costs at most.
int serialSweepBoundMs();

// Whether a complete identification reply is a model's text: not empty, and nothing but
// printable characters (a line that merely happened to carry a 00 is not a model).
bool isModelText(const QString& text);

// ---- networks -----------------------------------------------------------------------------------

// Linux sends a connect's SYN again 1 s and 3 s after the first: the limit leaves room for the
// third, so that a SYN or SYN-ACK lost on the way does not hide a printer.
inline constexpr int kTcpConnectLimitMs = 3500;
// Each request over TCP: the printer's own limit and room for a lost segment to be sent again.
inline constexpr int kTcpRequestWaitMs = 2500;
inline constexpr int kTcpRequests = 5; // model, maker, firmware, serial number, set-2 block
// A TCP probe's overall limit: no device, however it talks, holds an address longer.
inline constexpr int kTcpProbeLimitMs = kTcpConnectLimitMs + kTcpRequests * kTcpRequestWaitMs;
// Connects in flight: at most this many, fewer when the descriptor limit is lower.
inline constexpr int kMostConnectsAtOnce = 8192;

inline constexpr int kWidestScanPrefix = 16;

struct HostRange {
    quint32 first = 0; // the first host address, host byte order
    quint32 count = 0; // how many, consecutive
    bool operator==(const HostRange&) const = default;
};

// "192.168.0.0/24" -> 192.168.0.1 .. 192.168.0.254; "10.0.0.7" -> that address; a /31 holds its
// two addresses, any wider network all but its network and broadcast addresses. Host bits set in
// the address are ignored ("192.168.0.57/24" is 192.168.0.0/24). The error text says what is
// wrong, ready to follow "scan: ".
std::variant<HostRange, QString> parseNetwork(const QString& text);
// "a.b.c.d", as the records' addresses are written.
QString dottedAddress(quint32 address);

// ---- results ------------------------------------------------------------------------------------

// "serial:/dev/ttyUSB0@9600,xon-xoff" for the record's flow-control code (FlowControl's);
// RTS/CTS, what a target without a suffix opens with, gets no suffix; an unknown code none
// either.
QString serialTargetText(const QString& device, int speed, std::optional<quint32> flowCode);
// "tcp:192.168.0.57", with ":PORT" when the port is not the printer's 62002.
QString tcpTargetText(const QString& host, int port);

struct FoundPrinter {
    QString link; // the target string
    QString model;
    QString maker;
    QString firmware;
    QString serialNumber;
};

// Something tried that is not a printer found: a port that would not open, one that talks but
// does not answer as a printer does, an address that refused.
struct ScanMiss {
    QString what;   // the port's device path or the address
    QString result; // "busy", "denied", "error", "not_printer", "bootloader", "silent", "refused"
    QString reason; // one line for the user
};

struct ScanSummary {
    int tried = 0;
    int found = 0;
    int busy = 0;       // serial: held by another program
    int denied = 0;     // serial: no permission to open it
    int errors = 0;     // could not be opened otherwise, or the link failed half-way
    int notPrinter = 0; // answers, but not as a KRV printer does
    int bootloader = 0; // answers the bootloader's way: a printer waiting in its bootloader
    int silent = 0;     // tcp: no connection within the limit, serial: no byte at any speed
    int refused = 0;    // tcp
    double seconds = 0;
};

// The miss as one line: "PORT: reason" (a reason that names its port already stands alone),
// escaped.
QString missLine(const ScanMiss& miss);

// One line a printer, columns aligned: LINK, MODEL, FIRMWARE, SERIAL; the heading first. Every
// cell escaped.
QString printerTable(const std::vector<FoundPrinter>& printers);
// {"firmware":…,"link":…,"maker":…,"model":…,"serial_number":…}
QString printerJson(const FoundPrinter& printer);
// {"bootloader":…,"busy":…,"denied":…,"errors":…,"found":…,"not_printer":…,"refused":…,
//  "seconds":…,"silent":…,"summary":"serial"|"tcp","tried":…} plus
//  "misses":[{"reason","result","what"}] when given.
QString summaryJson(const QString& scanKind, const ScanSummary& summary,
                    const std::vector<ScanMiss>& misses);
// "12 tried, 2 found, 1 busy, ..." (the counts that are not zero after tried and found) in
// `seconds` s.
QString summaryLine(const ScanSummary& summary);

// Progress, for standard error: how many of `total` are done and found after `seconds`.
struct ScanProgress {
    int done = 0;
    int total = 0;
    int found = 0;
    double seconds = 0;
};
// {"done":…,"event":"progress","found":…,"scan":"serial"|"tcp","seconds":…,"total":…}
QString progressJson(const QString& scanKind, const ScanProgress& progress);
// "scanning: 312/65534, 2 found"
QString progressLine(const ScanProgress& progress);

} // namespace krvctl
