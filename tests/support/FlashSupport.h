#pragma once
// Test images, the files an image reader meets that are no image, and the printer emulator for
// the tests of the flashing core and of the programs that flash (the loaders' windows, krvctl).
// Qt Core only.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "EmulatorSupport.h"
#include "flash/BootProtocol.h"
#include "flash/FirmwareImage.h"
#include "sim/Sim.h"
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

// The image of testBlocks(blocks), as the image reader would give it.
inline krvload::TFirmwareImage imageOf(int blocks) {
    krvload::TFirmwareImage image;
    image.Blocks = testBlocks(blocks);
    image.BlockCount = std::uint16_t(blocks);
    return image;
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

// A file of `size` bytes starting with the magic, the rest a hole (read as zero bytes).
inline QString writeSparseImage(const QTemporaryDir& dir, const QString& name, qint64 size) {
    const QString path = writeFile(dir, name, QByteArray(krvload::kImageMagic));
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || !file.resize(size))
        qFatal("cannot size %s", qPrintable(path));
    return path;
}

// The files an image reader meets that are no image to flash, each made at a path of the test's
// choosing (where a good image may have been chosen before).
enum class TBadImageFile {
    fifo,             // opening it would wait for a writer
    directory,        //
    device,           // a link to /dev/zero: a file without end
    over_limit,       // one block more than 65535 (a sparse file)
    missing,          //
    lower_case_magic, // "krvbin"
    short_file,       // 4 bytes, shorter than the magic
    cut_inside_block, // 5000 bytes of a 20-block image: ends inside block 18
};
// Removes whatever is at path (a file, a link, a FIFO, an empty directory).
inline void removePath(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    if (::unlink(name.constData()) != 0 && errno != ENOENT && ::rmdir(name.constData()) != 0)
        qFatal("cannot remove %s", name.constData());
}

// Replaces whatever is at path by a file of that kind.
inline void makeBadImageFile(TBadImageFile kind, const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    removePath(path);
    auto write = [&](const QByteArray& content) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            qFatal("cannot write %s", name.constData());
    };
    switch (kind) {
    case TBadImageFile::fifo:
        if (::mkfifo(name.constData(), 0600) != 0)
            qFatal("cannot make the FIFO %s", name.constData());
        break;
    case TBadImageFile::directory:
        if (::mkdir(name.constData(), 0700) != 0)
            qFatal("cannot make the directory %s", name.constData());
        break;
    case TBadImageFile::device:
        if (::symlink("/dev/zero", name.constData()) != 0)
            qFatal("cannot link %s", name.constData());
        break;
    case TBadImageFile::over_limit: {
        write(QByteArray(krvload::kImageMagic));
        QFile file(path);
        if (!file.resize(krvload::kMaxImageFileBytes + 1))
            qFatal("cannot size %s", name.constData());
        break;
    }
    case TBadImageFile::missing:
        break;
    case TBadImageFile::lower_case_magic:
        write(QByteArray("krvbin") + testBlocks(1) + QByteArray(krvload::kTrailerBytes, '\0'));
        break;
    case TBadImageFile::short_file:
        write(QByteArray("KRVB"));
        break;
    case TBadImageFile::cut_inside_block:
        write(imageFile(20).left(5000));
        break;
    }
}

// Watches a FIFO for a reader. One that opened it would wait for a writer for ever: the watch
// lets it go on (it opens and closes the writing end, so the reader sees an empty file) and
// records that the FIFO was opened at all.
class FifoWatch {
public:
    explicit FifoWatch(const QString& path) : path_(QFile::encodeName(path)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                // A FIFO lets a writer in without waiting only while a reader has it open.
                const int fd = ::open(path_.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                struct stat info {};
                if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode))
                    opened_ = true;
                if (fd >= 0)
                    ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(kCheckMs));
            }
        });
    }
    ~FifoWatch() {
        stop_ = true;
        thread_.join();
    }
    bool opened() const { return opened_; }

private:
    static constexpr int kCheckMs = 5;
    const QByteArray path_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> opened_{false};
    std::thread thread_;
};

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
    QByteArray received(krvsim::LinkKind link) const { return bytesOf(sim->Received(link)); }
    QByteArray firmware() const { return bytesOf(sim->State().lastFirmware); }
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
Q_DECLARE_METATYPE(TBadImageFile)

inline QByteArray framesOf(const QList<int>& blocks, bool endFrame) {
    QByteArray frames;
    for (int k : blocks)
        frames += krvload::BlockFrame(std::uint16_t(k), testBlock(k));
    return endFrame ? frames + krvload::EndFrame() : frames;
}
