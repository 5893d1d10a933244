// The RS-232 loader window and the printer queues of its port, against a CUPS scheduler of the
// test's own and the printer emulator on a pseudo-terminal offered under /dev: while the window
// flashes, the queues on the port are paused, so a receipt sent meanwhile waits instead of
// running into the bootloader; once the port is let go they run again and the receipt prints.
// And krvload-com, the built program, resumes at its start the queues a killed run left paused.

#include "WindowTestMain.h"

#include "DeviceLinks.h"
#include "HolderProcess.h"
#include "LoaderTestSupport.h"
#include "PrivateCupsd.h"
#include "QueueJournalHome.h"
#include "loader/ComMain.h"

#include <QComboBox>
#include <QProcess>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QToolButton>
#include <csignal>
#include <cups/cups.h>
#include <unistd.h>

namespace {

constexpr int kImageBlocks = 20;
constexpr int kProgramDeadlineMs = 30000; // a sanitized program starting on a busy machine
constexpr int kLoaderStartMs = 15000;     // the loader's window up and its start-up work done
const QString kQueue = QStringLiteral("Receipt");
const QByteArray kReceipt = "KRV QUEUE TEST RECEIPT\r\n";

} // namespace

class TestLoaderQueues : public QObject {
    Q_OBJECT
    QueueJournalHome journal_;
    QTemporaryDir files_;

private slots:
    void initTestCase() {
        if (!QueueJournalHome::runningAsRoot())
            QSKIP(QueueJournalHome::kNeedsRoot);
        QVERIFY2(journal_.take(), qPrintable(journal_.error()));
        QVERIFY(files_.isValid());
    }

    void windowFlashKeepsTheQueuesOfItsPortPaused() {
        PrivateCupsd cupsd;
        QVERIFY2(cupsd.start(), qPrintable(cupsd.error()));
        const QString name = uniqueLinkName();
        krvsim::SimOptions options;
        options.serial = true;
        options.serialLink = ("/dev/" + name).toStdString();
        options.faults.replyDelayMs = 50; // the flash lasts about a second
        Printer printer(options);
        QVERIFY2(printer.started, qPrintable(printer.error));
        QVERIFY2(cupsd.addQueue(kQueue, "serial:/dev/" + name + "?baud=115200"),
                 qPrintable(cupsd.error()));

        loadcom::TForm1 form;
        form.FormCreate();
        form.ComboBox1->setCurrentIndex(form.ComboBox1->findText(name));
        const QString image = writeFile(files_, "firmware.krvbin", imageFile(kImageBlocks));
        form.ChooseFileName = [&] { return image; };
        QTest::mouseClick(form.SpeedButton1, Qt::LeftButton);
        QVERIFY(form.SpeedButton2->isEnabled());

        BoxRecorder rec;
        QTest::mouseClick(form.SpeedButton2, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return form.CGauge1->value() > 0 || !rec.boxes.empty(); }));
        QVERIFY(rec.boxes.empty());
        QVERIFY(cupsd.queue(kQueue).stopped);
        const int receipt = cupsd.submitJob(kQueue, kReceipt);
        QVERIFY2(receipt > 0, cupsLastErrorString());

        QVERIFY(waitForBox(rec, kCompleteText, 20000));
        QCOMPARE(printer.firmware(), testBlocks(kImageBlocks));
        // The port is let go: the queue runs again and the receipt prints, outside the image.
        QTRY_VERIFY_WITH_TIMEOUT(!cupsd.queue(kQueue).stopped, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(cupsd.jobState(receipt), int(IPP_JSTATE_COMPLETED), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(
            printer.received(krvsim::LinkKind::Serial).contains(kReceipt.trimmed()), 20000);
    }

    // A copy of the suite killed while it held a port (here: the queue holder, killed with
    // SIGKILL) left its queue paused; starting krvload-com, without flashing anything, makes it
    // print again, and the program says so.
    void loaderStartResumesWhatAKilledRunLeftPaused() {
        PrivateCupsd cupsd;
        QVERIFY2(cupsd.start(), qPrintable(cupsd.error()));
        const QString port = QStringLiteral("serial:/dev/ttyKRVorphan%1").arg(::getpid());
        QVERIFY2(cupsd.addQueue(kQueue, port + "?baud=115200"), qPrintable(cupsd.error()));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("CUPS_SERVER"), cupsd.socketPath());
        QProcess holder;
        QVERIFY2(krvtest::startHolder(holder, QStringLiteral(PORTS_HOLD_PROGRAM), {port},
                                      kProgramDeadlineMs, env),
                 holder.readAllStandardError().constData());
        QCOMPARE(::kill(pid_t(holder.processId()), SIGKILL), 0);
        QVERIFY(holder.waitForFinished(kProgramDeadlineMs));
        QVERIFY(cupsd.queue(kQueue).stopped);

        QProcess loader;
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        loader.setProcessEnvironment(env);
        loader.start(QStringLiteral(KRVLOAD_COM_PROGRAM), {});
        QVERIFY2(loader.waitForStarted(kProgramDeadlineMs), qPrintable(loader.errorString()));
        // Waited for without QTRY: a failure shows after the limit, not three times later.
        QVERIFY(QTest::qWaitFor([&] { return !cupsd.queue(kQueue).stopped; }, kLoaderStartMs));
        QByteArray said;
        const QByteArray told = "krvload-com: resumed printer queue " + kQueue.toUtf8();
        QVERIFY2(
            QTest::qWaitFor([&] { return (said += loader.readAllStandardError()).contains(told); },
                            kLoaderStartMs),
            said.constData());
        loader.kill();
        QVERIFY(loader.waitForFinished(kProgramDeadlineMs));
    }
};

KRV_WINDOW_TEST_MAIN(TestLoaderQueues)
#include "test_loader_queues.moc"
