// A USB serial adapter pulled out while krvctl writes parameter set 2 or flashes a printer: the
// pseudo-terminal's master side closes and its /dev link goes, as the kernel removes the tty and
// udev its by-id link. krvctl must end with a failure that names the lost port as the cause, not
// a silent printer or a time-out, and must never report success.

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <memory>
#include <unistd.h>

#include "EmulatorSupport.h"
#include "ProgramRun.h"
#include "TestFiles.h"
#include "TestMain.h"
#include "sim/Sim.h"
#include "sim/TestImage.h"

namespace {

constexpr int kProgramDeadlineMs = 90000;
constexpr int kImageBlocks = 40;
// Store of the printer block of set 2 (GS ( E 2 0 5 'u'): the write is under way.
const QByteArray kSet2PrinterStore = QByteArray::fromHex("1d284502000575");
// The words krvctl uses for a printer that went silent or a wait that ran out, in any letter
// case (the loader's own text is "Time Out!!! Connection close").
const QStringList kTimeOutWords = {"does not answer", "time out", "time-out", "timed out",
                                   "no greeting"};

} // namespace

class LostAdapterTest : public QObject {
    Q_OBJECT

    QTemporaryDir files_;

private slots:
    void initTestCase() {
        if (::geteuid() != 0)
            QSKIP("needs root: the adapter's link is made under /dev");
        QVERIFY(files_.isValid());
    }

    void adapterPulledOutEndsInAFailureNamingThePort_data() {
        QTest::addColumn<QString>("command");
        QTest::newRow("set-2 write") << "set";
        QTest::newRow("flash") << "flash";
    }
    void adapterPulledOutEndsInAFailureNamingThePort() {
        QFETCH(QString, command);
        const QString link = QStringLiteral("/dev/ttyKRVlost%1").arg(::getpid());
        krvsim::SimOptions options;
        options.serial = true;
        options.serialLink = link.toStdString();
        // Slow enough replies that the pull comes in the middle, not after the end.
        options.faults.replyDelayMs = 50;
        auto printer = std::make_unique<krvsim::Emulator>(options);
        QVERIFY(startEmulator(*printer));

        QStringList arguments;
        if (command == "set") {
            const QString profile = files_.filePath("contrast.ini");
            writeFile(profile, "[set2.printer]\ncontrast = 41\n");
            arguments = {"set", "serial:" + link, profile};
        } else {
            const QString image = files_.filePath("firmware.krvbin");
            std::string error;
            QVERIFY2(krvsim::writeTestImage(image.toStdString(), kImageBlocks, error),
                     error.c_str());
            arguments = {"flash", image, "serial:" + link};
        }
        QProcess krvctl;
        krvctl.setProcessEnvironment(krvtest::withoutDisplay());
        krvctl.start(krvtest::krvctlBinary(), arguments);
        QVERIFY(krvctl.waitForStarted(kProgramDeadlineMs));

        // Pulled out once the write is under way: the set-2 store, or a few flash blocks.
        const auto writing = [&] {
            if (command == "set")
                return bytesOf(printer->Received(krvsim::LinkKind::Serial))
                    .contains(kSet2PrinterStore);
            return printer->State().programmedBlocks.size() >= 3;
        };
        QVERIFY2(QTest::qWaitFor([&] { return writing() || krvctl.state() != QProcess::Running; },
                                 kProgramDeadlineMs),
                 "the write never began");
        QVERIFY2(krvctl.state() == QProcess::Running, "krvctl ended before the adapter was pulled");
        printer.reset(); // the master closes, the link goes

        const krvtest::Run run = krvtest::finish(krvctl, kProgramDeadlineMs);
        QVERIFY2(run.status > 0, qPrintable(krvtest::describe(run)));
        QVERIFY2(!run.out.contains(" done"), qPrintable(krvtest::describe(run)));
        const QString err = QString::fromLocal8Bit(run.err);
        qInfo("krvctl %s: status %d, %s", qPrintable(command), run.status, qPrintable(err));
        QVERIFY2(err.contains(link), qPrintable(krvtest::describe(run)));
        // A write that met the hang-up names it, not a line held off by flow control.
        if (command == "set")
            QVERIFY2(err.contains("set2 did not leave whole (the line hung up: the device went "
                                  "away"),
                     qPrintable(krvtest::describe(run)));
        bool namesATimeOut = false;
        for (const QString& word : kTimeOutWords)
            namesATimeOut = namesATimeOut || err.contains(word, Qt::CaseInsensitive);
        QVERIFY2(!namesATimeOut, qPrintable(krvtest::describe(run)));
    }
};

KRV_TEST_MAIN(LostAdapterTest)
#include "test_lost_adapter.moc"
