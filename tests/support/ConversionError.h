#pragma once
// The message of the conversion error an action raises, or "<no conversion error>", so that a
// test compares it with QCOMPARE in one line.

#include <QString>

#include "toolkit/core/StrToInt.h"

template <typename Action> QString conversionError(Action&& action) {
    try {
        action();
    } catch (const EConvertError& error) {
        return error.Message();
    }
    return QStringLiteral("<no conversion error>");
}
