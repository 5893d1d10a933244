#pragma once
// For the targets whose parser reads a file: the input written to a file of the given name in a
// folder of this process's own, replaced at every input. Set TMPDIR to a memory file system to
// keep the disk out of the fuzzing speed.

#include <QFile>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzCheck.h"

inline QString writeInputFile(const QString& name, const std::uint8_t* data, std::size_t size) {
    static QTemporaryDir folder;
    const QString path = folder.filePath(name);
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    FUZZ_CHECK(file.write(reinterpret_cast<const char*>(data), qint64(size)) == qint64(size));
    return path;
}
