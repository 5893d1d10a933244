#pragma once
// UdpRelay: a bad network of the test's own between a loader and a printer's bootloader (the
// emulator), on real UDP sockets of the loopback, with the faults of DatagramFaults.h.
//
//   loader ──frames──► printerAddress:framePort ┐          ┌──► bootloader's frame port
//          ◄─replies── (the relay's loader side)  relay ──┤
//                                                          └◄── replies to the relay's replyPort()
//
// The loader sends its frames to the printer's address as it would to the printer; the relay
// binds that address and frame port, and its replies come from there. The bootloader is told to
// reply to replyPort() (the emulator's bootReplyPort); the relay hands each reply on to the
// loader's reply port. The boot request goes over TCP straight to the emulator.
//
// Each direction has its faults and a generator of its own, seeded from the faults' seed: the
// same datagrams in the same order meet the same fate. With unnumberAcknowledgements, bytes 2
// and 3 of every "OK" on its way to the loader become 00 00: the bootloader then behaves as one
// that does not number its acknowledgements.
//
// Threads: the relay runs a thread of its own (poll on its sockets, a queue of delayed
// datagrams), so it goes on whatever the test's thread is doing. Start() starts it; the
// destructor stops it. Counts() may be read from any thread.

#include <QString>
#include <atomic>
#include <cstdint>
#include <thread>

#include "DatagramFaults.h"

class UdpRelay {
public:
    struct Endpoints {
        std::uint32_t printerAddress = 0x7F000001; // host byte order
        std::uint16_t framePort = 62000;           // where the loader sends frames
        std::uint32_t loaderAddress = 0x7F000001;
        std::uint16_t loaderReplyPort = 62001; // where the loader takes replies
    };
    enum Direction { toPrinter = 0, toLoader = 1 };
    struct Counts {
        int passed = 0; // datagrams that came in
        int dropped = 0;
        int duplicated = 0;
        int reordered = 0;
    };

    UdpRelay(const Endpoints& endpoints, const DatagramFaults& faults,
             bool unnumberAcknowledgements = false);
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    // Both sockets bound (else error() says why).
    bool bound() const { return loaderSide_ >= 0 && printerSide_ >= 0; }
    const QString& error() const { return error_; }
    // The port the bootloader must send its replies to (on any local address).
    std::uint16_t replyPort() const { return replyPort_; }
    // Starts relaying to the bootloader's frame port.
    bool Start(std::uint32_t bootloaderAddress, std::uint16_t bootloaderFramePort);
    Counts counts(Direction direction) const;

private:
    struct Queue;
    void run();

    const Endpoints endpoints_;
    const DatagramFaults faults_;
    const bool unnumber_;
    int loaderSide_ = -1;
    int printerSide_ = -1;
    int stop_ = -1;
    std::uint16_t replyPort_ = 0;
    std::uint32_t bootloaderAddress_ = 0;
    std::uint16_t bootloaderPort_ = 0;
    QString error_;
    std::atomic<int> counts_[2][4] = {};
    std::thread thread_;
};
