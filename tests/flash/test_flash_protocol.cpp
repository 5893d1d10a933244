// The flashing core's pure parts: reading and checking an image file, the bootloader frames byte
// for byte, the reading of replies, the flashing procedure's block sequence, progress and
// countdown.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

#include "FlashSupport.h"
#include "TestMain.h"
#include "flash/BootProtocol.h"
#include "flash/FirmwareImage.h"
#include "sim/Protocol.h"

using namespace krvload;

namespace {

// Exercises the image reader, the frame builders, the reply classifier and the flashing procedure
// without a printer or a serial line. The procedure tests that send blocks follow one order:
// UseImage, Begin, then replies through Evaluate, whose returned step carries the next frame and
// the marks for progress, failure or end. Time is simulated: the tests call Tick themselves, ten
// calls to a second, and count them. This helper turns integers into single bytes, so that
// expectations can mix hex values, letters and loop counters without casts.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values)
        out += char(v);
    return out;
}

// The length is given because the text holds zero bytes. Built from the C string alone, the array
// would end after "OK", and ClassifyReply needs four bytes before it sees an acknowledgement.
const QByteArray kAck("OK\0\0", 4);
// The length matters here too: the trailing zero would be lost, and three bytes count as an
// incomplete reply, not as an error.
const QByteArray kErrorReply("ER\1\0", 4);

} // namespace

Q_DECLARE_METATYPE(krvload::TImageLoad)
Q_DECLARE_METATYPE(krvload::TBootReply)

class TestFlashProtocol : public QObject {
    Q_OBJECT
private slots:
    // ---- image file ---------------------------------------------------------------------------
    void loadImage_data() {
        // The sizes behind the rows are 6 bytes of magic, 274 for each block and 2 of trailer, so
        // one block makes 282 bytes and three make 830. The last column is the count expected
        // after reading, which is lower than the count put into the file when the trailer is
        // short.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<TImageLoad>("result");
        QTest::addColumn<int>("blocks");
        QTest::newRow("one block, exact size") << imageFile(1) << TImageLoad::loaded << 1;
        QTest::newRow("three blocks, exact size") << imageFile(3) << TImageLoad::loaded << 3;
        QTest::newRow("100 bytes after the trailer ignored")
            << imageFile(3, kTrailerBytes + 100) << TImageLoad::loaded << 3;
        // The file has 6 + 3 × 274 = 828 bytes, two fewer than three blocks need. (828 - 8) / 274
        // rounds down to 2, so the third block is dropped although all its own bytes are present.
        QTest::newRow("no trailer: last block incomplete")
            << imageFile(3, 0) << TImageLoad::loaded << 2;
        QTest::newRow("one byte short of a trailer") << imageFile(2, 1) << TImageLoad::loaded << 1;
        QTest::newRow("magic in lower case")
            << QByteArray("krvbin") + testBlocks(1) + "\0\0" << TImageLoad::illegal_format << 0;
        QTest::newRow("other magic")
            << QByteArray("KRVBIM") + testBlocks(1) + "\0\0" << TImageLoad::illegal_format << 0;
        QTest::newRow("shorter than the magic")
            << QByteArray("KRVB") << TImageLoad::illegal_format << 0;
        QTest::newRow("empty file") << QByteArray() << TImageLoad::illegal_format << 0;
        // The magic is checked before the blocks are counted: six right bytes make a file of the
        // right kind that holds no block, while the empty file above is already refused for its
        // format.
        QTest::newRow("magic only") << QByteArray(kImageMagic) << TImageLoad::no_block << 0;
        // 6 + 275 = 281 bytes, one short of the smallest image. The next row adds that byte and
        // loads.
        QTest::newRow("281 bytes: no whole block")
            << imageFile(0, 275) << TImageLoad::no_block << 0;
        QTest::newRow("282 bytes: one block") << imageFile(1, 2) << TImageLoad::loaded << 1;
    }
    void loadImage() {
        QFETCH(QByteArray, content);
        QFETCH(TImageLoad, result);
        QFETCH(int, blocks);
        QTemporaryDir dir;
        const QString path = writeFile(dir, "image.krvbin", content);
        const TImageRead read = ReadImageFile(path);
        QCOMPARE(read.Result, result);
        QVERIFY(read.Cause.isEmpty()); // the file opened and was read: nothing of the system's
        // The same contents already in memory give the same image.
        const TImageRead fromBytes = ImageFromBytes(content);
        // Both ways in must agree on refused contents as well, so these comparisons stand before
        // the split into loaded and refused.
        QCOMPARE(fromBytes.Result, result);
        QCOMPARE(fromBytes.Image.Blocks, read.Image.Blocks);
        QCOMPARE(fromBytes.Image.BlockCount, read.Image.BlockCount);
        if (result == TImageLoad::loaded) {
            const TFirmwareImage& image = read.Image;
            QCOMPARE(int(image.BlockCount), blocks);
            QCOMPARE(image.Blocks, testBlocks(blocks));
            // Fetches the last block by its index, counted from 0. A wrong offset or stride in
            // Block would show here even when the joined blocks above compare equal.
            QCOMPARE(image.Block(std::uint16_t(blocks - 1)).toByteArray(), testBlock(blocks - 1));
            // The size as it was read, and where a file of the wrong size ends.
            QCOMPARE(read.FileBytes, std::uint64_t(content.size()));
            // Filled only when the size is no whole image. The row with 100 bytes after the
            // trailer has 930 bytes, and 930 - 8 - 3 × 274 = 100 puts the end 100 bytes into block
            // 3; the 830-byte row leaves it empty.
            QCOMPARE(read.Cut, PartialBlockOf(std::uint64_t(content.size())));
            QVERIFY(read.Text().isEmpty());
        } else {
            // A refused file must leave no partial image behind that a caller could go on to send.
            QVERIFY(read.Image.Empty());
            QVERIFY(read.Image.Blocks.isEmpty());
            QCOMPARE(read.Text(), ImageLoadErrorText(result));
        }
    }

    // What is no image file is refused with its kind and, where the system said why, its
    // words; the probe at "..." refuses what cannot be opened as a regular file and nothing
    // else. A FIFO is never opened by either (it would wait for a writer).
    void readImageFile_refusesWhatIsNoImage_data() {
        QTest::addColumn<TBadImageFile>("file");
        QTest::addColumn<TImageLoad>("result");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<bool>("probeOpens");
        const QString notRegular = QStringLiteral("not a regular file");
        QTest::newRow("FIFO") << TBadImageFile::fifo << TImageLoad::not_regular_file << notRegular
                              << false;
        QTest::newRow("directory")
            << TBadImageFile::directory << TImageLoad::not_regular_file << notRegular << false;
        QTest::newRow("device") << TBadImageFile::device << TImageLoad::not_regular_file
                                << notRegular << false;
        // The file can be opened and is refused by the block limit, a rule of the loader's own, so
        // no cause from the system goes with it.
        QTest::newRow("over the limit")
            << TBadImageFile::over_limit << TImageLoad::too_many_blocks << QString() << true;
        QTest::newRow("missing") << TBadImageFile::missing << TImageLoad::cannot_open
                                 << QStringLiteral("No such file or directory") << false;
        QTest::newRow("lower-case magic")
            << TBadImageFile::lower_case_magic << TImageLoad::illegal_format << QString() << true;
        QTest::newRow("short file")
            << TBadImageFile::short_file << TImageLoad::illegal_format << QString() << true;
        QTest::newRow("cut inside a block: loads, and says where it ends")
            << TBadImageFile::cut_inside_block << TImageLoad::loaded << QString() << true;
    }
    void readImageFile_refusesWhatIsNoImage() {
        QFETCH(TBadImageFile, file);
        QFETCH(TImageLoad, result);
        QFETCH(QString, cause);
        QFETCH(bool, probeOpens);
        QTemporaryDir dir;
        const QString path = dir.filePath("image.krvbin");
        makeBadImageFile(file, path);
        // Set up after the file exists and before the first of the two calls, so that the check of
        // opened() further down covers the reader and the probe alike.
        const FifoWatch watch(path);
        const TImageRead read = ReadImageFile(path);
        QCOMPARE(read.Result, result);
        QCOMPARE(read.Cause, cause);
        const TImageRead probe = ProbeImageFile(path);
        QCOMPARE(probe.Loaded(), probeOpens);
        if (!probeOpens)
            QCOMPARE(probe.Cause, cause);
        QVERIFY(!watch.opened());
        if (result == TImageLoad::loaded) {
            QCOMPARE(read.FileBytes, std::uint64_t(5000));
            // 5000 - 8 = 4992 bytes hold 18 whole blocks (4932 bytes) with 60 left over. Blocks
            // count from 0, so the whole ones are 0 to 17 and the cut one is 18. The outer
            // parentheses keep the comma inside the braces from splitting the macro's arguments.
            QCOMPARE(read.Cut, (TPartialBlock{18, 5000 - 8 - 18 * 274}));
            QCOMPARE(int(read.Image.BlockCount), 18);
            QCOMPARE(PartialBlockText(read.FileBytes, *read.Cut),
                     QStringLiteral("5000 bytes is not 8 + 274 x N: the file ends inside block "
                                    "18 and may be cut short"));
        }
    }

    void blockCountRule_data() {
        // The rule is (size - 8) / 274 rounded down. Sizes below 8 need care because the type is
        // unsigned: 7 - 8 would wrap to a huge number instead of giving no block.
        QTest::addColumn<qulonglong>("size");
        QTest::addColumn<qulonglong>("blocks");
        QTest::newRow("0") << 0ull << 0ull;
        QTest::newRow("7: below the overhead") << 7ull << 0ull;
        QTest::newRow("281") << 281ull << 0ull;
        QTest::newRow("282") << 282ull << 1ull;
        QTest::newRow("555") << 555ull << 1ull;
        QTest::newRow("556") << 556ull << 2ull;
        QTest::newRow("65535 blocks + 273") << 17956871ull << 65535ull;
        // The rule itself does not stop at the limit and reports 65536 here; refusing that many
        // blocks is left to the reader.
        QTest::newRow("65536 blocks") << 17956872ull << 65536ull;
    }
    void blockCountRule() {
        QFETCH(qulonglong, size);
        QFETCH(qulonglong, blocks);
        QCOMPARE(qulonglong(BlockCountOfFileSize(size)), blocks);
    }

    // A size that is not 8 + 274 × N names the block it ends inside; whole images name none.
    void partialBlockOf_data() {
        QTest::addColumn<qulonglong>("size");
        QTest::addColumn<bool>("partial");
        QTest::addColumn<qulonglong>("block");
        QTest::addColumn<uint>("bytesInBlock");
        QTest::newRow("0") << 0ull << false << 0ull << 0u;
        // Up to 8 bytes there is nothing of a block in the file, so none is named, even though 6
        // and 7 are no proper image sizes either.
        QTest::newRow("6: magic only") << 6ull << false << 0ull << 0u;
        QTest::newRow("7: below the overhead") << 7ull << false << 0ull << 0u;
        QTest::newRow("8: magic and trailer only") << 8ull << false << 0ull << 0u;
        // The 8 bytes of overhead come off first: 9 - 8 = 1 byte, which belongs to block 0.
        QTest::newRow("9: one byte into block 0") << 9ull << true << 0ull << 1u;
        QTest::newRow("281: block 0 one byte short") << 281ull << true << 0ull << 273u;
        QTest::newRow("282: one whole block") << 282ull << false << 0ull << 0u;
        QTest::newRow("283: one byte into block 1") << 283ull << true << 1ull << 1u;
        QTest::newRow("5000: cut inside block 18") << 5000ull << true << 18ull << 60u;
        QTest::newRow("830: three blocks") << 830ull << false << 0ull << 0u;
        QTest::newRow("65535 blocks") << 17956598ull << false << 0ull << 0u;
        // The largest size that still loads. Its whole blocks are 0 to 65534, so the block it ends
        // inside is 65535, one above the last that can be sent.
        QTest::newRow("65535 blocks + 273") << 17956871ull << true << 65535ull << 273u;
    }
    void partialBlockOf() {
        QFETCH(qulonglong, size);
        QFETCH(bool, partial);
        QFETCH(qulonglong, block);
        QFETCH(uint, bytesInBlock);
        const std::optional<TPartialBlock> found = PartialBlockOf(size);
        QCOMPARE(found.has_value(), partial);
        // Only a filled optional may be read, so the rows with whole sizes stop at the check
        // above.
        if (partial) {
            QCOMPARE(qulonglong(found->Block), block);
            QCOMPARE(uint(found->BytesInBlock), bytesInBlock);
            // Ties the two functions together: because blocks count from 0, the number of whole
            // blocks equals the index of the cut one. For 283 bytes both are 1.
            QCOMPARE(qulonglong(found->Block), qulonglong(BlockCountOfFileSize(size)));
        }
    }

    // 17956871 = 8 + 65535 × 274 + 273 is the largest size that still rounds down to 65535 blocks;
    // one more byte completes another. With 65535 blocks the highest block number is 65534, which
    // leaves 0xFFFF, the number field of the end frame, unused by any block.
    void largestImageLoads_andOneBlockMoreIsRefused() {
        QTemporaryDir dir;
        const TImageRead largest = ReadImageFile(writeSparseImage(dir, "max.krvbin", 17956871));
        QCOMPARE(largest.Result, TImageLoad::loaded);
        QCOMPARE(int(largest.Image.BlockCount), 65535);
        QCOMPARE(largest.Image.Blocks.size(), qsizetype(65535) * kBlockBytes);
        QCOMPARE(ReadImageFile(writeSparseImage(dir, "over.krvbin", 17956872)).Result,
                 TImageLoad::too_many_blocks);
    }

    void failureTexts_data() {
        QTest::addColumn<TImageLoad>("result");
        QTest::addColumn<QString>("text");
        QTest::newRow("cannot open") << TImageLoad::cannot_open << "Cannot open input file";
        // Shares its text with cannot_open. A user can tell the two apart by the cause, "not a
        // regular file" against the system's own words.
        QTest::newRow("not regular") << TImageLoad::not_regular_file << "Cannot open input file";
        QTest::newRow("illegal") << TImageLoad::illegal_format << "Illegal format input file";
        QTest::newRow("no block") << TImageLoad::no_block << "Input file holds no firmware block";
        QTest::newRow("too many") << TImageLoad::too_many_blocks
                                  << "Input file holds more than 65535 firmware blocks";
        QTest::newRow("read") << TImageLoad::read_failed << "Cannot read input file";
    }
    void failureTexts() {
        QFETCH(TImageLoad, result);
        QFETCH(QString, text);
        QCOMPARE(ImageLoadErrorText(result), text);
    }

    // ---- frames -------------------------------------------------------------------------------
    void bootRequest() { QCOMPARE(BootRequest(), bytes({0x1B, 0x42})); }

    // The header is two fixed bytes and then the block number, low byte first: 258 is 0x0102 and
    // goes out as 02 01, 65534 is 0xFFFE and goes out as FE FF. Numbers above 255 are needed to
    // show the byte order at all.
    void blockFrame_data() {
        QTest::addColumn<int>("number");
        QTest::addColumn<QByteArray>("header");
        QTest::newRow("block 0") << 0 << bytes({0x57, 0x46, 0x00, 0x00});
        QTest::newRow("block 258, little-endian") << 258 << bytes({0x57, 0x46, 0x02, 0x01});
        QTest::newRow("block 65534") << 65534 << bytes({0x57, 0x46, 0xFE, 0xFF});
    }
    void blockFrame() {
        QFETCH(int, number);
        QFETCH(QByteArray, header);
        const QByteArray block = testBlock(number);
        const QByteArray frame = BlockFrame(std::uint16_t(number), block);
        // 4 bytes of header and 274 of block. The end frame has the same length.
        QCOMPARE(frame.size(), 278);
        QCOMPARE(frame, header + block);
        // The printer's own reading of the frame agrees.
        const krvsim::Bytes printerFrame = krvsim::blockFrame(
            std::uint16_t(number), std::span(reinterpret_cast<const std::uint8_t*>(block.data()),
                                             std::size_t(block.size())));
        // The emulator returns its own byte type, so its frame is wrapped in a QByteArray to be
        // comparable. If the two sides drifted apart, flashing tests against the emulator would no
        // longer match the loader's frames.
        QCOMPARE(frame, QByteArray(reinterpret_cast<const char*>(printerFrame.data()),
                                   qsizetype(printerFrame.size())));
    }

    void endFrame() {
        const QByteArray frame = EndFrame();
        QCOMPARE(frame.size(), 278);
        // The second byte, 0x52 instead of 0x46, sets this frame apart from a block frame; the
        // length does not.
        QCOMPARE(frame.first(4), bytes({0x57, 0x52, 0xFF, 0xFF}));
        QCOMPARE(frame.sliced(4), QByteArray(274, char(0xFF)));
    }

    // The rows show a decision on the first four bytes. Fewer than four are incomplete whatever
    // they begin with, and more are judged by their beginning alone.
    void classifyReply_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<TBootReply>("kind");
        QTest::newRow("greeting") << QByteArray("SKRV") << TBootReply::greeting;
        QTest::newRow("greeting with more") << QByteArray("SKRVOK\1\0") << TBootReply::greeting;
        QTest::newRow("acknowledgement") << bytes({'O', 'K', 2, 1}) << TBootReply::acknowledgement;
        // Four more bytes spelling a greeting follow the acknowledgement. The start decides, so
        // this must not be read as the bootloader greeting again.
        QTest::newRow("acknowledgement, 8 bytes")
            << QByteArray("OKxxSKRV") << TBootReply::acknowledgement;
        QTest::newRow("error reply") << bytes({'E', 'R', 1, 0}) << TBootReply::error_reply;
        // One letter is enough for an error reply, whereas a greeting needs all four of its
        // letters, as the SKRX row shows.
        QTest::newRow("any E") << QByteArray("Exyz") << TBootReply::error_reply;
        QTest::newRow("three bytes") << QByteArray("OK\1") << TBootReply::incomplete;
        QTest::newRow("greeting cut") << QByteArray("SKR") << TBootReply::incomplete;
        QTest::newRow("lower case ok") << QByteArray("ok\0\0", 4) << TBootReply::unknown;
        QTest::newRow("garbage") << QByteArray(4, char(0xEE)) << TBootReply::unknown;
        QTest::newRow("SKRX") << QByteArray("SKRX") << TBootReply::unknown;
    }
    void classifyReply() {
        QFETCH(QByteArray, reply);
        QFETCH(TBootReply, kind);
        QCOMPARE(ClassifyReply(reply), kind);
    }

    // ---- the procedure ------------------------------------------------------------------------
    void procedure_sendsEveryBlockThenTheEndFrame_data() {
        // With one block the first frame is also the last: the loop in the test body does not run,
        // and the first acknowledgement already brings the end frame.
        QTest::addColumn<int>("blocks");
        QTest::newRow("1") << 1;
        QTest::newRow("3") << 3;
        QTest::newRow("7") << 7;
    }
    void procedure_sendsEveryBlockThenTheEndFrame() {
        QFETCH(int, blocks);
        const TFirmwareImage image = imageOf(blocks);
        TFlashProcedure procedure;
        // The procedure is handed a pointer. The image is declared before it and so is destroyed
        // after it, which keeps the pointer valid throughout.
        procedure.UseImage(&image);
        procedure.Begin();
        QVERIFY(procedure.Active());
        QCOMPARE(procedure.Countdown(), kGreetingCountdownTicks);

        TReplyStep step = procedure.Evaluate("SKRV");
        QVERIFY(step.closeWaitBox);
        QCOMPARE(step.frame, BlockFrame(0, testBlock(0)));
        // The greeting only starts block 0. Nothing has been acknowledged yet, so there is no
        // progress to show.
        QVERIFY(!step.progressPercent);
        // The acknowledgement of block k - 1 brings the frame of block k. Progress counts
        // acknowledged blocks, not sent ones: with three blocks it goes 33, then 66.
        for (int k = 1; k < blocks; ++k) {
            step = procedure.Evaluate(bytes({'O', 'K', k - 1, 0}));
            QCOMPARE(step.frame, BlockFrame(std::uint16_t(k), testBlock(k)));
            QCOMPARE(*step.progressPercent, k * 100 / blocks);
            // Before the last acknowledgement the bar stays below 100: with seven blocks the
            // highest value is 6 × 100 / 7 = 85.
            QVERIFY(*step.progressPercent <= (blocks - 1) * 100 / blocks);
            QVERIFY(!step.finished);
        }
        // The last block's own acknowledgement (its number in bytes 2 and 3) ends it.
        step = procedure.Evaluate(bytes({'O', 'K', blocks - 1, 0}));
        QCOMPARE(step.frame, EndFrame());
        // The step that carries the end frame also finishes the procedure, so no answer to that
        // frame is waited for.
        QVERIFY(step.finished);
        QVERIFY(!procedure.Active());
        QVERIFY(procedure.TakeCompleted());
        QVERIFY(!procedure.TakeCompleted()); // the success is shown once
        // Nothing more is sent after the end frame.
        QVERIFY(procedure.Evaluate(kAck).frame.isEmpty());
    }

    void procedure_greetingMidTransferStartsOver() {
        const TFirmwareImage image = imageOf(3);
        TFlashProcedure procedure;
        procedure.UseImage(&image);
        procedure.Begin();
        procedure.Evaluate("SKRV");
        procedure.Evaluate(kAck);
        QCOMPARE(int(procedure.CurrentBlock()), 1);
        // A greeting right after the first is that one again; the bootloader's restart greets
        // later.
        QVERIFY(procedure.Evaluate("SKRV").frame.isEmpty());
        // Lets the window pass in which a second greeting counts as a repeat. No reply is fed in
        // meanwhile, so the tick count alone makes the difference between the ignored greeting
        // above and the restart below.
        for (std::uint32_t tick = 0; tick < kRepeatedGreetingTicks; ++tick)
            procedure.Tick();
        const TReplyStep step = procedure.Evaluate("SKRV");
        QCOMPARE(int(procedure.CurrentBlock()), 0);
        QCOMPARE(step.frame, BlockFrame(0, testBlock(0)));
    }

    // An "OK" before the greeting answers no block frame of this procedure (a late one of an
    // ended procedure, a stray datagram): it must not skip block 0.
    void procedure_acknowledgementBeforeGreetingIsIgnored() {
        const TFirmwareImage image = imageOf(3);
        TFlashProcedure procedure;
        procedure.UseImage(&image);
        procedure.Begin();
        // The acknowledgement is well formed and the procedure is active, so only the missing
        // greeting can make it ignored. If it counted, the transfer would go on with block 1 and
        // block 0 would never be sent.
        TReplyStep step = procedure.Evaluate(kAck);
        QVERIFY(!step.closeWaitBox);
        QVERIFY(step.frame.isEmpty());
        QVERIFY(!step.progressPercent);
        QCOMPARE(int(procedure.CurrentBlock()), 0);
        QVERIFY(procedure.Active());
        step = procedure.Evaluate("SKRV");
        QCOMPARE(step.frame, BlockFrame(0, testBlock(0)));
        step = procedure.Evaluate(kAck);
        QCOMPARE(step.frame, BlockFrame(1, testBlock(1)));
        // A new procedure starts with no frame outstanding again.
        procedure.Begin();
        // The run before was waiting for the answer to block 1 when Begin was called. A mark left
        // over from it would let this acknowledgement through.
        QVERIFY(procedure.Evaluate(kAck).frame.isEmpty());
    }

    void procedure_errorReplyEndsIt_andUnknownSendsNothing() {
        const TFirmwareImage image = imageOf(3);
        TFlashProcedure procedure;
        procedure.UseImage(&image);
        procedure.Begin();
        // Four bytes of no known kind change nothing: the procedure stays active and can still
        // receive a proper reply.
        TReplyStep step = procedure.Evaluate("XXXX");
        QVERIFY(step.frame.isEmpty());
        QVERIFY(!step.closeWaitBox);
        QVERIFY(procedure.Active());
        step = procedure.Evaluate(kErrorReply);
        // A failure is reported without a frame, so the printer gets neither another block nor the
        // end frame after an error reply.
        QVERIFY(step.failed);
        QVERIFY(step.frame.isEmpty());
        QVERIFY(!step.closeWaitBox); // the wait box is left as it is
        QVERIFY(!procedure.Active());
        QVERIFY(!procedure.Completed());
        QVERIFY(procedure.Evaluate("SKRV").frame.isEmpty()); // inactive: nothing evaluated
    }

    // No image is set, since waiting for the greeting sends no block. Tick reports seconds only
    // when the shown number changes, so 150 ticks yield 15 values. The bound of 1000 ticks turns a
    // countdown that never ends into a failure instead of a hang.
    void countdown_greetingWaitCountsFifteenSeconds() {
        TFlashProcedure procedure;
        procedure.Begin();
        QList<std::uint32_t> shown;
        int ticks = 0;
        TTickStep step;
        do {
            step = procedure.Tick();
            ++ticks;
            if (step.secondsLeft)
                shown << *step.secondsLeft;
        } while (!step.timedOut && ticks < 1000);
        QCOMPARE(ticks, 150);
        // The first tick already shows 15 and the last number shown is 1; the time-out comes in
        // place of a 0.
        QCOMPARE(shown, (QList<std::uint32_t>{15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
        QVERIFY(!procedure.Active());
    }

    void countdown_replyWaitIsThreeSeconds() {
        TFlashProcedure procedure;
        procedure.Begin();
        // An arriving reply replaces the long wait for the greeting by the shorter wait between
        // replies, even though nothing was evaluated.
        procedure.ReplyArrived();
        int ticks = 0;
        while (!procedure.Tick().timedOut && ticks < 1000)
            ++ticks;
        // The loop ends before it counts the tick that timed out, so 29 are counted and one is
        // added. If no time-out came, the sum would be 1001 and the comparison would fail.
        QCOMPARE(ticks + 1, 30);
    }

    // Bytes that never form a reply restart the 3 s countdown each time; without a valid reply
    // for 15 s the procedure times out all the same, after the greeting as before it.
    void countdown_bytesThatFormNoReplyDoNotHoldItOpen_data() {
        QTest::addColumn<bool>("greeted");
        QTest::newRow("before the greeting") << false;
        QTest::newRow("in the middle of a transfer") << true;
    }
    void countdown_bytesThatFormNoReplyDoNotHoldItOpen() {
        QFETCH(bool, greeted);
        const TFirmwareImage image = imageOf(3);
        TFlashProcedure procedure;
        procedure.UseImage(&image);
        procedure.Begin();
        // The greeting comes before the first tick, so both rows measure the limit from the same
        // starting point.
        if (greeted)
            procedure.Evaluate("SKRV");
        int ticks = 0;
        bool timedOut = false;
        while (!timedOut && ticks < 1000) {
            // 20 ticks are fewer than the 30 of the reply wait, so that countdown is restarted
            // before it can run out. Only the limit on time without a valid reply is left to end
            // the procedure.
            if (ticks % 20 == 0) { // every 2 s: four bytes of garbage
                procedure.ReplyArrived();
                QVERIFY(procedure.Evaluate("????").frame.isEmpty());
            }
            timedOut = procedure.Tick().timedOut;
            ++ticks;
        }
        QVERIFY(timedOut);
        // Here the tick that timed out is counted as well, because the counter goes up after the
        // check.
        QCOMPARE(ticks, int(kNoValidReplyTicks));
        QVERIFY(!procedure.Active());
    }

    // Valid replies keep a long transfer going: the 15 s only count since the last of them.
    void countdown_validRepliesKeepItGoing() {
        const TFirmwareImage image = imageOf(200);
        TFlashProcedure procedure;
        procedure.UseImage(&image);
        procedure.Begin();
        procedure.Evaluate("SKRV");
        // 199 acknowledgements at ten ticks each make 1990 ticks, far beyond the 150 of the 15 s
        // limit. The last block's acknowledgement is held back, which leaves the procedure active
        // for the final check.
        for (int k = 0; k < 199; ++k) {
            for (int tick = 0; tick < 10; ++tick) // a second for each acknowledgement
                QVERIFY(!procedure.Tick().timedOut);
            // Called before Evaluate, in the order the garbage test uses: this restarts the short
            // reply wait, while the 15 s limit depends on the reply being valid.
            procedure.ReplyArrived();
            QVERIFY(!procedure.Evaluate(bytes({'O', 'K', k, 0})).frame.isEmpty());
        }
        QVERIFY(procedure.Active());
    }

    // The time one frame may take on the serial line: its wire time (10 bits a byte, whole
    // milliseconds rounded up) plus 2 s.
    void frameWriteLimit_data() {
        // Worked example for the first row: 278 bytes are 2780 bits, which take 24.13 ms at
        // 115200; rounded up to 25 and with 2000 added, the limit is 2025.
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("bitsPerSecond");
        QTest::addColumn<int>("limitMs");
        QTest::newRow("frame at 115200") << 278 << 115200 << 2025; // 24.13 ms
        QTest::newRow("boot request at 115200") << 2 << 115200 << 2001;
        QTest::newRow("frame at 9600") << 278 << 9600 << 2290; // 289.58 ms
        // 120 bits at 120000 a second take 1 ms with no remainder. Rounding up must not add
        // another, which a formula that always adds one would do.
        QTest::newRow("exactly 1 ms") << 12 << 120000 << 2001;
        QTest::newRow("nothing") << 0 << 115200 << 2000;
    }
    void frameWriteLimit() {
        // Hides the helper function of the same name inside this test, so byte arrays cannot be
        // built with it here.
        QFETCH(int, bytes);
        QFETCH(int, bitsPerSecond);
        QFETCH(int, limitMs);
        QCOMPARE(FrameWriteLimitMs(bytes, bitsPerSecond), limitMs);
    }
};

KRV_TEST_MAIN(TestFlashProtocol)
#include "test_flash_protocol.moc"
