// krvload-com end to end: the real window, a real pseudo-terminal and the printer emulator's
// bootloader behind it, offered under /dev so that the port list shows it (needs root).

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "DeviceLinks.h"
#include "LoaderTestSupport.h"
#include "ProcessCounts.h"
#include "WindowTestMain.h"
#include "flash/BootProtocol.h"
#include "loader/ComMain.h"
#include "zcomm/Zcomm.h"

#include <atomic>
#include <cerrno>
#include <dlfcn.h>

using namespace krvload;
using krvsim::LinkKind;

// ---- a line that stops taking bytes, on request ------------------------------------------------
// Writes to one descriptor fail (EIO, as on a port whose adapter went away) once a number of
// bytes has been written to it; every other write is the system's.
namespace {
std::atomic<int> failingFd{-1};
std::atomic<long> bytesBeforeFailure{0};
} // namespace

extern "C" ssize_t write(int fd, const void* bytes, size_t count) {
    static const auto real =
        reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(dlsym(RTLD_NEXT, "write"));
    if (fd >= 0 && fd == failingFd.load()) {
        if (bytesBeforeFailure.load() < long(count)) {
            errno = EIO;
            return -1;
        }
        bytesBeforeFailure -= long(count);
    }
    return real(fd, bytes, count);
}

namespace {

// A printer whose boot request starts nothing: the loader waits for a greeting that never comes.
krvsim::Faults noGreeting() {
    krvsim::Faults faults;
    faults.silenceAfterCommands = 0;
    return faults;
}

// The emulator on a pseudo-terminal offered as /dev/<name>, a 3-block image and the window
// with that port selected and that image chosen.
struct ComBench {
    explicit ComBench(krvsim::Faults faults = {}, int blocks = 3)
        : name(uniqueLinkName()), printer([&] {
              krvsim::SimOptions options;
              options.serial = true;
              options.serialLink = ("/dev/" + name).toStdString();
              options.faults = faults;
              return options;
          }()) {
        imagePath = writeFile(dir, "firmware.krvbin", imageFile(blocks));
        form.FormCreate(); // the list is made once at start-up: again, now that the port exists
        form.ComboBox1->setCurrentIndex(form.ComboBox1->findText(name));
        form.ChooseFileName = [this] { return imagePath; };
        QTest::mouseClick(form.SpeedButton1, Qt::LeftButton);
    }
    bool ready() const {
        return printer.started && form.ComboBox1->currentText() == name &&
               form.SpeedButton2->isEnabled();
    }
    void start() { QTest::mouseClick(form.SpeedButton2, Qt::LeftButton); }
    QByteArray sent() const { return printer.received(LinkKind::Serial); }
    // Every end: the port is closed, "Загрузить" is enabled and the gauge hidden.
    bool endedIdle() const {
        return serialPortOf(form)->Connected() == 0 && form.SpeedButton2->isEnabled() &&
               form.CGauge1->isHidden() && !form.Flashing();
    }

    QString name;
    Printer printer;
    QTemporaryDir dir;
    QString imagePath;
    loadcom::TForm1 form;
};

} // namespace

#define REQUIRE_ROOT()                                                                             \
    if (geteuid() != 0)                                                                            \
    QSKIP("offering the emulator's pseudo-terminal under /dev needs root")

class TestLoaderCom : public QObject {
    Q_OBJECT
private slots:
    void window_startsAsBuilt() {
        loadcom::TForm1 form;
        QCOMPARE(form.windowTitle(), QStringLiteral("KRV-310 Loader (RS-232)"));
        QVERIFY(!form.SpeedButton2->isEnabled());
        QVERIFY(form.CGauge1->isHidden());
        QVERIFY(form.Edit1->text().isEmpty());
        QVERIFY(form.WaitBox->isHidden());
        QCOMPARE(form.WaitBox->windowTitle(), QStringLiteral("WAIT..."));
        QCOMPARE(serialPortOf(form)->BaudRate, 115200);
        QVERIFY(!serialPortOf(form)->XOuputFlowCtl && !serialPortOf(form)->XInputFlowCtl);
        QVERIFY(!serialPortOf(form)->EnableParity);
        QCOMPARE(serialPortOf(form)->WriteMode(), TWriteMode::byte_wise);
        QVERIFY(!replyCountdownOf(form)->Enabled());
        QCOMPARE(replyCountdownOf(form)->Interval(), 100);
        for (const char* name : {"Label1", "ComboBox1", "Label2", "Label3", "Edit1", "SpeedButton1",
                                 "SpeedButton2", "CGauge1", "OpenDialog1", "ZComm1", "Timer1"})
            QVERIFY2(form.findChild<QObject*>(name) != nullptr, name);
    }

    // Each way a procedure ends, against the emulator on a pseudo-terminal: the one box, what
    // went down the line, the port closed, "Загрузить" enabled and the gauge hidden.
    void procedureAgainstTheEmulator_data() {
        addProcedureRows("Flash programming Error", TReplyTransport::byte_stream);
    }
    void procedureAgainstTheEmulator() {
        REQUIRE_ROOT();
        QFETCH(krvsim::Faults, faults);
        QFETCH(QString, message);
        QFETCH(QString, caption);
        QFETCH(QList<int>, blocksSent);
        QFETCH(bool, endFrame);
        ComBench bench(faults);
        QVERIFY2(bench.ready(), qPrintable(bench.printer.error));
        BoxRecorder rec;
        bench.start();
        // A time-out comes 30 ticks of 100 ms after the last reply: generous for a loaded machine.
        QVERIFY(waitForBox(rec, message, 20000));
        QCOMPARE(rec.boxes.size(), size_t(1));
        QCOMPARE(rec.boxes[0].caption, caption);
        QCOMPARE(rec.boxes[0].kind, BoxKind::Application);
        QVERIFY(bench.endedIdle());
        QVERIFY(!replyCountdownOf(bench.form)->Enabled());
        const QByteArray expected = BootRequest() + framesOf(blocksSent, endFrame);
        QVERIFY(QTest::qWaitFor([&] { return bench.sent() == expected; }));
        QCOMPARE(bench.sent(), expected);
        QCOMPARE(bench.printer.sim->State().firmwareUpdates, endFrame ? 1 : 0);
        if (endFrame)
            QCOMPARE(bench.printer.firmware(), testBlocks(3));
        if (message != "Flash programming Error") // the error reply leaves the wait box alone
            QVERIFY(bench.form.WaitBox->isHidden());
    }

    // The greeting never comes: the wait box counts 15 … 1, one figure per 10 ticks, then the
    // time-out closes it. The ticks are driven by hand, so no 15 s pass.
    void waitBoxCountsDownTheGreetingWait() {
        REQUIRE_ROOT();
        ComBench bench(noGreeting());
        QVERIFY(bench.ready());
        BoxRecorder rec;
        bench.form.SpeedButton2Click();
        QVERIFY(bench.form.WaitBox->isVisible());
        QVERIFY(!bench.form.CGauge1->isHidden());
        QVERIFY(!bench.form.SpeedButton2->isEnabled());
        QStringList shown;
        for (int tick = 0; tick < 150 && rec.boxes.empty(); ++tick) {
            bench.form.Timer1Timer();
            const QString label = bench.form.WaitBox->Label2->text();
            if (shown.isEmpty() || shown.last() != label)
                shown << label;
        }
        QCOMPARE(shown, QString("15 14 13 12 11 10 9 8 7 6 5 4 3 2 1").split(' '));
        QCOMPARE(headlines(rec), QStringList{"Time Out!!! Connection close"});
        QVERIFY(bench.form.WaitBox->isHidden());
        QVERIFY(bench.endedIdle());
    }

    void cancelClosesThePortAndTheWaitBox() {
        REQUIRE_ROOT();
        ComBench bench(noGreeting());
        QVERIFY(bench.ready());
        BoxRecorder rec;
        bench.start();
        QVERIFY(bench.form.WaitBox->isVisible());
        QVERIFY(serialPortOf(bench.form)->Connected() != 0);
        // The wait box is gone before the advice shows: it must not stay behind the box with
        // a countdown that stopped.
        QList<bool> waitBoxShownUnderBox;
        recordWaitBoxUnderBoxes(rec, bench.form.WaitBox, waitBoxShownUnderBox);
        QTest::mouseClick(bench.form.WaitBox->Button1, Qt::LeftButton);
        QVERIFY(bench.form.WaitBox->isHidden());
        QVERIFY(bench.endedIdle());
        QVERIFY(!replyCountdownOf(bench.form)->Enabled());
        // The boot request went: the printer may sit in its bootloader, and the user learns
        // what to do about it.
        QCOMPARE(headlines(rec), QStringList{krvload::kSwitchOffAndOnText});
        QCOMPARE(waitBoxShownUnderBox, QList<bool>{false});
        rec.whileShown = nullptr;
        // A second start on the same port works as the first.
        bench.start();
        QVERIFY(serialPortOf(bench.form)->Connected() != 0);
        QTest::mouseClick(bench.form.WaitBox->Button1, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return bench.sent() == BootRequest() + BootRequest(); }));
    }

    // The port goes away while the loader waits for the greeting: the wait box is gone before
    // the failure's box shows, so no countdown that stopped stays behind it.
    void portLostBeforeTheGreetingClosesTheWaitBoxFirst() {
        REQUIRE_ROOT();
        ComBench bench(noGreeting());
        QVERIFY(bench.ready());
        BoxRecorder rec;
        QList<bool> waitBoxShownUnderBox;
        recordWaitBoxUnderBoxes(rec, bench.form.WaitBox, waitBoxShownUnderBox);
        bench.start();
        QVERIFY(bench.form.WaitBox->isVisible());
        bench.printer.sim.reset(); // the printer's end of the line closes: the port hangs up
        QVERIFY(QTest::qWaitFor([&] { return !rec.boxes.empty(); }, 5000));
        QCOMPARE(headlines(rec),
                 QStringList{"/dev/" + bench.name + ": the port went away (hang-up)"});
        QCOMPARE(waitBoxShownUnderBox, QList<bool>{false});
        QVERIFY(bench.endedIdle());
    }

    // While a procedure runs "..." still works and enables "Загрузить"; pressing it starts the
    // procedure over on a port opened anew.
    void startAgainWhileRunningStartsOver() {
        REQUIRE_ROOT();
        ComBench bench(noGreeting());
        QVERIFY(bench.ready());
        BoxRecorder rec;
        bench.start();
        QVERIFY(!bench.form.SpeedButton2->isEnabled());
        // 2.5 s of the first greeting wait pass: the wait box shows 13.
        for (int tick = 0; tick < 25; ++tick)
            bench.form.Timer1Timer();
        QCOMPARE(bench.form.WaitBox->Label2->text(), QStringLiteral("13"));
        QTest::mouseClick(bench.form.SpeedButton1, Qt::LeftButton);
        QVERIFY(bench.form.SpeedButton2->isEnabled());
        bench.start();
        QVERIFY(rec.boxes.empty());
        QVERIFY(bench.form.Flashing());
        QVERIFY(serialPortOf(bench.form)->Connected() != 0);
        QVERIFY(bench.form.WaitBox->isVisible());
        QVERIFY(!bench.form.CGauge1->isHidden());
        // The new procedure waits the whole 15 s for its greeting again: its first tick shows 15
        // (a countdown carried over from 125 ticks would show nothing new).
        bench.form.Timer1Timer();
        QCOMPARE(bench.form.WaitBox->Label2->text(),
                 QString::number(kGreetingCountdownTicks / kTicksPerSecond));
        QVERIFY(QTest::qWaitFor([&] { return bench.sent() == BootRequest() + BootRequest(); }));
        QTest::mouseClick(bench.form.WaitBox->Button1, Qt::LeftButton);
        QVERIFY(bench.endedIdle());
    }

    // "Загрузить" again in the middle of a flash, with a file cut inside a block whose question
    // stays open while the first flash goes on. "No": the first flash ends as it began. "Yes":
    // it ends (its port closed) before the second image takes its place, and no frame of either
    // image follows. The printer never holds blocks of both.
    void startAgainMidFlashNeverMixesImages_data() { addAnswerRows(); }
    void startAgainMidFlashNeverMixesImages() {
        REQUIRE_ROOT();
        QFETCH(bool, answerYes);
        ComBench bench(midFlashFaults());
        QVERIFY(bench.ready());
        BoxRecorder rec;
        QVERIFY(pressLoadAgainMidFlash(bench, rec, answerYes));
        if (!answerYes) {
            expectFirstFlashWhole(bench, rec);
            return;
        }
        // The line carries the first procedure's boot request and frames, then the second's
        // boot request.
        const QByteArray request = BootRequest();
        expectFirstFlashEndedForTheSecond(bench, rec, [&] {
            const QByteArray sent = bench.sent();
            if (!sent.startsWith(request + "WF") || !sent.endsWith(request))
                return sent;
            return sent.sliced(request.size(), sent.size() - 2 * request.size());
        });
    }

    // Closing the window while flashing asks first: "No" (the default) keeps the window and
    // the procedure; "Yes" ends the procedure as Cancel does, and the window closes.
    void closingWhileFlashingAsksFirst_data() { addAnswerRows(); }
    void closingWhileFlashingAsksFirst() {
        REQUIRE_ROOT();
        QFETCH(bool, answerYes);
        ComBench bench(noGreeting());
        QVERIFY(bench.ready());
        bench.form.show();
        BoxRecorder rec;
        rec.answerYes = answerYes;
        bench.start();
        QVERIFY(bench.form.Flashing());
        QCOMPARE(bench.form.close(), answerYes);
        QCOMPARE(rec.boxes.size(), size_t(1));
        QCOMPARE(rec.boxes[0].kind, BoxKind::Question);
        QCOMPARE(rec.boxes[0].text, QStringLiteral("Прервать загрузку прошивки?"));
        QCOMPARE(rec.boxes[0].caption, bench.form.windowTitle());
        QCOMPARE(bench.form.isVisible(), !answerYes);
        QCOMPARE(bench.form.Flashing(), !answerYes);
        QCOMPARE(serialPortOf(bench.form)->Connected() != 0, !answerYes);
        QCOMPARE(bench.form.WaitBox->isVisible(), !answerYes);
        QCOMPARE(replyCountdownOf(bench.form)->Enabled(), !answerYes);
        if (!answerYes) {
            QTest::mouseClick(bench.form.WaitBox->Button1, Qt::LeftButton);
            QVERIFY(bench.form.close()); // nothing runs: no question
            // Only Cancel's word that the printer may sit in its bootloader came since.
            QCOMPARE(rec.boxes.size(), size_t(2));
            QCOMPARE(rec.boxes[1].text, kSwitchOffAndOnText);
        }
    }

    // The line takes no more bytes from a given frame on: the procedure ends with the error
    // text and closes the port; the success box never shows over a frame that did not leave.
    void lostFrameIsAnError_data() {
        QTest::addColumn<int>("bytesThatLeave");
        QTest::addColumn<QList<int>>("blocksReceived");
        const int frames = int(kBootRequestBytes);
        QTest::newRow("the end frame") << frames + 3 * int(kFrameBytes) << QList<int>{0, 1, 2};
        QTest::newRow("half of block 1")
            << frames + int(kFrameBytes) + int(kFrameBytes) / 2 << QList<int>{0};
    }
    void lostFrameIsAnError() {
        REQUIRE_ROOT();
        QFETCH(int, bytesThatLeave);
        QFETCH(QList<int>, blocksReceived);
        ComBench bench;
        QVERIFY(bench.ready());
        BoxRecorder rec;
        bench.start(); // the boot request left; the greeting is taken by the event loop below
        bytesBeforeFailure = bytesThatLeave - int(kBootRequestBytes);
        failingFd = serialPortOf(bench.form)->Handle();
        const bool ended = waitForBox(rec, "Flash programming Error");
        failingFd = -1;
        QVERIFY(ended);
        QCOMPARE(headlines(rec), QStringList{"Flash programming Error"});
        QVERIFY(bench.endedIdle());
        QVERIFY(!replyCountdownOf(bench.form)->Enabled());
        QCOMPARE(bench.printer.sim->State().firmwareUpdates, 0);
        QTRY_COMPARE_WITH_TIMEOUT(bench.sent().size(), qsizetype(bytesThatLeave), 10000);
        QVERIFY(bench.sent().startsWith(BootRequest() + framesOf(blocksReceived, false)));
    }

    // The printer goes away or stalls in the middle of a flash: each run ends in a message,
    // closes the port, leaves no descriptor and no thread behind, and success is shown only
    // over the whole image.
    void lineFaultsEndCleanly_data() {
        QTest::addColumn<krvsim::Faults>("faults");
        // What the run may end with; "<port>" stands for the emulator's device path.
        QTest::addColumn<QStringList>("endings");
        QTest::addColumn<int>("printerClosed"); // descriptors the emulator closed itself
        // A port that went away is told at once as such, never as an error reply or time-out.
        const QStringList portGone{"<port>: the port went away (hang-up)"};
        krvsim::Faults f;
        f.hangUpAfterBlocks = 3; // the last block's acknowledgement left; the end frame cannot
        QTest::newRow("hang-up before the end frame") << f << portGone << 1;
        f = {};
        f.hangUpAfterBlocks = 1;
        QTest::newRow("hang-up after block 0") << f << portGone << 1;
        f = {};
        f.stallAtByte = int(kBootRequestBytes + kFrameBytes + kFrameBytes / 2);
        f.stallMs = 3000;
        QTest::newRow("3 s stall inside block 1")
            << f << QStringList{kCompleteText, kTimeOutText} << 0;
        // Bytes that never form a reply hold no wait open, before the greeting or after it.
        f = {};
        f.silenceAfterCommands = 0;
        f.trickleMs = 50;
        QTest::newRow("junk byte every 50 ms, no greeting") << f << QStringList{kTimeOutText} << 0;
        f.silenceAfterCommands = -1;
        f.silenceAfterBlocks = 1;
        QTest::newRow("junk byte every 50 ms after block 0") << f << QStringList{kTimeOutText} << 0;
        // A bootloader that keeps starting over: three restarts, then the error.
        f = {};
        f.greetingEveryBlocks = 2;
        QTest::newRow("greeting at every second frame")
            << f << QStringList{"Flash programming Error"} << 0;
    }
    void lineFaultsEndCleanly() {
        REQUIRE_ROOT();
        QFETCH(krvsim::Faults, faults);
        QFETCH(QStringList, endings);
        QFETCH(int, printerClosed);
        ComBench bench(faults);
        QVERIFY(bench.ready());
        const int descriptors = openDescriptorCount(Descriptors::notFiles);
        const int threads = threadCount();
        BoxRecorder rec;
        bench.start();
        QVERIFY(QTest::qWaitFor([&] { return !rec.boxes.empty(); }, 20000));
        QCOMPARE(rec.boxes.size(), size_t(1));
        const QString port = "/dev/" + bench.name;
        QVERIFY2(endings.replaceInStrings("<port>", port).contains(headline(rec.boxes[0].text)),
                 qPrintable(rec.boxes[0].text));
        // Every failure tells what to do about a printer left in its bootloader.
        QCOMPARE(rec.boxes[0].text.endsWith("\n\n" + kSwitchOffAndOnAdvice),
                 rec.boxes[0].text != kCompleteText);
        QVERIFY(bench.endedIdle());
        QCOMPARE(openDescriptorCount(Descriptors::notFiles), descriptors - printerClosed);
        QTRY_COMPARE_WITH_TIMEOUT(threadCount(), threads, 10000);
        qDebug() << "ended with" << rec.boxes[0].text;
        if (rec.boxes[0].text == kCompleteText) {
            QVERIFY(
                QTest::qWaitFor([&] { return bench.printer.sim->State().firmwareUpdates == 1; }));
            QCOMPARE(bench.printer.firmware(), testBlocks(3));
        } else {
            QCOMPARE(bench.printer.sim->State().firmwareUpdates, 0);
        }
    }

    void missingPortSaysCannotOpenConnection_data() {
        QTest::addColumn<QString>("typed");
        QTest::newRow("nothing selected") << QString();
        QTest::newRow("a name that is no entry") << QStringLiteral("ttyNOSUCHPORT");
    }
    void missingPortSaysCannotOpenConnection() {
        QFETCH(QString, typed);
        QTemporaryDir dir;
        const QString path = writeFile(dir, "firmware.krvbin", imageFile(1));
        loadcom::TForm1 form;
        form.ComboBox1->setCurrentIndex(-1);
        form.ComboBox1->setEditText(typed);
        QCOMPARE(form.SelectedPortName(), QString());
        form.ChooseFileName = [&] { return path; };
        QTest::mouseClick(form.SpeedButton1, Qt::LeftButton);
        BoxRecorder rec;
        QTest::mouseClick(form.SpeedButton2, Qt::LeftButton);
        QCOMPARE(headlines(rec), QStringList{"Cannot open connection"});
        QCOMPARE(rec.boxes[0].caption, QStringLiteral("ERROR"));
        QVERIFY(form.SpeedButton2->isEnabled()); // stays enabled
        QVERIFY(form.WaitBox->isHidden());
        QVERIFY(form.CGauge1->isHidden());
        QVERIFY(!replyCountdownOf(form)->Enabled());
        QCOMPARE(int(form.Image().BlockCount), 1); // the image was loaded before the port
    }

    // ---- file choice and "Загрузить" ------------------------------------------------------------

    void fileChoice_unreadableFileChangesNothing() {
        QTemporaryDir dir;
        loadcom::TForm1 form;
        const QString good = writeFile(dir, "good.krvbin", imageFile(1));
        QString next = good;
        form.ChooseFileName = [&] { return next; };
        QTest::mouseClick(form.SpeedButton1, Qt::LeftButton);
        QCOMPARE(form.Edit1->text(), good);
        QVERIFY(form.SpeedButton2->isEnabled());

        BoxRecorder rec;
        next = dir.filePath("missing.krvbin");
        QTest::mouseClick(form.SpeedButton1, Qt::LeftButton);
        QCOMPARE(headlines(rec), QStringList{"Cannot open input file"});
        QCOMPARE(rec.boxes[0].caption, QStringLiteral("ERROR"));
        QCOMPARE(form.Edit1->text(), good);
        QVERIFY(form.SpeedButton2->isEnabled());
        QCOMPARE(form.ImagePath(), next); // remembered all the same

        rec.clear();
        next.clear(); // the dialog is cancelled
        QTest::mouseClick(form.SpeedButton1, Qt::LeftButton);
        QVERIFY(rec.boxes.empty());
        QCOMPARE(form.ImagePath(), dir.filePath("missing.krvbin"));
    }

    void start_badImageDisablesTheButton_data() {
        QTest::addColumn<QByteArray>("content"); // empty: the file is deleted after the choice
        QTest::addColumn<QString>("message");
        QTest::newRow("deleted since chosen") << QByteArray() << "Cannot open input file";
        QTest::newRow("lower-case magic") << QByteArray("krvbin") + testBlocks(1) + "\0\0"
                                          << "Illegal format input file";
        QTest::newRow("no whole block")
            << QByteArray("KRVBIN") + QByteArray(100, 'x') << "Input file holds no firmware block";
    }
    void start_badImageDisablesTheButton() {
        QFETCH(QByteArray, content);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString path = writeFile(dir, "image.krvbin", content.isEmpty() ? "x" : content);
        loadcom::TForm1 form;
        form.ChooseFileName = [&] { return path; };
        QTest::mouseClick(form.SpeedButton1, Qt::LeftButton);
        QVERIFY(form.SpeedButton2->isEnabled());
        if (content.isEmpty())
            QVERIFY(QFile::remove(path));
        BoxRecorder rec;
        QTest::mouseClick(form.SpeedButton2, Qt::LeftButton);
        QCOMPARE(headlines(rec), QStringList{message});
        QCOMPARE(rec.boxes[0].caption, QStringLiteral("ERROR"));
        QVERIFY(!form.SpeedButton2->isEnabled());
        QVERIFY(serialPortOf(form)->Connected() == 0);
        QVERIFY(form.WaitBox->isHidden());
        // "..." confirming a readable file enables it again.
        writeFile(dir, "image.krvbin", imageFile(1));
        QTest::mouseClick(form.SpeedButton1, Qt::LeftButton);
        QVERIFY(form.SpeedButton2->isEnabled());
    }

    // The field shows the file "..." chose, which is what "Загрузить" loads: typing into it
    // changes nothing.
    void fileFieldIsReadOnly() {
        QTemporaryDir dir;
        const QString chosen = writeFile(dir, "chosen.krvbin", imageFile(1));
        loadcom::TForm1 form;
        form.ChooseFileName = [&] { return chosen; };
        QTest::mouseClick(form.SpeedButton1, Qt::LeftButton);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(form.Edit1->isReadOnly());
        form.Edit1->setFocus();
        QTest::keyClick(form.Edit1, Qt::Key_End);
        QTest::keyClicks(form.Edit1, "/typed.krvbin");
        QTest::keyClick(form.Edit1, Qt::Key_Backspace);
        QCOMPARE(form.Edit1->text(), chosen);
    }

    // What is no image to flash, through the window. At "..." what cannot be opened as a
    // regular file is refused with "Cannot open input file" and the system's words, and changes
    // nothing; at "Загрузить" (the file replaced since it was chosen) each is refused with its
    // text and the button goes off, and a file cut inside a block is asked about ("No": nothing
    // opens). A FIFO is never opened, so the window never waits for a writer.
    void imageFilesThatAreNoImage_data() {
        QTest::addColumn<TBadImageFile>("file");
        QTest::addColumn<QString>("atChoice"); // "" when the file is taken; <path> is its path
        QTest::addColumn<QString>("atStart");
        const QString notRegular =
            QStringLiteral("Cannot open input file\n\n<path>: not a regular file");
        const QString illegal = QStringLiteral("Illegal format input file");
        QTest::newRow("FIFO") << TBadImageFile::fifo << notRegular << notRegular;
        QTest::newRow("directory") << TBadImageFile::directory << notRegular << notRegular;
        QTest::newRow("device") << TBadImageFile::device << notRegular << notRegular;
        QTest::newRow("over the limit")
            << TBadImageFile::over_limit << QString()
            << QStringLiteral("Input file holds more than 65535 firmware blocks");
        const QString missing =
            QStringLiteral("Cannot open input file\n\n<path>: No such file or directory");
        QTest::newRow("missing") << TBadImageFile::missing << missing << missing;
        QTest::newRow("lower-case magic")
            << TBadImageFile::lower_case_magic << QString() << illegal;
        QTest::newRow("short file") << TBadImageFile::short_file << QString() << illegal;
        QTest::newRow("cut inside a block")
            << TBadImageFile::cut_inside_block << QString()
            << QStringLiteral("Файл (5000 байт) обрывается внутри блока 18 (60 байт из 274): "
                              "возможно, он скопирован не полностью. Всё равно загрузить "
                              "прошивку?");
    }
    void imageFilesThatAreNoImage() {
        QFETCH(TBadImageFile, file);
        QFETCH(QString, atChoice);
        QFETCH(QString, atStart);
        QTemporaryDir dir;
        const QString path = dir.filePath("image.krvbin");
        atChoice.replace("<path>", path);
        atStart.replace("<path>", path);
        loadcom::TForm1 form;
        form.ComboBox1->setCurrentIndex(-1); // no port: a start that gets past the image stops
        form.ChooseFileName = [&] { return path; };
        makeBadImageFile(file, path);
        const FifoWatch watch(path);
        BoxRecorder rec;
        QTest::mouseClick(form.SpeedButton1, Qt::LeftButton);
        if (atChoice.isEmpty()) {
            QVERIFY(rec.boxes.empty());
            QCOMPARE(form.Edit1->text(), path);
            QVERIFY(form.SpeedButton2->isEnabled());
        } else {
            QCOMPARE(rec.texts(), QStringList{atChoice});
            QCOMPARE(rec.boxes[0].caption, QStringLiteral("ERROR"));
            QVERIFY(form.Edit1->text().isEmpty());
            QVERIFY(!form.SpeedButton2->isEnabled());
        }

        removePath(path);
        writeFile(dir, "image.krvbin", imageFile(1));
        QTest::mouseClick(form.SpeedButton1, Qt::LeftButton);
        QVERIFY(form.SpeedButton2->isEnabled());
        makeBadImageFile(file, path);
        rec.clear();
        QTest::mouseClick(form.SpeedButton2, Qt::LeftButton);
        QCOMPARE(rec.texts(), QStringList{atStart});
        QVERIFY(!watch.opened());
        QVERIFY(form.WaitBox->isHidden());
        QVERIFY(serialPortOf(form)->Connected() == 0);
        if (file == TBadImageFile::cut_inside_block) {
            QCOMPARE(rec.boxes[0].kind, BoxKind::Question);
            QVERIFY(form.SpeedButton2->isEnabled()); // "No" changes nothing
        } else {
            QCOMPARE(rec.boxes[0].caption, QStringLiteral("ERROR"));
            QVERIFY(!form.SpeedButton2->isEnabled());
        }
        QVERIFY(form.Image().Empty()); // nothing of it was taken
    }

    void start_loadsTheFileChosenLastNotTheTypedOne() {
        QTemporaryDir dir;
        const QString chosen = writeFile(dir, "chosen.krvbin", imageFile(2));
        const QString typed = writeFile(dir, "typed.krvbin", imageFile(1));
        loadcom::TForm1 form;
        form.ChooseFileName = [&] { return chosen; };
        QTest::mouseClick(form.SpeedButton1, Qt::LeftButton);
        form.Edit1->setText(typed);
        BoxRecorder rec;
        form.ComboBox1->setCurrentIndex(-1);
        form.ComboBox1->setEditText(QString());
        QTest::mouseClick(form.SpeedButton2, Qt::LeftButton); // no port: stops after the load
        QCOMPARE(int(form.Image().BlockCount), 2);
    }

    void formCloseFreesTheImage() {
        QTemporaryDir dir;
        const QString path = writeFile(dir, "image.krvbin", imageFile(2));
        loadcom::TForm1 form;
        form.ComboBox1->setCurrentIndex(-1); // no port: the start stops after the load
        form.ChooseFileName = [&] { return path; };
        QTest::mouseClick(form.SpeedButton1, Qt::LeftButton);
        BoxRecorder rec;
        QTest::mouseClick(form.SpeedButton2, Qt::LeftButton);
        QCOMPARE(int(form.Image().BlockCount), 2);
        form.show();
        QVERIFY(form.close());
        QVERIFY(form.Image().Blocks.isEmpty());
    }
};

KRV_WINDOW_TEST_MAIN(TestLoaderCom)
#include "test_loader_com.moc"
