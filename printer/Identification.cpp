#include "printer/Identification.h"
#include "printer/StringTable.h"

namespace printer {

namespace {

// Status bits as the printer reports them.
constexpr quint8 kDrawerBit = 0x04;    // DLE EOT 1, bit 2: drawer closed
constexpr quint8 kCoverOpenBit = 0x04; // DLE EOT 2, bit 2: paper compartment open
constexpr quint8 kErrorBit = 0x40;     // DLE EOT 2, bit 6: error state
constexpr quint8 kNearEndBits = 0x0C;  // DLE EOT 4, bits 2 and 3: paper near its end
constexpr quint8 kPaperOutBits = 0x60; // DLE EOT 4, bits 5 and 6: no paper

// Windows-1251 from 80 to BF; C0..FF are U+0410..U+044F in order.
constexpr char16_t kUpperHalf[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F, // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, // B8
};

} // namespace

QString decodeWindows1251(const quint8* bytes, quint32 length) {
    QString text;
    text.reserve(static_cast<qsizetype>(length));
    for (quint32 i = 0; i < length; ++i) {
        const quint8 b = bytes[i];
        if (b < 0x80)
            text.append(QChar(b));
        else if (b < 0xC0)
            text.append(QChar(kUpperHalf[b - 0x80]));
        else
            text.append(QChar(static_cast<char16_t>(0x0410 + (b - 0xC0))));
    }
    return text;
}

std::optional<QString> takeIdentificationText(const quint8* reply, quint32 length) {
    if (length == 0 || reply[length - 1] != 0x00)
        return std::nullopt;
    if (length == 1)
        return QString();
    return decodeWindows1251(reply + 1, length - 2);
}

std::vector<StatusLine> drawerStatusLines(quint8 status) {
    return {{text::kDrawerLabel, (status & kDrawerBit) ? text::kClosed : text::kOpen}};
}

std::vector<StatusLine> offlineStatusLines(quint8 status) {
    return {{text::kCoverLabel, (status & kCoverOpenBit) ? text::kOpen : text::kClosed},
            {text::kPrinterStateLabel, (status & kErrorBit) ? text::kError : text::kNormal}};
}

std::vector<StatusLine> paperStatusLines(quint8 status) {
    return {{text::kNearEndLabel, (status & kNearEndBits) ? text::kNearEnd : text::kNormal},
            {text::kPaperLabel, (status & kPaperOutBits) ? text::kPaperOut : text::kNormal}};
}

} // namespace printer
