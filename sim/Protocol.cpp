/*
 * Turns received bytes into commands and bootloader frames, and builds the records, replies and
 * frames that go the other way. Nothing is kept between calls: a parser looks at the front of the
 * bytes it is given and returns a kind and a length, and PrinterCore's buffer does the
 * remembering. NeedMore takes nothing off that buffer, so the same bytes are parsed again from
 * their start when more arrive. Records are byte arrays whose 32-bit fields lie low byte first at
 * fixed offsets. The factory builders fill them through writeField, and PrinterCore reads
 * connection values back through readField on a restart.
 */
#include "sim/Protocol.h"

#include <algorithm>
#include <cstdio>

namespace krvsim {

namespace {

// Set1Record fields the factory set fills (the printer's own defaults).
constexpr std::size_t kSet1HeightOffset = 12;
constexpr std::size_t kSet1WidthOffset = 16;
constexpr std::size_t kSet1LineSpacingOffset = 36;
constexpr std::size_t kSet1PrintWidthOffset = 48;
constexpr std::size_t kSet1Fixed56Offset = 56;
constexpr std::size_t kSet1Fixed60Offset = 60;
// Tab stops are single bytes, not four-byte fields: the six factory stops take offsets 64 to 69.
constexpr std::size_t kSet1TabsOffset = 64;
constexpr std::size_t kSet1BarcodeHeightOffset = 104;
constexpr std::size_t kSet1ModuleWidthOffset = 108;
constexpr std::uint32_t kFactoryLineSpacingDots = 24;
constexpr std::uint32_t kFactoryPrintWidthDots = 576;
constexpr std::uint32_t kFactoryBarcodeHeightDots = 160;
constexpr std::uint32_t kFactoryModuleWidth = 1;
constexpr std::uint8_t kFactoryTabs[] = {8, 16, 24, 32, 40, 48};

// Set2PrinterRecord fields.
constexpr std::size_t kSet2ContrastOffset = 12;
constexpr std::size_t kSet2AutoLineFeedOffset = 16;
constexpr std::size_t kSet2CutterOffset = 24;
constexpr std::size_t kSet2MaxSpeedOffset = 28;
constexpr std::uint32_t kFactoryContrastPercent = 100;
constexpr std::uint32_t kFactoryMaxSpeed = 125;

// Set2NetworkRecord fields besides address and port.
constexpr std::size_t kNetworkMacLowOffset = 0;  // MAC bytes 0, 1 as MAC0·256 + MAC1
constexpr std::size_t kNetworkMacHighOffset = 4; // MAC bytes 2..5
constexpr std::size_t kNetworkGatewayOffset = 16;
constexpr std::size_t kNetworkMaskOffset = 20;
// Held as a number here; writeField puts the low byte first, so the record shows 52 4B 00 00.
constexpr std::uint32_t kFactoryMacLow = 0x4B52;      // 4B 52
constexpr std::uint32_t kFactoryMacHigh = 0x56000000; // 56 00 00 00
constexpr std::uint32_t kFactoryNetMask = 0xFFFFFF00; // 255.255.255.0

// The position is the meaning: code 1 is the first entry, code 11 the last. Records store the
// code, so reordering entries would change the speed of stored records.
constexpr std::uint32_t kSpeedsBySpeedCode[] = {115200, 57600, 38400, 28800, 19200, 14400,
                                                9600,   4800,  2400,  1200,  600};

constexpr std::uint8_t kIdentificationHeader = 0x5F;
constexpr std::uint8_t kFrameMarker = 'W';
constexpr std::uint8_t kFrameBlock = 'F';
constexpr std::uint8_t kFrameEnd = 'R';

bool isRecordLetter(std::uint8_t letter) {
    return letter == kLetterSet1 || letter == kLetterSet2Printer || letter == kLetterSet2Network;
}

ParsedCommand command(CommandKind kind, std::size_t length, std::uint8_t arg = 0) {
    return ParsedCommand{kind, length, arg};
}

// Entered with GS and "(" already matched. Each byte is checked as soon as it is there, so a wrong
// one is rejected without waiting for a full header. Skip gives up only the GS, and the bytes
// after it are looked at again as possible starts.
ParsedCommand parseSetupCommand(std::span<const std::uint8_t> s) {
    // GS ( E pL pH fn letter: the printer knows only the form with pL pH = 02 00.
    if (s.size() < 3)
        return command(CommandKind::NeedMore, 0);
    if (s[2] != 'E')
        return command(CommandKind::Skip, 1);
    if (s.size() < 4)
        return command(CommandKind::NeedMore, 0);
    if (s[3] != 0x02)
        return command(CommandKind::Skip, 1);
    if (s.size() < 5)
        return command(CommandKind::NeedMore, 0);
    if (s[4] != 0x00)
        return command(CommandKind::Skip, 1);
    if (s.size() < kSetupHeaderSize)
        return command(CommandKind::NeedMore, 0);
    const std::uint8_t function = s[5];
    const std::uint8_t letter = s[6];
    if (function == kSetupFunctionSend && isRecordLetter(letter))
        return command(CommandKind::SendRecord, kSetupHeaderSize, letter);
    // A send whose letter names no record ends here too. The header is consumed whole and gets no
    // reply.
    if (function != kSetupFunctionStore)
        return command(CommandKind::Ignored, kSetupHeaderSize, letter);
    // Factory letters bring no record bytes, so the command is complete with its header. They must
    // be tested before the record-letter check below, which would make them Ignored.
    if (letter == kLetterFactorySet1)
        return command(CommandKind::FactorySet1, kSetupHeaderSize, letter);
    if (letter == kLetterFactorySet2)
        return command(CommandKind::FactorySet2, kSetupHeaderSize, letter);
    if (!isRecordLetter(letter))
        return command(CommandKind::Ignored, kSetupHeaderSize, letter);
    // The 256 record bytes follow the header; the length bytes do not count them.
    if (s.size() < kSetupHeaderSize + kRecordSize)
        return command(CommandKind::NeedMore, 0);
    return command(CommandKind::StoreRecord, kSetupHeaderSize + kRecordSize, letter);
}

ParsedFrame frame(FrameKind kind, std::size_t length) {
    ParsedFrame f;
    f.kind = kind;
    f.length = length;
    return f;
}

// Parses a complete 278-byte frame that starts with 'W'.
ParsedFrame parseWholeFrame(std::span<const std::uint8_t> s) {
    // Low byte first: 2C 01 gives 0x2C + 0x01 * 256 = 300.
    const std::uint16_t block = static_cast<std::uint16_t>(s[2] | (s[3] << 8));
    // An "R" frame with any other number is no end frame. Length 1 drops just the "W", so a frame
    // that begins inside these bytes can still be found.
    if (s[1] == kFrameEnd && block != kEndFrameBlockNumber)
        return frame(FrameKind::Skip, 1);
    ParsedFrame f = frame(s[1] == kFrameBlock ? FrameKind::Block : FrameKind::End, kBlockFrameSize);
    f.block = block;
    // The payload is a view into the caller's bytes, not a copy, and is valid only as long as they
    // are. takeFrame copies it when it stores a block.
    f.payload = s.subspan(kFrameHeaderSize, kBlockSize);
    return f;
}

} // namespace

// Built byte by byte, so the host's byte order does not matter: 00 C2 01 00 reads as 0x0001C200 =
// 115200. Each byte is widened before its shift, since a byte of 80 or more shifted by 24 as an
// int would reach the sign bit. offset + 3 must lie inside the record.
std::uint32_t readField(const Record& record, std::size_t offset) {
    return static_cast<std::uint32_t>(record[offset]) |
           static_cast<std::uint32_t>(record[offset + 1]) << 8 |
           static_cast<std::uint32_t>(record[offset + 2]) << 16 |
           static_cast<std::uint32_t>(record[offset + 3]) << 24;
}

// The inverse of readField, with the same bound on offset: 576 = 0x240 is written as 40 02 00 00.
void writeField(Record& record, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i)
        record[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Only the user mark makes this false; any other origin value, even an unknown one, counts as
// factory.
bool isFactoryRecord(const Record& record) {
    return readField(record, kOriginOffset) != kOriginUser;
}

// Codes count from 1: code 7 reads index 6, 9600 bit/s. Zero has to be refused before the
// subtraction, which would wrap around. On an empty result PrinterCore::restart keeps the speed it
// had.
std::optional<std::uint32_t> speedOfCode(std::uint32_t code) {
    if (code < 1 || code > std::size(kSpeedsBySpeedCode))
        return std::nullopt;
    return kSpeedsBySpeedCode[code - 1];
}

// The record starts out all zero, so each field not written below is 0.
Record factorySet1() {
    Record r{};
    writeField(r, kOriginOffset, kOriginFactory);
    writeField(r, kSet1HeightOffset, 1); // "Normal" is code 1
    writeField(r, kSet1WidthOffset, 1);
    writeField(r, kSet1LineSpacingOffset, kFactoryLineSpacingDots);
    writeField(r, kSet1PrintWidthOffset, kFactoryPrintWidthDots);
    writeField(r, kSet1Fixed56Offset, 1);
    writeField(r, kSet1Fixed60Offset, 1);
    for (std::size_t i = 0; i < std::size(kFactoryTabs); ++i)
        r[kSet1TabsOffset + i] = kFactoryTabs[i];
    writeField(r, kSet1BarcodeHeightOffset, kFactoryBarcodeHeightDots);
    writeField(r, kSet1ModuleWidthOffset, kFactoryModuleWidth);
    return r;
}

// The speed code written here takes effect only when PrinterCore::restart reads it; a restore
// alone leaves the running speed as it is.
Record factorySet2Printer() {
    Record r{};
    writeField(r, kOriginOffset, kOriginFactory);
    writeField(r, kSet2SpeedCodeOffset, kFactorySpeedCode);
    writeField(r, kSet2FlowControlOffset, kFlowControlRtsCts);
    writeField(r, kSet2ContrastOffset, kFactoryContrastPercent);
    writeField(r, kSet2AutoLineFeedOffset, 1);
    writeField(r, kSet2CutterOffset, 1);
    writeField(r, kSet2MaxSpeedOffset, kFactoryMaxSpeed);
    return r;
}

Record factorySet2Network(std::uint32_t ipAddress, std::uint32_t tcpPort) {
    Record r{};
    writeField(r, kNetworkMacLowOffset, kFactoryMacLow);
    writeField(r, kNetworkMacHighOffset, kFactoryMacHigh);
    writeField(r, kNetworkIpOffset, ipAddress);
    writeField(r, kNetworkPortOffset, tcpPort);
    // Gateway: host 1 of the address's /24 network.
    writeField(r, kNetworkGatewayOffset, (ipAddress & kFactoryNetMask) | 1);
    writeField(r, kNetworkMaskOffset, kFactoryNetMask);
    return r;
}

std::optional<std::uint32_t> parseIpv4(const std::string& text) {
    unsigned a, b, c, d;
    char tail;
    if (std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) != 4)
        return std::nullopt;
    // Three digits still allow 256 to 999, which would spill into the neighbouring octet.
    if (a > 255 || b > 255 || c > 255 || d > 255)
        return std::nullopt;
    return a << 24 | b << 16 | c << 8 | d;
}

std::string formatIpv4(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// The result must depend only on the bytes within the returned length: feedFirmware parses each
// unit a second time from a buffer that holds nothing else.
ParsedCommand parseCommand(std::span<const std::uint8_t> s) {
    if (s.empty())
        return command(CommandKind::NeedMore, 0);
    if (s.size() < 2)
        return (s[0] == kGS || s[0] == kDLE || s[0] == kESC) ? command(CommandKind::NeedMore, 0)
                                                             : command(CommandKind::Skip, 1);
    switch (s[0]) {
    case kGS:
        if (s[1] == '(')
            return parseSetupCommand(s);
        if (s[1] != 'I')
            return command(CommandKind::Skip, 1);
        if (s.size() < kIdentifyCommandSize)
            return command(CommandKind::NeedMore, 0);
        // An unknown argument gives Ignored, not Skip, so that it is consumed with its command.
        // Left in the stream, an argument of 1B would be taken for the start of an ESC command.
        return command(s[2] >= 0x41 && s[2] <= 0x44 ? CommandKind::Identify : CommandKind::Ignored,
                       kIdentifyCommandSize, s[2]);
    case kDLE:
        if (s[1] != kEOT)
            return command(CommandKind::Skip, 1);
        if (s.size() < kStatusCommandSize)
            return command(CommandKind::NeedMore, 0);
        // Only 1, 2 and 4 have a status byte; DLE EOT 03 is consumed whole and stays unanswered.
        return command(s[2] == 1 || s[2] == 2 || s[2] == 4 ? CommandKind::Status
                                                           : CommandKind::Ignored,
                       kStatusCommandSize, s[2]);
    case kESC:
        if (s[1] == '@')
            return command(CommandKind::Initialize, kEscCommandSize);
        // Whether this starts the bootloader or a restart depends on the command before it, which
        // only PrinterCore::takeCommand knows.
        if (s[1] == 'B')
            return command(CommandKind::BootRequest, kEscCommandSize);
        // Only the ESC is dropped: in 1B 1B 40 the first byte is skipped and the other two are
        // then found as ESC @.
        return command(CommandKind::Skip, 1);
    default:
        return command(CommandKind::Skip, 1);
    }
}

std::string describeCommand(const ParsedCommand& c) {
    // Not initialised, so each case must either fill it before its break or return a text of its
    // own.
    char text[64];
    switch (c.kind) {
    case CommandKind::Identify:
        std::snprintf(text, sizeof text, "GS I %02X", c.arg);
        break;
    case CommandKind::Status:
        std::snprintf(text, sizeof text, "DLE EOT %02X", c.arg);
        break;
    case CommandKind::SendRecord:
        std::snprintf(text, sizeof text, "GS ( E send %c", c.arg);
        break;
    case CommandKind::StoreRecord:
        std::snprintf(text, sizeof text, "GS ( E store %c", c.arg);
        break;
    case CommandKind::FactorySet1:
        return "GS ( E factory set 1 (v)";
    case CommandKind::FactorySet2:
        return "GS ( E factory set 2 (w)";
    case CommandKind::Initialize:
        return "ESC @";
    case CommandKind::BootRequest:
        return "ESC B";
    case CommandKind::Ignored:
        std::snprintf(text, sizeof text, "ignored command (%zu bytes)", c.length);
        break;
    case CommandKind::Skip:
        return "skipped byte";
    case CommandKind::NeedMore:
        return "incomplete";
    }
    return text;
}

// "1.01" becomes 5F 31 2E 30 31 00; an empty text still gives the header and the closing zero.
Bytes identificationReply(const std::string& text) {
    Bytes reply;
    reply.reserve(text.size() + 2);
    reply.push_back(kIdentificationHeader);
    for (char ch : text)
        if (ch != '\0') // a zero inside would end the reply early
            reply.push_back(static_cast<std::uint8_t>(ch));
    reply.push_back(0x00);
    return reply;
}

// Each n shows only its own sensors: an open cover appears for n = 2 and leaves the answers for 1
// and 4 unchanged.
std::uint8_t statusByte(std::uint8_t n, const StatusBits& bits) {
    std::uint8_t value = kStatusFixedBits;
    if (n == 1 && bits.drawer)
        value |= kStatusDrawerMask;
    if (n == 2 && bits.coverOpen)
        value |= kStatusCoverMask;
    if (n == 2 && bits.error)
        value |= kStatusErrorMask;
    if (n == 4 && bits.paperNearEnd)
        value |= kStatusNearEndMask;
    if (n == 4 && bits.paperOut)
        value |= kStatusPaperOutMask;
    return value;
}

const Bytes& restartAnswer() {
    static const Bytes answer{kESC, 'B'};
    return answer;
}

// Stream counterpart of parseCommand while the bootloader runs. ESC B is still recognised, so that
// takeFrame can log it or, with the fault set, greet again.
ParsedFrame parseBootFrame(std::span<const std::uint8_t> s) {
    if (s.empty())
        return frame(FrameKind::NeedMore, 0);
    if (s[0] == kESC) {
        if (s.size() < 2)
            return frame(FrameKind::NeedMore, 0);
        return s[1] == 'B' ? frame(FrameKind::BootRequest, kEscCommandSize)
                           : frame(FrameKind::Skip, 1);
    }
    if (s[0] != kFrameMarker)
        return frame(FrameKind::Skip, 1);
    if (s.size() < 2)
        return frame(FrameKind::NeedMore, 0);
    if (s[1] != kFrameBlock && s[1] != kFrameEnd)
        return frame(FrameKind::Skip, 1);
    // Only the count of bytes ends a frame. One that arrives 10 bytes short is completed with the
    // first 10 bytes of whatever follows.
    if (s.size() < kBlockFrameSize)
        return frame(FrameKind::NeedMore, 0);
    return parseWholeFrame(s);
}

// A datagram is a whole unit or nothing, so NeedMore is never returned and the size must match
// exactly. The size is compared first, which keeps an empty datagram from being indexed.
ParsedFrame parseBootDatagram(std::span<const std::uint8_t> d) {
    if (d.size() == kEscCommandSize && d[0] == kESC && d[1] == 'B')
        return frame(FrameKind::BootRequest, d.size());
    if (d.size() != kBlockFrameSize || d[0] != kFrameMarker ||
        (d[1] != kFrameBlock && d[1] != kFrameEnd))
        return frame(FrameKind::Skip, d.size());
    ParsedFrame f = parseWholeFrame(d);
    // parseWholeFrame skips one byte, as a stream needs; a datagram is given up whole.
    if (f.kind == FrameKind::Skip)
        f.length = d.size();
    return f;
}

const Bytes& greeting() {
    static const Bytes text{'S', 'K', 'R', 'V'};
    return text;
}

// Two letters and a block number (little-endian): a bootloader reply, or the head of a frame.
static Bytes lettersAndBlock(std::uint8_t first, std::uint8_t second, std::uint16_t block) {
    return Bytes{first, second, static_cast<std::uint8_t>(block & 0xFF),
                 static_cast<std::uint8_t>(block >> 8)};
}

// Block 300 is acknowledged with 4F 4B 2C 01.
Bytes acknowledgement(std::uint16_t block) {
    return lettersAndBlock('O', 'K', block);
}

Bytes errorReply(std::uint16_t block) {
    return lettersAndBlock('E', 'R', block);
}

// A whole frame of `fill`, its head then written over it. (Built at its full size at once: growing
// a four-byte head makes GCC 12 warn of a copy past the head it cannot see is resized.)
static Bytes frameOf(std::uint8_t fill, const Bytes& head) {
    Bytes f(kBlockFrameSize, fill);
    std::copy(head.begin(), head.end(), f.begin());
    return f;
}

// A short payload is padded with 00 and a long one cut at kBlockSize: 100 bytes leave 174 zeros in
// the 274-byte data field.
Bytes blockFrame(std::uint16_t block, std::span<const std::uint8_t> payload) {
    Bytes f = frameOf(0x00, lettersAndBlock(kFrameMarker, kFrameBlock, block));
    for (std::size_t i = 0; i < payload.size() && i < kBlockSize; ++i)
        f[kFrameHeaderSize + i] = payload[i];
    return f;
}

// The fill also supplies the 274 data bytes of FF without which takeFrame refuses an end frame.
Bytes endFrame() {
    return frameOf(0xFF, Bytes{kFrameMarker, kFrameEnd, 0xFF, 0xFF});
}

std::string hexBytes(std::span<const std::uint8_t> bytes, std::size_t limit) {
    std::string text;
    // Room for a space, two digits and the terminating zero.
    char cell[4];
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        std::snprintf(cell, sizeof cell, i ? " %02X" : "%02X", bytes[i]);
        text += cell;
    }
    if (bytes.size() > limit)
        text += " ... (" + std::to_string(bytes.size()) + " bytes)";
    return text;
}

// A 32-bit FNV-1a hash, whose multiplication is meant to wrap. Equal images thus report equal
// versions, and an empty image gives F811C9DC5.
std::string firmwareVersionOf(std::span<const std::uint8_t> image) {
    std::uint32_t hash = 2166136261u;
    for (std::uint8_t byte : image)
        hash = (hash ^ byte) * 16777619u;
    char text[10];
    std::snprintf(text, sizeof text, "F%08X", hash);
    return text;
}

} // namespace krvsim
