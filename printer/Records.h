#pragma once
// The printer's two parameter sets as they travel over the wire, and the commands that move them.
//
// The KRV-310 keeps its settings in three 256-byte records, exchanged through the GS ( E setup
// command:
//   Set1Record          letter "t"  text and barcode formatting (parameter set 1)
//   Set2PrinterRecord   letter "u"  device setup: speed, contrast, switches, buzzer (set 2)
//   Set2NetworkRecord   letter "x"  Ethernet setup: MAC, IP, port, gateway, mask (set 2)
// Every field is a 32-bit little-endian integer at a fixed offset; what is not a field is zero.
//
// Everything here is pure: values in, bytes out and back, no widgets and no I/O. The few
// conversions that start from the user's text (tab list, octets, MAC bytes, port) use the
// toolkit's StrToInt and raise EConvertError, "''<text>'' is not a valid integer value", for a
// text that is no integer; that is the error the user sees when "Применить" stops.
//
// Decoding reads only the fields the configurator shows. A record whose origin field is not 1
// holds the printer's factory set: its other bytes are not read at all, and the decoder gives
// the fixed values the pages show for a factory set instead.

#include <QString>
#include <array>
#include <cstddef>
#include <cstdint>

#include "printer/FactoryLink.h"
#include "printer/FlowControl.h"
#include "printer/LinkKind.h"

// ---- records ------------------------------------------------------------------------------------

inline constexpr std::size_t kRecordSize = 256; // bytes of every parameter-set record
using RecordBytes = std::array<std::uint8_t, kRecordSize>;

// The origin field (offset 0 of the two records that have one): 1 marks a set stored by the
// configurator, anything else is the printer's factory set.
inline constexpr std::uint32_t kOriginUserDefined = 1;

// A 32-bit little-endian field of a record. The offset must leave 4 bytes in the record.
std::uint32_t recordField(const RecordBytes& record, std::size_t offset);
void setRecordField(RecordBytes& record, std::size_t offset, std::uint32_t value);

// ---- parameter set 1 ----------------------------------------------------------------------------

inline constexpr std::size_t kSet1OriginOffset = 0;
inline constexpr std::size_t kSet1CharacterSpacingOffset = 4;
inline constexpr std::size_t kSet1FontOffset = 8;
inline constexpr std::size_t kSet1CharacterHeightOffset = 12;
inline constexpr std::size_t kSet1CharacterWidthOffset = 16;
inline constexpr std::size_t kSet1BoldOffset = 20;
inline constexpr std::size_t kSet1UnderlineOffset = 24;
inline constexpr std::size_t kSet1Fixed28Offset = 28; // written 0, never read
inline constexpr std::size_t kSet1ReverseOffset = 32;
inline constexpr std::size_t kSet1LineSpacingOffset = 36;
inline constexpr std::size_t kSet1AlignmentOffset = 40;
inline constexpr std::size_t kSet1LeftMarginOffset = 44;
inline constexpr std::size_t kSet1PrintAreaWidthOffset = 48;
inline constexpr std::size_t kSet1UpsideDownOffset = 52;
inline constexpr std::size_t kSet1Fixed56Offset = 56; // written 1, never read
inline constexpr std::size_t kSet1Fixed60Offset = 60; // written 1, never read
inline constexpr std::size_t kSet1TabPositionsOffset = 64;
inline constexpr std::size_t kSet1HriPositionOffset = 96;
inline constexpr std::size_t kSet1HriFontOffset = 100;
inline constexpr std::size_t kSet1BarcodeHeightOffset = 104;
inline constexpr std::size_t kSet1BarcodeModuleWidthOffset = 108;
inline constexpr std::size_t kSet1FieldsEnd = 112; // bytes 112..255 are zero
inline constexpr std::uint32_t kSet1Fixed28Value = 0;
inline constexpr std::uint32_t kSet1Fixed56Value = 1;
inline constexpr std::uint32_t kSet1Fixed60Value = 1;

// Tab positions: one byte a position (in the printer's character columns), 0 ends the list.
inline constexpr std::size_t kTabPositionCount = 32;
using TabPositions = std::array<std::uint8_t, kTabPositionCount>;

// The values of parameter set 1 as the record carries them. The list fields hold what goes on
// the wire: the character height and width codes are 1..8 (item index + 1), every other list is
// its item index. Switches are 0 or 1 when written; any non-zero value reads as on.
struct Set1Record {
    bool userDefined = true; // origin field is 1
    std::uint32_t characterSpacing = 0;
    std::uint32_t font = 0;
    std::uint32_t characterHeight = 1;
    std::uint32_t characterWidth = 1;
    std::uint32_t bold = 0;
    std::uint32_t underline = 0;
    std::uint32_t reverse = 0;
    std::uint32_t lineSpacing = 0;
    std::uint32_t alignment = 0;
    std::uint32_t leftMargin = 0;
    std::uint32_t printAreaWidth = 0;
    std::uint32_t upsideDown = 0;
    TabPositions tabPositions{};
    std::uint32_t hriPosition = 0;
    std::uint32_t hriFont = 0;
    std::uint32_t barcodeHeight = 1;
    std::uint32_t barcodeModuleWidth = 1;

    bool operator==(const Set1Record&) const = default;
};

// What the pages show for a printer that holds its factory set 1 (userDefined false), and what
// the window shows before the first read.
Set1Record set1FactoryDisplay();
Set1Record set1WindowDefaults();

// The origin is always written as 1 (a set the configurator stores is user-defined), the fixed
// fields as 0, 1, 1 and everything past the barcode module width as 0.
RecordBytes encodeSet1Record(const Set1Record& values);
// Origin 1: the shown fields. Any other origin: set1FactoryDisplay(), nothing else read.
Set1Record decodeSet1Record(const RecordBytes& record);

// Tab list text -> tab bytes. Each number that a comma ends becomes one position (its low 8
// bits: "300" stores 44, "-8" stores 248), at most 32 of them; whatever follows the last comma
// is ignored, so "8,16" stores only 8 and a text without a comma stores none. A piece that is no
// integer (a letter, an empty piece between two commas) raises EConvertError naming the piece.
TabPositions encodeTabList(const QString& text);
// Tab bytes -> list text: every position up to the first 0 followed by a comma, then "0"
// ("8,16,24,32,40,48,0"; "0" for an empty list).
QString decodeTabList(const TabPositions& positions);

// ---- parameter set 2: printer block -------------------------------------------------------------

inline constexpr std::size_t kSet2OriginOffset = 0;
inline constexpr std::size_t kSet2SpeedCodeOffset = 4;
inline constexpr std::size_t kSet2FlowControlOffset = 8;
inline constexpr std::size_t kSet2ContrastOffset = 12;
inline constexpr std::size_t kSet2AutoLineFeedOffset = 16;
inline constexpr std::size_t kSet2PowerOnMessageOffset = 20;
inline constexpr std::size_t kSet2AutoCutterOffset = 24;
inline constexpr std::size_t kSet2MaxPrintSpeedOffset = 28;
inline constexpr std::size_t kSet2NoPreloadOffset = 32;
inline constexpr std::size_t kSet2BuzzerOffset = 36;
inline constexpr std::size_t kSet2PaperNearEndOffOffset = 40;
inline constexpr std::size_t kSet2PrinterFieldsEnd = 44; // bytes 44..255 are zero

struct Set2PrinterRecord {
    bool userDefined = true;       // origin field is 1
    std::uint32_t speedCode = 1;   // RS-232 speed: 1 = 115200 ... 11 = 600 (kSpeedItems)
    std::uint32_t flowControl = 0; // FlowControl's code: 0 none, 1 RTS/CTS, 2 Xon/Xoff
    std::uint32_t contrast = 100;  // print contrast, 1..100
    std::uint32_t autoLineFeed = 0;
    std::uint32_t powerOnMessage = 0;
    std::uint32_t autoCutter = 0;
    std::uint32_t maxPrintSpeed = 125; // 18..125, capped by the RS-232 speed
    std::uint32_t noPreload = 0;
    std::uint32_t buzzer = 0; // see encodeBuzzer
    std::uint32_t paperNearEndOff = 0;

    bool operator==(const Set2PrinterRecord&) const = default;
};

Set2PrinterRecord set2PrinterFactoryDisplay();
Set2PrinterRecord set2PrinterWindowDefaults();

RecordBytes encodeSet2PrinterRecord(const Set2PrinterRecord& values); // origin always 1
Set2PrinterRecord decodeSet2PrinterRecord(const RecordBytes& record); // origin != 1: factory

// The buzzer field: 16 when the buzzer is on, plus the cash-drawer channel it sounds on (0/1).
// Reading, the buzzer is on when any bit from bit 4 upward is set; the channel is bit 0.
inline constexpr std::uint32_t kBuzzerOnValue = 16;
struct BuzzerSetting {
    bool on = false;
    int channel = 0;
    bool operator==(const BuzzerSetting&) const = default;
};
std::uint32_t encodeBuzzer(bool on, int channel);
BuzzerSetting decodeBuzzer(std::uint32_t field);

// ---- parameter set 2: network block -------------------------------------------------------------

inline constexpr std::size_t kNetMac01Offset = 0;   // MAC bytes 0, 1 as MAC0 * 256 + MAC1
inline constexpr std::size_t kNetMac2345Offset = 4; // MAC bytes 2..5, MAC2 most significant
inline constexpr std::size_t kNetIpAddressOffset = 8;
inline constexpr std::size_t kNetPortOffset = 12;
inline constexpr std::size_t kNetGatewayOffset = 16;
inline constexpr std::size_t kNetSubnetMaskOffset = 20;
inline constexpr std::size_t kNetFieldsEnd = 24; // bytes 24..255 are zero

// The first three MAC bytes are the maker's prefix 4B 52 56: always written, whatever is shown.
inline constexpr std::uint8_t kMacPrefix0 = 0x4B;
inline constexpr std::uint8_t kMacPrefix1 = 0x52;
inline constexpr std::uint8_t kMacPrefix2 = 0x56;
inline constexpr std::size_t kMacLength = 6;
inline constexpr std::size_t kMacPrefixLength = 3;

// An address a.b.c.d travels as the integer a * 2^24 + b * 2^16 + c * 2^8 + d, so its wire
// bytes are d, c, b, a.
using Octets = std::array<std::uint8_t, 4>;
std::uint32_t addressFromOctets(const Octets& octets);
Octets octetsOfAddress(std::uint32_t address);

struct Set2NetworkRecord {
    std::array<std::uint8_t, kMacLength> mac{}; // in display order; mac[0..2] not written
    std::uint32_t ipAddress = 0;
    std::int32_t port = 0; // sent as typed, all 32 bits; shown signed
    std::uint32_t gateway = 0;
    std::uint32_t subnetMask = 0;

    bool operator==(const Set2NetworkRecord&) const = default;
};

// 4B:52:56:00:00:00, the factory address and port, gateway 192.168.0.1, mask 255.255.255.0:
// shown before the first read and for a factory printer block.
Set2NetworkRecord set2NetworkDefaults();

// "a.b.c.d" in decimal.
QString dottedAddress(const Octets& octets);

// MAC bytes 0..2 are written as the fixed prefix; the block has no origin field.
RecordBytes encodeSet2NetworkRecord(const Set2NetworkRecord& values);
Set2NetworkRecord decodeSet2NetworkRecord(const RecordBytes& record);

// ---- records that are no record -------------------------------------------------------------
//
// A reply to a read can be no record the printer holds: junk from a device that is no printer,
// or a record shifted by a late byte of an earlier reply. Such a reply of 256 bytes still
// decodes, and one whose origin is not 1 reads as the factory set whatever it holds. What the
// layout gives to check it by is the fill: every byte that is no field (bytes 112..253 of set 1,
// 44..253 of the printer block, 24..253 of the network block) is zero in every record the
// configurator writes, and the printer has no use for it. A record with any other byte there is
// doubtful. (The 16-bit field at 254 has no known meaning and is not looked at.)

enum class RecordKind { set1, set2_printer, set2_network };
// Empty for a sound record; else why it is doubtful ("bytes 112..253 are not all zero").
QString recordDoubt(RecordKind kind, const RecordBytes& record);

// The values the record stores, whatever its origin: the decoders above show a factory set as
// the fixed factory values; these are the fields as the printer holds them (userDefined still
// tells the origin).
Set1Record storedSet1Values(const RecordBytes& record);
Set2PrinterRecord storedSet2PrinterValues(const RecordBytes& record);

// Both blocks of set 2, ready for the two write commands.
struct Set2Records {
    RecordBytes printer{};
    RecordBytes network{};
};

// Field texts -> values, as "Применить" reads them (EConvertError for a text that is no integer).
std::uint8_t octetFromText(const QString& text);   // low 8 bits: "256" -> 0, "300" -> 44
std::uint8_t macByteFromText(const QString& text); // hexadecimal, read as "0x" + text, low 8 bits
std::int32_t portFromText(const QString& text);    // unmasked
QString macByteText(std::uint8_t byte);            // two upper-case hexadecimal digits

// ---- RS-232 speed and print speed (the flow control: printer/FlowControl.h) --------------------

inline constexpr int kSpeedItemCount = 11;
// The printer's RS-232 speeds in bit/s, fastest first: speed code 1 is the first (115200).
inline constexpr std::array<const char*, kSpeedItemCount> kSpeedItems = {
    "115200", "57600", "38400", "28800", "19200", "14400", "9600", "4800", "2400", "1200", "600"};
// The printer cannot print faster than its line delivers data: the maximum print speed is capped
// by the RS-232 speed, one cap for each speed above (9600 really is capped below 4800 and 2400).
inline constexpr std::array<int, kSpeedItemCount> kSpeedCaps = {125, 125, 101, 79, 53, 53,
                                                                25,  30,  30,  18, 18};
inline constexpr int kPrintSpeedMin = 18;  // the lowest maximum print speed
inline constexpr int kPrintSpeedMax = 125; // the highest, at the fast speeds and over Ethernet

// ---- commands -----------------------------------------------------------------------------------
//
// GS ( E with the length bytes fixed at 02 00 (also where a record follows), a function byte
// (06 send, 05 store) and the letter of the record. 1B 40 initialises the printer so it takes up
// a stored set 1; 1B 42 restarts it, which set 2 needs, and the printer answers with 1B 42.

inline constexpr std::array<std::uint8_t, 5> kSetupCommandHeader = {0x1D, 0x28, 0x45, 0x02, 0x00};
inline constexpr std::uint8_t kSetupFunctionSend = 0x06;
inline constexpr std::uint8_t kSetupFunctionStore = 0x05;
inline constexpr std::uint8_t kSet1Letter = 't';
inline constexpr std::uint8_t kSet1FactoryLetter = 'v';
inline constexpr std::uint8_t kSet2PrinterLetter = 'u';
inline constexpr std::uint8_t kSet2NetworkLetter = 'x';
inline constexpr std::uint8_t kSet2FactoryLetter = 'w';
inline constexpr std::array<std::uint8_t, 2> kInitializeCommand = {0x1B, 0x40};
inline constexpr std::array<std::uint8_t, 2> kRestartCommand = {0x1B, 0x42};

inline constexpr std::size_t kSetupCommandSize = 7; // header, function, letter
inline constexpr std::size_t kReadCommandSize = kSetupCommandSize;
inline constexpr std::size_t kSet1WriteCommandSize = 265;
inline constexpr std::size_t kSet1FactoryCommandSize = 9;
inline constexpr std::size_t kSet2PrinterWriteCommandSize = 263;
inline constexpr std::size_t kSet2NetworkWriteCommandSize = 265;
inline constexpr std::size_t kSet2FactoryCommandSize = 9;
// A record reply is complete once this many bytes are in; anything beyond is discarded.
inline constexpr std::size_t kRecordReplySize = kRecordSize;

template <std::size_t N> using Command = std::array<std::uint8_t, N>;

// GS ( E, function 06 (send), the letter of the record. The printer answers the 256 record bytes.
constexpr Command<kReadCommandSize> readRecordCommand(std::uint8_t letter) {
    return {kSetupCommandHeader[0],
            kSetupCommandHeader[1],
            kSetupCommandHeader[2],
            kSetupCommandHeader[3],
            kSetupCommandHeader[4],
            kSetupFunctionSend,
            letter};
}
constexpr Command<kReadCommandSize> readSet1Command() { // 1D 28 45 02 00 06 74
    return readRecordCommand(kSet1Letter);
}
constexpr Command<kReadCommandSize> readSet2PrinterCommand() { // 1D 28 45 02 00 06 75
    return readRecordCommand(kSet2PrinterLetter);
}
constexpr Command<kReadCommandSize> readSet2NetworkCommand() { // 1D 28 45 02 00 06 78
    return readRecordCommand(kSet2NetworkLetter);
}
// 1D 28 45 02 00 05 74, the record, 1B 40. No reply.
Command<kSet1WriteCommandSize> writeSet1Command(const RecordBytes& record);
// 1D 28 45 02 00 05 76 1B 40. No reply.
Command<kSet1FactoryCommandSize> factorySet1Command();
// 1D 28 45 02 00 05 75, the record. No reply.
Command<kSet2PrinterWriteCommandSize> writeSet2PrinterCommand(const RecordBytes& record);
// 1D 28 45 02 00 05 78, the record, 1B 42. The printer answers 1B 42 and restarts.
Command<kSet2NetworkWriteCommandSize> writeSet2NetworkCommand(const RecordBytes& record);
// 1D 28 45 02 00 05 77 1B 42. The printer answers 1B 42 and restarts.
Command<kSet2FactoryCommandSize> factorySet2Command();

// Whether a reply is the printer's restart answer: its first two bytes are 1B 42 (later bytes
// do not matter; a reply that only carries 1B 42 further on is not the answer).
bool isRestartAnswer(const std::uint8_t* bytes, std::size_t length);

// ---- reconnect pause after a set-2 write or factory reset ---------------------------------------
//
// The printer needs about 7 s to restart with its new connection parameters. Over RS-232 the
// pause also covers the time the command takes on the line, at 10 bits a character: the 9 bytes
// of the restore; for the write, the 265-byte network block with those 9 bytes' allowance kept
// on top. The line time is counted in whole milliseconds, rounded down: 7023 / 7000 ms at 115200,
// 7285 / 7009 at 9600, 11566 / 7150 at 600. Over Ethernet the pause is the 7 s alone.

inline constexpr int kRestartSettleMs = 7000;
inline constexpr int kLineMsBitsPerByte = 10000; // 10 bits a character, in ms at 1 bit/s
inline constexpr int kRestoreLineTerm = 90000;   // 9 bytes at 10 bits, in ms at 1 bit/s
// A line speed that is not positive (it never is on the fixed speed list) is taken as the
// slowest listed speed, 600, rather than divided by.
inline constexpr int kSlowestLineSpeed = 600;

int set2WritePauseMs(LinkKind link, int lineSpeed);
int set2FactoryPauseMs(LinkKind link, int lineSpeed);
