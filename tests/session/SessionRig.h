#pragma once
// The printer session's tests share this rig: the emulator on a pseudo-terminal and a loopback
// TCP port with a session on it (Rig), or a line whose far end the test plays byte by byte
// (LineRig). Qt Core only: the session's tests link no widget library, which is what proves the
// session needs none.
//
// Each wait is sized to what it waits for, with room for a loaded machine, so that a test that
// fails does so in seconds; KRV_WAIT_COMPARE fails as soon as its limit has passed (QTRY_* would
// wait twice more before it reports).

#include <QCoreApplication>
#include <QTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "EmulatorSupport.h"
#include "LoopbackPorts.h"
#include "PtyPair.h"
#include "SessionEvents.h"
#include "TalkingDevice.h"
#include "session/PrinterSession.h"
#include "sim/Sim.h"

// Identification, status and both sets at 115200 bit/s or over loopback take a fraction of a
// second.
inline constexpr int kReadLimitMs = 5000;
// A whole read at 1200 bit/s: three records and the texts at 120 bytes a second.
inline constexpr int kSlowReadLimitMs = 15000;
// The set-2 write's block pause, the printer's restart pause of about 7 s (7.3 s at 9600
// bit/s), then identification, status and set 2 read over the new link.
inline constexpr int kReconnectLimitMs = 15000;

// Waits until actual == expected, for at most limitMs; then compares, so that a failure shows
// both values.
#define KRV_WAIT_COMPARE(actual, expected, limitMs)                                                \
    do {                                                                                           \
        if (!QTest::qWaitFor([&] { return (actual) == (expected); }, (limitMs)))                   \
            QCOMPARE(actual, expected);                                                            \
    } while (false)

using Link = krvsim::LinkKind;
using Field = PrinterSession::IdentificationField;
using Status = PrinterSession::StatusRequest;

// The emulator on a pseudo-terminal and on a free loopback TCP port. At the factory line speed
// the emulator checks the pty's speed, so that bytes sent at any other speed are lost as on a
// real line. A slower line is played by pacing instead: the emulator's bytes leave no faster than
// `lineSpeed` (serial and TCP alike), and the session opens its port at that speed.
struct Printer {
    explicit Printer(krvsim::Faults faults = {}, int speed = kFactoryLineSpeed) : lineSpeed(speed) {
        krvsim::SimOptions options;
        options.serial = true;
        options.checkLineSpeed = lineSpeed == kFactoryLineSpeed;
        options.tcp = true;
        options.tcpPort = 0;
        options.bootPort = 0;
        if (lineSpeed != kFactoryLineSpeed)
            faults.paceBitsPerSecond = lineSpeed;
        options.faults = faults;
        sim = std::make_unique<krvsim::Emulator>(options);
        started = startEmulator(*sim);
    }
    PrinterSession::SerialLink serial() const {
        return {QString::fromStdString(sim->SlavePath()), lineSpeed, FlowControl::none};
    }
    PrinterSession::TcpLink tcp() const {
        return {QStringLiteral("127.0.0.1"), QString::number(sim->TcpPort())};
    }
    static constexpr int kFactoryLineSpeed = 115200;
    int lineSpeed;
    std::unique_ptr<krvsim::Emulator> sim;
    bool started = false;
};

// An emulated printer and a session with its events recorded.
struct Rig {
    explicit Rig(krvsim::Faults faults = {}, int lineSpeed = Printer::kFactoryLineSpeed)
        : printer(faults, lineSpeed), events(session) {}

    // Opens the link of the given kind; the TCP connect's outcome is awaited.
    bool open(Link link, PrinterSession::FirstRead first) {
        const int before = events.linksOpened;
        if (link == Link::Serial)
            return session.OpenSerial(printer.serial(), first);
        session.OpenTcp(printer.tcp(), first);
        return QTest::qWaitFor(
                   [&] { return events.linksOpened > before || !events.connectFailures.empty(); },
                   10000) &&
               events.linksOpened > before;
    }
    // Opens it and waits for the first full read.
    bool openAndReadAll(Link link, int limitMs = kReadLimitMs) {
        return printer.started && open(link, PrinterSession::FirstRead::all) &&
               QTest::qWaitFor([&] { return events.readsDone == 1; }, limitMs);
    }

    Printer printer;
    PrinterSession session;
    SessionEvents events;
};

// A session on a line whose other side the test plays, byte by byte, as the printer: a
// pseudo-terminal, or a TCP connection accepted on 127.0.0.1.
struct LineRig {
    explicit LineRig(Link link) : link_(link), events(session) {}
    ~LineRig() {
        for (int fd : {peer_, listener_})
            if (fd >= 0)
                ::close(fd);
    }
    // Opens the line (115200 bit/s without flow control, or the TCP connection) and starts
    // nothing.
    bool open() {
        if (link_ == Link::Serial)
            return line.isOpen() && session.OpenSerial({QString::fromLocal8Bit(line.slavePath()),
                                                        115200, FlowControl::none},
                                                       PrinterSession::FirstRead::nothing);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return false;
        session.OpenTcp({"127.0.0.1", QString::number(ntohs(address.sin_port))},
                        PrinterSession::FirstRead::nothing);
        return QTest::qWaitFor(
                   [&] {
                       if (peer_ < 0)
                           peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK);
                       return peer_ >= 0 && events.linksOpened == 1;
                   },
                   10000) &&
               session.IsOpen();
    }
    // The printer sends `bytes`.
    bool write(const QByteArray& bytes) {
        if (link_ == Link::Serial)
            return line.peerWrite(bytes);
        return ::send(peer_, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    // The next `count` bytes the session sent, read while its event loop runs; fewer when the
    // session sent no more within `limitMs`.
    QByteArray read(int count, int limitMs = 5000) {
        QByteArray got;
        [[maybe_unused]] const bool whole = QTest::qWaitFor(
            [&] {
                const int wanted = count - int(got.size());
                if (link_ == Link::Serial) {
                    got += line.peerRead(wanted, 1);
                } else {
                    QByteArray chunk(wanted, '\0');
                    const ssize_t n = ::recv(peer_, chunk.data(), size_t(wanted), 0);
                    if (n > 0)
                        got += chunk.left(int(n));
                }
                return got.size() >= count;
            },
            limitMs);
        return got;
    }

    Link link_;
    PtyPair line;
    PrinterSession session;
    SessionEvents events;

private:
    int listener_ = -1;
    int peer_ = -1;
};

// Set 2 that moves the printer: its serial line to `speedCode` with RTS/CTS and, over TCP, to a
// free port of 127.0.0.1 (the serial row keeps the TCP port the emulator listens on).
inline Set2Records movingSet2(const Rig& rig, Link link, quint32 speedCode, quint16 newPort) {
    Set2PrinterRecord printerValues = set2PrinterWindowDefaults();
    printerValues.speedCode = speedCode;
    printerValues.flowControl = flowControlCode(FlowControl::rts_cts);
    printerValues.contrast = 61;
    Set2NetworkRecord network = set2NetworkDefaults();
    network.ipAddress = addressFromOctets({127, 0, 0, 1});
    network.port = link == Link::Tcp ? newPort : rig.printer.sim->TcpPort();
    return {encodeSet2PrinterRecord(printerValues), encodeSet2NetworkRecord(network)};
}

// One row for each link.
inline void addLinkColumn() {
    QTest::addColumn<Link>("link");
    QTest::newRow("serial") << Link::Serial;
    QTest::newRow("tcp") << Link::Tcp;
}

Q_DECLARE_METATYPE(PrinterSession::ParameterSet)
