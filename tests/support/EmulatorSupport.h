#pragma once
// The printer emulator in a test: started with a warning that says why when it does not start,
// and the bytes it received as a QByteArray for comparisons.

#include <QByteArray>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtGlobal>
#include <string>

#include "Bytes.h"
#include "sim/Sim.h"
#include "sim/StateFile.h"

// Starts the emulator; false (with the reason as a warning) when it did not start, so that the
// test's own check on the result fails with the cause in its log.
inline bool startEmulator(krvsim::Emulator& emulator) {
    std::string error;
    if (emulator.Start(error))
        return true;
    qWarning("emulator did not start: %s", error.c_str());
    return false;
}

// Has the emulator read its records from a state file in `dir` that holds `records`; false (with
// the reason as a warning) when the file cannot be written.
inline bool holdRecords(krvsim::SimOptions& options, const QTemporaryDir& dir,
                        const krvsim::StoredRecords& records) {
    options.stateFile = dir.filePath("state").toStdString();
    std::string error;
    if (dir.isValid() && krvsim::saveStateFile(options.stateFile, records, error))
        return true;
    qWarning("state file not written: %s", error.c_str());
    return false;
}

// The emulated printer, once it has restarted (after a set-2 change), answers nothing for `ms`
// and then as before: a printer that takes long to start again. Watched from the test's event
// loop, whoever runs it.
class SlowRestart {
public:
    SlowRestart(krvsim::Emulator& sim, int ms) : sim_(sim), ms_(ms) {
        QObject::connect(&watch_, &QTimer::timeout, [this] {
            if (silentSince_.isValid() || sim_.State().restarts == 0)
                return;
            krvsim::Faults silent;
            silent.silenceAfterCommands = 0;
            sim_.SetFaults(silent);
            silentSince_.start();
            QTimer::singleShot(ms_, &watch_, [this] { sim_.SetFaults({}); });
        });
        watch_.start(1);
    }
    bool silenced() const { return silentSince_.isValid(); }

private:
    krvsim::Emulator& sim_;
    int ms_;
    QTimer watch_;
    QElapsedTimer silentSince_;
};
