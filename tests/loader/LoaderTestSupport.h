#pragma once
// Test images and the printer emulator for the loaders' tests.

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
Q_DECLARE_METATYPE(TBadImageFile)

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

// Records into `shown`, for every box rec is shown from now on, whether the wait box is still on
// screen under it.
template <class WaitBox>
void recordWaitBoxUnderBoxes(BoxRecorder& rec, const WaitBox* waitBox, QList<bool>& shown) {
    rec.whileShown = [waitBox, &shown](const BoxRecord&) { shown << waitBox->isVisible(); };
}

// The two answers to a question, as rows of a table: "No" and "Yes" (column answerYes).
inline void addAnswerRows() {
    QTest::addColumn<bool>("answerYes");
    QTest::newRow("No") << false;
    QTest::newRow("Yes") << true;
}

// ---- "Загрузить" again in the middle of a flash ---------------------------------------------
// The first image is long enough (100 blocks, each reply delayed kMidFlashReplyDelayMs) to be
// still running when "Загрузить" is pressed again; the second is another image (other bytes in
// every block) cut 100 bytes into block 30, so that the press asks a question. The question is
// held open as a modal box holds it: the event loop runs, the first flash goes on underneath.
// The printer's bootloader, as a real one, ignores a boot request while it runs: after "Yes" the
// second procedure waits for a greeting that does not come.
inline constexpr int kMidFlashFirstBlocks = 100;
inline constexpr int kMidFlashSecondBlocks = 30;
inline constexpr int kMidFlashReplyDelayMs = 10;
inline constexpr int kQuestionOpenMs = 300;

// The printer of these benches: its replies delayed.
inline krvsim::Faults midFlashFaults() {
    krvsim::Faults faults;
    faults.replyDelayMs = kMidFlashReplyDelayMs;
    return faults;
}

inline QByteArray midFlashSecondBlocks() {
    QByteArray blocks = testBlocks(kMidFlashSecondBlocks);
    for (char& byte : blocks)
        byte = char(byte ^ 0xA5);
    return blocks;
}

// Starts the first image on a bench whose window has chosen bench.imagePath, waits until a few
// blocks are acknowledged, chooses the second image and presses "Загрузить" again; rec answers
// the question with answerYes. Returns false (the test failed) when the first flash did not get
// going.
template <class Bench> bool pressLoadAgainMidFlash(Bench& bench, BoxRecorder& rec, bool answerYes) {
    rec.answerYes = answerYes;
    writeFile(bench.dir, "firmware.krvbin", imageFile(kMidFlashFirstBlocks));
    const QString second =
        writeFile(bench.dir, "second.krvbin",
                  QByteArray(krvload::kImageMagic) + midFlashSecondBlocks() + QByteArray(100, 'C'));
    rec.whileShown = [](const BoxRecord& box) {
        if (box.kind == BoxKind::Question)
            QTest::qWait(kQuestionOpenMs);
    };
    bench.start();
    if (!QTest::qWaitFor([&] { return bench.form.CGauge1->value() >= 5; }, 10000))
        return false;
    bench.form.ChooseFileName = [second] { return second; };
    QTest::mouseClick(bench.form.SpeedButton1, Qt::LeftButton);
    QTest::mouseClick(bench.form.SpeedButton2, Qt::LeftButton);
    return true;
}

// The question of that press: about the second file as it was read.
inline QString midFlashQuestion() {
    const int bytes = int(krvload::kImageMagicBytes) + kMidFlashSecondBlocks * 274 + 100;
    return QStringLiteral("Файл (%1 байт) обрывается внутри блока %2 (%3 байт из 274): возможно, "
                          "он скопирован не полностью. Всё равно загрузить прошивку?")
        .arg(bytes)
        .arg(kMidFlashSecondBlocks)
        .arg(bytes - 8 - kMidFlashSecondBlocks * 274);
}

// "No": the first flash goes on to its end, and the printer holds the first image whole.
template <class Bench> void expectFirstFlashWhole(Bench& bench, const BoxRecorder& rec) {
    QVERIFY2(waitForBox(rec, kCompleteText, 30000), qPrintable(rec.texts().join(" | ")));
    QVERIFY(QTest::qWaitFor([&] { return bench.printer.sim->State().firmwareUpdates == 1; }));
    QCOMPARE(bench.printer.firmware(), testBlocks(kMidFlashFirstBlocks));
    QCOMPARE(rec.texts(), (QStringList{midFlashQuestion(), kCompleteText}));
    QVERIFY(bench.endedIdle());
}

// "Yes": the first flash ended before the second image took its place. Nothing more reaches the
// printer's bootloader; what it got (`frames`: the block frames, boot requests left out) is the
// first blocks of the first image, in order; it programmed nothing; the second procedure waits
// for its greeting (then Cancel ends it).
template <class Bench, class Frames>
void expectFirstFlashEndedForTheSecond(Bench& bench, const BoxRecorder& rec, Frames frames) {
    QCOMPARE(rec.texts(), QStringList{midFlashQuestion()});
    QVERIFY(bench.form.Flashing());
    QVERIFY(bench.form.WaitBox->isVisible());
    QTest::qWait(300); // what the first flash had on its way has arrived
    const QByteArray got = frames();
    QTest::qWait(300);
    QCOMPARE(frames(), got);
    const int blocks = int(got.size() / krvload::kFrameBytes);
    QVERIFY(blocks > 0 && blocks < kMidFlashFirstBlocks);
    QList<int> firstBlocks;
    for (int k = 0; k < blocks; ++k)
        firstBlocks << k;
    QCOMPARE(got, framesOf(firstBlocks, false));
    QCOMPARE(bench.printer.sim->State().firmwareUpdates, 0);
    QTest::mouseClick(bench.form.WaitBox->Button1, Qt::LeftButton);
    QVERIFY(bench.endedIdle());
}
