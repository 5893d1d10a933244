// Soak: the programs' windows run for a long time against the emulator, as a service engineer's
// day does, and must neither fail nor keep descriptors or memory from one use to the next.
//
//   configurator over a pty   CYCLES × connect, full read (identification, status, both sets),
//                             disconnect
//   configurator over TCP     the same against the emulator on 127.0.0.1
//   krvload-com               FLASHES × a 20-block image through the bootloader on a pty
//   krvload-eth               FLASHES × the same over TCP + UDP on 127.0.0.1
//
// Everything is driven through the windows' controls, found by their names, as a user drives
// them. Printed per phase: open descriptors (/proc/self/fd), resident and peak resident memory
// (/proc/self/statm, getrusage) at its start, after its first cycle and at its end, and every
// failure. The emulator runs in this process: its descriptors and memory count too.
//
//   bench_soak [CYCLES [FLASHES]]     defaults 1000 and 100
//
// The serial phases offer the emulator's pseudo-terminal under /dev, as the port lists need;
// they are skipped without root.

#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QMap>
#include <QProgressBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sys/resource.h>
#include <unistd.h>

#include "LoopbackPorts.h"
#include "configurator/Main.h"
#include "flash/BootProtocol.h"
#include "flash/FirmwareImage.h"
#include "loader/ComMain.h"
#include "loader/EthMain.h"
#include "printer/Identification.h"
#include "printer/Records.h"
#include "printer/StringTable.h"
#include "sim/Sim.h"
#include "sim/StateFile.h"
#include "toolkit/core/Messages.h"
#include "toolkit/widgets/Application.h"

namespace {

constexpr int kDefaultCycles = 1000;
constexpr int kDefaultFlashes = 100;
constexpr int kImageBlocks = 20;
constexpr int kStepLimitMs = 30000;   // one connect, read, disconnect or flash, on a loaded box
constexpr int kWakeIntervalMs = 5;    // the wait looks at its deadline at least this often
constexpr int kFailuresListed = 5;    // per phase; the rest are only counted
const char* const kModel = "KRV-310"; // the emulator's model text
// The port of the printer's network block: one that no default shows, so that the network page
// showing it marks the end of a full read.
constexpr std::uint32_t kNetworkBlockPort = 62123;
const QString kFlashComplete = QStringLiteral("Flash programming complete");

// ---- the process's resources ------------------------------------------------------------------

struct Usage {
    int descriptors = 0;
    long rssKb = 0;
    long peakRssKb = 0;
};

// Each open descriptor by number, with what it refers to ("socket:[1234]", "/dev/ptmx").
QMap<QString, QString> openDescriptors() {
    QMap<QString, QString> open;
    const QDir folder(QStringLiteral("/proc/self/fd"));
    for (const QFileInfo& entry :
         folder.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[PATH_MAX] = {};
        const ssize_t length =
            ::readlink(QFile::encodeName(entry.filePath()).constData(), target, sizeof target - 1);
        if (length > 0) // the listing's own descriptor is closed by now
            open.insert(entry.fileName(), QString::fromLocal8Bit(target, length));
    }
    return open;
}

Usage usageNow() {
    Usage usage;
    usage.descriptors = int(openDescriptors().size());
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (statm.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> fields = statm.readAll().split(' ');
        if (fields.size() > 1)
            usage.rssKb = fields[1].toLong() * (sysconf(_SC_PAGESIZE) / 1024);
    }
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    usage.peakRssKb = self.ru_maxrss;
    return usage;
}

// ---- one phase: a number of cycles, their failures and the resources around them ------------

struct Phase {
    Phase(const char* phaseName, int cycleCount) : name(phaseName), cycles(cycleCount) {}

    const char* name;
    int cycles;
    int failures = 0;
    Usage start;
    Usage afterFirst; // what the first cycle takes once (caches, the port's buffers) is not growth
    Usage end;
    QStringList failureTexts;

    // Runs cycle(n) for n = 1..cycles; cycle gives what went wrong, or "".
    void run(const std::function<QString(int)>& cycle) {
        start = usageNow();
        for (int n = 1; n <= cycles; ++n) {
            const QString failure = cycle(n);
            if (!failure.isEmpty())
                fail(n, failure);
            if (n == 1)
                afterFirst = usageNow();
        }
        end = usageNow();
    }

    void fail(int cycle, const QString& what) {
        ++failures;
        if (failureTexts.size() < kFailuresListed)
            failureTexts << QStringLiteral("cycle %1: %2").arg(cycle).arg(what);
    }
};

void printUsage(const char* when, const Usage& usage) {
    std::printf("    %-5s %4d descriptors, RSS %7ld kB, peak RSS %7ld kB\n", when,
                usage.descriptors, usage.rssKb, usage.peakRssKb);
}

void printPhase(const Phase& phase) {
    std::printf("  %s: %d cycles, %d failed\n", phase.name, phase.cycles, phase.failures);
    printUsage("start", phase.start);
    printUsage("first", phase.afterFirst);
    printUsage("end", phase.end);
    for (const QString& text : phase.failureTexts)
        std::printf("    %s\n", qPrintable(text));
    std::fflush(stdout);
}

// ---- driving the windows ----------------------------------------------------------------------

// Runs the GUI thread's events until done() holds or the limit passes. Objects handed to
// deleteLater go as they would in the program's event loop, so that none is counted as kept.
bool waitFor(const std::function<bool()>& done, int limitMs = kStepLimitMs) {
    const QDeadlineTimer deadline(limitMs);
    QTimer wake;
    wake.start(kWakeIntervalMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

template <typename Control> Control* control(const QWidget& window, const char* name) {
    Control* const found = window.findChild<Control*>(QLatin1String(name));
    if (found == nullptr) {
        std::fprintf(stderr, "no control %s\n", name);
        std::exit(1);
    }
    return found;
}

// The user picks an item of a list, as a click in its popup does.
bool pick(QComboBox* combo, const QString& text) {
    const int index = combo->findText(text);
    if (index < 0)
        return false;
    combo->setCurrentIndex(index);
    emit combo->activated(index);
    return true;
}

void click(QToolButton* button) {
    button->click();
}

QString boxTexts(const BoxRecorder& boxes) {
    return boxes.texts().join(QStringLiteral(" | "));
}

// ---- the emulator ------------------------------------------------------------------------------

// On a pseudo-terminal offered under a /dev name of our own, as the port lists need.
void serialPrinter(krvsim::SimOptions& options, const char* role) {
    options.serial = true;
    options.serialLink =
        QStringLiteral("/dev/ttyKRVsoak%1%2").arg(role).arg(getpid()).toStdString();
}

// The name the port lists show for it (without "/dev/").
QString portNameOf(const krvsim::SimOptions& options) {
    return QString::fromStdString(options.serialLink).mid(5);
}

// On 127.0.0.1, on ports the system picks.
void tcpPrinter(krvsim::SimOptions& options) {
    options.tcp = true;
    options.tcpPort = 0;
    options.bootPort = 0;
}

// A phase whose printer does not start fails at once.
bool started(krvsim::Emulator& printer, Phase& phase) {
    std::string error;
    if (printer.Start(error))
        return true;
    phase.fail(0, QString::fromStdString(error));
    return false;
}

// ---- the configurator ---------------------------------------------------------------------------

// What a full read sends: the four identification requests, the three status requests and the
// reads of set 1 and both blocks of set 2.
QByteArray readAllCommands() {
    QByteArray bytes;
    for (const printer::Command& command :
         {printer::kAskModel, printer::kAskMaker, printer::kAskFirmware, printer::kAskSerialNumber,
          printer::kAskDrawer, printer::kAskOffline, printer::kAskPaper})
        bytes.append(reinterpret_cast<const char*>(command.data()), command.size());
    for (const auto& command :
         {readSet1Command(), readSet2PrinterCommand(), readSet2NetworkCommand()})
        bytes.append(reinterpret_cast<const char*>(command.data()), command.size());
    return bytes;
}

QByteArray receivedBy(const krvsim::Emulator& printer, krvsim::LinkKind link) {
    const krvsim::Bytes bytes = printer.Received(link);
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

struct ConfiguratorControls {
    explicit ConfiguratorControls(const TForm1& form)
        : interfaces(control<QComboBox>(form, "ComboBox1")),
          ports(control<QComboBox>(form, "ComboBox2")), address(control<QLineEdit>(form, "Edit8")),
          tcpPort(control<QLineEdit>(form, "Edit9")),
          connectButton(control<QToolButton>(form, "HeaderControl1")),
          servicePage(control<QGroupBox>(form, "GroupBox8")),
          grid(control<QTableWidget>(form, "StringGrid1")),
          networkPort(control<QLineEdit>(form, "Edit23")) {}

    bool connected() const { return connectButton->text() == LoadStr(text::kDisconnectText); }
    // The network block is the last thing a full read shows; the bench empties its port field
    // before each connect, as a user may.
    bool readDone() const {
        const QTableWidgetItem* model = grid->item(0, 1);
        return connected() && servicePage->isEnabled() &&
               networkPort->text() == QString::number(kNetworkBlockPort) && model != nullptr &&
               model->text() == QLatin1String(kModel);
    }
    bool disconnected() const {
        return connectButton->text() == LoadStr(text::kConnectText) && !servicePage->isEnabled();
    }

    QComboBox* interfaces;
    QComboBox* ports;
    QLineEdit* address;
    QLineEdit* tcpPort;
    QToolButton* connectButton;
    QGroupBox* servicePage;
    QTableWidget* grid;
    QLineEdit* networkPort;
};

// One connect, full read and disconnect; what went wrong, or "".
QString connectReadDisconnect(ConfiguratorControls& c, krvsim::Emulator& printer,
                              krvsim::LinkKind link, const QByteArray& expectedCommands) {
    BoxRecorder boxes;
    printer.ClearReceived();
    c.networkPort->clear();
    click(c.connectButton);
    QString failure;
    if (!waitFor([&] { return c.readDone() || !boxes.boxes.empty(); }) || !c.readDone())
        failure = QStringLiteral("read did not finish (%1)").arg(boxTexts(boxes));
    else if (receivedBy(printer, link) != expectedCommands)
        failure = QStringLiteral("sent %1").arg(
            QString::fromLatin1(receivedBy(printer, link).toHex(' ')));
    if (c.connected())
        click(c.connectButton);
    if (!waitFor([&] { return c.disconnected(); }) && failure.isEmpty())
        failure = QStringLiteral("did not disconnect");
    if (failure.isEmpty() && !boxes.boxes.empty())
        failure = QStringLiteral("message boxes: %1").arg(boxTexts(boxes));
    return failure;
}

// The printer's records for the configurator phases: a user-defined printer block (a factory one
// makes the network page show its defaults at once) and a network block with our port.
std::string writePrinterState(const QTemporaryDir& folder) {
    krvsim::StoredRecords records{krvsim::factorySet1(), krvsim::factorySet2Printer(),
                                  krvsim::factorySet2Network(0x7F000001, kNetworkBlockPort)};
    krvsim::writeField(records.set2Printer, krvsim::kOriginOffset, krvsim::kOriginUser);
    const std::string path = folder.filePath(QStringLiteral("printer.state")).toStdString();
    std::string error;
    if (!krvsim::saveStateFile(path, records, error)) {
        std::fprintf(stderr, "state file: %s\n", error.c_str());
        std::exit(1);
    }
    return path;
}

void soakConfigurator(Phase& phase, krvsim::Emulator& printer, krvsim::LinkKind link,
                      const std::function<bool(ConfiguratorControls&)>& chooseLink) {
    TForm1 form;
    form.show();
    ConfiguratorControls controls(form);
    if (!chooseLink(controls)) {
        phase.fail(0, QStringLiteral("the printer's link cannot be chosen"));
        return;
    }
    const QByteArray expected = readAllCommands();
    phase.run([&](int) { return connectReadDisconnect(controls, printer, link, expected); });
}

void soakConfiguratorOverPty(Phase& phase) {
    const QTemporaryDir folder;
    krvsim::SimOptions options;
    options.stateFile = writePrinterState(folder);
    serialPrinter(options, "C");
    krvsim::Emulator printer(options);
    if (!started(printer, phase))
        return;
    const QString portName = portNameOf(options);
    soakConfigurator(phase, printer, krvsim::LinkKind::Serial, [&](ConfiguratorControls& c) {
        return pick(c.interfaces, c.interfaces->itemText(TForm1::kSerialInterface)) &&
               pick(c.ports, portName);
    });
}

void soakConfiguratorOverTcp(Phase& phase) {
    const QTemporaryDir folder;
    krvsim::SimOptions options;
    options.stateFile = writePrinterState(folder);
    tcpPrinter(options);
    krvsim::Emulator printer(options);
    if (!started(printer, phase))
        return;
    soakConfigurator(phase, printer, krvsim::LinkKind::Tcp, [&](ConfiguratorControls& c) {
        if (!pick(c.interfaces, c.interfaces->itemText(TForm1::kEthernetInterface)))
            return false;
        c.address->setText(QStringLiteral("127.0.0.1"));
        c.tcpPort->setText(QString::number(printer.TcpPort()));
        return true;
    });
}

// ---- the loaders --------------------------------------------------------------------------------

// Block k of the soak image: its bytes tell blocks and positions apart.
QByteArray imageBlocks() {
    QByteArray blocks;
    for (int k = 0; k < kImageBlocks; ++k)
        for (int i = 0; i < krvload::kBlockBytes; ++i)
            blocks.append(char((k * 37 + i) & 0xFF));
    return blocks;
}

QString writeImage(const QTemporaryDir& folder, const QByteArray& blocks) {
    const QString path = folder.filePath(QStringLiteral("soak.krvbin"));
    QFile file(path);
    const QByteArray bytes =
        QByteArray(krvload::kImageMagic) + blocks + QByteArray(krvload::kTrailerBytes, '\0');
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
    return path;
}

// One "Загрузить" to the success box; what went wrong, or "".
QString flashOnce(TLoaderWindow& form, krvsim::Emulator& printer, const QByteArray& blocks) {
    QToolButton* const start = control<QToolButton>(form, "SpeedButton2");
    QProgressBar* const gauge = control<QProgressBar>(form, "CGauge1");
    const int updatesBefore = printer.State().firmwareUpdates;
    printer.ClearReceived(); // the emulator keeps every frame otherwise
    BoxRecorder boxes;
    click(start);
    const bool ended =
        waitFor([&] { return !boxes.boxes.empty() && start->isEnabled() && gauge->isHidden(); });
    if (!ended || boxes.texts() != QStringList{kFlashComplete})
        return QStringLiteral("did not complete (%1)").arg(boxTexts(boxes));
    // The success box shows once the end frame went; the printer takes it a moment later.
    if (!waitFor([&] { return printer.State().firmwareUpdates == updatesBefore + 1; }))
        return QStringLiteral("the printer took no new firmware");
    const krvsim::Bytes programmed = printer.State().lastFirmware;
    if (QByteArrayView(programmed.data(), qsizetype(programmed.size())) != blocks)
        return QStringLiteral("the printer holds other firmware");
    return {};
}

void soakLoader(Phase& phase, TLoaderWindow& form, krvsim::Emulator& printer) {
    const QTemporaryDir folder;
    const QByteArray blocks = imageBlocks();
    const QString path = writeImage(folder, blocks);
    form.ChooseFileName = [&] { return path; }; // the file dialog's answer
    click(control<QToolButton>(form, "SpeedButton1"));
    phase.run([&](int) { return flashOnce(form, printer, blocks); });
}

void soakComLoader(Phase& phase) {
    krvsim::SimOptions options;
    serialPrinter(options, "L");
    krvsim::Emulator printer(options);
    if (!started(printer, phase))
        return;
    loadcom::TForm1 form; // its port list is made now, with the emulator's port in it
    form.show();
    if (!pick(control<QComboBox>(form, "ComboBox1"), portNameOf(options))) {
        phase.fail(0, QStringLiteral("the emulator's port is not listed"));
        return;
    }
    soakLoader(phase, form, printer);
}

void soakEthLoader(Phase& phase) {
    krvsim::SimOptions options;
    tcpPrinter(options);
    options.bootReplyPort = freeUdpPort(); // the fixed 62001 may be taken on a shared machine
    krvsim::Emulator printer(options);
    if (!started(printer, phase))
        return;
    loadeth::TForm1 form(nullptr, loadeth::TBootPorts{printer.BootPort(), options.bootReplyPort});
    form.show();
    const char* const octets[] = {"Edit2", "Edit3", "Edit4", "Edit5"};
    const char* const loopback[] = {"127", "0", "0", "1"};
    for (int i = 0; i < 4; ++i)
        control<QLineEdit>(form, octets[i])->setText(QLatin1String(loopback[i]));
    control<QLineEdit>(form, "Edit6")->setText(QString::number(printer.TcpPort()));
    soakLoader(phase, form, printer);
}

int countArgument(int argc, char** argv, int index, int fallback) {
    return argc > index ? std::max(1, std::atoi(argv[index])) : fallback;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const int cycles = countArgument(argc, argv, 1, kDefaultCycles);
    const int flashes = countArgument(argc, argv, 2, kDefaultFlashes);
    TApplication app(argc, argv);
    const Usage atStart = usageNow();
    const QMap<QString, QString> descriptorsAtStart = openDescriptors();
    const bool root = geteuid() == 0;

    Phase phases[] = {{"configurator over a pty", cycles},
                      {"configurator over TCP", cycles},
                      {"krvload-com, 20-block image", flashes},
                      {"krvload-eth, 20-block image", flashes}};
    const std::function<void(Phase&)> runs[] = {soakConfiguratorOverPty, soakConfiguratorOverTcp,
                                                soakComLoader, soakEthLoader};
    const bool needsRoot[] = {true, false, true, false};

    std::printf("Soak against the emulator\n");
    printUsage("begin", atStart);
    int failures = 0;
    for (int i = 0; i < 4; ++i) {
        if (needsRoot[i] && !root) {
            std::printf("  %s: skipped (offering a pty under /dev needs root)\n", phases[i].name);
            continue;
        }
        runs[i](phases[i]);
        printPhase(phases[i]);
        failures += phases[i].failures;
    }
    waitFor([] { return false; }, 200); // let the last deferred deletions run
    printUsage("after", usageNow());
    // What stays open once every window and emulator is gone.
    const QMap<QString, QString> descriptorsAfter = openDescriptors();
    for (auto it = descriptorsAfter.begin(); it != descriptorsAfter.end(); ++it) {
        if (!descriptorsAtStart.contains(it.key()))
            std::printf("    still open: %s -> %s\n", qPrintable(it.key()), qPrintable(it.value()));
    }
    std::printf("  failures: %d\n", failures);
    return failures == 0 ? 0 : 1;
}
