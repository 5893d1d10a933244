// The programs as a user starts them. Each one answers --help and --version without a display
// and ends bad usage with status 2; the emulator parses "--name=value", refuses a link name a
// running emulator owns, checks its state file and writes test images the loaders accept; the
// port list re-reads the system's ports when it opens and keeps a --port path; and, as a normal
// user (nobody, when the test runs as root), the emulator prints the command that starts the
// configurator on its pseudo-terminal, and that command, and the COM loader's, start and trace.

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ProgramRun.h"
#include "TestFiles.h"
#include "WindowTestMain.h"
#include "configurator/Main.h"
#include "flash/FirmwareImage.h"
#include "sim/CommandLine.h"
#include "sim/Sim.h"
#include "sim/TestImage.h"
#include "zcomm/PortComboBox.h"
#include "zcomm/PortList.h"
#include "zcomm/Zcomm.h"

namespace {

using krvtest::builtProgram;
using krvtest::catchesSignal;
using krvtest::Run;
using krvtest::withoutDisplay;

constexpr int kProgramDeadlineMs = 30000; // a sanitized program starting on a busy machine
const QStringList kWindows = {"krvconfig", "krvload-com", "krvload-eth"};

Run runToEnd(const QString& program, const QStringList& arguments,
             const QProcessEnvironment& env = withoutDisplay()) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    return krvtest::finish(process, kProgramDeadlineMs);
}

// An emulator offering its serial port under the link name `link`.
krvsim::SimOptions onLink(const std::string& link) {
    krvsim::SimOptions o;
    o.serial = true;
    o.serialLink = link;
    return o;
}

// A program run as a normal user: as nobody when the test runs as root, else as ourselves.
void startAsUser(QProcess& process, const QString& program, const QStringList& arguments) {
    if (::geteuid() == 0)
        process.start("setpriv", QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                             "--", program} +
                                     arguments);
    else
        process.start(program, arguments);
}

// A folder the normal user can write to (QTemporaryDir makes it private to us).
void openToEveryone(const QString& path) {
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 01777) == 0);
}

bool waitForText(QProcess& process, QByteArray& seen, const QByteArray& text, bool stdErr = true) {
    return QTest::qWaitFor(
               [&] {
                   seen +=
                       stdErr ? process.readAllStandardError() : process.readAllStandardOutput();
                   return seen.contains(text) || process.state() == QProcess::NotRunning;
               },
               kProgramDeadlineMs) &&
           seen.contains(text);
}

bool waitForFileText(const QString& path, const QByteArray& text) {
    return QTest::qWaitFor([&] { return readFile(path).contains(text); }, kProgramDeadlineMs);
}

// A pseudo-terminal's slave path; the master stays open while the object lives.
struct Pty {
    int master = -1;
    QString slave;
    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0)
            slave = QString::fromLocal8Bit(::ptsname(master));
    }
    ~Pty() {
        if (master >= 0)
            ::close(master);
    }
};

} // namespace

class TestPrograms : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

private slots:
    void initTestCase() { QVERIFY(dir_.isValid()); }

    // ---- --help, --version, bad usage ---------------------------------------------------------

    void commandLine_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("onStdout"); // on stdout for status 0, else on stderr
        const QByteArray version = KRV_EXPECTED_VERSION;
        for (const QString& window : kWindows) {
            const QByteArray name = window.toLatin1();
            QTest::newRow(name + " --help") << window << QStringList{"--help"} << 0
                                            << QByteArray("Usage: " + name + " [options]");
            QTest::newRow(name + " -h")
                << window << QStringList{"-h"} << 0 << QByteArray("--log-file <file>");
            QTest::newRow(name + " --version") << window << QStringList{"--version"} << 0
                                               << QByteArray(name + " " + version + "\n");
            QTest::newRow(name + " unknown")
                << window << QStringList{"--bogus"} << 2 << QByteArray("Unknown option 'bogus'");
            QTest::newRow(name + " argument")
                << window << QStringList{"COM1"} << 2 << QByteArray("Unexpected argument 'COM1'");
            QTest::newRow(name + " log file without name")
                << window << QStringList{"--log-file"} << 2
                << QByteArray("Missing value after '--log-file'");
        }
        QTest::newRow("krvconfig --port without path")
            << "krvconfig" << QStringList{"--port"} << 2
            << QByteArray("Missing value after '--port'");
        QTest::newRow("krvload-com --help names --port")
            << "krvload-com" << QStringList{"--help"} << 0 << QByteArray("--port <path>");
        QTest::newRow("krvload-eth has no --port")
            << "krvload-eth" << QStringList{"--port", "/dev/ttyS0"} << 2
            << QByteArray("Unknown option 'port'");
        QTest::newRow("krvsim --version")
            << "krvsim" << QStringList{"--version"} << 0 << QByteArray("krvsim " + version + "\n");
        QTest::newRow("krvsim --help")
            << "krvsim" << QStringList{"--help"} << 0 << QByteArray("--make-image FILE BLOCKS");
        QTest::newRow("krvsim -h")
            << "krvsim" << QStringList{"-h"} << 0 << QByteArray("--make-image FILE BLOCKS");
        QTest::newRow("krvctl -h")
            << "krvctl" << QStringList{"-h"} << 0 << QByteArray("Usage: krvctl COMMAND");
        QTest::newRow("krvctl command -h") << "krvctl" << QStringList{"flash", "-h"} << 0
                                           << QByteArray("Usage: krvctl flash IMAGE TARGET...");
        QTest::newRow("krvsim flag with a value")
            << "krvsim" << QStringList{"--verbose=1"} << 2
            << QByteArray("--verbose is no option that takes a value");
    }

    void commandLine() {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QFETCH(QByteArray, onStdout);
        const Run run = runToEnd(builtProgram(program), arguments);
        QCOMPARE(run.status, status);
        const QByteArray& text = status == 0 ? run.out : run.err;
        QVERIFY2(text.contains(onStdout), text.constData());
        if (status == 2)
            QVERIFY(run.err.contains("Try '" + program.toLatin1() + " --help'"));
    }

    // ---- the emulator's command line ----------------------------------------------------------

    void simValueAfterEquals_data() {
        QTest::addColumn<QStringList>("joined");
        QTest::addColumn<QStringList>("separate");
        QTest::newRow("tcp") << QStringList{"--tcp=127.0.0.1:7000"}
                             << QStringList{"--tcp", "127.0.0.1:7000"};
        QTest::newRow("serial and state") << QStringList{"--serial=/tmp/x", "--state=/tmp/s"}
                                          << QStringList{"--serial", "/tmp/x", "--state", "/tmp/s"};
        QTest::newRow("value holding =")
            << QStringList{"--model=A=B"} << QStringList{"--model", "A=B"};
        QTest::newRow("empty value") << QStringList{"--maker="} << QStringList{"--maker", ""};
        QTest::newRow("make-image") << QStringList{"--make-image=/tmp/i.krvbin", "12"}
                                    << QStringList{"--make-image", "/tmp/i.krvbin", "12"};
    }

    void simValueAfterEquals() {
        QFETCH(QStringList, joined);
        QFETCH(QStringList, separate);
        const auto parse = [](const QStringList& list) {
            std::vector<std::string> arguments;
            for (const QString& a : list)
                arguments.push_back(a.toStdString());
            return krvsim::parseCommandLine(arguments);
        };
        const krvsim::CommandLine a = parse(joined), b = parse(separate);
        QCOMPARE(QString::fromStdString(a.error), QString());
        QCOMPARE(a.options.tcp, b.options.tcp);
        QCOMPARE(a.options.tcpHost, b.options.tcpHost);
        QCOMPARE(a.options.tcpPort, b.options.tcpPort);
        QCOMPARE(a.options.serialLink, b.options.serialLink);
        QCOMPARE(a.options.stateFile, b.options.stateFile);
        QCOMPARE(a.model, b.model);
        QCOMPARE(a.maker, b.maker);
        QCOMPARE(a.makeImagePath, b.makeImagePath);
        QCOMPARE(a.makeImageBlocks, b.makeImageBlocks);
    }

    void simBadMakeImage_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no count") << QStringList{"--make-image", "x.krvbin"};
        QTest::newRow("zero blocks") << QStringList{"--make-image", "x.krvbin", "0"};
        QTest::newRow("65536 blocks") << QStringList{"--make-image", "x.krvbin", "65536"};
        QTest::newRow("not a number") << QStringList{"--make-image", "x.krvbin", "ten"};
    }

    void simBadMakeImage() {
        QFETCH(QStringList, arguments);
        const Run run = runToEnd(builtProgram("krvsim"), arguments);
        QCOMPARE(run.status, 2);
        QVERIFY2(run.err.contains("--make-image"), run.err.constData());
    }

    // A state file that could not be rewritten would lose every store: refused at the start.
    void simStateFileChecked_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QByteArray>("why");
        QTest::newRow("folder missing") << "no/such/folder/state" << QByteArray("cannot write");
        QTest::newRow("a folder") << "." << QByteArray("is a folder");
    }

    void simStateFileChecked() {
        QFETCH(QString, state);
        QFETCH(QByteArray, why);
        const Run run = runToEnd(builtProgram("krvsim"),
                                 {"--state", dir_.filePath(state), "--tcp", "127.0.0.1:0"});
        QCOMPARE(run.status, 2);
        QVERIFY2(run.err.contains("--state: ") && run.err.contains(why), run.err.constData());
    }

    // Root may write anywhere: the unreadable and unwritable cases need a normal user.
    void simStateFileCheckedForUser() {
        const QString locked = dir_.filePath("locked");
        QVERIFY(QDir().mkpath(locked));
        writeFile(locked + "/state", "x");
        QVERIFY(::chmod(QFile::encodeName(locked + "/state").constData(), 0600) == 0);
        QVERIFY(::chmod(QFile::encodeName(locked).constData(), 0755) == 0);
        openToEveryone(dir_.path());
        if (::geteuid() != 0)
            QSKIP("needs root to act as another user");
        for (const auto& [path, why] : {std::pair{locked + "/state", QByteArray("cannot read")},
                                        std::pair{locked + "/new", QByteArray("cannot write")}}) {
            QProcess sim;
            sim.setProcessEnvironment(withoutDisplay());
            startAsUser(sim, builtProgram("krvsim"), {"--state", path, "--tcp", "127.0.0.1:0"});
            QVERIFY(sim.waitForFinished(kProgramDeadlineMs));
            QCOMPARE(sim.exitCode(), 2);
            const QByteArray err = sim.readAllStandardError();
            QVERIFY2(err.contains(why), err.constData());
        }
    }

    // ---- one emulator per link name -----------------------------------------------------------

    void simLinkNameBelongsToOneEmulator() {
        const std::string link = dir_.filePath("ttyKRVowned").toStdString();
        const krvsim::SimOptions o = onLink(link);
        krvsim::Emulator first(o);
        std::string error;
        QVERIFY2(first.Start(error), error.c_str());
        {
            krvsim::Emulator second(o);
            QVERIFY(!second.Start(error));
            QVERIFY2(error.find("belongs to another krvsim (pid " + std::to_string(::getpid()) +
                                ")") != std::string::npos,
                     error.c_str());
        }
        // The second one neither took the link nor removed it when it went.
        QCOMPARE(QFile::symLinkTarget(QString::fromStdString(link)).toStdString(),
                 first.SlavePath());
        first.Stop();
        QVERIFY(!QFileInfo(QString::fromStdString(link)).isSymLink());
        krvsim::Emulator third(o); // the name is free again
        QVERIFY2(third.Start(error), error.c_str());
        QCOMPARE(third.SerialLinkPath(), link);
    }

    // The same between two krvsim programs: the second ends with a message and status 1.
    void simProgramRefusesAnOwnedLink() {
        const QString link = dir_.filePath("ttyKRVprog");
        QProcess first;
        first.start(builtProgram("krvsim"), {"--serial", link});
        QByteArray seen;
        QVERIFY2(waitForText(first, seen, "krvconfig --port " + link.toLocal8Bit()), seen);
        const Run second = runToEnd(builtProgram("krvsim"), {"--serial=" + link});
        QCOMPARE(second.status, 1);
        QVERIFY2(second.err.contains("belongs to another krvsim (pid " +
                                     QByteArray::number(first.processId()) + ")"),
                 second.err.constData());
        QVERIFY(QFileInfo(link).isSymLink());
        ::kill(static_cast<pid_t>(first.processId()), SIGINT);
        QVERIFY(first.waitForFinished(kProgramDeadlineMs));
        QCOMPARE(first.exitCode(), 0);
        QVERIFY(!QFileInfo(link).isSymLink());
    }

    // Asking who holds a link name never hangs: the holder drops each question, however many
    // come (a queue of unanswered questions used to stop the third asker for good).
    void simClaimAnswersEveryAsker() {
        const std::string link = dir_.filePath("ttyKRVasked").toStdString();
        krvsim::Emulator first(onLink(link));
        std::string error;
        QVERIFY2(first.Start(error), error.c_str());
        constexpr int kAskers = 12;
        constexpr int kAskerDeadlineMs = 10000;
        for (int i = 0; i < kAskers; ++i) {
            QProcess asker;
            asker.setProcessEnvironment(withoutDisplay());
            asker.start(builtProgram("krvsim"), {"--serial", QString::fromStdString(link)});
            QVERIFY2(asker.waitForFinished(kAskerDeadlineMs), qPrintable(QString::number(i)));
            QCOMPARE(asker.exitCode(), 1);
            const QByteArray err = asker.readAllStandardError();
            QVERIFY2(err.contains("belongs to another krvsim (pid " +
                                  QByteArray::number(::getpid()) + ")"),
                     err.constData());
        }
    }

    // Anybody can bind an abstract socket name: a claim on the link name held by another user's
    // process is not believed to be an emulator of ours, nor is the link taken over. The start
    // fails naming that user and process, and the link stays his.
    void simClaimOfAnotherUserIsNotBelieved() {
        if (::geteuid() != 0)
            QSKIP("needs root to act as another user");
        openToEveryone(dir_.path());
        const QString link = dir_.filePath("ttyKRVnobody");
        QProcess other;
        other.setProcessEnvironment(withoutDisplay());
        startAsUser(other, builtProgram("krvsim"), {"--serial", link});
        QByteArray seen;
        QVERIFY2(waitForText(other, seen, "krvconfig --port " + link.toLocal8Bit()), seen);
        const QString target = QFile::symLinkTarget(link);
        QVERIFY(target.startsWith("/dev/pts/"));

        krvsim::Emulator mine(onLink(link.toStdString()));
        std::string error;
        QVERIFY(!mine.Start(error));
        const std::string holder =
            "claimed by a process of user nobody (pid " + std::to_string(other.processId()) + ")";
        QVERIFY2(error.find(holder) != std::string::npos, error.c_str());
        QVERIFY2(error.find("not by a krvsim of user root") != std::string::npos, error.c_str());
        QCOMPARE(QFile::symLinkTarget(link), target);

        ::kill(static_cast<pid_t>(other.processId()), SIGINT);
        QVERIFY(other.waitForFinished(kProgramDeadlineMs));
        QCOMPARE(other.exitCode(), 0);
        QVERIFY(!QFileInfo(link).isSymLink());
    }

    // -v and --log-file: one line per command and per answer, each with its time.
    void simLogsToItsLogFile() {
        const QString link = dir_.filePath("ttyKRVlog");
        const QString log = dir_.filePath("krvsim.log");
        QProcess sim;
        sim.start(builtProgram("krvsim"), {"--serial=" + link, "--log-file=" + log});
        QByteArray seen;
        QVERIFY2(waitForText(sim, seen, "configure it with:"), seen.constData());
        const int port = ::open(QFile::encodeName(link).constData(), O_RDWR | O_NOCTTY);
        QVERIFY(port >= 0);
        QCOMPARE(::write(port, "\x1D\x49\x43", 3), ssize_t(3)); // GS I C: the model
        QVERIFY2(waitForFileText(log, "GS I 43"), readFile(log).constData());
        ::close(port);
        const QRegularExpression line(
            "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} .*GS I 43",
            QRegularExpression::MultilineOption);
        QVERIFY2(line.match(QString::fromLocal8Bit(readFile(log))).hasMatch(),
                 readFile(log).constData());
        ::kill(static_cast<pid_t>(sim.processId()), SIGINT);
        QVERIFY(sim.waitForFinished(kProgramDeadlineMs));
        QCOMPARE(sim.exitCode(), 0);
    }

    // ---- test images --------------------------------------------------------------------------

    void simMakesImagesTheLoadersAccept_data() {
        QTest::addColumn<int>("blocks");
        QTest::newRow("1") << 1;
        QTest::newRow("300") << 300;
        QTest::newRow("65535") << 65535;
    }

    void simMakesImagesTheLoadersAccept() {
        QFETCH(int, blocks);
        const QString path = dir_.filePath(QString("test%1.krvbin").arg(blocks));
        const Run run =
            runToEnd(builtProgram("krvsim"), {"--make-image", path, QString::number(blocks)});
        QCOMPARE(run.status, 0);
        QCOMPARE(QFileInfo(path).size(), 8 + 274 * qint64(blocks));
        const krvload::TImageRead read = krvload::ReadImageFile(path);
        QCOMPARE(read.Result, krvload::TImageLoad::loaded);
        QVERIFY(!read.Cut);
        const krvload::TFirmwareImage& image = read.Image;
        QCOMPARE(int(image.BlockCount), blocks);
        for (int k : {0, blocks / 2, blocks - 1}) {
            const krvsim::Bytes expected = krvsim::testImageBlock(k);
            QCOMPARE(image.Block(std::uint16_t(k)),
                     QByteArrayView(reinterpret_cast<const char*>(expected.data()),
                                    qsizetype(expected.size())));
        }
        QCOMPARE(krvsim::testImageBlock(258)[0], 0x02); // the block number, little-endian
        QCOMPARE(krvsim::testImageBlock(258)[1], 0x01);
    }

    // ---- the port list ------------------------------------------------------------------------

    // A --port path outside /dev is shown whole and opened as it is; one under /dev keeps the
    // bare name; both survive a re-read of the system's list.
    void portListKeepsAddedPaths() {
        Pty pty;
        QVERIFY(!pty.slave.isEmpty());
        const QString link = dir_.filePath("printer-port");
        QVERIFY(QFile::link(pty.slave, link));
        TPortComboBox box;
        FillPortList(&box);
        box.AddPort(pty.slave);
        QCOMPARE(box.currentText(), pty.slave.mid(5)); // "pts/N"
        QCOMPARE(box.SelectedPath(), pty.slave);
        box.AddPort(link);
        QCOMPARE(box.currentText(), link);
        QCOMPARE(SerialDevicePath(box.currentText()), link);
        FillPortList(&box); // what opening the drop-down does
        QCOMPARE(box.currentText(), link);
        QVERIFY(box.findData(pty.slave) >= 0);
        QCOMPARE(box.itemText(box.findData(pty.slave)), pty.slave.mid(5));
        QCOMPARE(SerialPortName("/dev/ttyUSB0"), QString("ttyUSB0"));
        QCOMPARE(SerialDevicePath("ttyUSB0"), QString("/dev/ttyUSB0"));
    }

    // The configurator connects to a --port path outside /dev: the path itself is opened.
    void configuratorOpensAPortOutsideDev() {
        krvsim::SimOptions o;
        o.serial = true;
        krvsim::Emulator printer(o);
        std::string error;
        QVERIFY2(printer.Start(error), error.c_str());
        const QString link = dir_.filePath("krv-printer");
        QVERIFY(QFile::link(QString::fromStdString(printer.SlavePath()), link));
        TForm1 form;
        auto* ports = qobject_cast<TPortComboBox*>(form.ComboBox2);
        QVERIFY(ports);
        ports->AddPort(link);
        QCOMPARE(form.SerialDevicePath(), link);
        form.ToggleConnection();
        QVERIFY(form.TransportIsOpen());
        // The first read table goes over this very line: the printer hears GS I C.
        QTRY_VERIFY_WITH_TIMEOUT(printer.Received(krvsim::LinkKind::Serial).size() >= 3, 10000);
        form.ReleaseSerialPort();
        QVERIFY(!form.TransportIsOpen());
    }

    // A port that appears after the list was filled is there when the drop-down opens.
    void portListReadAgainWhenOpened() {
        if (::geteuid() != 0)
            QSKIP("making a link under /dev needs root");
        Pty pty;
        QVERIFY(!pty.slave.isEmpty());
        TPortComboBox box;
        FillPortList(&box);
        const QString name = QString("ttyKRVplug%1").arg(::getpid());
        QCOMPARE(box.findText(name), -1);
        QVERIFY(QFile::link(pty.slave, "/dev/" + name));
        box.showPopup();
        const int index = box.findText(name);
        box.hidePopup();
        QFile::remove("/dev/" + name);
        QVERIFY(index >= 0);
        QCOMPARE(box.itemData(index).toString(), "/dev/" + name);
    }

    // ---- icons: the resource holds all three and the SVG plug-ins draw them ---------------
    // ----------------------------------------------------------------------------------

    void iconsDraw() {
        for (const QString& window : kWindows) {
            const QIcon icon(":/icons/" + window + ".svg"); // what each window sets
            const QImage image = icon.pixmap(48, 48).toImage();
            QVERIFY2(!image.isNull(), qPrintable(window));
            int opaque = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    opaque += qAlpha(image.pixel(x, y)) > 0;
            QVERIFY2(opaque > image.width() * image.height() / 4, qPrintable(window));
        }
    }

    // ---- as a normal user ---------------------------------------------------------------------

    // The emulator cannot make a link under /dev: it offers its pseudo-terminal and prints the
    // command that opens the configurator on it; that command starts, selects the port and
    // traces with timestamps to its log file; the COM loader does the same.
    void demoAsNormalUser() {
        const QString home = dir_.filePath("home");
        QVERIFY(QDir().mkpath(home));
        openToEveryone(home);
        openToEveryone(dir_.path());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", home);
        env.insert("XDG_RUNTIME_DIR", home);

        QProcess sim;
        sim.setProcessEnvironment(env);
        const QString link = QString("/dev/ttyKRVuser%1").arg(::getpid());
        startAsUser(sim, builtProgram("krvsim"),
                    {"--serial", link, "--tcp=127.0.0.1:0", "--boot-port=0"});
        QByteArray said;
        QVERIFY2(waitForText(sim, said, "TCP 127.0.0.1:"), said.constData());
        QVERIFY2(said.contains("cannot create symlink " + link.toLocal8Bit()), said.constData());
        QVERIFY(!QFileInfo(link).exists());
        const QRegularExpression command("configure it with: (krvconfig --port (/dev/pts/\\d+))\n");
        const QRegularExpressionMatch match = command.match(QString::fromLocal8Bit(said));
        QVERIFY2(match.hasMatch(), said.constData());
        const QString pty = match.captured(2);
        QVERIFY(said.contains("flash it with:     krvload-com --port " + pty.toLocal8Bit()));

        for (const QString& program : {QString("krvconfig"), QString("krvload-com")}) {
            const QString log = dir_.filePath(program + ".log");
            QProcess window;
            window.setProcessEnvironment(env);
            // The printed command, as printed, plus the trace.
            QStringList arguments = match.captured(1).split(' ').mid(1);
            arguments << "--log-file" << log;
            startAsUser(window, builtProgram(program), arguments);
            QVERIFY2(waitForFileText(log, "and selected it"),
                     readFile(log) + window.readAllStandardError());
            QVERIFY(window.state() == QProcess::Running);
            const QByteArray trace = readFile(log);
            QVERIFY2(trace.contains('"' + pty.toLocal8Bit() + "\" as \"" +
                                    pty.mid(5).toLocal8Bit() + '"'),
                     trace.constData());
            const QRegularExpression line(
                "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} krv\\.zcomm\\.portlist ",
                QRegularExpression::MultilineOption);
            QVERIFY2(line.match(QString::fromLocal8Bit(trace)).hasMatch(), trace.constData());
            window.terminate();
            QVERIFY(window.waitForFinished(kProgramDeadlineMs));
        }
        ::kill(static_cast<pid_t>(sim.processId()), SIGINT);
        QVERIFY(sim.waitForFinished(kProgramDeadlineMs));
        QCOMPARE(sim.exitCode(), 0);
    }

    // A reader of the trace that goes away (krvload-com --verbose 2>&1 | head) must not end a
    // window, and a closed terminal closes it as the user would: ended normally, status 0.
    void windowsIgnoreSigpipeAndEndCleanlyOnSighup_data() {
        QTest::addColumn<QString>("program");
        for (const char* program : {"krvconfig", "krvload-com", "krvload-eth"})
            QTest::newRow(program) << program;
    }
    void windowsIgnoreSigpipeAndEndCleanlyOnSighup() {
        QFETCH(QString, program);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        QProcess window;
        window.setProcessEnvironment(env);
        window.setChildProcessModifier([] { // as from a shell
            std::signal(SIGPIPE, SIG_DFL);
            std::signal(SIGHUP, SIG_DFL);
        });
        window.start(builtProgram(program), {});
        QVERIFY(window.waitForStarted(kProgramDeadlineMs));
        // The handlers are in place once SIGHUP is caught.
        QVERIFY2(QTest::qWaitFor([&] { return catchesSignal(window.processId(), SIGHUP); },
                                 kProgramDeadlineMs),
                 "SIGHUP is never caught");
        ::kill(pid_t(window.processId()), SIGPIPE);
        ::kill(pid_t(window.processId()), SIGHUP);
        QVERIFY(window.waitForFinished(kProgramDeadlineMs));
        QVERIFY2(window.exitStatus() == QProcess::NormalExit,
                 window.readAllStandardError().right(2000).constData());
        QCOMPARE(window.exitCode(), 0);
    }

    // --verbose traces to stderr, with timestamps; the configurator ends with 0 on SIGTERM.
    void verboseTracesToStderr() {
        Pty pty;
        QVERIFY(!pty.slave.isEmpty());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        QProcess window;
        window.setProcessEnvironment(env);
        window.start(builtProgram("krvconfig"), {"--verbose", "--port", pty.slave});
        QByteArray err;
        QVERIFY2(waitForText(window, err, "and selected it"), err.constData());
        QVERIFY(QRegularExpression("\\d\\d:\\d\\d:\\d\\d\\.\\d{3} krv\\.zcomm\\.portlist ")
                    .match(QString::fromLocal8Bit(err))
                    .hasMatch());
        window.terminate();
        QVERIFY(window.waitForFinished(kProgramDeadlineMs));
        err += window.readAllStandardError();
        QVERIFY2(window.exitStatus() == QProcess::NormalExit, err.right(2000).constData());
        QCOMPARE(window.exitCode(), 0);
    }
};

KRV_WINDOW_TEST_MAIN(TestPrograms)
#include "test_programs.moc"
