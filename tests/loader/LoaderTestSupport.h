#pragma once
// Test images and the printer emulator for the loaders' tests.

#include <QByteArray>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <unistd.h>

#include "Dialogs.h"
#include "FirmwareImage.h"
#include "Sim.h"

// Block k of a test image: every byte tells its block and position apart.
inline QByteArray testBlock(int k) {
    QByteArray block(krvload::kBlockBytes, '\0');
    for (int i = 0; i < krvload::kBlockBytes; ++i)
        block[i] = char((k * 31 + i) & 0xFF);
    return block;
}

inline QByteArray testBlocks(int count) {
    QByteArray blocks;
    for (int k = 0; k < count; ++k)
        blocks += testBlock(k);
    return blocks;
}

// An image file's bytes: magic, blocks, then extraBytes (the trailer by default).
inline QByteArray imageFile(int blocks, int extraBytes = krvload::kTrailerBytes) {
    return QByteArray(krvload::kImageMagic) + testBlocks(blocks) + QByteArray(extraBytes, '\x5A');
}

inline QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& content) {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

inline QByteArray toQByteArray(const krvsim::Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

// Waits until a box with this text was recorded.
inline bool waitForBox(const BoxRecorder& rec, const QString& text, int timeoutMs = 10000) {
    return QTest::qWaitFor([&] { return rec.texts().contains(text); }, timeoutMs);
}

// The emulator, started with options; `log` collects its log lines (set KRV_SIM_LOG to print).
struct Printer {
    explicit Printer(krvsim::SimOptions options) {
        options.onLog = [](const std::string& line) {
            if (qEnvironmentVariableIsSet("KRV_SIM_LOG"))
                qDebug("sim: %s", line.c_str());
        };
        sim = std::make_unique<krvsim::Emulator>(options);
        std::string why;
        started = sim->Start(why);
        error = QString::fromStdString(why);
    }
    QByteArray received(krvsim::LinkKind link) const { return toQByteArray(sim->Received(link)); }
    QByteArray firmware() const { return toQByteArray(sim->State().lastFirmware); }

    std::unique_ptr<krvsim::Emulator> sim;
    bool started = false;
    QString error;
};
