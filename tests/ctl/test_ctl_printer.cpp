// krvctl info, get, set and factory end to end: each command runs in this process exactly as the
// program runs it (its arguments through the command-line grammar, its output on text streams)
// against the emulator on a pseudo-terminal and on a TCP port of 127.0.0.1. What counts is what
// the emulator received and holds afterwards, and the exit status a script would see.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <arpa/inet.h>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "EmulatorSupport.h"
#include "LineHold.h"
#include "LoopbackPorts.h"
#include "PrivateCupsd.h"
#include "TalkingDevice.h"
#include "TestMain.h"
#include "ctl/Commands.h"
#include "ctl/Interrupts.h"
#include "ctl/PrinterDriver.h"
#include "ctl/PrinterReading.h"
#include "ctl/Profile.h"
#include "printer/Records.h"
#include "sim/Sim.h"
#include "zcomm/Zcomm.h"

using namespace krvctl;

enum class Link { serial, tcp };
Q_DECLARE_METATYPE(Link)

namespace {

// GS ( E 02 00 05: every store and factory restore of a parameter set starts so.
const QByteArray kStoreCommandHead = QByteArray::fromHex("1d2845020005");

krvsim::Faults silentAfterFirstCommand() {
    krvsim::Faults faults;
    faults.silenceAfterCommands = 0;
    return faults;
}

// Each reply leaves well within the reply countdown, but late enough that an exchange of
// several requests runs for seconds.
krvsim::Faults repliesLate() {
    krvsim::Faults faults;
    faults.replyDelayMs = 600;
    return faults;
}

// The emulator on one link, and the TARGET that names it.
struct Printer {
    explicit Printer(Link kind, krvsim::Faults faults = {}) : link(kind) {
        krvsim::SimOptions options;
        options.serial = link == Link::serial;
        // A host that reconnects at the wrong speed after a speed change is not understood.
        options.checkLineSpeed = true;
        options.tcp = link == Link::tcp;
        options.tcpPort = 0;
        options.bootPort = 0;
        options.faults = faults;
        sim = std::make_unique<krvsim::Emulator>(options);
        started = startEmulator(*sim);
    }

    // The TARGET at the link values the printer runs with now.
    QString target() const {
        if (link == Link::tcp)
            return QStringLiteral("tcp:%1:%2")
                .arg(QString::fromStdString(sim->TcpHost()))
                .arg(sim->TcpPort());
        const int speed = QString::fromLatin1(kSpeedItems[sim->State().speedCode - 1]).toInt();
        return QStringLiteral("serial:%1@%2")
            .arg(QString::fromStdString(sim->SlavePath()))
            .arg(speed);
    }

    QByteArray received() const {
        return bytesOf(
            sim->Received(link == Link::serial ? krvsim::LinkKind::Serial : krvsim::LinkKind::Tcp));
    }
    bool receivedStore() const { return received().contains(kStoreCommandHead); }

    ProfileSets held() const {
        const krvsim::PrinterState state = sim->State();
        PrinterReading reading;
        reading.set1 = state.set1;
        reading.set2Printer = state.set2Printer;
        reading.set2Network = state.set2Network;
        return profileSetsOf(reading);
    }

    Link link;
    std::unique_ptr<krvsim::Emulator> sim;
    bool started = false;
};

struct Result {
    int status = -1;
    QString out;
    QString err;
};

// One command line, run as krvctl runs it.
Result runKrvctl(const QStringList& arguments) {
    Result result;
    const CommandLineParse parse = parseCommandLine(arguments);
    if (const UsageError* error = std::get_if<UsageError>(&parse)) {
        result.err = usageErrorText(*error);
        result.status = kExitBadInput;
        return result;
    }
    const CommandLine& line = std::get<CommandLine>(parse);
    QTextStream out(&result.out);
    QTextStream err(&result.err);
    Console console{out, err};
    switch (line.command.value_or(krvctl::Command::Ports)) {
    case krvctl::Command::Info:
        result.status = runInfo(line, console);
        break;
    case krvctl::Command::Get:
        result.status = runGet(line, console);
        break;
    case krvctl::Command::Set:
        result.status = runSet(line, console);
        break;
    case krvctl::Command::Factory:
        result.status = runFactory(line, console);
        break;
    case krvctl::Command::Ports:
    case krvctl::Command::Flash:
    case krvctl::Command::Scan:
        break;
    }
    out.flush();
    err.flush();
    return result;
}

// One row for each link.
void addLinkRows() {
    QTest::addColumn<Link>("link");
    QTest::newRow("serial") << Link::serial;
    QTest::newRow("tcp") << Link::tcp;
}

// One row for each parameter set: its name and a profile that changes one of its values.
void addSetRows() {
    QTest::addColumn<QString>("set");
    QTest::addColumn<QString>("profile");
    QTest::newRow("set1") << "set1"
                          << "[set1]\nprint_width = 512\n";
    QTest::newRow("set2") << "set2"
                          << "[set2.printer]\ncontrast = 60\n";
}

QJsonObject jsonOf(const Result& result) {
    return QJsonDocument::fromJson(result.out.toUtf8()).object();
}

QString writeTextFile(const QTemporaryDir& dir, const QString& name, const QString& text) {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) != text.toUtf8().size())
        qWarning("cannot write %s", qPrintable(path));
    return path;
}

// Another host stores `record` as set 1 over the printer's TCP port (while krvctl talks to it
// over its serial one).
bool storeSet1OverTcp(quint16 port, const RecordBytes& record) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto command = writeSet1Command(record);
    const bool sent =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, command.data(), command.size(), MSG_NOSIGNAL) == ssize_t(command.size());
    if (fd >= 0)
        ::close(fd);
    return sent;
}

// The emulator on a pseudo-terminal whose records come from a state file.
struct PrinterWithRecords {
    explicit PrinterWithRecords(const krvsim::StoredRecords& records) {
        krvsim::SimOptions options;
        options.serial = true;
        options.checkLineSpeed = true;
        if (!holdRecords(options, dir, records))
            return;
        sim = std::make_unique<krvsim::Emulator>(options);
        started = startEmulator(*sim);
    }
    QString target() const {
        return QStringLiteral("serial:%1@115200").arg(QString::fromStdString(sim->SlavePath()));
    }
    QTemporaryDir dir;
    std::unique_ptr<krvsim::Emulator> sim;
    bool started = false;
};

QStringList stringsOf(const QJsonValue& value) {
    QStringList strings;
    for (const QJsonValue item : value.toArray())
        strings << item.toString();
    return strings;
}

QStringList fieldsOf(const QJsonValue& differences) {
    QStringList fields;
    for (const QJsonValue difference : differences.toArray())
        fields << difference.toObject()["field"].toString();
    return fields;
}

QString textOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll())
                                          : QStringLiteral("<no file>");
}

} // namespace

class TestCtlPrinter : public QObject {
    Q_OBJECT
    QTemporaryDir stateHome_; // the journal of paused printer queues goes here, not to $HOME

private slots:
    void initTestCase() {
        // A printer that drops its TCP connection must show up as an error, not end the test.
        std::signal(SIGPIPE, SIG_IGN);
        QVERIFY(stateHome_.isValid());
        qputenv("XDG_STATE_HOME", QFile::encodeName(stateHome_.path()));
        QString why; // root's own journal folder, this test's in a mount namespace of its own
        if (::geteuid() == 0)
            QVERIFY2(keepRootJournalIn(stateHome_.filePath("krvconfig"), why), qPrintable(why));
    }
    void init() { Interrupts::instance().reset(); }

    // ---- the reading, without a printer ----------------------------------------------------

    void serviceLinesOfAReading() {
        PrinterReading reading;
        reading.model = "KRV-310";
        reading.maker = "KRV";
        reading.firmware = "1.01";
        reading.serialNumber = "31000001";
        reading.drawerStatus = 0x12 | 0x04;  // drawer closed
        reading.offlineStatus = 0x12 | 0x40; // cover closed, error
        reading.paperStatus = 0x12 | 0x08;   // near end, paper present
        RecordBytes user{};
        user[0] = 1;
        reading.set1 = user;
        reading.set2Printer = RecordBytes{};
        QCOMPARE(serviceText(reading, Language::Russian),
                 QStringLiteral("Модель принтера: KRV-310\n"
                                "Производитель: KRV\n"
                                "Версия ПО: 1.01\n"
                                "Серийный номер принтера: 31000001\n"
                                "Набор параметров 1: пользовательский\n"
                                "Набор параметров 2: по-умолчанию\n"
                                "Денежный ящик: Закрыт\n"
                                "Крышка бумажного отсека: Закрыт\n"
                                "Состояние принтера: Ошибка\n"
                                "Датчик близкого конца бумаги: Скоро конец\n"
                                "Датчик наличия бумаги: Норма\n"));
        // The same page in English, and what the printer sent with its control characters
        // escaped: an escape sequence in a model name must not reach the user's terminal.
        reading.model = QStringLiteral("KRV\x1b]0;owned\x07-310\\");
        QCOMPARE(serviceText(reading, Language::English),
                 QStringLiteral("Model: KRV\\x1b]0;owned\\x07-310\\\\\n"
                                "Maker: KRV\n"
                                "Firmware version: 1.01\n"
                                "Serial number: 31000001\n"
                                "Parameter set 1: user\n"
                                "Parameter set 2: factory\n"
                                "Cash drawer: closed\n"
                                "Paper compartment cover: closed\n"
                                "Printer state: error\n"
                                "Paper near-end sensor: near end\n"
                                "Paper sensor: normal\n"));
        const PrinterInfo info = printerInfo(reading);
        QVERIFY(info.status.drawerClosed);
        QVERIFY(!info.status.coverOpen);
        QVERIFY(info.status.error);
        QVERIFY(info.status.paperNearEnd);
        QVERIFY(!info.status.paperOut);
        QCOMPARE(info.set1UserDefined, std::optional<bool>(true));
        QCOMPARE(info.set2UserDefined, std::optional<bool>(false));
    }

    // ---- info ------------------------------------------------------------------------------

    void info_data() { addLinkRows(); }
    void info() {
        QFETCH(Link, link);
        Printer printer(link);
        QVERIFY(printer.started);
        // The maker's name in the printer's Cyrillic code page: "КРВ".
        printer.sim->SetTexts("KRV-310T", "\xCA\xD0\xC2", "2.07", "31000042");
        printer.sim->SetStatus({.drawer = false,
                                .coverOpen = true,
                                .error = false,
                                .paperNearEnd = true,
                                .paperOut = true});

        // The page's own labels where messages are Russian (English elsewhere: see above).
        qputenv("LC_ALL", "ru_RU.UTF-8");
        const Result plain = runKrvctl({"info", printer.target()});
        qunsetenv("LC_ALL");
        QCOMPARE(plain.status, kExitDone);
        QCOMPARE(plain.out, QStringLiteral("Модель принтера: KRV-310T\n"
                                           "Производитель: КРВ\n"
                                           "Версия ПО: 2.07\n"
                                           "Серийный номер принтера: 31000042\n"
                                           "Набор параметров 1: по-умолчанию\n"
                                           "Набор параметров 2: по-умолчанию\n"
                                           "Денежный ящик: Открыт\n"
                                           "Крышка бумажного отсека: Открыт\n"
                                           "Состояние принтера: Норма\n"
                                           "Датчик близкого конца бумаги: Скоро конец\n"
                                           "Датчик наличия бумаги: Бумага отсутствует\n"));

        const Result json = runKrvctl({"info", printer.target(), "--json"});
        QCOMPARE(json.status, kExitDone);
        const QJsonObject object = jsonOf(json);
        QCOMPARE(object["command"].toString(), "info");
        QCOMPARE(object["target"].toString(), printer.target());
        const QJsonObject identification = object["identification"].toObject();
        QCOMPARE(identification["model"].toString(), "KRV-310T");
        QCOMPARE(identification["maker"].toString(), "КРВ");
        QCOMPARE(identification["firmware"].toString(), "2.07");
        QCOMPARE(identification["serial_number"].toString(), "31000042");
        const QJsonObject status = object["status"].toObject();
        QCOMPARE(status["drawer_closed"].toBool(), false);
        QCOMPARE(status["cover_open"].toBool(), true);
        QCOMPARE(status["error"].toBool(), false);
        QCOMPARE(status["paper_near_end"].toBool(), true);
        QCOMPARE(status["paper_out"].toBool(), true);
        QCOMPARE(object["parameter_sets"].toObject()["set1"].toString(), "factory");
        QVERIFY(!printer.receivedStore());
    }

    // ---- failures and their exit statuses --------------------------------------------------

    void failures_data() {
        QTest::addColumn<Link>("link");
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("reason");
        for (const char* command : {"info", "get", "set", "factory"}) {
            QTest::addRow("%s silent serial", command)
                << Link::serial << command << kExitPrinterFailed << "the printer does not answer";
            QTest::addRow("%s silent tcp", command)
                << Link::tcp << command << kExitPrinterFailed << "the printer does not answer";
            QTest::addRow("%s missing port", command)
                << Link::serial << command << kExitLinkFailed << "no such device";
            QTest::addRow("%s refused tcp", command)
                << Link::tcp << command << kExitLinkFailed << "refused";
        }
    }
    void failures() {
        QFETCH(Link, link);
        QFETCH(QString, command);
        QFETCH(int, status);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QStringList arguments{command};
        QString target;
        std::unique_ptr<Printer> silent;
        if (status == kExitPrinterFailed) {
            // It takes the first command and answers nothing from then on.
            silent = std::make_unique<Printer>(link, silentAfterFirstCommand());
            QVERIFY(silent->started);
            target = silent->target();
        } else {
            target = link == Link::serial
                         ? QStringLiteral("serial:/dev/ttyKRVnone%1").arg(::getpid())
                         : QStringLiteral("tcp:127.0.0.1:%1").arg(freeLoopbackPort());
        }
        arguments << target;
        if (command == "set")
            arguments << writeTextFile(dir, "p.ini", "[set1]\nprint_width = 512\n");
        if (command == "factory")
            arguments << "set1";
        if (command != "get")
            arguments << "--json";

        const Result result = runKrvctl(arguments);
        QCOMPARE(result.status, status);
        QVERIFY2(
            result.err.startsWith("krvctl: " + targetText(std::get<Target>(parseTarget(target)))) &&
                result.err.contains(reason),
            qPrintable(result.err));
        if (command != "get") {
            const QJsonObject failure = jsonOf(result);
            QCOMPARE(failure["command"].toString(), command);
            QVERIFY2(failure["error"].toString().contains(reason), qPrintable(result.out));
        }
        if (silent)
            QVERIFY(!silent->receivedStore());
    }

    void portHeldByAnotherProgram() {
        Printer printer(Link::serial);
        QVERIFY(printer.started);
        TZComm other;
        other.Port = printer.sim->SlavePath().c_str();
        QVERIFY(other.OpenConnection() != 0);
        const Result result = runKrvctl({"info", printer.target(), "--json"});
        other.CloseConnection();
        QCOMPARE(result.status, kExitLinkFailed);
        QVERIFY2(result.err.contains("in use by another program"), qPrintable(result.err));
        QVERIFY(jsonOf(result)["error"].toString().contains("in use by another program"));
        QVERIFY(printer.received().isEmpty());
    }

    void getLeavesNoFileWhenThePrinterFails() {
        Printer silent(Link::serial, silentAfterFirstCommand());
        QVERIFY(silent.started);
        QTemporaryDir dir;
        const QString path = dir.filePath("shop.ini");
        const Result result = runKrvctl({"get", silent.target(), "-o", path});
        QCOMPARE(result.status, kExitPrinterFailed);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    // The run could not give its output, as when standard output cannot be written: status 1.
    void getToAFileThatCannotBeWritten() {
        Printer printer(Link::tcp);
        QVERIFY(printer.started);
        QTemporaryDir dir;
        const QString path = dir.filePath("no-such-folder/shop.ini");
        const Result result = runKrvctl({"get", printer.target(), "-o", path});
        QCOMPARE(result.status, kExitOutputFailed);
        QVERIFY2(result.err.startsWith("krvctl: " + path + ": "), qPrintable(result.err));
        QVERIFY(!QFile::exists(path));
        QVERIFY(printer.received().isEmpty()); // found out before the printer was asked
    }

    void badProfiles_data() {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("error");
        QTest::newRow("unknown key") << "[set1]\nprint_width = 512\nprint_widht = 500\n"
                                     << "line 3: [set1] unknown key print_widht";
        QTest::newRow("value out of range") << "[set1]\n; wider than the head\nprint_width = 577\n"
                                            << "line 3: [set1] print_width = 577: expected 0..576";
        QTest::newRow("not a value") << "[set2.network]\nip_address = 10.0.0\n"
                                     << "line 2: [set2.network] ip_address = 10.0.0: expected";
        QTest::newRow("over 1 MB") << ";" + QString(1024 * 1024, u'x') + "\n"
                                   << "larger than 1048576 bytes";
    }
    void badProfiles() {
        QFETCH(QString, profile);
        QFETCH(QString, error);
        Printer printer(Link::serial);
        QVERIFY(printer.started);
        QTemporaryDir dir;
        const QString path = writeTextFile(dir, "bad.ini", profile);
        const Result result = runKrvctl({"set", printer.target(), path, "--json"});
        QCOMPARE(result.status, kExitBadInput);
        QVERIFY2(result.err.startsWith("krvctl: " + path + ": " + error), qPrintable(result.err));
        QVERIFY2(jsonOf(result)["error"].toString().startsWith(path + ": " + error),
                 qPrintable(result.out));
        QVERIFY(!printer.receivedStore());
        QCOMPARE(bytesOf(printer.sim->State().set1), bytesOf(krvsim::factorySet1()));
    }

    void missingProfileOpensNoLink() {
        Printer printer(Link::tcp);
        QVERIFY(printer.started);
        QTemporaryDir dir;
        const QString path = dir.filePath("absent.ini");
        const Result result = runKrvctl({"set", printer.target(), path});
        QCOMPARE(result.status, kExitBadInput);
        QVERIFY2(result.err.startsWith("krvctl: " + path + ": "), qPrintable(result.err));
        QVERIFY(printer.received().isEmpty());
    }

    // ---- get, set: the profile's round trip ------------------------------------------------

    void profileRoundTrip_data() { addLinkRows(); }
    void profileRoundTrip() {
        QFETCH(Link, link);
        Printer printer(link);
        QVERIFY(printer.started);
        QTemporaryDir dir;
        const QString original = dir.filePath("original.ini");
        const QString target = printer.target();

        // get: the profile of what the printer holds, to a file and to stdout alike.
        const Result got = runKrvctl({"get", target, "-o", original});
        QCOMPARE(got.status, kExitDone);
        QCOMPARE(textOf(original), writeProfile(printer.held().set1, printer.held().set2));
        QCOMPARE(runKrvctl({"get", target}).out, textOf(original));

        // Change the printer: both sets, set 2 down to its link values, so that the printer
        // restarts where the next command must find it.
        const QString moved = link == Link::serial
                                  ? QStringLiteral("serial_speed = 57600\n")
                                  : QStringLiteral("tcp_port = %1\n").arg(freeLoopbackPort());
        const QString change =
            writeTextFile(dir, "change.ini",
                          "[set1]\nprint_width = 512\nbold = on\n[set2.printer]\ncontrast = 60\n" +
                              QString(link == Link::serial ? moved : "") + "[set2.network]\n" +
                              QString(link == Link::tcp ? moved : ""));
        const Result changed = runKrvctl({"set", target, change, "--json"});
        QCOMPARE(changed.status, kExitDone);
        QCOMPARE(jsonOf(changed)["changed"].toBool(), true);
        QCOMPARE(jsonOf(changed)["sets"].toArray(), (QJsonArray{"set1", "set2"}));
        QCOMPARE(jsonOf(changed)["target"].toString(), target); // the target as given
        QCOMPARE(printer.held().set1.printAreaWidth, 512u);
        QCOMPARE(printer.held().set2.printer.contrast, 60u);
        const QString movedTarget = printer.target();
        QVERIFY(movedTarget != target);
        // The result says where the printer is from now on.
        QCOMPARE(jsonOf(changed)["new_target"].toString(), movedTarget);

        // set the profile read first: the printer holds its sets byte for byte, and is back
        // where it was, which the last line says.
        const Result restored = runKrvctl({"set", movedTarget, original});
        QCOMPARE(restored.status, kExitDone);
        QVERIFY2(restored.out.startsWith("changed:\n"), qPrintable(restored.out));
        QVERIFY2(restored.out.contains("\n  set1.print_width: 512 → 576\n"),
                 qPrintable(restored.out));
        QVERIFY2(restored.out.endsWith("\ntarget from now on: " + target + "\n"),
                 qPrintable(restored.out));
        const ProfileRead wanted =
            readProfile(textOf(original), set1FactoryDisplay(),
                        {set2PrinterFactoryDisplay(), set2NetworkDefaults()});
        QVERIFY(std::holds_alternative<ProfileSets>(wanted));
        const ProfileSets& sets = std::get<ProfileSets>(wanted);
        const krvsim::PrinterState state = printer.sim->State();
        QCOMPARE(bytesOf(state.set1), bytesOf(encodeSet1Record(sets.set1)));
        QCOMPARE(bytesOf(state.set2Printer), bytesOf(encodeSet2PrinterRecord(sets.set2.printer)));
        QCOMPARE(bytesOf(state.set2Network), bytesOf(encodeSet2NetworkRecord(sets.set2.network)));
        QCOMPARE(printer.target(), target);

        // set again: nothing differs, nothing is written.
        QCOMPARE(runKrvctl({"set", target, original, "--dry-run"}).out,
                 QStringLiteral("would change: nothing\n"));
        QCOMPARE(runKrvctl({"set", target, original}).out, QStringLiteral("changed: nothing\n"));
        printer.sim->ClearReceived();
        const Result again = runKrvctl({"set", target, original, "--json"});
        QCOMPARE(again.status, kExitDone);
        QCOMPARE(jsonOf(again)["changed"].toBool(), false);
        QCOMPARE(jsonOf(again)["differences"].toArray(), QJsonArray());
        QVERIFY(!jsonOf(again).contains("new_target")); // set 2 was not written
        QVERIFY(!printer.received().isEmpty());         // it was read ...
        QVERIFY(!printer.receivedStore());              // ... and nothing written
    }

    // A profile may spell the flow control as a target does (rtscts, xonxoff) or as the window
    // lists it: the printer moves to Xon/Xoff, and the plain output ends with the target that
    // reaches it now, in the one spelling krvctl writes, which works as it stands.
    void flowControlSpeltAnyWay() {
        Printer printer(Link::serial);
        QVERIFY(printer.started);
        QTemporaryDir dir;
        const QString profile =
            writeTextFile(dir, "flow.ini", "[set2.printer]\nflow_control = XonXoff\n");
        const Result result = runKrvctl({"set", printer.target(), profile});
        QCOMPARE(result.status, kExitDone);
        QCOMPARE(printer.held().set2.printer.flowControl, 2u);
        const QString now = printer.target() + ",xon-xoff";
        QCOMPARE(result.out, "changed:\n  set2: factory → user\n"
                             "  set2.printer.flow_control: rts-cts → xon-xoff\n"
                             "target from now on: " +
                                 now + "\n");
        QCOMPARE(runKrvctl({"info", now}).status, kExitDone);
    }

    // The printer answers the read-back of the set just written with garbage in place of the
    // record: what it holds is not what was meant.
    void verifyFailed_data() {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<int>("garbageReply");
        QTest::addColumn<QString>("error");
        // Replies counted from the first: 10 for the first read (4 texts, 3 status bytes, 3
        // records); the read that confirms set 1 before it is written 4 texts, 3 status bytes
        // and the record; set 1's re-read then brings 4 texts, 3 status bytes and the record.
        QTest::newRow("set1") << "[set1]\nprint_width = 512\n"
                              << 10 + 8 + 7 + 1 << "verify failed: set1";
        // Set 2: the confirming read (4 texts, 3 status bytes, 2 blocks), the restart answer,
        // then 4 texts, 3 status bytes, the printer block.
        QTest::newRow("set2") << "[set2.printer]\ncontrast = 60\n"
                              << 10 + 9 + 1 + 7 + 1 << "verify failed: set2";
    }
    void verifyFailed() {
        QFETCH(QString, profile);
        QFETCH(int, garbageReply);
        QFETCH(QString, error);
        krvsim::Faults faults;
        faults.garbageReply = garbageReply;
        Printer printer(Link::serial, faults);
        QVERIFY(printer.started);
        QTemporaryDir dir;
        const Result result =
            runKrvctl({"set", printer.target(), writeTextFile(dir, "p.ini", profile), "--json"});
        QCOMPARE(result.status, kExitPrinterFailed);
        QVERIFY2(result.err.contains(error), qPrintable(result.err));
        QVERIFY2(jsonOf(result)["error"].toString().startsWith(error), qPrintable(result.out));
        QVERIFY(printer.receivedStore());
    }

    // The printer is told a TCP port that is taken here: it stays where it was after its
    // restart, and the reconnect at the new port is refused.
    void reconnectRefusedAfterTheRestart() {
        Printer printer(Link::tcp);
        QVERIFY(printer.started);
        const int taken = ::socket(AF_INET, SOCK_STREAM, 0); // bound, never listening
        const quint16 port = bindToLoopback(taken);
        QVERIFY(port != 0);
        QTemporaryDir dir;
        const QString profile = QStringLiteral("[set2.network]\ntcp_port = %1\n").arg(port);
        const Result result =
            runKrvctl({"set", printer.target(), writeTextFile(dir, "p.ini", profile), "--json"});
        ::close(taken);
        QCOMPARE(result.status, kExitPrinterFailed);
        QVERIFY2(result.err.contains("no link at the new values after the restart"),
                 qPrintable(result.err));
        QCOMPARE(printer.sim->State().restarts, 1);
        // Where the printer now listens: the values the change gave it.
        const QString where = QStringLiteral("115200 bit/s, RTS/CTS; 127.0.0.1:%1").arg(port);
        QVERIFY2(result.err.contains(where), qPrintable(result.err));
        const QJsonObject reconnect = jsonOf(result)["reconnect"].toObject();
        QCOMPARE(reconnect["address"].toString(), QString("127.0.0.1"));
        QCOMPARE(reconnect["port"].toInt(), int(port));
        QCOMPARE(reconnect["speed"].toInt(), 115200);
        QCOMPARE(reconnect["flow_control"].toString(), QString("rts-cts"));
        QCOMPARE(reconnect["factory"].toBool(), false);
    }

    // The line is held off while a set is written: the write ends at once, nothing more goes to
    // the printer (no second block, no restart), and the failure names the set.
    void heldLineEndsTheWrite_data() { addSetRows(); }
    void heldLineEndsTheWrite() {
        QFETCH(QString, profile);
        QFETCH(QString, set);
        // Replies late, so that the hold below is in place before the last one comes back.
        Printer printer(Link::serial, repliesLate());
        QVERIFY(printer.started);
        const krvsim::PrinterState before = printer.sim->State();
        // Held once the last request of the read that confirms the set before it is written has
        // reached the printer (the set's record is asked for a second time): its reply still
        // comes back, the write that follows cannot leave.
        const QByteArray lastAsked =
            QByteArray::fromHex(set == "set1" ? "1d284502000674" : "1d284502000678");
        std::unique_ptr<LineHold> hold;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (!hold && printer.received().count(lastAsked) == 2)
                hold = std::make_unique<LineHold>(printer.sim->SlavePath());
        });
        watch.start(1);
        QTemporaryDir dir;
        const Result result =
            runKrvctl({"set", printer.target(), writeTextFile(dir, "p.ini", profile), "--json"});
        watch.stop();
        QVERIFY(hold && hold->held());
        hold.reset();
        QCOMPARE(result.status, kExitPrinterFailed);
        QVERIFY2(result.err.contains(set + " did not leave whole (the line was held off past the "
                                           "write's limit)"),
                 qPrintable(result.err));
        QVERIFY2(jsonOf(result)["error"].toString().startsWith(set), qPrintable(result.out));
        // Part of the block may be in the printer, waiting for its rest: what to do.
        QVERIFY2(result.err.contains("the printer may hold part of " + set +
                                     " and wait for its rest: switch the printer off and on, "
                                     "then apply " +
                                     set + " again"),
                 qPrintable(result.err));
        QCOMPARE(jsonOf(result)["printer_may_hold_part_of"].toString(), set);
        QTest::qWait(1500); // a second block would have followed a second after the first
        QVERIFY(!printer.receivedStore());
        const krvsim::PrinterState after = printer.sim->State();
        QCOMPARE(after.restarts, 0);
        QCOMPARE(bytesOf(after.set1), bytesOf(before.set1));
        QCOMPARE(bytesOf(after.set2Printer), bytesOf(before.set2Printer));
    }

    // A printer that says nothing, a serial line that hangs up (the emulator's end of the
    // pseudo-terminal closes, as when an adapter is pulled out), a line held off by flow control
    // and a TCP connection the printer closes, met in a read (info) or in a write (set): each is
    // named for what happened, on the error stream and in the JSON, never as another.
    void lineCausesAreToldApart_data() {
        QTest::addColumn<Link>("link");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<bool>("writing");
        QTest::addColumn<QString>("reason");
        QTest::newRow("silent, read")
            << Link::serial << "silent" << false << "the printer does not answer";
        QTest::newRow("hung up, read")
            << Link::serial << "hung up" << false << "the line hung up: the device went away";
        QTest::newRow("held off, read")
            << Link::serial << "held off" << false
            << "a request did not leave whole (the line was held off past the write's limit)";
        QTest::newRow("hung up, write")
            << Link::serial << "hung up" << true
            << "set2 did not leave whole (the line hung up: the device went away";
        QTest::newRow("closed, read")
            << Link::tcp << "hung up" << false << "the printer closed the connection";
    }
    void lineCausesAreToldApart() {
        QFETCH(Link, link);
        QFETCH(QString, cause);
        QFETCH(bool, writing);
        QFETCH(QString, reason);
        // A read's replies come late, so that the line goes between a request and its reply.
        Printer printer(link, writing ? krvsim::Faults{} : repliesLate());
        QVERIFY(printer.started);
        const std::string device = printer.sim->SlavePath();
        // Once the write is under way (the set-2 printer block has arrived), or the open's first
        // request has reached the printer.
        const QByteArray mark = writing ? QByteArray::fromHex("1d284502000575") : QByteArray();
        std::unique_ptr<LineHold> hold;
        bool done = false;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (done || printer.received().isEmpty() || !printer.received().contains(mark))
                return;
            done = true;
            if (cause == "hung up") {
                printer.sim.reset(); // its end of the line closes
            } else if (cause == "held off") {
                hold = std::make_unique<LineHold>(device);
            } else {
                krvsim::Faults silent;
                silent.silenceAfterCommands = 0;
                printer.sim->SetFaults(silent);
            }
        });
        watch.start(1);
        QTemporaryDir dir;
        QStringList arguments{writing ? "set" : "info", printer.target()};
        if (writing)
            arguments << writeTextFile(dir, "p.ini", "[set2.printer]\ncontrast = 60\n");
        const Result result = runKrvctl(arguments << "--json");
        watch.stop();
        QVERIFY(done);
        if (cause == "held off")
            QVERIFY(hold && hold->held());
        QCOMPARE(result.status, kExitPrinterFailed);
        QVERIFY2(result.err.contains(reason), qPrintable(result.err));
        QVERIFY2(jsonOf(result)["error"].toString().contains(reason), qPrintable(result.out));
    }

    void dryRunWritesNothing_data() { addLinkRows(); }
    void dryRunWritesNothing() {
        QFETCH(Link, link);
        Printer printer(link);
        QVERIFY(printer.started);
        QTemporaryDir dir;
        const QString path = writeTextFile(
            dir, "p.ini", "[set1]\nprint_width = 512\n[set2.printer]\nbuzzer = drawer-1\n");
        const Result plain = runKrvctl({"set", printer.target(), path, "--dry-run"});
        QCOMPARE(plain.status, kExitDone);
        // The printer holds its factory sets: the write would make them user sets.
        QCOMPARE(plain.out, QStringLiteral("would change:\n"
                                           "  set1: factory → user\n"
                                           "  set1.print_width: 576 → 512\n"
                                           "  set2: factory → user\n"
                                           "  set2.printer.buzzer: off → drawer-1\n"));
        const Result json = runKrvctl({"set", printer.target(), path, "--dry-run", "--json"});
        QCOMPARE(json.status, kExitDone);
        QCOMPARE(jsonOf(json)["changed"].toBool(), true);
        QCOMPARE(jsonOf(json)["dry_run"].toBool(), true);
        QVERIFY(!jsonOf(json).contains("new_target"));
        QVERIFY(!printer.receivedStore());
        QCOMPARE(bytesOf(printer.sim->State().set1), bytesOf(krvsim::factorySet1()));
    }

    // ---- factory ---------------------------------------------------------------------------

    void factory_data() {
        QTest::addColumn<Link>("link");
        QTest::addColumn<QString>("set");
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("difference");
        for (Link link : {Link::serial, Link::tcp}) {
            const char* name = link == Link::serial ? "serial" : "tcp";
            QTest::addRow("set1 %s", name) << link << "set1"
                                           << "[set1]\nprint_width = 512\n"
                                           << "set1.print_width";
            QTest::addRow("set2 %s", name) << link << "set2"
                                           << "[set2.printer]\ncontrast = 60\n"
                                           << "set2.printer.contrast";
        }
    }
    void factory() {
        QFETCH(Link, link);
        QFETCH(QString, set);
        QFETCH(QString, profile);
        QFETCH(QString, difference);
        Printer printer(link);
        QVERIFY(printer.started);
        QTemporaryDir dir;
        QCOMPARE(runKrvctl({"set", printer.target(), writeTextFile(dir, "p.ini", profile)}).status,
                 kExitDone);
        const krvsim::PrinterState user = printer.sim->State();

        const Result result = runKrvctl({"factory", printer.target(), set, "--json"});
        QCOMPARE(result.status, kExitDone);
        const QJsonObject object = jsonOf(result);
        QCOMPARE(object["changed"].toBool(), true);
        QCOMPARE(object["set"].toString(), set);
        const QJsonArray differences = object["differences"].toArray();
        QVERIFY(!differences.isEmpty());
        QVERIFY2(std::any_of(differences.begin(), differences.end(),
                             [&](const QJsonValue& d) {
                                 return d.toObject()["field"].toString() == difference;
                             }),
                 qPrintable(result.out));
        const krvsim::PrinterState after = printer.sim->State();
        if (set == "set1") {
            QCOMPARE(bytesOf(after.set1), bytesOf(krvsim::factorySet1()));
            QCOMPARE(bytesOf(after.set2Printer), bytesOf(user.set2Printer));
            // As in the window: everything read at once after the restore, then set 1 again
            // after the pause.
            const QByteArray received = printer.received();
            const qsizetype restoredAt =
                received.lastIndexOf(QByteArray::fromHex("1d2845020005761b40"));
            QVERIFY(restoredAt >= 0);
            QCOMPARE(received.mid(restoredAt).count(QByteArray::fromHex("1d284502000674")),
                     qsizetype(2));
            QVERIFY(!object.contains("new_target"));
        } else {
            QCOMPARE(bytesOf(after.set2Printer), bytesOf(krvsim::factorySet2Printer()));
            QCOMPARE(bytesOf(after.set1), bytesOf(user.set1));
            // The printer restarted: the target that reaches it now.
            QCOMPARE(object["new_target"].toString(), printer.target());
        }

        // A second restore finds the factory set in place: nothing changes, and the plain
        // output says so.
        if (set != "set1")
            return; // set 2 takes a restart; set 1 shows it as well
        const Result again = runKrvctl({"factory", printer.target(), set, "--json"});
        QCOMPARE(again.status, kExitDone);
        QCOMPARE(jsonOf(again)["changed"].toBool(), false);
        const Result plain = runKrvctl({"factory", printer.target(), set});
        QCOMPARE(plain.status, kExitDone);
        QCOMPARE(plain.out, QStringLiteral("changed: nothing\n"));
    }

    // A printer that takes the restore command but keeps its user set: the set read back is no
    // factory set, and the command says so.
    void factorySetNotTaken_data() { addSetRows(); }
    void factorySetNotTaken() {
        QFETCH(QString, set);
        QFETCH(QString, profile);
        krvsim::Faults faults;
        faults.ignoreFactory = true;
        Printer printer(Link::serial, faults);
        QVERIFY(printer.started);
        QTemporaryDir dir;
        QCOMPARE(runKrvctl({"set", printer.target(), writeTextFile(dir, "p.ini", profile)}).status,
                 kExitDone);
        const Result result = runKrvctl({"factory", printer.target(), set, "--json"});
        QCOMPARE(result.status, kExitPrinterFailed);
        QVERIFY2(result.err.contains("factory set not taken"), qPrintable(result.err));
        QCOMPARE(jsonOf(result)["error"].toString(), QString("factory set not taken"));
    }

    // The printer runs its user set at 9600 bit/s; the factory restore of set 2 puts it back at
    // its factory speed, so the reconnect at the values last read finds silence; the factory
    // link values (115200 bit/s, RTS/CTS) on the same device find the printer.
    void factorySet2FindsThePrinterAtItsFactoryValues() {
        Printer printer(Link::serial);
        QVERIFY(printer.started);
        QTemporaryDir dir;
        QCOMPARE(runKrvctl({"set", printer.target(),
                            writeTextFile(dir, "p.ini",
                                          "[set2.printer]\nserial_speed = 9600\n"
                                          "max_print_speed = 25\n")})
                     .status,
                 kExitDone);
        const QString slowTarget = printer.target();
        QVERIFY2(slowTarget.endsWith("@9600"), qPrintable(slowTarget));
        const Result result = runKrvctl({"factory", slowTarget, "set2", "--json"});
        QCOMPARE(result.status, kExitDone);
        QVERIFY2(result.err.isEmpty(), qPrintable(result.err));
        const QJsonObject object = jsonOf(result);
        QCOMPARE(object["changed"].toBool(), true);
        QVERIFY2(fieldsOf(object["differences"]).contains("set2.printer.serial_speed"),
                 qPrintable(result.out));
        QVERIFY(printer.target().endsWith("@115200"));
        QCOMPARE(bytesOf(printer.sim->State().set2Printer), bytesOf(krvsim::factorySet2Printer()));
    }

    // The printer is gone when the reconnect after its factory restore comes (its port with
    // it): the failure says that it may be at its factory link values and how to reach it.
    void factorySet2ReconnectFails() {
        Printer printer(Link::serial);
        QVERIFY(printer.started);
        const QString factoryTarget = printer.target();
        QVERIFY(factoryTarget.endsWith("@115200"));
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (printer.sim && printer.sim->State().restarts == 1)
                printer.sim.reset(); // its pseudo-terminal goes with it
        });
        watch.start(1);
        const Result result = runKrvctl({"factory", factoryTarget, "set2", "--json"});
        watch.stop();
        QVERIFY(!printer.sim);
        QCOMPARE(result.status, kExitPrinterFailed);
        QVERIFY2(result.err.contains("may now be at its factory link values"),
                 qPrintable(result.err));
        QVERIFY2(result.err.contains("krvctl scan"), qPrintable(result.err));
        QVERIFY2(result.err.contains(factoryTarget), qPrintable(result.err));
        const QJsonObject reconnect = jsonOf(result)["reconnect"].toObject();
        QCOMPARE(reconnect["factory"].toBool(), true);
        QCOMPARE(reconnect["speed"].toInt(), 115200);
        QCOMPARE(reconnect["flow_control"].toString(), QString("rts-cts"));
        QCOMPARE(stringsOf(jsonOf(result)["written"].toObject()["sets"]), QStringList{"set2"});
    }

    // ---- devices that are no printer, and reads that may be corrupt -----------------------

    // A device on the target talks, but never as the printer does: within a few seconds the
    // command fails with status 1 and says so, however much the device sends.
    void talkingDeviceIsNoPrinter_data() { addTalkingDeviceRows(); }
    void talkingDeviceIsNoPrinter() {
        QFETCH(Talk, talk);
        QFETCH(TalkOn, on);
        TalkingDevice device(talk, on);
        QVERIFY(device.ready());
        const QString target = on == TalkOn::pty
                                   ? device.devicePath()
                                   : QStringLiteral("tcp:127.0.0.1:%1").arg(device.tcpPort());
        const Result result = runKrvctl({"info", target, "--json"});
        QCOMPARE(result.status, kExitPrinterFailed);
        QVERIFY2(result.err.contains(kNotPrinterReason), qPrintable(result.err));
        QCOMPARE(jsonOf(result)["error"].toString(), kNotPrinterReason);
    }

    // A reply of junk in place of a record reads as a factory set (its origin is not 1): set
    // must not write the factory values over the printer's fields on it. The record is no
    // record a printer holds (its fill is not zero): the command fails, nothing is sent.
    void junkRecordIsNoSet_data() {
        QTest::addColumn<int>("garbageReply");
        QTest::addColumn<QString>("error");
        // The first read's replies: 4 texts, 3 status bytes, then the three records.
        QTest::newRow("set1") << 8 << "set1 as read is no record a printer holds";
        QTest::newRow("set2 printer block")
            << 9 << "set2's printer block as read is no record a printer holds";
        QTest::newRow("set2 network block")
            << 10 << "set2's network block as read is no record a printer holds";
    }
    void junkRecordIsNoSet() {
        QFETCH(int, garbageReply);
        QFETCH(QString, error);
        krvsim::Faults faults;
        faults.garbageReply = garbageReply;
        Printer printer(Link::serial, faults);
        QVERIFY(printer.started);
        QTemporaryDir dir;
        const Result result = runKrvctl(
            {"set", printer.target(),
             writeTextFile(dir, "p.ini", "[set1]\nbold = on\n[set2.printer]\ncontrast = 60\n"),
             "--json"});
        QCOMPARE(result.status, kExitPrinterFailed);
        QVERIFY2(result.err.contains(error), qPrintable(result.err));
        QVERIFY2(jsonOf(result)["error"].toString().startsWith(error), qPrintable(result.out));
        QVERIFY(!printer.receivedStore());
    }

    // The set about to be overwritten is read a second time; here another host stores another
    // set 1 in between (as a garbled first read would give another record too): the two reads
    // differ, and nothing is written.
    void readsThatDisagreeWriteNothing() {
        krvsim::SimOptions options;
        options.serial = true;
        options.tcp = true;
        options.tcpPort = 0;
        options.bootPort = 0;
        options.faults = repliesLate();
        krvsim::Emulator sim(options);
        QVERIFY(startEmulator(sim));
        Set1Record other = set1WindowDefaults();
        other.leftMargin = 40;
        bool stored = false;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            // Once the first read has asked for its last record.
            if (!stored && bytesOf(sim.Received(krvsim::LinkKind::Serial))
                               .contains(QByteArray::fromHex("1d284502000678")))
                stored = storeSet1OverTcp(sim.TcpPort(), encodeSet1Record(other));
        });
        watch.start(1);
        QTemporaryDir dir;
        const Result result =
            runKrvctl({"set", QString::fromStdString(sim.SlavePath()),
                       writeTextFile(dir, "p.ini", "[set1]\nprint_width = 512\n"), "--json"});
        watch.stop();
        QVERIFY(stored);
        QCOMPARE(result.status, kExitPrinterFailed);
        QVERIFY2(result.err.contains("set1 read twice gave two different records"),
                 qPrintable(result.err));
        QVERIFY(!bytesOf(sim.Received(krvsim::LinkKind::Serial)).contains(kStoreCommandHead));
        QCOMPARE(bytesOf(sim.State().set1), bytesOf(encodeSet1Record(other)));
    }

    // A factory set stores values of its own, which the profile shows as the fixed factory
    // values: the report lists that the set becomes a user set and every field whose stored
    // value the write changes, not only the key the profile changed.
    void reportListsWhatTheWriteChanges() {
        krvsim::Record set1 = krvsim::factorySet1();
        RecordBytes stored;
        std::copy(set1.begin(), set1.end(), stored.begin());
        setRecordField(stored, kSet1LineSpacingOffset, 30);     // shown as 24
        setRecordField(stored, kSet1PrintAreaWidthOffset, 500); // shown as 576
        std::copy(stored.begin(), stored.end(), set1.begin());
        PrinterWithRecords printer(
            {set1, krvsim::factorySet2Printer(), krvsim::factorySet2Network(0x7F000001, 62002)});
        QVERIFY(printer.started);
        QTemporaryDir dir;
        const QString profile = writeTextFile(dir, "p.ini", "[set1]\nprint_width = 512\n");
        const QString expected = QStringLiteral("  set1: factory → user\n"
                                                "  set1.line_spacing: 30 → 24\n"
                                                "  set1.print_width: 500 → 512\n");
        const Result dry = runKrvctl({"set", printer.target(), profile, "--dry-run"});
        QCOMPARE(dry.status, kExitDone);
        QCOMPARE(dry.out, "would change:\n" + expected);
        const Result written = runKrvctl({"set", printer.target(), profile});
        QCOMPARE(written.status, kExitDone);
        QCOMPARE(written.out, "changed:\n" + expected);
        Set1Record meant = set1FactoryDisplay();
        meant.userDefined = true;
        meant.printAreaWidth = 512;
        QCOMPARE(bytesOf(printer.sim->State().set1), bytesOf(encodeSet1Record(meant)));
    }

    // Set 1 is written and verified, set 2 stored whole, then the printer stays silent after
    // its restart: the failure says what went before it, and where the printer now listens with
    // the address and port its network block holds (also over RS-232).
    void failedSetTellsWhatWentBefore() {
        Printer printer(Link::serial);
        QVERIFY(printer.started);
        SlowRestart never(*printer.sim, 3600 * 1000);
        QTemporaryDir dir;
        const Result result =
            runKrvctl({"set", printer.target(),
                       writeTextFile(dir, "p.ini",
                                     "[set1]\nprint_width = 512\n[set2.printer]\ncontrast = 60\n"),
                       "--json"});
        QCOMPARE(result.status, kExitPrinterFailed);
        QVERIFY2(result.err.contains("no link at the new values after the restart"),
                 qPrintable(result.err));
        QVERIFY(never.silenced());
        const QJsonObject failure = jsonOf(result);
        const QJsonObject written = failure["written"].toObject();
        QCOMPARE(stringsOf(written["sets"]), (QStringList{"set1", "set2"}));
        QCOMPARE(stringsOf(written["verified"]), QStringList{"set1"});
        QCOMPARE(fieldsOf(written["differences"]),
                 (QStringList{"set1", "set1.print_width", "set2", "set2.printer.contrast"}));
        QCOMPARE(failure["set2_blocks_stored"].toInt(), 2);
        QVERIFY(!failure.contains("printer_may_hold_part_of"));
        const QJsonObject reconnect = failure["reconnect"].toObject();
        QCOMPARE(reconnect["address"].toString(), QString("127.0.0.1"));
        QCOMPARE(reconnect["port"].toInt(), 62002);
        QCOMPARE(reconnect["speed"].toInt(), 115200);
    }

    // Set 1 goes whole, then set 2's network block is held off: the plain output lists what was
    // written before the failure, the message says that the printer block was stored and that the
    // printer may hold part of set 2 and what to do, and the JSON says the same.
    void cutSet2TellsWhatWentBefore_data() {
        QTest::addColumn<bool>("json");
        QTest::newRow("plain") << false;
        QTest::newRow("json") << true;
    }
    void cutSet2TellsWhatWentBefore() {
        QFETCH(bool, json);
        Printer printer(Link::serial);
        QVERIFY(printer.started);
        std::unique_ptr<LineHold> hold;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (!hold && printer.received().contains(QByteArray::fromHex("1d284502000575")))
                hold = std::make_unique<LineHold>(printer.sim->SlavePath());
        });
        watch.start(1);
        QTemporaryDir dir;
        QStringList arguments{"set", printer.target(),
                              writeTextFile(dir, "p.ini",
                                            "[set1]\nprint_width = 512\n[set2.printer]\n"
                                            "contrast = 60\n")};
        if (json)
            arguments << "--json";
        const Result result = runKrvctl(arguments);
        watch.stop();
        QVERIFY(hold && hold->held());
        hold.reset();
        QCOMPARE(result.status, kExitPrinterFailed);
        QVERIFY2(result.err.contains("set2 did not leave whole") &&
                     result.err.contains("its printer block was stored") &&
                     result.err.contains("the printer may hold part of set2") &&
                     result.err.contains("switch the printer off and on, then apply set2 again"),
                 qPrintable(result.err));
        QCOMPARE(printer.sim->State().restarts, 0);
        if (!json) {
            QCOMPARE(result.out, QStringLiteral("written before the failure:\n"
                                                "  set1: factory → user\n"
                                                "  set1.print_width: 576 → 512\n"));
            return;
        }
        const QJsonObject failure = jsonOf(result);
        QCOMPARE(stringsOf(failure["written"].toObject()["sets"]), QStringList{"set1"});
        QCOMPARE(failure["set2_blocks_stored"].toInt(), 1);
        QCOMPARE(failure["printer_may_hold_part_of"].toString(), QString("set2"));
    }

    // The help of set and factory tells how long a printer is looked for after its restart.
    void helpTellsHowLongTheReconnectLooks() {
        const QString bound =
            QStringLiteral("up to %1 s").arg(PrinterSession::kReconnectSearchMs / 1000);
        QVERIFY2(commandHelpText(krvctl::Command::Set).contains(bound),
                 qPrintable(commandHelpText(krvctl::Command::Set)));
        QVERIFY2(commandHelpText(krvctl::Command::Factory).contains(bound),
                 qPrintable(commandHelpText(krvctl::Command::Factory)));
    }

    // A printer that restarts slowly (silent for 9.5 s after its 1B 42 answer) is looked for
    // again until it answers: the set is stored and verified.
    void slowRestartStillEndsDone() {
        Printer printer(Link::serial);
        QVERIFY(printer.started);
        SlowRestart slow(*printer.sim, 9500);
        QTemporaryDir dir;
        const Result result =
            runKrvctl({"set", printer.target(),
                       writeTextFile(dir, "p.ini", "[set2.printer]\ncontrast = 60\n"), "--json"});
        QVERIFY(slow.silenced());
        QCOMPARE(result.status, kExitDone);
        QCOMPARE(printer.held().set2.printer.contrast, 60u);
    }

    // ---- interruption ----------------------------------------------------------------------

    void interruptReleasesTheLink_data() {
        QTest::addColumn<Link>("link");
        QTest::addColumn<bool>("inRestartPause");
        for (Link link : {Link::serial, Link::tcp}) {
            const char* name = link == Link::serial ? "serial" : "tcp";
            QTest::addRow("%s, during a read", name) << link << false;
            QTest::addRow("%s, while the printer restarts", name) << link << true;
        }
    }
    void interruptReleasesTheLink() {
        QFETCH(Link, link);
        QFETCH(bool, inRestartPause);
        // During a read each reply leaves late (within the countdown), so the exchange is still
        // running when the signal comes. Otherwise the signal comes once set 2's network block
        // is in: the printer restarts and the session waits some 7 s to reconnect.
        Printer printer(link, inRestartPause ? krvsim::Faults{} : repliesLate());
        QVERIFY(printer.started);
        QTemporaryDir dir;
        const QStringList arguments =
            inRestartPause
                ? QStringList{"set", printer.target(),
                              writeTextFile(dir, "p.ini", "[set2.printer]\ncontrast = 60\n"),
                              "--json"}
                : QStringList{"info", printer.target(), "--json"};
        const QByteArray due = inRestartPause ? QByteArray::fromHex("1d284502000578") : "";
        QTimer signal;
        QObject::connect(&signal, &QTimer::timeout, [&] {
            const QByteArray received = printer.received();
            if (!received.isEmpty() && received.contains(due)) {
                signal.stop();
                Interrupts::instance().raise(SIGINT);
            }
        });
        signal.start(10);
        const Result result = runKrvctl(arguments);
        QCOMPARE(result.status, 130);
        QCOMPARE(jsonOf(result)["error"].toString(), "interrupted");
        if (link == Link::serial) {
            TZComm port;
            port.Port = printer.sim->SlavePath().c_str();
            QVERIFY2(port.OpenConnection() != 0,
                     qPrintable(describeOpenFailure(port.LastOpenError(), port.Port)));
            port.CloseConnection();
        }
        // The printer is free for the next command at once.
        Interrupts::instance().reset();
        QCOMPARE(runKrvctl({"info", printer.target()}).status, kExitDone);
    }

    // The machine's printer queue on the port is paused while krvctl holds the port and runs
    // again once an interrupt has ended the command.
    void interruptResumesThePrinterQueues() {
        if (::geteuid() != 0)
            QSKIP("needs root: the emulator's port under /dev and a private cupsd");
        PrivateCupsd cupsd;
        QVERIFY2(cupsd.start(), qPrintable(cupsd.error()));
        krvsim::SimOptions options;
        options.serial = true;
        options.serialLink = QStringLiteral("/dev/ttyKRVctl%1").arg(::getpid()).toStdString();
        options.faults = repliesLate();
        krvsim::Emulator sim(options);
        std::string error;
        QVERIFY2(sim.Start(error), error.c_str());
        const QString device = QString::fromStdString(sim.SerialLinkPath());
        QVERIFY(!device.isEmpty());
        const QString queue = QStringLiteral("Receipt");
        QVERIFY2(cupsd.addQueue(queue, "serial:" + device + "?baud=115200"),
                 qPrintable(cupsd.error()));

        std::optional<bool> pausedDuringExchange;
        QTimer signal;
        QObject::connect(&signal, &QTimer::timeout, [&] {
            if (!sim.Received(krvsim::LinkKind::Serial).empty()) {
                signal.stop();
                pausedDuringExchange = cupsd.queue(queue).stopped;
                Interrupts::instance().raise(SIGTERM);
            }
        });
        signal.start(10);
        const Result result = runKrvctl({"info", "serial:" + device});
        QCOMPARE(result.status, 143);
        QCOMPARE(pausedDuringExchange, std::optional<bool>(true));
        QVERIFY(!cupsd.queue(queue).stopped);
    }
};

KRV_TEST_MAIN(TestCtlPrinter)
#include "test_ctl_printer.moc"
