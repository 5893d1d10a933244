#pragma once
// A printer emulated behind a bad network of the test's own (UdpRelay.h), for the flashing
// tests of the session and of krvctl.

#include <memory>
#include <string>

#include "FlashSupport.h"
#include "UdpRelay.h"

inline std::uint32_t loopbackAddress(int host) {
    return 0x7F000000u | std::uint32_t(host);
}

// A printer emulated on 127.0.0.<host> behind a relay of the test's own: the loader sends its
// frames to 127.0.0.<host>:framePort, which the relay holds; the emulator's bootloader takes
// them on a port of its own and replies to the relay, which hands the replies on from
// 127.0.0.<host> to the loader's reply port.
struct RelayedPrinter {
    RelayedPrinter(int host, std::uint16_t framePort, std::uint16_t loaderReplyPort,
                   const DatagramFaults& faults, const krvsim::Faults& printerFaults = {},
                   bool unnumbered = false)
        : relay({loopbackAddress(host), framePort, loopbackAddress(1), loaderReplyPort}, faults,
                unnumbered) {
        krvsim::SimOptions options;
        options.tcp = true;
        options.tcpHost = "127.0.0." + std::to_string(host);
        options.tcpPort = 0;
        options.bootPort = 0;
        options.bootReplyPort = relay.replyPort();
        options.faults = printerFaults;
        printer = std::make_unique<Printer>(options);
        ready = relay.bound() && printer->started &&
                relay.Start(loopbackAddress(host), printer->sim->BootPort());
    }
    QString why() const { return relay.bound() ? printer->error : relay.error(); }
    // What the printer's flash holds: the blocks of its last completed run or, while its
    // bootloader still runs (its end frame lost on the way), the blocks programmed so far.
    QByteArray flash() const {
        const krvsim::PrinterState state = printer->sim->State();
        if (state.mode == krvsim::PrinterMode::Firmware)
            return bytesOf(state.lastFirmware);
        QByteArray bytes;
        if (!state.programmedBlocks.empty())
            bytes.fill(char(0xFF), qsizetype(state.programmedBlocks.rbegin()->first + 1) *
                                       krvload::kBlockBytes);
        for (const auto& [block, data] : state.programmedBlocks)
            bytes.replace(qsizetype(block) * krvload::kBlockBytes, krvload::kBlockBytes,
                          bytesOf(data));
        return bytes;
    }

    UdpRelay relay;
    std::unique_ptr<Printer> printer;
    bool ready = false;
};
