#pragma once
// The KRV-310's wire formats, as the printer sees them: the commands its firmware takes, the
// replies it gives, its three 256-byte setup records, and the frames and replies of its
// bootloader. Everything here is a pure function of its arguments: no I/O, no state, no
// threads. Multi-byte fields are little-endian, as on the wire.
//
// Command parsing works on a byte stream that may stop anywhere: parseCommand() looks at the
// start of what has arrived and says how many bytes form the next command, or that more bytes
// are needed, or that the first byte starts nothing the printer knows (skip one byte and try
// again). The same holds for parseBootFrame() on the bootloader's serial stream.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace krvsim {

using Bytes = std::vector<std::uint8_t>;

// ---- Setup records -------------------------------------------------------------------------

constexpr std::size_t kRecordSize = 256;
using Record = std::array<std::uint8_t, kRecordSize>;

// The letters of GS ( E that name a record or a factory restore.
constexpr std::uint8_t kLetterSet1 = 't';        // parameter set 1 (Set1Record)
constexpr std::uint8_t kLetterSet2Printer = 'u'; // parameter set 2, printer block
constexpr std::uint8_t kLetterFactorySet1 = 'v'; // restore factory parameter set 1
constexpr std::uint8_t kLetterFactorySet2 = 'w'; // restore factory parameter set 2
constexpr std::uint8_t kLetterSet2Network = 'x'; // parameter set 2, network block

// Offset 0 of Set1Record and Set2PrinterRecord: 1 marks a set the user stored; any other value
// marks the factory set.
constexpr std::size_t kOriginOffset = 0;
constexpr std::uint32_t kOriginUser = 1;
constexpr std::uint32_t kOriginFactory = 0;

// Set2PrinterRecord: the RS-232 speed code (1 = 115200 ... 11 = 600) and flow control (0 none,
// 1 RTS/CTS, 2 Xon/Xoff).
constexpr std::size_t kSet2SpeedCodeOffset = 4;
constexpr std::size_t kSet2FlowControlOffset = 8;
constexpr std::uint32_t kFlowControlNone = 0;
constexpr std::uint32_t kFlowControlRtsCts = 1;
constexpr std::uint32_t kFlowControlXonXoff = 2;
// What a printer on Xon/Xoff sends when it stops taking bytes and when it takes them again.
constexpr std::uint8_t kXoff = 0x13;
constexpr std::uint8_t kXon = 0x11;
// Set2NetworkRecord: IPv4 address a.b.c.d stored as the integer a·2^24 + b·2^16 + c·2^8 + d, and
// the TCP port as a 32-bit integer.
constexpr std::size_t kNetworkIpOffset = 8;
constexpr std::size_t kNetworkPortOffset = 12;

constexpr std::uint32_t kFactoryTcpPort = 62002;
constexpr std::uint32_t kFactorySpeedCode = 1; // 115200 bit/s

std::uint32_t readField(const Record& record, std::size_t offset);
void writeField(Record& record, std::size_t offset, std::uint32_t value);
bool isFactoryRecord(const Record& record); // origin field is not 1

// The serial speed of a speed code, in bit/s; nullopt for a code outside 1..11.
std::optional<std::uint32_t> speedOfCode(std::uint32_t code);

// Factory sets. The network block carries the address the emulator listens on (a.b.c.d as the
// integer above) and its TCP port, so that a factory restore keeps the printer reachable.
Record factorySet1();
Record factorySet2Printer();
Record factorySet2Network(std::uint32_t ipAddress, std::uint32_t tcpPort);

// "127.0.0.1" <-> 0x7F000001; nullopt for text that is no dotted IPv4 address.
std::optional<std::uint32_t> parseIpv4(const std::string& text);
std::string formatIpv4(std::uint32_t address);

// ---- Printer commands ----------------------------------------------------------------------

constexpr std::uint8_t kDLE = 0x10, kEOT = 0x04, kESC = 0x1B, kGS = 0x1D;

constexpr std::size_t kIdentifyCommandSize = 3; // GS I n
constexpr std::size_t kStatusCommandSize = 3;   // DLE EOT n
constexpr std::size_t kSetupHeaderSize = 7;     // GS ( E 02 00 fn letter
constexpr std::size_t kEscCommandSize = 2;      // ESC @, ESC B
constexpr std::uint8_t kSetupFunctionStore = 0x05;
constexpr std::uint8_t kSetupFunctionSend = 0x06;

enum class CommandKind {
    NeedMore,    // the bytes so far may start a command: wait for more
    Skip,        // the first byte starts nothing known: drop it (length 1)
    Identify,    // GS I n; arg = n (41..44); any other n is Ignored
    Status,      // DLE EOT n; arg = n (01, 02, 04); any other n is Ignored
    SendRecord,  // GS ( E 02 00 06 letter; arg = t, u or x
    StoreRecord, // GS ( E 02 00 05 letter + 256 record bytes; arg = t, u or x
    FactorySet1, // GS ( E 02 00 05 v
    FactorySet2, // GS ( E 02 00 05 w
    Initialize,  // ESC @
    BootRequest, // ESC B
    Ignored,     // a whole command the printer takes without acting on it
};

struct ParsedCommand {
    CommandKind kind = CommandKind::NeedMore;
    std::size_t length = 0; // bytes the command takes from the stream (0 for NeedMore)
    std::uint8_t arg = 0;   // n of GS I / DLE EOT, or the record letter
};

ParsedCommand parseCommand(std::span<const std::uint8_t> stream);

// One line for the log: "GS I 43", "GS ( E store x", ...
std::string describeCommand(const ParsedCommand& command);

// GS I n reply: 5F, the text, 00.
Bytes identificationReply(const std::string& text);

// The five status inputs of the printer, as its sensors report them.
struct StatusBits {
    bool drawer = true; // drawer-kick connector level; the configurator reads it as closed
    bool coverOpen = false;
    bool error = false;
    bool paperNearEnd = false;
    bool paperOut = false;
    bool operator==(const StatusBits&) const = default;
};

// Bits 1 and 4 are fixed to 1 in every ESC/POS real-time status byte.
constexpr std::uint8_t kStatusFixedBits = 0x12;
constexpr std::uint8_t kStatusDrawerMask = 0x04;   // n = 1
constexpr std::uint8_t kStatusCoverMask = 0x04;    // n = 2
constexpr std::uint8_t kStatusErrorMask = 0x40;    // n = 2
constexpr std::uint8_t kStatusNearEndMask = 0x0C;  // n = 4
constexpr std::uint8_t kStatusPaperOutMask = 0x60; // n = 4

// DLE EOT n reply byte for n = 1, 2 or 4.
std::uint8_t statusByte(std::uint8_t n, const StatusBits& bits);

// The printer's answer to ESC B after a change of parameter set 2, before it restarts.
const Bytes& restartAnswer(); // 1B 42

// ---- Bootloader ------------------------------------------------------------------------------

constexpr std::size_t kBlockSize = 274;     // one block of the firmware image
constexpr std::size_t kFrameHeaderSize = 4; // 'W', 'F' or 'R', block number
constexpr std::size_t kBlockFrameSize = kFrameHeaderSize + kBlockSize; // 278
constexpr std::uint16_t kEndFrameBlockNumber = 0xFFFF;

enum class FrameKind {
    NeedMore,    // a frame has begun: wait for the rest
    Skip,        // the first byte starts no frame: drop it (length 1)
    BootRequest, // 1B 42 at a frame boundary: a loader that starts over
    Block,       // 'W' 'F' n n + 274 bytes
    End,         // 'W' 'R' FF FF + 274 bytes
};

struct ParsedFrame {
    FrameKind kind = FrameKind::NeedMore;
    std::size_t length = 0;
    std::uint16_t block = 0;
    std::span<const std::uint8_t> payload; // the 274 block bytes (into the parsed stream)
};

// On the serial line frames follow each other in one byte stream.
ParsedFrame parseBootFrame(std::span<const std::uint8_t> stream);
// Over UDP each datagram is one frame; anything else is Skip with the datagram's length.
ParsedFrame parseBootDatagram(std::span<const std::uint8_t> datagram);

const Bytes& greeting();                    // "SKRV"
Bytes acknowledgement(std::uint16_t block); // "OK" + block number
Bytes errorReply(std::uint16_t block);      // "ER" + block number

// The version text the firmware of a completed bootloader run reports (GS I 41): "F" and eight
// hex digits (FNV-1a, 32 bits) of the programmed blocks. A loader that reads the version before
// and after a flash sees it change whenever the image differs from the one before.
std::string firmwareVersionOf(std::span<const std::uint8_t> image);

// Encoders a loader would use; the tests build their frames with them.
Bytes blockFrame(std::uint16_t block, std::span<const std::uint8_t> payload);
Bytes endFrame();

std::string hexBytes(std::span<const std::uint8_t> bytes, std::size_t limit = 16);

} // namespace krvsim
