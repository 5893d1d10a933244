#pragma once
// The loaders' windows under test: their boxes read by their first paragraph, the procedure rows
// both loaders must run, and "Загрузить" pressed again in the middle of a flash. Test images and
// the emulator come from FlashSupport.h.

#include <QList>
#include <QString>
#include <QStringList>
#include <QTest>

#include "FlashSupport.h"
#include "toolkit/core/Messages.h"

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
