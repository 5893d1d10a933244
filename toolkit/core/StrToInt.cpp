/*
 * Parses in one pass: sign, then base prefix, then digits up to the end of the text, so a blank or
 * any other stray character makes it fail. The throwing form only wraps the optional one, which
 * keeps their rules identical.
 */
#include "toolkit/core/StrToInt.h"

#include <cstdint>
#include <limits>

EConvertError::EConvertError(const QString& message)
    : std::runtime_error(message.toUtf8().toStdString()) {}

namespace {

int digitValue(QChar c, int base) {
    const ushort u = c.unicode();
    int value = -1;
    if (u >= '0' && u <= '9')
        value = u - '0';
    else if (u >= 'a' && u <= 'f')
        value = u - 'a' + 10;
    else if (u >= 'A' && u <= 'F')
        value = u - 'A' + 10;
    // In base 10 an "A" has value 10, which is not below the base, and becomes -1; an unknown
    // character is already -1 and passes through.
    return value < base ? value : -1;
}

} // namespace

std::optional<int> TryStrToInt(const QString& text) {
    qsizetype pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    int base = 10;
    if (pos < text.size() && text[pos] == '$') {
        base = 16;
        ++pos;
    } else if (pos + 1 < text.size() && text[pos] == '0' &&
               (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
        base = 16;
        pos += 2;
    }
    // Rejects "", "-", "$" and "0x", which would otherwise skip the loop and come out as 0.
    if (pos == text.size())
        return std::nullopt;

    // Accumulate the magnitude in 64 bits; the range check allows -2147483648.
    const std::int64_t limit = negative
                                   ? -static_cast<std::int64_t>(std::numeric_limits<int>::min())
                                   : std::numeric_limits<int>::max();
    std::int64_t magnitude = 0;
    for (; pos < text.size(); ++pos) {
        const int digit = digitValue(text[pos], base);
        if (digit < 0)
            return std::nullopt;
        magnitude = magnitude * base + digit;
        // Checking after every digit keeps the next multiplication far inside 64 bits. "$FFFFFFFF"
        // reaches 4294967295 and is refused, not read as -1.
        if (magnitude > limit)
            return std::nullopt;
    }
    return static_cast<int>(negative ? -magnitude : magnitude);
}

int StrToInt(const QString& text) {
    if (const std::optional<int> value = TryStrToInt(text))
        return *value;
    throw EConvertError(QStringLiteral("''%1'' is not a valid integer value").arg(text));
}
