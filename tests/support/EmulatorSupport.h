#pragma once
// The printer emulator in a test: started with a warning that says why when it does not start,
// and the bytes it received as a QByteArray for comparisons.

#include <QByteArray>
#include <QtGlobal>
#include <string>

#include "sim/Sim.h"

// Starts the emulator; false (with the reason as a warning) when it did not start, so that the
// test's own check on the result fails with the cause in its log.
inline bool startEmulator(krvsim::Emulator& emulator) {
    std::string error;
    if (emulator.Start(error))
        return true;
    qWarning("emulator did not start: %s", error.c_str());
    return false;
}

inline QByteArray toQByteArray(const krvsim::Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}
