#pragma once
// Integer conversion with the rules the settings pages rely on: an optional sign followed by
// decimal digits, or by hexadecimal digits after "0x"/"0X" or "$". Anything else, an empty text
// or a value outside the 32-bit signed range raises EConvertError with the message
// "''<text>'' is not a valid integer value". Unless a handler catches it, the application's
// exception box shows it and the handler that called StrToInt ends there.

#include <QString>
#include <optional>
#include <stdexcept>

class EConvertError : public std::runtime_error {
public:
    explicit EConvertError(const QString& message);
    QString Message() const { return QString::fromUtf8(what()); }
};

int StrToInt(const QString& text);

// The same rules without the exception: nullopt where StrToInt would raise.
std::optional<int> TryStrToInt(const QString& text);
