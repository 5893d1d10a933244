#pragma once
// The configurator's string table: its run-time Russian texts by number (ids 101-141).
// An id outside the table gives an empty text.

#include <QString>

inline constexpr int kFirstStringId = 101;
inline constexpr int kLastStringId = 141;

QString LoadStr(int id);
