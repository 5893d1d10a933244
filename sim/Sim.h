#pragma once
// krvsim::Emulator — a KRV-310 on the wire, for users and for tests.
//
// What it offers
//   Serial   a pseudo-terminal. Its slave side (/dev/pts/N) is the printer's RS-232 port; with
//            SimOptions::serialLink set, a symlink of that name points to it (the port lists of
//            the configurator and the COM loader show /dev/tty* symlinks to pseudo-terminals).
//            The emulator keeps the slave open itself, so hosts may open and close it at will.
//            A link name belongs to one running emulator: Start() fails when another one (in
//            any process) owns it, or when a process of another user claims the name (it is
//            not believed to be free, nor taken over: SerialLink.h), and a link left behind by
//            a killed run is replaced. A link that cannot be made (no right to write in /dev)
//            is a notice, not a failure: the slave's /dev/pts path is then the port.
//            The line is the printer's UART: bytes from a host whose line is framed otherwise
//            than 8N1 (2 stop bits, odd, mark or space parity: what a pseudo-terminal shows) are
//            dropped, and with checkLineSpeed those at another speed than the printer's; the
//            host hears nothing back. A host on another flow control than set 2's gets through,
//            and the log says so. A host killed while it held the port leaves it marked for
//            exclusive use; the emulator clears that mark once nobody holds the port.
//   TCP      a listener on tcpHost:tcpPort (factory 127.0.0.1:62002); one host connection at a
//            time, a new connection replaces the old one.
//   UDP      the bootloader's Ethernet side: frames arrive on tcpHost:bootPort (62000); the
//            greeting and replies go as datagrams from that address to bootReplyPort (62001) of
//            the host that sent the boot request (then: of the host that sent the last frame).
//   Both sockets are bound to tcpHost alone and share their ports with no one, so several
//   emulators run at once on the loopback addresses 127.0.0.1, 127.0.0.2, ... each with the
//   factory ports, and Start() fails when another holds the address and port asked for.
//   The printer itself (PrinterCore, Printer.h) answers the command protocol and runs the
//   bootloader; this class moves its bytes and applies the timing faults.
//
// Threads
//   Start() starts one I/O thread that owns every descriptor and runs all link work (reads,
//   writes, pacing, delays, restarts, file writes). Every public method may be called from any
//   thread; they take the emulator's lock. The callbacks in SimOptions run on the I/O thread
//   (or, during Start(), on the caller's thread): keep them short and do not call back into the
//   emulator from them.
//
// Restarts
//   After ESC B that follows a store or restore of parameter set 2, the printer answers 1B 42;
//   once that answer has left, it restarts: the serial speed code becomes the stored one (see
//   State().speedCode; with checkLineSpeed, bytes arriving while the pty is set to another speed
//   are dropped like a UART's framing errors), the TCP connection is dropped and the listener
//   moves to the stored IP address and port. When the stored address cannot be bound here (no
//   address of this machine, no address of a host such as 0.0.0.0, or its TCP port or the
//   bootloader's UDP port taken there), it listens on its current address with the stored
//   port; when that fails too, it stays where it was (a notice says so either way). The UDP
//   bootloader socket moves with the TCP listener or not at all.
//   A factory restore brings back the address and port the emulator was started on.
//
// Files
//   stateFile    read at Start() (missing: factory sets; corrupt: factory sets and a notice),
//                written atomically after every store or factory restore.
//   firmwareOut  written atomically when a bootloader run ends with its end frame: the
//                programmed blocks, 274 bytes each, in block order (the image file's blocks
//                without its magic and trailer); a block that never came reads as FF bytes.
//
// Use in a test
//   krvsim::SimOptions o;
//   o.serial = true;                               // a pty, no symlink
//   o.tcp = true, o.tcpPort = 0, o.bootPort = 0;   // free loopback ports
//   krvsim::Emulator printer(o);
//   std::string error;
//   QVERIFY2(printer.Start(error), error.c_str());
//   ... open printer.SlavePath(), or connect to 127.0.0.1:printer.TcpPort() ...
//   QCOMPARE(printer.Received(krvsim::LinkKind::Serial), commandsTheHostShouldHaveSent);
//   QCOMPARE(printer.State().set1, recordTheHostShouldHaveStored);
//   printer.SetStatus(...), printer.SetFaults(...) change what the next command gets.
//   The destructor stops it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/Printer.h"

namespace krvsim {

constexpr std::uint16_t kBootFramePort = 62000; // UDP: the bootloader takes frames here
constexpr std::uint16_t kBootReplyPort = 62001; // UDP: the loader takes replies here
constexpr int kSplitByteGapMs = 2;              // between the single bytes of a split reply

struct SimOptions {
    bool serial = false;         // offer the pseudo-terminal
    std::string serialLink;      // symlink to make to its slave ("" = none)
    bool checkLineSpeed = false; // drop bytes received while the pty's speed is not the printer's
    bool tcp = false;            // listen for TCP and run the UDP bootloader side
    std::string tcpHost = "127.0.0.1";
    std::uint16_t tcpPort = kFactoryTcpPort; // 0: the system picks a free port
    std::uint16_t bootPort = kBootFramePort; // 0: the system picks a free port
    std::uint16_t bootReplyPort = kBootReplyPort;
    std::string stateFile;   // "" = none
    std::string firmwareOut; // "" = none
    Faults faults;
    // One line per command received and per answer (the -v log).
    std::function<void(const std::string&)> onLog;
    // Serial bytes on the wire, for measurements: called on the I/O thread right after each
    // read from (received) or write to (sent) the line, with the byte count.
    std::function<void(bool received, std::size_t bytes)> onSerialWire;
    // Things a user must hear about: symlink not made, corrupt state file, bind fallback, a
    // file that could not be written. Also kept in Notices().
    std::function<void(const std::string&)> onNotice;
};

class Emulator {
public:
    explicit Emulator(SimOptions options);
    ~Emulator(); // Stop()
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // Opens the links, reads the state file and starts the I/O thread. Returns false with error
    // filled when a link cannot be opened (nothing is left open then). Call once.
    bool Start(std::string& error);
    // Ends the I/O thread, closes everything, removes the symlink it made. Idempotent.
    void Stop();

    std::string SlavePath() const;      // "/dev/pts/N", or "" without a serial link
    std::string SerialLinkPath() const; // the symlink made, or "" when none was made
    std::uint16_t TcpPort() const;      // the port listened on now (0 without TCP)
    std::string TcpHost() const;        // the address listened on now
    std::uint16_t BootPort() const;     // the UDP frame port bound now (0 without TCP)

    // Every byte received on a link since the start (or the last ClearReceived), in order; for
    // Udp, the datagrams back to back. Kept up to kReceivedLimitBytes per link.
    static constexpr std::size_t kReceivedLimitBytes = 16u << 20;
    Bytes Received(LinkKind link) const;
    void ClearReceived();

    // A copy of the printer's state: texts, status bits, records, mode, programmed firmware.
    PrinterState State() const;
    void SetStatus(const StatusBits& bits);
    void SetTexts(const std::string& model, const std::string& maker, const std::string& firmware,
                  const std::string& serialNumber);
    void SetFaults(const Faults& faults);
    std::vector<std::string> Notices() const;

private:
    struct Links;
    class Runner;
    bool openLinks(std::string& error);
    void loadState();
    void run();
    void notice(const std::string& text);

    SimOptions options_;
    mutable std::mutex mutex_;
    PrinterCore core_;
    Bytes received_[3];
    std::vector<std::string> notices_;
    std::unique_ptr<Links> links_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    bool started_ = false;
};

} // namespace krvsim
