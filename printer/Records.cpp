/*
 * Converts parameter values to 256-byte records and back, frames the records as setup commands and
 * works out how long to wait after a set-2 command. For set 1 and the printer block, one field
 * table drives both directions, so encoder and decoder cannot disagree on an offset; the network
 * block is laid out by hand. Their decoders look at the origin field first and only then go on to
 * the stored values, while the encoders start from a zeroed record that already carries the
 * origin. A finished record goes into a write command unchanged, and recordDoubt relies on the
 * zero fill the encoders leave behind its fields.
 */
#include "printer/Records.h"
#include "printer/Fields.h"

#include <algorithm>
#include <cassert>

#include "toolkit/core/StrToInt.h"

// ---- record fields ------------------------------------------------------------------------------

std::uint32_t recordField(const RecordBytes& record, std::size_t offset) {
    // Shifts rather than a memory copy make the result independent of the host's byte order: bytes
    // 40 02 00 00 read as 576 on any machine.
    assert(offset + 4 <= kRecordSize);
    return std::uint32_t(record[offset]) | std::uint32_t(record[offset + 1]) << 8 |
           std::uint32_t(record[offset + 2]) << 16 | std::uint32_t(record[offset + 3]) << 24;
}

void setRecordField(RecordBytes& record, std::size_t offset, std::uint32_t value) {
    assert(offset + 4 <= kRecordSize);
    for (std::size_t i = 0; i < 4; ++i)
        record[offset + i] = std::uint8_t(value >> (8 * i));
}

namespace {

// Both records with an origin keep it at offset 0.
constexpr std::size_t kOriginOffset = 0;
// isUserDefined and recordWithOrigin serve both records through one offset, so moving either
// origin field has to stop the build here.
static_assert(kSet1OriginOffset == kOriginOffset && kSet2OriginOffset == kOriginOffset);

bool isUserDefined(const RecordBytes& record) {
    return recordField(record, kOriginOffset) == kOriginUserDefined;
}

// A zero-filled record marked as a set the configurator stored.
RecordBytes recordWithOrigin() {
    // The braces zero all 256 bytes. Without them the bytes that belong to no field would be
    // indeterminate and recordDoubt could reject our own records.
    RecordBytes record{};
    setRecordField(record, kOriginOffset, kOriginUserDefined);
    return record;
}

// The 32-bit fields that map one to one onto a value, as the field table places them.
template <typename Values> void storeFields(RecordBytes& record, const Values& values) {
    // memberOf gives nullptr for rows of another record and for rows without a 32-bit member, such
    // as the tabs, so those are skipped here and the caller must write them itself.
    for (const ParameterField& field : parameterFields())
        if (const auto member = memberOf<Values>(field))
            setRecordField(record, field.offset, values.*member);
}

template <typename Values> void loadFields(const RecordBytes& record, Values& values) {
    // Values are taken as they stand, with no check against the row's min, max or choices: a
    // contrast of 500 in the record arrives as 500. A member that no row names keeps its struct
    // default.
    for (const ParameterField& field : parameterFields())
        if (const auto member = memberOf<Values>(field))
            values.*member = recordField(record, field.offset);
}

} // namespace

// ---- parameter set 1 ----------------------------------------------------------------------------

Set1Record set1FactoryDisplay() {
    Set1Record values;
    values.userDefined = false;
    values.lineSpacing = 24;
    values.printAreaWidth = 576;
    // The other 26 positions stay 0, and the first of them ends the list.
    values.tabPositions = {8, 16, 24, 32, 40, 48};
    values.barcodeHeight = 160;
    values.barcodeModuleWidth = 1;
    return values;
}

Set1Record set1WindowDefaults() {
    // Tab positions and module width are carried over from the factory display, so a change there
    // shows up here too.
    Set1Record values = set1FactoryDisplay();
    values.userDefined = true;
    values.lineSpacing = 0;
    values.printAreaWidth = 72;
    values.barcodeHeight = 162;
    return values;
}

RecordBytes encodeSet1Record(const Set1Record& values) {
    // The origin comes from here and values.userDefined is not consulted, so a decoded factory set
    // that is encoded again becomes a user-defined one.
    RecordBytes record = recordWithOrigin();
    storeFields(record, values);
    // These three fields have no member in Set1Record; a decoded record does not carry them, so
    // they must be written afresh each time.
    setRecordField(record, kSet1Fixed28Offset, kSet1Fixed28Value);
    setRecordField(record, kSet1Fixed56Offset, kSet1Fixed56Value);
    setRecordField(record, kSet1Fixed60Offset, kSet1Fixed60Value);
    std::copy(values.tabPositions.begin(), values.tabPositions.end(),
              record.begin() + kSet1TabPositionsOffset);
    return record;
}

Set1Record decodeSet1Record(const RecordBytes& record) {
    if (!isUserDefined(record))
        return set1FactoryDisplay();
    return storedSet1Values(record);
}

Set1Record storedSet1Values(const RecordBytes& record) {
    Set1Record values;
    values.userDefined = isUserDefined(record);
    loadFields(record, values);
    std::copy_n(record.begin() + kSet1TabPositionsOffset, kTabPositionCount,
                values.tabPositions.begin());
    return values;
}

TabPositions encodeTabList(const QString& text) {
    // Starts all zero, so a short list is ended by the first byte left unused. "8,16,0" stores 8
    // and 16, then stops at the 0 that no comma follows.
    TabPositions positions{};
    QString rest = text;
    qsizetype remaining = rest.size();
    std::size_t stored = 0;
    // remaining keeps step with the length of rest and reaches 0 when the text ends in a comma.
    // Once 32 positions are stored the rest is not parsed, so a bad piece there raises nothing.
    while (stored < kTabPositionCount && remaining != 0) {
        const qsizetype comma = rest.indexOf(QLatin1Char(','));
        if (comma < 0)
            break;
        positions[stored++] = std::uint8_t(StrToInt(rest.left(comma)));
        rest.remove(0, comma + 1);
        remaining -= comma + 1;
    }
    return positions;
}

QString decodeTabList(const TabPositions& positions) {
    QString text;
    for (std::uint8_t position : positions) {
        // A 0 between positions cuts the text short: bytes 8, 0, 16 give "8,0".
        if (position == 0)
            break;
        text += QString::number(position) + QLatin1Char(',');
    }
    // The closing "0" has no comma after it, so encodeTabList ignores it, while every real
    // position keeps the comma it needs to be read back.
    return text + QLatin1Char('0');
}

// ---- parameter set 2: printer block -------------------------------------------------------------

Set2PrinterRecord set2PrinterFactoryDisplay() {
    Set2PrinterRecord values;
    values.userDefined = false;
    values.speedCode = 1; // 115200
    values.flowControl = flowControlCode(kFactoryFlowControl);
    values.contrast = 100;
    values.autoLineFeed = 1;
    values.autoCutter = 1;
    values.maxPrintSpeed = kPrintSpeedMax;
    return values;
}

Set2PrinterRecord set2PrinterWindowDefaults() {
    Set2PrinterRecord values = set2PrinterFactoryDisplay();
    values.userDefined = true;
    values.noPreload = 1;
    values.paperNearEndOff = 1;
    return values;
}

RecordBytes encodeSet2PrinterRecord(const Set2PrinterRecord& values) {
    RecordBytes record = recordWithOrigin();
    storeFields(record, values);
    return record;
}

Set2PrinterRecord decodeSet2PrinterRecord(const RecordBytes& record) {
    if (!isUserDefined(record))
        return set2PrinterFactoryDisplay();
    return storedSet2PrinterValues(record);
}

Set2PrinterRecord storedSet2PrinterValues(const RecordBytes& record) {
    Set2PrinterRecord values;
    values.userDefined = isUserDefined(record);
    loadFields(record, values);
    return values;
}

std::uint32_t encodeBuzzer(bool on, int channel) {
    // The channel is added unmasked and must be 0 or 1, or it would spill into other bits. On with
    // channel 1 gives 17; off with channel 1 gives 1, so the channel survives switching the buzzer
    // off.
    return (on ? kBuzzerOnValue : 0u) + std::uint32_t(channel);
}

BuzzerSetting decodeBuzzer(std::uint32_t field) {
    // 17 leaves 16 after the mask, so on, with channel 1; bits 1 to 3 affect neither result.
    return {(field & ~std::uint32_t(0x0F)) != 0, int(field & 1u)};
}

// ---- parameter set 2: network block -------------------------------------------------------------

std::uint32_t addressFromOctets(const Octets& octets) {
    return std::uint32_t(octets[0]) << 24 | std::uint32_t(octets[1]) << 16 |
           std::uint32_t(octets[2]) << 8 | std::uint32_t(octets[3]);
}

Octets octetsOfAddress(std::uint32_t address) {
    return {std::uint8_t(address >> 24), std::uint8_t(address >> 16), std::uint8_t(address >> 8),
            std::uint8_t(address)};
}

Set2NetworkRecord set2NetworkDefaults() {
    Set2NetworkRecord values;
    values.mac = {kMacPrefix0, kMacPrefix1, kMacPrefix2, 0, 0, 0};
    values.ipAddress = addressFromOctets(kPrinterFactoryAddress);
    values.port = kPrinterFactoryTcpPort;
    values.gateway = addressFromOctets({192, 168, 0, 1});
    values.subnetMask = addressFromOctets({255, 255, 255, 0});
    return values;
}

QString dottedAddress(const Octets& octets) {
    // Each arg call fills the lowest-numbered marker still left, so the calls must stay in octet
    // order.
    return QStringLiteral("%1.%2.%3.%4")
        .arg(octets[0])
        .arg(octets[1])
        .arg(octets[2])
        .arg(octets[3]);
}

RecordBytes encodeSet2NetworkRecord(const Set2NetworkRecord& values) {
    RecordBytes record{};
    // The value 4B52 hexadecimal lies in the record as 52 4B 00 00. The prefix comes from the
    // constants, yet decoding returns whatever prefix the record holds, so a different one does
    // not survive a round trip.
    setRecordField(record, kNetMac01Offset, std::uint32_t(kMacPrefix0) << 8 | kMacPrefix1);
    setRecordField(record, kNetMac2345Offset,
                   addressFromOctets({kMacPrefix2, values.mac[3], values.mac[4], values.mac[5]}));
    setRecordField(record, kNetIpAddressOffset, values.ipAddress);
    // The cast keeps the bit pattern, so -1 travels as FFFFFFFF and the cast back in the decoder
    // restores it.
    setRecordField(record, kNetPortOffset, std::uint32_t(values.port));
    setRecordField(record, kNetGatewayOffset, values.gateway);
    setRecordField(record, kNetSubnetMaskOffset, values.subnetMask);
    return record;
}

Set2NetworkRecord decodeSet2NetworkRecord(const RecordBytes& record) {
    Set2NetworkRecord values;
    const std::uint32_t mac01 = recordField(record, kNetMac01Offset);
    // Bytes 2 to 5 are packed like an address, most significant first, so the address helper puts
    // them back in display order.
    const Octets mac2345 = octetsOfAddress(recordField(record, kNetMac2345Offset));
    values.mac = {std::uint8_t(mac01 >> 8),
                  std::uint8_t(mac01),
                  mac2345[0],
                  mac2345[1],
                  mac2345[2],
                  mac2345[3]};
    values.ipAddress = recordField(record, kNetIpAddressOffset);
    values.port = std::int32_t(recordField(record, kNetPortOffset));
    values.gateway = recordField(record, kNetGatewayOffset);
    values.subnetMask = recordField(record, kNetSubnetMaskOffset);
    return values;
}

std::uint8_t octetFromText(const QString& text) {
    return std::uint8_t(StrToInt(text));
}

std::uint8_t macByteFromText(const QString& text) {
    return std::uint8_t(StrToInt(QStringLiteral("0x") + text));
}

std::int32_t portFromText(const QString& text) {
    return StrToInt(text);
}

QString macByteText(std::uint8_t byte) {
    // The '0' fill keeps small bytes two digits wide: 10 becomes "0a", then "0A".
    return QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0')).toUpper();
}

// ---- records that are no record -----------------------------------------------------------

namespace {

// The 16-bit field at the end of every record: not a fill byte, and not looked at.
constexpr std::size_t kTrailingFieldOffset = 254;

std::size_t fieldsEnd(RecordKind kind) {
    switch (kind) {
    case RecordKind::set1:
        return kSet1FieldsEnd;
    case RecordKind::set2_printer:
        return kSet2PrinterFieldsEnd;
    case RecordKind::set2_network:
        return kNetFieldsEnd;
    }
    // Reached only by a value outside the enumeration; the range to check is then empty and the
    // record passes as sound.
    return kTrailingFieldOffset;
}

} // namespace

QString recordDoubt(RecordKind kind, const RecordBytes& record) {
    const std::size_t fill = fieldsEnd(kind);
    // The end is exclusive, so byte 253 is the last one tested, which is why the message subtracts
    // 1. Field values and the origin play no part in the verdict.
    if (std::all_of(record.begin() + fill, record.begin() + kTrailingFieldOffset,
                    [](std::uint8_t byte) { return byte == 0; }))
        return {};
    return QStringLiteral("bytes %1..%2 are not all zero").arg(fill).arg(kTrailingFieldOffset - 1);
}

// ---- commands -----------------------------------------------------------------------------------

namespace {

// Copies the parts of a command one after the other into a command of exactly N bytes.
template <std::size_t N, typename... Parts> Command<N> assemble(const Parts&... parts) {
    // The fold runs left to right, each part landing where the previous one ended. N must be the
    // exact sum of the parts, 5 + 2 + 256 + 2 = 265 for a set 1 write: fewer bytes would leave
    // zeros at the end, more would run past the array.
    Command<N> command{};
    std::size_t at = 0;
    ((std::copy(std::begin(parts), std::end(parts), command.begin() + at), at += std::size(parts)),
     ...);
    assert(at == N);
    return command;
}

std::array<std::uint8_t, 2> functionAndLetter(std::uint8_t function, std::uint8_t letter) {
    // assemble needs parts it can iterate over, so the two single bytes are wrapped in an array.
    return {function, letter};
}

} // namespace

Command<kSet1WriteCommandSize> writeSet1Command(const RecordBytes& record) {
    return assemble<kSet1WriteCommandSize>(kSetupCommandHeader,
                                           functionAndLetter(kSetupFunctionStore, kSet1Letter),
                                           record, kInitializeCommand);
}

Command<kSet1FactoryCommandSize> factorySet1Command() {
    return assemble<kSet1FactoryCommandSize>(
        kSetupCommandHeader, functionAndLetter(kSetupFunctionStore, kSet1FactoryLetter),
        kInitializeCommand);
}

Command<kSet2PrinterWriteCommandSize> writeSet2PrinterCommand(const RecordBytes& record) {
    // No restart follows this record; the one at the end of the network command serves both
    // blocks. This command therefore has to go out first, or the printer would restart before
    // receiving it.
    return assemble<kSet2PrinterWriteCommandSize>(
        kSetupCommandHeader, functionAndLetter(kSetupFunctionStore, kSet2PrinterLetter), record);
}

Command<kSet2NetworkWriteCommandSize> writeSet2NetworkCommand(const RecordBytes& record) {
    return assemble<kSet2NetworkWriteCommandSize>(
        kSetupCommandHeader, functionAndLetter(kSetupFunctionStore, kSet2NetworkLetter), record,
        kRestartCommand);
}

Command<kSet2FactoryCommandSize> factorySet2Command() {
    return assemble<kSet2FactoryCommandSize>(
        kSetupCommandHeader, functionAndLetter(kSetupFunctionStore, kSet2FactoryLetter),
        kRestartCommand);
}

bool isRestartAnswer(const std::uint8_t* bytes, std::size_t length) {
    // The pointer and length tests must precede the indexing; a reply of one byte is not yet an
    // answer.
    return bytes != nullptr && length >= kRestartCommand.size() && bytes[0] == kRestartCommand[0] &&
           bytes[1] == kRestartCommand[1];
}

// ---- reconnect pause ----------------------------------------------------------------------------

namespace {

int reconnectPauseMs(LinkKind link, int lineSpeed, int lineTimeDividend) {
    if (link == LinkKind::Tcp)
        return kRestartSettleMs;
    // Replacing a speed of 0 or less avoids a division by zero and picks the longest line time on
    // the list.
    const int speed = lineSpeed > 0 ? lineSpeed : kSlowestLineSpeed;
    // The dividend is the line time in milliseconds at 1 bit/s, so a single division gives the
    // time at the real speed.
    return lineTimeDividend / speed + kRestartSettleMs;
}

} // namespace

int set2WritePauseMs(LinkKind link, int lineSpeed) {
    // 265 * 10000 + 90000 = 2740000, which at 19200 adds 142 ms for a pause of 7142 ms.
    const int dividend = int(kSet2NetworkWriteCommandSize) * kLineMsBitsPerByte + kRestoreLineTerm;
    return reconnectPauseMs(link, lineSpeed, dividend);
}

int set2FactoryPauseMs(LinkKind link, int lineSpeed) {
    // At 115200 the 90000 divides to 0, leaving the settle time alone.
    return reconnectPauseMs(link, lineSpeed, kRestoreLineTerm);
}
