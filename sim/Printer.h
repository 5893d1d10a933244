#pragma once
// PrinterCore: the KRV-310's behaviour, without any I/O. Bytes received on a link go in; the
// replies, the log lines and what the links must do next (restart with new connection values,
// run the bootloader, write the programmed firmware) come out as a value. The link layer
// (Sim.h) owns the sockets and the pseudo-terminal; this class owns the printer.
//
//   firmware running ──ESC B (lone)──────────────► bootloader ──end frame──► firmware running
//          │  ▲                                       │  ▲   (programmed blocks handed out)
//          │  └─ESC B right after a set-2 store/restore: answer 1B 42, restart with the
//          │     connection values of the stored records (serial speed, TCP address and port)
//          └─GS I / DLE EOT / GS ( E / ESC @: answered from the state below
//
// The bootloader runs on the link its boot request came from: on the serial line itself, or,
// for a request over TCP, as datagrams (frames in on UDP, replies out to the requester). It
// acknowledges each block with "OK" and the block's number (little-endian), and takes an end
// frame only with its data field of 274 × FF: any other is refused with an error reply, and the
// bootloader goes on waiting.
// While it runs, the firmware answers nothing: bytes on the other links are logged and dropped.
//
// Not thread-safe: the emulator calls it under its own lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/Protocol.h"

namespace krvsim {

enum class LinkKind { Serial, Tcp, Udp };
const char* linkName(LinkKind link);

// Faults the printer can be told to show. -1 (or 0, false, empty) leaves a fault off.
struct Faults {
    int silenceAfterCommands =
        -1; // answer the first N commands (a boot request included), then nothing
    int silenceAfterBlocks = -1; // answer the first N block frames, then nothing
    int errorAtBlock = -1;       // the frame of this block gets the error reply, is not programmed
    int greetingAtBlock = -1;    // once: the frame of this block is answered by the greeting
    int greetingEveryBlocks = 0; // every Nth block frame of a run is answered by the greeting
    int garbageReply = 0;        // the Nth reply (counted from 1 over all replies) is garbage
    int replyDelayMs = 0;        // each reply leaves this long after its command arrived
    bool splitReplies = false;   // each reply leaves as single bytes (separate writes/datagrams)
    std::string udpFrom;         // bootloader datagrams leave from this local address
    int paceBitsPerSecond = 0;   // serial and TCP bytes leave no faster than this, 10 bits a byte
    bool greetOnBootRequest = false; // the bootloader answers ESC B with the greeting again
    // With paceBitsPerSecond: received serial bytes count as coming in at that pace too, so a
    // reply leaves no earlier than the last byte of its command would have come in on a wire.
    bool paceReceive = false;
    int stallAtByte = -1; // once: after this many serial bytes received, read nothing for stallMs
    int stallMs = 0;
    int hangUpAfterBlocks = -1; // the serial line hangs up once the reply to block frame N left
    // While the bootloader runs on the serial line, one junk byte (7E, never a reply) leaves
    // every this many milliseconds: a noisy line, or a device that is no bootloader.
    int trickleMs = 0;
    bool noRestartAnswer = false; // ESC B after a set-2 change: restart without answering 1B 42
    bool ignoreFactory = false;   // the factory commands are taken but change nothing
};

enum class PrinterMode { Firmware, Bootloader };

struct PrinterState {
    std::string model = "KRV-310";
    std::string maker = "KRV";
    std::string firmware = "1.01";
    std::string serialNumber = "31000001";
    StatusBits status;
    Record set1 = factorySet1();
    Record set2Printer = factorySet2Printer();
    Record set2Network = factorySet2Network(0x7F000001, kFactoryTcpPort);
    // The serial speed code the printer runs at (changes on a restart after a set-2 change).
    std::uint32_t speedCode = kFactorySpeedCode;
    PrinterMode mode = PrinterMode::Firmware;
    LinkKind bootLink = LinkKind::Serial;
    std::map<std::uint16_t, Bytes> programmedBlocks; // of the bootloader run in progress
    Bytes lastFirmware;      // the blocks of the last completed run, in block order
    int restarts = 0;        // restarts after a set-2 change or a completed firmware update
    int firmwareUpdates = 0; // completed bootloader runs
};

struct Reply {
    LinkKind link; // Udp: a datagram to the boot requester
    Bytes bytes;
    int delayMs = 0; // leaves this much later than the link's timing faults say
};

// A bootloader that starts over (the greeting faults) is reset and started before it greets
// again: its greeting leaves this long after the frame it answers. A loader takes a greeting
// that comes sooner after the one before for a copy of it.
constexpr int kBootloaderRestartMs = 1200;

// New connection values, taken from the records when the printer restarts.
struct RestartValues {
    std::uint32_t speedCode;
    std::uint32_t ipAddress;
    std::uint32_t tcpPort;
};

struct Outcome {
    std::vector<Reply> replies;
    std::vector<std::string> log;         // one line per command and per answer
    std::optional<RestartValues> restart; // after the replies went out
    bool recordsChanged = false;          // a store or factory restore happened
    std::optional<Bytes> firmware;        // a bootloader run completed: the programmed image blocks
};

class PrinterCore {
public:
    PrinterCore() = default;

    PrinterState& State() { return state_; }
    const PrinterState& State() const { return state_; }
    void SetFaults(const Faults& faults) { faults_ = faults; }
    const Faults& GetFaults() const { return faults_; }
    // The network block a factory restore of parameter set 2 brings back.
    void SetFactoryNetwork(const Record& record) { factoryNetwork_ = record; }
    const Record& FactoryNetwork() const { return factoryNetwork_; }

    // Bytes from the serial line or the TCP connection, as they came (any split).
    Outcome Feed(LinkKind link, std::span<const std::uint8_t> bytes);
    // One UDP datagram from the bootloader port.
    Outcome FeedDatagram(std::span<const std::uint8_t> datagram);
    // A link was closed or restarted: bytes of a half-received command are dropped.
    void DropPending(LinkKind link) { pending_[static_cast<int>(link)].clear(); }

private:
    void takeCommand(LinkKind link, const ParsedCommand& command,
                     std::span<const std::uint8_t> bytes, Outcome& out);
    void takeFrame(LinkKind link, const ParsedFrame& frame, Outcome& out);
    void storeRecord(std::uint8_t letter, std::span<const std::uint8_t> record);
    const Record* recordOf(std::uint8_t letter) const;
    void restart(Outcome& out);
    void enterBootloader(LinkKind link, Outcome& out);
    void finishFirmware(Outcome& out);
    void reply(LinkKind link, Bytes bytes, bool commandReply, Outcome& out, int delayMs = 0);
    void feedFirmware(LinkKind link, Outcome& out);
    void feedBootloader(LinkKind link, Outcome& out);

    PrinterState state_;
    Faults faults_;
    Record factoryNetwork_ = factorySet2Network(0x7F000001, kFactoryTcpPort);
    Bytes pending_[3];
    bool set2JustChanged_ = false; // the last command stored or restored parameter set 2
    int commandsTaken_ = 0;
    int blocksTaken_ = 0;
    int repliesMade_ = 0;
    bool greetedAgain_ = false;
};

} // namespace krvsim
