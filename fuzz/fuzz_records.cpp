// The three setup records as the printer sends them back, and the texts the user types into
// the fields that end up in them. A record from the printer may hold anything (a newer
// firmware, a damaged flash); decoding it, showing it and writing it back must neither fail nor
// change what the configurator understood of it.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzCheck.h"
#include "printer/Fields.h"
#include "printer/Records.h"
#include "toolkit/core/StrToInt.h"

namespace {

// A record reply is complete with its 256th byte; a shorter input stands for a record whose
// remaining bytes are zero.
RecordBytes recordOf(const std::uint8_t* data, std::size_t size) {
    RecordBytes record{};
    std::copy_n(data, std::min(size, kRecordSize), record.begin());
    return record;
}

bool zeroFrom(const RecordBytes& record, std::size_t offset) {
    return std::all_of(record.begin() + std::ptrdiff_t(offset), record.end(),
                       [](std::uint8_t b) { return b == 0; });
}

// The positions up to the first 0; the list stops there.
TabPositions tabsUpToFirstZero(TabPositions positions) {
    auto end = std::find(positions.begin(), positions.end(), std::uint8_t(0));
    std::fill(end, positions.end(), std::uint8_t(0));
    return positions;
}

void checkSet1(const RecordBytes& record) {
    const Set1Record shown = decodeSet1Record(record);
    const RecordBytes written = encodeSet1Record(shown);
    FUZZ_CHECK(recordField(written, kSet1OriginOffset) == kOriginUserDefined);
    FUZZ_CHECK(recordField(written, kSet1Fixed28Offset) == kSet1Fixed28Value);
    FUZZ_CHECK(recordField(written, kSet1Fixed56Offset) == kSet1Fixed56Value);
    FUZZ_CHECK(recordField(written, kSet1Fixed60Offset) == kSet1Fixed60Value);
    FUZZ_CHECK(zeroFrom(written, kSet1FieldsEnd));
    // What is written back reads as the same values, now stored by the user.
    Set1Record expected = shown;
    expected.userDefined = true;
    FUZZ_CHECK(decodeSet1Record(written) == expected);
    // The tab list goes through its text on the page.
    FUZZ_CHECK(encodeTabList(decodeTabList(shown.tabPositions)) ==
               tabsUpToFirstZero(shown.tabPositions));
}

void checkSet2Printer(const RecordBytes& record) {
    const Set2PrinterRecord shown = decodeSet2PrinterRecord(record);
    const RecordBytes written = encodeSet2PrinterRecord(shown);
    FUZZ_CHECK(recordField(written, kSet2OriginOffset) == kOriginUserDefined);
    FUZZ_CHECK(zeroFrom(written, kSet2PrinterFieldsEnd));
    Set2PrinterRecord expected = shown;
    expected.userDefined = true;
    FUZZ_CHECK(decodeSet2PrinterRecord(written) == expected);
    const BuzzerSetting buzzer = decodeBuzzer(shown.buzzer);
    FUZZ_CHECK(buzzer.channel == 0 || buzzer.channel == 1);
    // Any code the printer sent, those off the speed list included, has a cap within the range.
    const int cap = printSpeedCap(shown.speedCode);
    FUZZ_CHECK(cap >= kPrintSpeedMin && cap <= kPrintSpeedMax);
}

void checkSet2Network(const RecordBytes& record) {
    const Set2NetworkRecord shown = decodeSet2NetworkRecord(record);
    const RecordBytes written = encodeSet2NetworkRecord(shown);
    FUZZ_CHECK(zeroFrom(written, kNetFieldsEnd));
    // The maker's prefix replaces whatever the first three MAC bytes were.
    Set2NetworkRecord expected = shown;
    expected.mac[0] = kMacPrefix0;
    expected.mac[1] = kMacPrefix1;
    expected.mac[2] = kMacPrefix2;
    FUZZ_CHECK(decodeSet2NetworkRecord(written) == expected);
    for (std::uint8_t byte : shown.mac)
        FUZZ_CHECK(macByteFromText(macByteText(byte)) == byte);
}

// A field's text either converts or raises the conversion error; nothing else may happen.
template <typename Convert> void convertText(const QString& text, Convert convert) {
    try {
        convert(text);
    } catch (const EConvertError& error) {
        FUZZ_CHECK(!error.Message().isEmpty());
    }
}

void checkFieldTexts(const std::uint8_t* data, std::size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    convertText(text, [](const QString& t) {
        const TabPositions positions = encodeTabList(t);
        FUZZ_CHECK(encodeTabList(decodeTabList(positions)) == tabsUpToFirstZero(positions));
    });
    convertText(text, octetFromText);
    convertText(text, macByteFromText);
    convertText(text, portFromText);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const RecordBytes record = recordOf(data, size);
    checkSet1(record);
    checkSet2Printer(record);
    checkSet2Network(record);
    FUZZ_CHECK(isRestartAnswer(data, size) == (size >= 2 && data[0] == 0x1B && data[1] == 0x42));
    checkFieldTexts(data, size);
    return 0;
}
