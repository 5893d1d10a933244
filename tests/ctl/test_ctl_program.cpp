// krvctl as scripts run it: the built program started with QProcess, no display, against the
// printer emulator on a pseudo-terminal or on TCP. Bad usage ends with 2 and the help hint;
// --help and --version print exactly their texts; `ports` lists a pseudo-terminal link made
// under /dev and forgets it once it is gone; a port that is missing, busy or not ours, and a
// TCP connection refused, end with 3 and say why; SIGINT and SIGTERM during an exchange end
// it with 130 and 143 and leave the port free for the next program; and the binary needs
// neither Qt Gui nor Qt Widgets.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "EmulatorSupport.h"
#include "LoopbackPorts.h"
#include "ProgramRun.h"
#include "TestFiles.h"
#include "TestMain.h"
#include "ctl/CommandLine.h"
#include "sim/Sim.h"
#include "sim/TestImage.h"
#include "zcomm/Zcomm.h"

namespace {

using krvtest::catchesSignal;
using krvtest::describe;
using krvtest::krvctlBinary;
using krvtest::Run;
using krvtest::withoutDisplay;

constexpr int kProgramDeadlineMs = 60000; // a sanitized program starting on a busy machine
// Long enough that an info exchange of several requests lasts seconds, short enough that each
// reply comes well inside the exchange's own reply time limit.
constexpr int kSlowReplyMs = 400;
constexpr int kImageBlocks = 20;
// A file check ends at once; a program that is still reading or waiting after this never will.
constexpr int kFileCheckDeadlineMs = 20000;

void start(QProcess& process, const QStringList& arguments, bool asNormalUser = false,
           const QProcessEnvironment& environment = withoutDisplay()) {
    process.setProcessEnvironment(environment);
    // As from a shell: SIGPIPE at its default (this test program ignores it, and an ignored
    // signal stays ignored across exec).
    process.setChildProcessModifier([] { std::signal(SIGPIPE, SIG_DFL); });
    if (asNormalUser)
        process.start("setpriv", QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                             "--", krvctlBinary()} +
                                     arguments);
    else
        process.start(krvctlBinary(), arguments);
}

Run finish(QProcess& process) {
    return krvtest::finish(process, kProgramDeadlineMs);
}

Run runKrvctl(const QStringList& arguments, bool asNormalUser = false) {
    QProcess process;
    start(process, arguments, asNormalUser);
    return finish(process);
}

// The environment without a display and with the locale that governs messages set to `locale`
// (LC_ALL and LC_MESSAGES unset, as on most machines).
QProcessEnvironment withLanguage(const QString& locale) {
    QProcessEnvironment environment = withoutDisplay();
    environment.remove("LC_ALL");
    environment.remove("LC_MESSAGES");
    environment.insert("LANG", locale);
    return environment;
}

Run runKrvctlIn(const QProcessEnvironment& environment, const QStringList& arguments) {
    QProcess process;
    start(process, arguments, false, environment);
    return finish(process);
}

// krvctl reading `input` on its standard input, which then ends.
Run runKrvctlReading(const QStringList& arguments, const QByteArray& input) {
    QProcess process;
    start(process, arguments);
    if (process.waitForStarted(kProgramDeadlineMs))
        process.write(input);
    process.closeWriteChannel();
    return finish(process);
}

// krvctl with its standard output on `path` (/dev/full: every write fails).
Run runKrvctlWritingTo(const QString& path, const QStringList& arguments) {
    QProcess process;
    process.setStandardOutputFile(path);
    start(process, arguments);
    return finish(process);
}

// The first word of each line of `ports`: the names as serial:NAME takes them.
QStringList listedNames(const QByteArray& out) {
    QStringList names;
    for (const QString& line : QString::fromLocal8Bit(out).split(u'\n', Qt::SkipEmptyParts))
        names << line.section(u' ', 0, 0);
    return names;
}

// Where the second word of a line starts, or -1.
qsizetype secondColumn(const QString& line) {
    const qsizetype gap = line.indexOf(u' ');
    if (gap < 0)
        return -1;
    qsizetype at = gap;
    while (at < line.size() && line.at(at) == u' ')
        ++at;
    return at < line.size() ? at : -1;
}

// The entry named `name` in `ports --json`, or an empty object.
QJsonObject jsonPort(const QByteArray& out, const QString& name) {
    const QJsonObject report = QJsonDocument::fromJson(out).object();
    for (const QJsonValue& port : report.value("ports").toArray())
        if (port.toObject().value("name").toString() == name)
            return port.toObject();
    return {};
}

// An emulated printer on a pseudo-terminal, with a link of `link`'s name unless it is empty.
std::unique_ptr<krvsim::Emulator> startPrinter(const std::string& link,
                                               const krvsim::Faults& faults = {}) {
    krvsim::SimOptions options;
    options.serial = true;
    options.serialLink = link;
    options.faults = faults;
    auto printer = std::make_unique<krvsim::Emulator>(options);
    startEmulator(*printer);
    return printer;
}

bool isRoot() {
    return ::geteuid() == 0;
}

// The next program can claim the port: no exclusive use and no lock left behind. The emulator
// keeps its slave open, so a claim a program did not take back would still be there.
void verifyPortFree(const QString& slave) {
    const QByteArray path = slave.toLocal8Bit();
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(fd >= 0);
    int exclusive = -1;
    QCOMPARE(::ioctl(fd, TIOCGEXCL, &exclusive), 0);
    ::close(fd);
    QCOMPARE(exclusive, 0);
    TZComm port;
    port.Port = path;
    port.BaudRate = 115200;
    QCOMPARE(port.OpenConnection(), 1);
    port.CloseConnection();
}

} // namespace

class TestCtlProgram : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString image_;

    // The command line of `command` ("info" or "flash") on one target.
    QStringList onTarget(const QString& command, const QString& target) const {
        if (command == QLatin1StringView("flash"))
            return {command, image_, target};
        return {command, target};
    }

    // The link failures and signals, for the printer commands and for flashing alike.
    static void addCommandRows() {
        QTest::addColumn<QString>("command");
        QTest::newRow("info") << QStringLiteral("info");
        QTest::newRow("flash") << QStringLiteral("flash");
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        image_ = dir_.filePath("test.krvbin");
        std::string error;
        QVERIFY2(krvsim::writeTestImage(image_.toStdString(), kImageBlocks, error), error.c_str());
        // The normal user of portWithoutPermission must reach the image.
        QFile::setPermissions(dir_.path(), QFile::permissions(dir_.path()) | QFile::ExeOther);
    }

    void badUsage_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("nothing") << QStringList{} << "missing command";
        QTest::newRow("unknown command") << QStringList{"status"} << "unknown command 'status'";
        QTest::newRow("missing target") << QStringList{"info"} << "info: missing TARGET";
        QTest::newRow("bad target")
            << QStringList{"info", "tcp:"} << "info: target 'tcp:' names no host";
        QTest::newRow("option of another command")
            << QStringList{"info", "tcp:10.0.0.1", "--dry-run"}
            << "info: no option '--dry-run' here";
        QTest::newRow("flash at another speed")
            << QStringList{"flash", "fw.krvbin", "serial:ttyUSB0@9600"}
            << "flash: target 'serial:ttyUSB0@9600': the bootloader runs at 115200 bit/s only";
    }
    void badUsage() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        const Run run = runKrvctl(arguments);
        QVERIFY2(run.status == krvctl::kExitBadInput, qPrintable(describe(run)));
        QCOMPARE(QString::fromLocal8Bit(run.err),
                 "krvctl: " + message + "\nTry 'krvctl --help'.\n");
        QCOMPARE(run.out, QByteArray());
    }

    void helpAndVersion_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("text");
        QTest::newRow("help") << QStringList{"--help"} << krvctl::helpText();
        QTest::newRow("version") << QStringList{"--version"} << krvctl::versionText();
        QTest::newRow("-h") << QStringList{"-h"} << krvctl::helpText();
        QTest::newRow("info help")
            << QStringList{"info", "--help"} << krvctl::commandHelpText(krvctl::Command::Info);
        QTest::newRow("set -h") << QStringList{"set", "tcp:a", "-h"}
                                << krvctl::commandHelpText(krvctl::Command::Set);
        QTest::newRow("help with a trace asked") << QStringList{"--verbose", "ports", "-h"}
                                                 << krvctl::commandHelpText(krvctl::Command::Ports);
        QTest::newRow("flash help, mistakes around it")
            << QStringList{"flash", "--bogus", "--help"}
            << krvctl::commandHelpText(krvctl::Command::Flash);
    }
    void helpAndVersion() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, text);
        const Run run = runKrvctl(arguments);
        QVERIFY2(run.status == krvctl::kExitDone, qPrintable(describe(run)));
        QCOMPARE(QString::fromLocal8Bit(run.out), text);
        QCOMPARE(run.err, QByteArray());
    }

    // Through a pipe, as a script reads it, the help still has every command line users script
    // against and every exit status they test for.
    void helpIsComplete() {
        const Run run = runKrvctl({"--help"});
        const QString help = QString::fromLocal8Bit(run.out);
        for (const char* synopsis :
             {"ports [--json]", "info TARGET [--json]", "get TARGET [-o FILE]",
              "set TARGET FILE [--dry-run] [--json]", "factory TARGET set1|set2 [--json]",
              "flash IMAGE TARGET... [--json]", "--help | --version", "krvctl COMMAND --help",
              "serial:NAME[@BAUD]", "tcp:HOST[:PORT]", "PORT default 62002"})
            QVERIFY2(help.contains(QLatin1StringView(synopsis)), synopsis);
        for (const char* status :
             {"\n    0  ", "\n    1  ", "\n    2  ", "\n    3  ", "\n  130  ", " 143 ", "dialout"})
            QVERIFY2(help.contains(QLatin1StringView(status)), status);
    }

    // Scripts run krvctl on terminals with no display: it must not even load the display
    // libraries, directly or through another library.
    void needsNoDisplayLibrary() {
        QProcess readelf;
        readelf.start("readelf", {"-d", krvctlBinary()});
        QVERIFY(readelf.waitForFinished(kProgramDeadlineMs));
        const QByteArray needed = readelf.readAllStandardOutput();
        QVERIFY2(needed.contains("[libQt6Core.so.6]"), needed.constData());
        QProcess ldd;
        ldd.start("ldd", {krvctlBinary()});
        QVERIFY(ldd.waitForFinished(kProgramDeadlineMs));
        const QByteArray loaded = ldd.readAllStandardOutput();
        QVERIFY2(loaded.contains("libQt6Core.so.6"), loaded.constData());
        for (const QByteArray& library : {QByteArray("libQt6Gui"), QByteArray("libQt6Widgets"),
                                          QByteArray("libGL"), QByteArray("libxcb")}) {
            QVERIFY2(!needed.contains(library), needed.constData());
            QVERIFY2(!loaded.contains(library), loaded.constData());
        }
    }

    // A pseudo-terminal linked under /dev is a port like a real one (the configurator lists it
    // too); the list is the system's now, not a remembered one.
    void portsListsPseudoTerminalLink() {
        if (!isRoot())
            QSKIP("making a link under /dev needs root");
        const QString name = QStringLiteral("ttyKRVctl%1").arg(::getpid());
        const QString path = "/dev/" + name;
        auto printer = startPrinter(path.toStdString());
        QCOMPARE(QString::fromStdString(printer->SerialLinkPath()), path);

        const Run plain = runKrvctl({"ports"});
        QVERIFY2(plain.status == krvctl::kExitDone, qPrintable(describe(plain)));
        QVERIFY2(listedNames(plain.out).contains(name), plain.out.constData());
        // Each line: the name, then the device path in a column of its own.
        const QStringList lines =
            QString::fromLocal8Bit(plain.out).split(u'\n', Qt::SkipEmptyParts);
        const qsizetype pathColumn = secondColumn(lines.front());
        QVERIFY2(pathColumn > 0, plain.out.constData());
        for (const QString& listed : lines)
            QVERIFY2(secondColumn(listed) == pathColumn && listed.at(pathColumn - 2) == u' ',
                     qPrintable(listed));
        QVERIFY2(lines.contains(name.leftJustified(pathColumn) + path), plain.out.constData());
        const Run json = runKrvctl({"ports", "--json"});
        QVERIFY2(json.status == krvctl::kExitDone, qPrintable(describe(json)));
        QVERIFY(json.out.endsWith("}\n"));
        QCOMPARE(QJsonDocument::fromJson(json.out).object().value("command").toString(), "ports");
        const QJsonObject port = jsonPort(json.out, name);
        QCOMPARE(port.value("path").toString(), path);
        QVERIFY(port.contains("description"));

        printer->Stop(); // removes the link
        const Run after = runKrvctl({"ports"});
        QVERIFY2(after.status == krvctl::kExitDone, qPrintable(describe(after)));
        QVERIFY2(!listedNames(after.out).contains(name), after.out.constData());
        QVERIFY(jsonPort(runKrvctl({"ports", "--json"}).out, name).isEmpty());
    }

    // The target's flow control is the line's: a bare device path with ",none" or ",xonxoff"
    // (in any of its spellings) opens the port with that handshake, and without one it is
    // RTS/CTS; the report names it in the one spelling krvctl writes. The pseudo-terminal keeps
    // the settings the program left, which is what is checked after it ended.
    void flowControlReachesTheLine_data() {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("reported"); // after the speed in the report's target
        QTest::addColumn<bool>("rtsCts");
        QTest::addColumn<bool>("xonXoff");
        QTest::newRow("default") << QString() << QString() << true << false;
        QTest::newRow("rtscts") << QStringLiteral(",rtscts") << QString() << true << false;
        QTest::newRow("RTS/CTS") << QStringLiteral(",RTS/CTS") << QString() << true << false;
        QTest::newRow("none") << QStringLiteral("@115200,none") << QStringLiteral(",none") << false
                              << false;
        QTest::newRow("xonxoff") << QStringLiteral(",xonxoff") << QStringLiteral(",xon-xoff")
                                 << false << true;
        QTest::newRow("Xon/Xoff") << QStringLiteral(",Xon/Xoff") << QStringLiteral(",xon-xoff")
                                  << false << true;
    }
    void flowControlReachesTheLine() {
        QFETCH(QString, suffix);
        QFETCH(QString, reported);
        QFETCH(bool, rtsCts);
        QFETCH(bool, xonXoff);
        auto printer = startPrinter({});
        const QString slave = QString::fromStdString(printer->SlavePath());
        QVERIFY(slave.startsWith(u'/'));
        const Run run = runKrvctl({"info", slave + suffix, "--json"});
        QVERIFY2(run.status == krvctl::kExitDone, qPrintable(describe(run)));
        QCOMPARE(QJsonDocument::fromJson(run.out).object().value("target").toString(),
                 "serial:" + slave + "@115200" + reported);
        const QByteArray path = slave.toLocal8Bit();
        const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(fd >= 0);
        termios line{};
        const int got = ::tcgetattr(fd, &line);
        ::close(fd);
        QCOMPARE(got, 0);
        QCOMPARE((line.c_cflag & CRTSCTS) != 0, rtsCts);
        // Xon/Xoff: the line asks the printer to wait (IXOFF); the printer's own XON and XOFF are
        // told from reply bytes by the serial component, never by the kernel (IXON would take
        // every 0x11 and 0x13 out of a record).
        QCOMPARE((line.c_iflag & IXOFF) != 0, xonXoff);
        QVERIFY((line.c_iflag & IXON) == 0);
    }

    // One language per run: English labels unless the locale of messages is Russian, then the
    // service page's own; the printer's texts printed with their control characters escaped,
    // whatever the language. JSON is the same in both.
    void infoLanguageAndEscapes_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("modelLine");
        QTest::newRow("C") << "C"
                           << "Model: KRV\\x1b[2J\\x1b]0;x\\x07-310\n";
        QTest::newRow("English") << "en_US.UTF-8"
                                 << "Model: KRV\\x1b[2J\\x1b]0;x\\x07-310\n";
        QTest::newRow("Russian") << "ru_RU.UTF-8"
                                 << "Модель принтера: KRV\\x1b[2J\\x1b]0;x\\x07-310\n";
    }
    void infoLanguageAndEscapes() {
        QFETCH(QString, locale);
        QFETCH(QString, modelLine);
        auto printer = startPrinter({});
        const std::string model = "KRV\x1b[2J\x1b]0;x\x07-310";
        printer->SetTexts(model, "KRV", "1.01", "31000001");
        const QString target = QString::fromStdString(printer->SlavePath());
        const Run plain = runKrvctlIn(withLanguage(locale), {"info", target});
        QVERIFY2(plain.status == krvctl::kExitDone, qPrintable(describe(plain)));
        const QString out = QString::fromUtf8(plain.out);
        QVERIFY2(out.startsWith(modelLine), qPrintable(out));
        QVERIFY(!plain.out.contains('\x1b'));
        QVERIFY(!plain.out.contains('\x07'));
        QCOMPARE(out.contains("Paper sensor: "), locale != "ru_RU.UTF-8");
        const Run json = runKrvctlIn(withLanguage(locale), {"info", target, "--json"});
        QVERIFY2(json.status == krvctl::kExitDone, qPrintable(describe(json)));
        const QJsonObject identification =
            QJsonDocument::fromJson(json.out).object().value("identification").toObject();
        QCOMPARE(identification.value("model").toString(), QString::fromStdString(model));
        QVERIFY(json.out.contains("\\u001b"));
    }

    // --verbose traces the exchange on standard error, --log-file into a file instead; the
    // output itself is the same. The trace shows the port opened with its line settings (what
    // the printer must be set to) and closed again.
    void traceOptions() {
        auto printer = startPrinter({});
        const QString target = QString::fromStdString(printer->SlavePath());
        const Run quiet = runKrvctl({"info", target, "--json"});
        QVERIFY2(quiet.status == krvctl::kExitDone, qPrintable(describe(quiet)));
        QVERIFY2(!quiet.err.contains("krv."), quiet.err.constData());

        const Run verbose = runKrvctl({"--verbose", "info", target, "--json"});
        QVERIFY2(verbose.status == krvctl::kExitDone, qPrintable(describe(verbose)));
        QVERIFY2(verbose.err.contains("krv.zcomm"), verbose.err.constData());
        QCOMPARE(verbose.out, quiet.out);
        const QByteArray device = target.toLocal8Bit();
        const QByteArray opened = " krv.zcomm open " + device +
                                  ": 115200 bit/s, 8 data bits, parity none, 1 stop bit, flow "
                                  "control rts-cts\n";
        const QByteArray closed = " krv.zcomm close " + device + "\n";
        QVERIFY2(verbose.err.contains(opened), verbose.err.constData());
        QVERIFY2(verbose.err.indexOf(closed) > verbose.err.indexOf(opened),
                 verbose.err.constData());
        const Run slow = runKrvctl({"--verbose", "info", target + "@9600,xonxoff"});
        QVERIFY2(slow.err.contains(" krv.zcomm open " + device +
                                   ": 9600 bit/s, 8 data bits, parity none, 1 stop bit, flow "
                                   "control xon-xoff\n"),
                 slow.err.constData());

        const QString log = dir_.filePath("trace.log");
        const Run logged = runKrvctl({"info", target, "--log-file", log});
        QVERIFY2(logged.status == krvctl::kExitDone, qPrintable(describe(logged)));
        QVERIFY2(!logged.err.contains("krv."), logged.err.constData());
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains("krv.zcomm"));
    }

    // Output that cannot be written is a failure with its reason, as for the standard tools.
    void outputThatCannotBeWritten_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("onPrinter");
        QTest::addColumn<int>("status");
        const int failed = krvctl::kExitOutputFailed;
        QTest::newRow("help") << QStringList{"--help"} << false << failed;
        QTest::newRow("version") << QStringList{"--version"} << false << failed;
        QTest::newRow("command help") << QStringList{"get", "-h"} << false << failed;
        QTest::newRow("ports") << QStringList{"ports", "--json"} << false << failed;
        QTest::newRow("info") << QStringList{"info"} << true << failed;
        QTest::newRow("info json") << QStringList{"info", "--json"} << true << failed;
        QTest::newRow("get") << QStringList{"get"} << true << failed;
        // A command that failed keeps its own status; the lost output is still said.
        QTest::newRow("failed info json")
            << QStringList{"info", QStringLiteral("/dev/ttyKRVnone%1").arg(::getpid()), "--json"}
            << false << krvctl::kExitLinkFailed;
    }
    void outputThatCannotBeWritten() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, onPrinter);
        QFETCH(int, status);
        if (!QFile::exists("/dev/full"))
            QSKIP("no /dev/full");
        std::unique_ptr<krvsim::Emulator> printer;
        if (onPrinter) {
            printer = startPrinter({});
            arguments.insert(1, QString::fromStdString(printer->SlavePath()));
        }
        const Run run = runKrvctlWritingTo("/dev/full", arguments);
        QVERIFY2(run.status == status, qPrintable(describe(run)));
        // The last line says why; a failed command said its own reason first.
        const QByteArray writeError =
            QByteArray("krvctl: write error: ") + std::strerror(ENOSPC) + "\n";
        QVERIFY2(run.err.endsWith(writeError), run.err.constData());
        QCOMPARE(run.err.count('\n'), status == krvctl::kExitOutputFailed ? 1 : 2);
    }

    // Errors of a profile that do not depend on the printer end the run before any link is
    // opened (the port named here does not even exist: opening it would end with 3); a range
    // check needs the printer's values and comes after the read.
    void profileFormCheckedBeforeTheLink_data() {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::newRow("unknown section")
            << "[set3]\n"
            << int(krvctl::kExitBadInput) << "line 1: unknown section [set3]";
        QTest::newRow("unknown key")
            << "[set1]\nprint_wide = 5\n"
            << int(krvctl::kExitBadInput) << "line 2: [set1] unknown key print_wide";
        QTest::newRow("key twice")
            << "[set1]\nbold = on\nbold = off\n"
            << int(krvctl::kExitBadInput) << "line 3: [set1] bold given twice, first on line 2";
        QTest::newRow("malformed line")
            << "[set1]\nbold on\n"
            << int(krvctl::kExitBadInput) << "line 2: neither [section] nor key = value: bold on";
        QTest::newRow("not a number")
            << "[set1]\nprint_width = wide\n"
            << int(krvctl::kExitBadInput) << "line 2: [set1] print_width = wide: expected 0..576";
        QTest::newRow("not an address")
            << "[set2.network]\nip_address = 10.0.0\n"
            << int(krvctl::kExitBadInput)
            << "line 2: [set2.network] ip_address = 10.0.0: expected a.b.c.d, each 0..255";
        QTest::newRow("print speed not a number")
            << "[set2.printer]\nmax_print_speed = fast\n"
            << int(krvctl::kExitBadInput)
            << "line 2: [set2.printer] max_print_speed = fast: expected 18..125, capped by "
               "serial_speed";
        QTest::newRow("fixed field not a choice")
            << "[set2.printer]\npower_on_message = maybe\n"
            << int(krvctl::kExitBadInput)
            << "line 2: [set2.printer] power_on_message = maybe: expected the value the printer "
               "holds; it cannot be changed";
        QTest::newRow("out of range: after the link") << "[set1]\nprint_width = 577\n"
                                                      << int(krvctl::kExitLinkFailed) << QString();
    }
    void profileFormCheckedBeforeTheLink() {
        QFETCH(QString, profile);
        QFETCH(int, status);
        QFETCH(QString, error);
        const QString path = dir_.filePath("form.ini");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(file.write(profile.toUtf8()) == profile.toUtf8().size());
        file.close();
        const QString port = QStringLiteral("/dev/ttyKRVnone%1").arg(::getpid());
        const Run run = runKrvctl({"set", port, path});
        QVERIFY2(run.status == status, qPrintable(describe(run)));
        if (!error.isEmpty())
            QCOMPARE(QString::fromLocal8Bit(run.err), "krvctl: " + path + ": " + error + "\n");
        else
            QVERIFY2(run.err.contains(port.toLocal8Bit()), run.err.constData());
    }

    // A port that does not exist: status 3, and the message names the port; with --json the
    // failure is also one object on standard output.
    void missingPort_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("json");
        QTest::newRow("info") << QStringLiteral("info") << false;
        QTest::newRow("info, json") << QStringLiteral("info") << true;
        QTest::newRow("flash") << QStringLiteral("flash") << false;
    }
    void missingPort() {
        QFETCH(QString, command);
        QFETCH(bool, json);
        const QString path = QStringLiteral("/dev/ttyKRVnone%1").arg(::getpid());
        QStringList arguments = onTarget(command, "serial:" + path);
        if (json)
            arguments << "--json";
        const Run run = runKrvctl(arguments);
        QVERIFY2(run.status == krvctl::kExitLinkFailed, qPrintable(describe(run)));
        QVERIFY2(run.err.startsWith("krvctl: "), run.err.constData());
        QVERIFY2(run.err.contains(path.toLocal8Bit()), run.err.constData());
        if (json) {
            const QJsonObject failure = QJsonDocument::fromJson(run.out).object();
            QCOMPARE(failure.value("command").toString(), "info");
            QVERIFY(failure.value("target").toString().contains(path));
            QVERIFY(!failure.value("error").toString().isEmpty());
        }
    }

    // A port another program holds (the advisory lock programs running as root respect).
    void busyPort_data() { addCommandRows(); }
    void busyPort() {
        QFETCH(QString, command);
        auto printer = startPrinter({});
        const QByteArray slave = QByteArray::fromStdString(printer->SlavePath());
        QVERIFY(!slave.isEmpty());
        const int holder = ::open(slave.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(holder >= 0);
        QCOMPARE(::flock(holder, LOCK_EX | LOCK_NB), 0);
        const Run run = runKrvctl(onTarget(command, "serial:" + QString::fromLocal8Bit(slave)));
        ::close(holder);
        QVERIFY2(run.status == krvctl::kExitLinkFailed, qPrintable(describe(run)));
        QVERIFY2(run.err.contains(slave), run.err.constData());
        QVERIFY2(printer->Received(krvsim::LinkKind::Serial).empty(), "nothing may be sent");
    }

    // A port the user may not open: status 3, and advice that fits the device: the hint that
    // serial ports need dialout where the device is dialout's, its owner, group and mode where it
    // is not (a pseudo-terminal belongs to its owner and the group tty).
    void portWithoutPermission_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("dialoutDevice");
        for (const char* command : {"info", "flash"}) {
            QTest::addRow("%s, dialout's device", command) << command << true;
            QTest::addRow("%s, tty's device", command) << command << false;
        }
    }
    void portWithoutPermission() {
        QFETCH(QString, command);
        QFETCH(bool, dialoutDevice);
        if (!isRoot())
            QSKIP("running as another user needs root");
        auto printer = startPrinter({});
        const QString slave = QString::fromStdString(printer->SlavePath());
        const QByteArray path = slave.toLocal8Bit();
        struct stat device {};
        QCOMPARE(::stat(path.constData(), &device), 0);
        const group* dialout = ::getgrnam("dialout");
        QVERIFY(dialout);
        if (dialoutDevice) {
            QCOMPARE(::chown(path.constData(), uid_t(-1), dialout->gr_gid), 0);
            QCOMPARE(::chmod(path.constData(), 0660), 0);
        }
        const std::optional<TDeviceAccess> access = deviceAccess(path);
        QVERIFY(access.has_value());
        QCOMPARE(access->group == QLatin1StringView("dialout"), dialoutDevice);
        const Run run = runKrvctl(onTarget(command, "serial:" + slave), true);
        QVERIFY2(run.status == krvctl::kExitLinkFailed, qPrintable(describe(run)));
        QVERIFY2(run.err.contains(path), run.err.constData());
        QCOMPARE(run.err.contains("'dialout' group"), dialoutDevice);
        const QString owned = QStringLiteral("belongs to user %1, group %2, mode %3")
                                  .arg(access->owner, access->group, access->mode);
        QVERIFY2(run.err.contains(owned.toLocal8Bit()) != dialoutDevice, run.err.constData());
    }

    // Nothing listens on the port: the connection is refused at once, status 3.
    void refusedConnection_data() { addCommandRows(); }
    void refusedConnection() {
        QFETCH(QString, command);
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress("127.0.0.1"), 0));
        const quint16 port = probe.serverPort();
        probe.close(); // the port is free now, and nobody listens on it
        const Run run = runKrvctl(onTarget(command, QStringLiteral("tcp:127.0.0.1:%1").arg(port)));
        QVERIFY2(run.status == krvctl::kExitLinkFailed, qPrintable(describe(run)));
        QVERIFY2(run.err.startsWith("krvctl: "), run.err.constData());
        QVERIFY2(run.err.contains(QByteArray::number(port)), run.err.constData());
        // In the system's words, without the socket layer's numbers.
        if (command == QLatin1StringView("info"))
            QCOMPARE(QString::fromLocal8Bit(run.err),
                     QStringLiteral("krvctl: tcp:127.0.0.1:%1: Connection refused\n").arg(port));
    }

    // A listener whose queue of connections is full drops further connection requests, as a
    // printer that is switched off or behind a firewall does: the connect runs out of time.
    void connectionTimesOut() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(listener >= 0);
        auto closeListener = qScopeGuard([listener] { ::close(listener); });
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        QCOMPARE(::listen(listener, 0), 0);
        socklen_t length = sizeof address;
        QCOMPARE(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        std::vector<int> queued; // fill the queue; nobody accepts
        auto closeQueued = qScopeGuard([&queued] {
            for (int fd : queued)
                ::close(fd);
        });
        for (int i = 0; i < 2; ++i) {
            const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            QVERIFY(client >= 0);
            queued.push_back(client);
            ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        const QString target = QStringLiteral("tcp:127.0.0.1:%1").arg(ntohs(address.sin_port));
        const Run run = runKrvctl({"info", target});
        QVERIFY2(run.status == krvctl::kExitLinkFailed, qPrintable(describe(run)));
        QCOMPARE(QString::fromLocal8Bit(run.err),
                 "krvctl: " + target + ": connection timed out after 5 s\n");
    }

    // A reader that goes away early (krvctl flash ... | head -1) must not end the program in
    // the middle of a flash: the printer would be left in its bootloader and the port claimed.
    // The flash goes on to its end, and the printer holds the whole image.
    void readerGoneDoesNotStopFlash() {
        krvsim::Faults slow;
        slow.replyDelayMs = kSlowReplyMs / 10;
        auto printer = startPrinter({}, slow);
        const QString slave = QString::fromStdString(printer->SlavePath());
        QVERIFY(!slave.isEmpty());
        QProcess reader; // `krvctl flash ... | true`
        QProcess process;
        process.setStandardOutputProcess(&reader);
        start(process, onTarget("flash", "serial:" + slave));
        reader.start("true", {});
        QVERIFY(reader.waitForFinished(kProgramDeadlineMs)); // long before the flash ends
        const Run run = finish(process);
        QVERIFY2(run.status == krvctl::kExitDone, qPrintable(describe(run)));
        const krvsim::PrinterState state = printer->State();
        QCOMPARE(state.firmwareUpdates, 1);
        QCOMPARE(state.lastFirmware.size(),
                 std::size_t(kImageBlocks) * krvsim::kTestImageBlockBytes);
        verifyPortFree(slave);
    }

    // A reader that does not read (krvctl flash … | less, left unscrolled): the pipe is full
    // before krvctl writes its first line, yet the printer is flashed all the same. Once the
    // reader reads, every kept line arrives; SIGTERM meanwhile ends krvctl at once.
    void unreadOutputNeverStopsTheFlash_data() {
        QTest::addColumn<bool>("terminate");
        QTest::newRow("read later") << false;
        QTest::newRow("terminated") << true;
    }
    void unreadOutputNeverStopsTheFlash() {
        QFETCH(bool, terminate);
        auto printer = startPrinter({});
        const QString slave = QString::fromStdString(printer->SlavePath());
        QVERIFY(!slave.isEmpty());
        const QByteArray fifo = dir_.filePath("unread-output").toLocal8Bit();
        ::unlink(fifo.constData());
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(reader >= 0);
        const int filler = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(filler >= 0);
        const QByteArray chunk(4096, 'x');
        qint64 filled = 0;
        for (ssize_t n; (n = ::write(filler, chunk.constData(), std::size_t(chunk.size()))) > 0;)
            filled += n;
        ::close(filler);

        QProcess process;
        process.setStandardOutputFile(QString::fromLocal8Bit(fifo));
        start(process, {"flash", image_, "serial:" + slave, "--json"});
        QTRY_VERIFY_WITH_TIMEOUT(printer->State().firmwareUpdates == 1 ||
                                     process.state() == QProcess::NotRunning,
                                 kProgramDeadlineMs);
        QCOMPARE(printer->State().firmwareUpdates, 1);
        QByteArray out;
        if (terminate) {
            QCOMPARE(process.state(), QProcess::Running); // its lines are still waiting
            QCOMPARE(::kill(pid_t(process.processId()), SIGTERM), 0);
        }
        QElapsedTimer since;
        since.start();
        for (;;) {
            char buffer[4096];
            const ssize_t n = terminate ? 0 : ::read(reader, buffer, sizeof buffer);
            if (n > 0)
                out.append(buffer, n);
            else if (process.state() == QProcess::NotRunning ||
                     since.elapsed() > kProgramDeadlineMs)
                break;
            else
                process.waitForFinished(20);
        }
        ::close(reader);
        Run run;
        if (process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit)
            run.status = process.exitCode();
        run.err = process.readAllStandardError();
        if (terminate) {
            QVERIFY2(run.status == krvctl::kExitTerminated, qPrintable(describe(run)));
            return;
        }
        QVERIFY2(run.status == krvctl::kExitDone, qPrintable(describe(run)));
        QCOMPARE(out.left(filled), QByteArray(filled, 'x'));
        const QList<QByteArray> lines = out.mid(filled).split('\n');
        QVERIFY2(lines.size() >= 3, out.mid(filled).constData());
        QCOMPARE(QJsonDocument::fromJson(lines.first()).object().value("event").toString(),
                 "started");
        QCOMPARE(
            QJsonDocument::fromJson(lines[lines.size() - 2]).object().value("event").toString(),
            "done");
    }

    // The name `ports` prints first is a target as it stands, as serial:NAME is, with its speed
    // and flow control; a bare name no port has is refused as bad usage, even where a file of that
    // name is in the current folder.
    void barePortNameIsATarget() {
        if (!isRoot())
            QSKIP("making a link under /dev needs root");
        const QString name = QStringLiteral("ttyKRVbare%1").arg(::getpid());
        auto printer = startPrinter(("/dev/" + name).toStdString());
        QVERIFY(listedNames(runKrvctl({"ports"}).out).contains(name));
        const Run info = runKrvctl({"info", name + ",none", "--json"});
        QVERIFY2(info.status == krvctl::kExitDone, qPrintable(describe(info)));
        QCOMPARE(QJsonDocument::fromJson(info.out).object().value("target").toString(),
                 "serial:/dev/" + name + "@115200,none");

        const QString unlisted = name + "x";
        QFile sameName(dir_.filePath(unlisted));
        QVERIFY(sameName.open(QIODevice::WriteOnly));
        sameName.close();
        QProcess process;
        process.setWorkingDirectory(dir_.path());
        start(process, {"info", unlisted});
        const Run refused = finish(process);
        QVERIFY2(refused.status == krvctl::kExitBadInput, qPrintable(describe(refused)));
        QVERIFY2(refused.err.startsWith("krvctl: info: target '" + unlisted.toLocal8Bit() +
                                        "' is neither a port 'krvctl ports' lists"),
                 refused.err.constData());
    }

    // "set TARGET -" reads the profile from standard input: to its end, with the same checks as
    // a file (its errors named "standard input"); Ctrl-C while it waits for more ends it with 130.
    void profileFromStandardInput() {
        auto printer = startPrinter({});
        const QString target = QString::fromStdString(printer->SlavePath());
        const Run written = runKrvctlReading(
            {"set", target, "-"},
            "[set1]\r; a CR alone ends each line here\rprint_width = 512 ; 64 mm\r");
        QVERIFY2(written.status == krvctl::kExitDone, qPrintable(describe(written)));
        QCOMPARE(
            QString::fromUtf8(written.out),
            QStringLiteral("changed:\n  set1: factory → user\n  set1.print_width: 576 → 512\n"));

        const Run refused = runKrvctlReading(
            {"set", QStringLiteral("/dev/ttyKRVnone%1").arg(::getpid()), "-"}, "[set3]\n");
        QVERIFY2(refused.status == krvctl::kExitBadInput, qPrintable(describe(refused)));
        QCOMPARE(QString::fromLocal8Bit(refused.err),
                 QStringLiteral("krvctl: standard input: line 1: unknown section [set3]\n"));

        // The input never ends: only the signal can end the wait. It is sent once the program
        // catches SIGINT (its handler installed), so it cannot end the program unhandled.
        printer->ClearReceived();
        QProcess waiting;
        start(waiting, {"set", target, "-"});
        QVERIFY(waiting.waitForStarted(kProgramDeadlineMs));
        waiting.write("[set1]\n");
        const pid_t pid = pid_t(waiting.processId());
        QTRY_VERIFY_WITH_TIMEOUT(catchesSignal(pid, SIGINT), kProgramDeadlineMs);
        QCOMPARE(::kill(pid, SIGINT), 0);
        const Run interrupted = finish(waiting);
        QVERIFY2(interrupted.status == krvctl::kExitInterrupted, qPrintable(describe(interrupted)));
        QCOMPARE(QString::fromLocal8Bit(interrupted.err),
                 QStringLiteral("krvctl: standard input: interrupted\n"));
        // The profile is read before the link is opened: nothing reached the printer.
        QVERIFY(printer->Received(krvsim::LinkKind::Serial).empty());
    }

    // A warning of a component (here: a journal of paused printer queues that is not the user's
    // own) is one plain line naming the program, without the tracing category in front; with
    // --verbose it is a trace line like the others.
    void warningsArePlain() {
        if (!isRoot())
            QSKIP("running as another user needs root");
        const QString stateHome = dir_.filePath("state-of-root");
        QVERIFY(QDir().mkpath(stateHome + "/krvconfig")); // root's, not the normal user's
        QFile::setPermissions(stateHome,
                              QFile::permissions(stateHome) | QFile::ExeOther | QFile::ReadOther);
        QProcessEnvironment environment = withoutDisplay();
        environment.insert("XDG_STATE_HOME", stateHome);
        const QByteArray warning =
            "krvctl: journal of paused printer queues not used: " + stateHome.toLocal8Bit() +
            "/krvconfig belongs to user 0";
        for (const bool verbose : {false, true}) {
            QProcess process;
            start(process, verbose ? QStringList{"--verbose", "ports"} : QStringList{"ports"}, true,
                  environment);
            const Run run = finish(process);
            QVERIFY2(run.status == krvctl::kExitDone, qPrintable(describe(run)));
            if (verbose)
                QVERIFY2(run.err.contains(" krv.journal warning: " + warning), run.err.constData());
            else
                QVERIFY2(run.err.startsWith(warning) && run.err.count('\n') == 1,
                         run.err.constData());
        }
    }

    // Only a regular file is read as an image or a profile: a FIFO (never opened, so no writer
    // is waited for), a device without end and a directory end the command at once with 2; a
    // profile larger than 1 MB too.
    void onlyRegularFilesAreRead_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("problem");
        const QString fifo = dir_.filePath("fifo");
        ::unlink(fifo.toLocal8Bit().constData());
        QCOMPARE(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
        const QString large = dir_.filePath("large.ini");
        writeFile(large, QByteArray(1024 * 1024 + 1, '#'));
        for (const char* command : {"flash", "set"}) {
            QTest::addRow("%s, FIFO", command) << command << fifo << "not a regular file";
            QTest::addRow("%s, device", command) << command << "/dev/zero"
                                                 << "not a regular file";
            QTest::addRow("%s, directory", command)
                << command << dir_.path() << "not a regular file";
        }
        QTest::newRow("set, profile over 1 MB") << "set" << large << "larger than 1048576 bytes";
    }
    void onlyRegularFilesAreRead() {
        QFETCH(QString, command);
        QFETCH(QString, file);
        QFETCH(QString, problem);
        const QString target = QStringLiteral("tcp:127.0.0.1:%1").arg(freeLoopbackPort());
        const QStringList arguments = command == QLatin1StringView("flash")
                                          ? QStringList{command, file, target}
                                          : QStringList{command, target, file};
        QProcess process;
        start(process, arguments);
        const Run run = krvtest::finish(process, kFileCheckDeadlineMs);
        QVERIFY2(run.status == krvctl::kExitBadInput, qPrintable(describe(run)));
        QCOMPARE(QString::fromLocal8Bit(run.err),
                 QStringLiteral("krvctl: %1: %2\n").arg(file, problem));
    }

    // Ctrl-C, SIGTERM or a hang-up while the printer is answering: the program stops the exchange,
    // lets the port go (exclusive use and lock released) and ends with 128 + the signal.
    void signalEndsCleanly_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<int>("status");
        for (const char* command : {"info", "flash"}) {
            QTest::addRow("%s, SIGINT", command)
                << command << int(SIGINT) << krvctl::kExitInterrupted;
            QTest::addRow("%s, SIGTERM", command)
                << command << int(SIGTERM) << krvctl::kExitTerminated;
            QTest::addRow("%s, SIGHUP", command) << command << int(SIGHUP) << krvctl::kExitHungUp;
        }
    }
    void signalEndsCleanly() {
        QFETCH(QString, command);
        QFETCH(int, signalNumber);
        QFETCH(int, status);
        krvsim::Faults slow;
        slow.replyDelayMs = kSlowReplyMs;
        auto printer = startPrinter({}, slow);
        const QString slave = QString::fromStdString(printer->SlavePath());
        QVERIFY(!slave.isEmpty());

        QProcess process;
        start(process, onTarget(command, "serial:" + slave));
        // The program is in its exchange once the printer has its first command.
        QTRY_VERIFY_WITH_TIMEOUT(!printer->Received(krvsim::LinkKind::Serial).empty() ||
                                     process.state() == QProcess::NotRunning,
                                 kProgramDeadlineMs);
        QVERIFY2(process.state() == QProcess::Running, process.readAllStandardError().constData());
        QCOMPARE(::kill(pid_t(process.processId()), signalNumber), 0);
        const Run run = finish(process);
        QVERIFY2(run.status == status, qPrintable(describe(run)));
        QVERIFY2(!run.out.contains("KRV-310"), run.out.constData()); // no result of half a read
        QCOMPARE(printer->State().firmwareUpdates, 0);               // nor of half a flash
        // A flash cut off after its boot request leaves the printer in its bootloader: the user
        // learns how to get it out; an interrupted read needs no such word.
        QCOMPARE(run.err.contains("switch it off and on before flashing it again"),
                 command == "flash");

        verifyPortFree(slave);
    }
};

KRV_TEST_MAIN(TestCtlProgram)
#include "test_ctl_program.moc"
