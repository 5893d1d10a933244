#pragma once
// Helpers shared by the emulator's tests: byte strings written as hex, and the GS ( E commands
// a host sends to store and read a record.

#include <cstdio>

#include "sim/Protocol.h"

namespace simtest {

using krvsim::Bytes;

// "1D 49 43" -> {0x1D, 0x49, 0x43}
inline Bytes hex(const char* text) {
    Bytes bytes;
    unsigned value;
    int used;
    while (std::sscanf(text, " %2x%n", &value, &used) == 1) {
        bytes.push_back(static_cast<std::uint8_t>(value));
        text += used;
    }
    return bytes;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A record the user stored (origin 1) whose other bytes follow a pattern of `seed`.
inline krvsim::Record patternRecord(std::uint8_t seed) {
    krvsim::Record r;
    for (std::size_t i = 0; i < r.size(); ++i)
        r[i] = static_cast<std::uint8_t>(seed + i * 7);
    krvsim::writeField(r, krvsim::kOriginOffset, krvsim::kOriginUser);
    return r;
}

inline Bytes storeCommand(std::uint8_t letter, const krvsim::Record& record) {
    return hex("1D 28 45 02 00 05") + Bytes{letter} + Bytes(record.begin(), record.end());
}

inline Bytes sendCommand(std::uint8_t letter) {
    return hex("1D 28 45 02 00 06") + Bytes{letter};
}

} // namespace simtest
