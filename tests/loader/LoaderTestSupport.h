#pragma once
// Test images and the printer emulator for the loaders' tests.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "EmulatorSupport.h"
#include "flash/BootProtocol.h"
#include "flash/FirmwareImage.h"
#include "sim/Sim.h"
#include "toolkit/core/Messages.h"
#include "toolkit/core/Timer.h"
#include "zcomm/Zcomm.h"

// A flashing session keeps its parts to itself; a test reaches the one it checks (the reply
// countdown "Timer1", the serial port "ZComm1", the boot channel's parts) by the object name it
// is built with, under the window, session, link or channel that owns it; no interface hands
// them out.
template <class Part> Part* partNamed(const QObject& owner, const char* name) {
    Part* part = owner.findChild<Part*>(QString::fromLatin1(name));
    if (!part)
        qFatal("no part named %s", name);
    return part;
}
inline TTimer* replyCountdownOf(const QObject& owner) {
    return partNamed<TTimer>(owner, "Timer1");
}
inline TZComm* serialPortOf(const QObject& owner) {
    return partNamed<TZComm>(owner, "ZComm1");
}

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

// What the process holds right now: its open descriptors and its threads. A procedure that has
// ended must leave both as they were before it started.
inline int openDescriptorCount() {
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot).size());
}
inline int threadCount() {
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::NoDotAndDotDot).size());
}

// A box's first paragraph: the loader's own text, without the advice after an empty line.
inline QString headline(const QString& text) {
    return text.section(QStringLiteral("\n\n"), 0, 0);
}
inline QStringList headlines(const BoxRecorder& rec) {
    QStringList out;
    for (const QString& text : rec.texts())
        out << headline(text);
    return out;
}

// Waits until a box with this text (as its first paragraph) was recorded.
inline bool waitForBox(const BoxRecorder& rec, const QString& text, int timeoutMs = 10000) {
    return QTest::qWaitFor([&] { return headlines(rec).contains(text); }, timeoutMs);
}

// What a failure box says after the loader's text once the printer may be left in its
// bootloader.
inline const QString kSwitchOffAndOnAdvice = QStringLiteral(
    "The printer may be waiting in its bootloader: switch it off and on before flashing it again.");

// The texts a flashing procedure can end with.
inline const QString kCompleteText = QStringLiteral("Flash programming complete");
inline const QString kTimeOutText = QStringLiteral("Time Out!!! Connection close");

// The emulator, started with options; its log lines are kept (set KRV_SIM_LOG to print them).
struct Printer {
    // Declared before the emulator, so that they outlive its thread.
    std::mutex logLock;
    std::vector<std::string> log; // written on the emulator's thread

    explicit Printer(krvsim::SimOptions options) {
        options.onLog = [this](const std::string& line) {
            if (qEnvironmentVariableIsSet("KRV_SIM_LOG"))
                qDebug("sim: %s", line.c_str());
            const std::lock_guard<std::mutex> hold(logLock);
            log.push_back(line);
        };
        sim = std::make_unique<krvsim::Emulator>(options);
        std::string why;
        started = sim->Start(why);
        error = QString::fromStdString(why);
    }
    QByteArray received(krvsim::LinkKind link) const { return toQByteArray(sim->Received(link)); }
    QByteArray firmware() const { return toQByteArray(sim->State().lastFirmware); }
    // A log line of the emulator contains text (e.g. "-> 53 4B 52 56": it answered the greeting).
    bool logged(const std::string& text) {
        const std::lock_guard<std::mutex> hold(logLock);
        return std::any_of(log.begin(), log.end(),
                           [&](const std::string& line) { return line.find(text) != line.npos; });
    }

    std::unique_ptr<krvsim::Emulator> sim;
    bool started = false;
    QString error;
};

Q_DECLARE_METATYPE(krvsim::Faults)

// One flashing procedure against the emulator, as both loaders must run it: the printer's
// fault, the one box that ends it, the block frames sent (then the end frame or not) and
// whether the printer took the new firmware. errorText is the loader's own error-reply text;
// over UDP each datagram is a reply of its own, so replies cut into single bytes are never
// whole and the procedure ends in the time-out.
enum class TReplyTransport { byte_stream, datagrams };
inline void addProcedureRows(const QString& errorText, TReplyTransport transport) {
    QTest::addColumn<krvsim::Faults>("faults");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QList<int>>("blocksSent");
    QTest::addColumn<bool>("endFrame");
    const QString complete = QStringLiteral("Flash programming complete");
    const QString timeOut = QStringLiteral("Time Out!!! Connection close");
    krvsim::Faults f;
    QTest::newRow("three blocks") << f << complete << "SUCCSSES" << QList<int>{0, 1, 2} << true;
    f = {};
    f.splitReplies = true;
    if (transport == TReplyTransport::byte_stream)
        QTest::newRow("replies byte by byte")
            << f << complete << "SUCCSSES" << QList<int>{0, 1, 2} << true;
    else
        QTest::newRow("replies byte by byte") << f << timeOut << "ERROR" << QList<int>{} << false;
    f = {};
    f.greetingAtBlock = 1;
    QTest::newRow("greeting mid-transfer starts over")
        << f << complete << "SUCCSSES" << QList<int>{0, 1, 0, 1, 2} << true;
    f = {};
    f.errorAtBlock = 1;
    QTest::newRow("error reply") << f << errorText << "ERROR" << QList<int>{0, 1} << false;
    f = {};
    f.silenceAfterBlocks = 1;
    QTest::newRow("silent after block 0") << f << timeOut << "ERROR" << QList<int>{0, 1} << false;
    f = {};
    f.garbageReply = 2;
    QTest::newRow("garbage for an acknowledgement")
        << f << timeOut << "ERROR" << QList<int>{0} << false;
}

inline QByteArray framesOf(const QList<int>& blocks, bool endFrame) {
    QByteArray frames;
    for (int k : blocks)
        frames += krvload::BlockFrame(std::uint16_t(k), testBlock(k));
    return endFrame ? frames + krvload::EndFrame() : frames;
}
