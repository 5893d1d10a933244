// The printer's identification and status replies, as the configurator takes them: any bytes
// may come back from a printer (line noise, a different device, a reply cut short), and none of
// them may read past the reply or give a text of another length than the bytes it came from.

#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzCheck.h"
#include "printer/Identification.h"
#include "printer/StringTable.h"

namespace {

// Windows-1251 has one UTF-16 unit for every byte, and its lower half is ASCII.
void checkDecodedText(const std::uint8_t* bytes, std::size_t size, const QString& text) {
    FUZZ_CHECK(text.size() == qsizetype(size));
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] < 0x80)
            FUZZ_CHECK(text[qsizetype(i)] == QChar(bytes[i]));
    }
}

// A reply counts once its last byte is the terminating 00; the header byte before the text is
// not part of it.
void checkIdentificationReply(const std::uint8_t* reply, std::size_t size) {
    const std::optional<QString> text = printer::takeIdentificationText(reply, quint32(size));
    const bool terminated = size > 0 && reply[size - 1] == 0x00;
    FUZZ_CHECK(text.has_value() == terminated);
    if (!text)
        return;
    if (size == 1)
        FUZZ_CHECK(text->isEmpty());
    else
        checkDecodedText(reply + 1, size - 2, *text);
}

void checkLines(const std::vector<printer::StatusLine>& lines, std::size_t expected) {
    FUZZ_CHECK(lines.size() == expected);
    for (const printer::StatusLine& line : lines) {
        FUZZ_CHECK(!LoadStr(line.labelId).isEmpty());
        FUZZ_CHECK(!LoadStr(line.valueId).isEmpty());
    }
}

// Only the first byte of a status reply is examined.
void checkStatusReply(const std::uint8_t* reply, std::size_t size) {
    if (size == 0)
        return;
    checkLines(printer::drawerStatusLines(reply[0]), 1);
    checkLines(printer::offlineStatusLines(reply[0]), 2);
    checkLines(printer::paperStatusLines(reply[0]), 2);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkIdentificationReply(data, size);
    checkDecodedText(data, size, printer::decodeWindows1251(data, quint32(size)));
    checkStatusReply(data, size);
    return 0;
}
