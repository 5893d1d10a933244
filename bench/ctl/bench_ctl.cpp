// bench_ctl: the krvctl program, started as a script starts it, against emulated printers.
//
//   flash   N printers emulated on 127.0.0.2 ... (TCP 62002, bootloader frames on UDP 62000
//           each), one krvctl process flashing all N at once, against one krvctl process
//           flashing one of them. Printed: both times and their ratio; flashing at once should
//           cost little more than flashing one. 8 printers answering at once (goal: at most
//           1.5; then the figure is mostly the CPU of nine processes' worth of work on this
//           machine's cores); 8 and 32 printers with each reply leaving kBlockProgramMs after
//           its frame, as a bootloader that programs its flash before it acknowledges (goals
//           1.5 and 1.05: the wait for the printers dominates). Also krvctl's own CPU time
//           (user + system, from the kernel's account of the ended process) per block flashed.
//           Binds UDP port 62001 (the port the bootloaders reply to): nothing else on the
//           machine may hold it meanwhile.
//   info    krvctl info over a pseudo-terminal, the emulator paced at 115200 bit/s both ways.
//           Printed: process start to exit against the wire time of the exchange (the bytes
//           both ways, 10 bits a byte at 115200 bit/s); goal: at most 1.3, start included. For
//           scale, also the time of `krvctl --version`: a start and an end with no link.
//   scan    krvctl scan tcp 127.0.0.0/24 with 8 printers emulated on 127.0.0.2 ... 127.0.0.9
//           (the other addresses refuse at once, as on a loopback); goal under 3 s, all 8
//           found. And krvctl scan serial on a pseudo-terminal with nothing behind it, swept at
//           all eleven speeds; goal under 3 s, beside the bound the help gives.
//           `bench_ctl scan` runs these two alone.
//
// Every figure is the median of several runs. The machine is shared and noisy: compare ratios,
// never absolute times. Run from the build's bin/ folder, where krvctl is.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sim/Sim.h"
#include "sim/TestImage.h"

namespace {

constexpr int kPrinters = 8;
constexpr int kManyPrinters = 32;
constexpr double kGoalRatio = 1.5;
constexpr double kManyGoalRatio = 1.05;
constexpr double kGoalCpuUsPerBlock = 50.0;
constexpr int kFirstHostByte = 2; // 127.0.0.2
constexpr int kImageBlocks = 200;
constexpr int kBlockProgramMs = 5; // an assumed flash programming time of one block
constexpr int kFlashRuns = 3;
constexpr int kInfoRuns = 10;
constexpr int kLineBitsPerSecond = 115200;
constexpr int kBitsPerByte = 10;
constexpr int kProcessLimitMs = 300000;
constexpr int kScanRuns = 5;
constexpr double kScanGoalMs = 3000;

QString krvctlBinary() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/krvctl");
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Milliseconds from starting krvctl to its end; a negative value when it failed (ended with
// another status than `expectedStatus`). Its standard output goes to `out` when given.
double timeKrvctl(const QStringList& arguments, int expectedStatus = 0, QByteArray* out = nullptr) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    process.start(krvctlBinary(), arguments);
    const bool ended = process.waitForFinished(kProcessLimitMs);
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    if (out)
        *out = process.readAllStandardOutput();
    if (!ended || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != expectedStatus) {
        std::fprintf(stderr, "krvctl %s: status %d\n", qPrintable(arguments.join(u' ')),
                     process.exitCode());
        return -1;
    }
    return ms;
}

// One ended krvctl: its time from start to end and the CPU time the kernel accounted to it.
struct Timed {
    double ms = -1; // negative when it failed
    double cpuMs = 0;
};

double milliseconds(const timeval& time) {
    return double(time.tv_sec) * 1000.0 + double(time.tv_usec) / 1000.0;
}

// Runs krvctl with its standard output thrown away; errors stay on ours.
Timed runKrvctl(const QStringList& arguments) {
    std::vector<QByteArray> words{QFile::encodeName(krvctlBinary())};
    for (const QString& argument : arguments)
        words.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Timed timed;
    int status = 0;
    rusage usage{};
    if (spawned != 0 || ::wait4(pid, &status, 0, &usage) != pid) {
        std::fprintf(stderr, "krvctl did not start\n");
        return timed;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "krvctl %s: status %d\n", qPrintable(arguments.join(u' ')),
                     WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return timed;
    }
    timed.ms = double(clock.nsecsElapsed()) / 1e6;
    timed.cpuMs = milliseconds(usage.ru_utime) + milliseconds(usage.ru_stime);
    return timed;
}

// ---- flash of 8 at once ---------------------------------------------------------------------

std::unique_ptr<krvsim::Emulator> startEthernetPrinter(int hostByte, int replyDelayMs) {
    krvsim::SimOptions options;
    options.tcp = true;
    options.faults.replyDelayMs = replyDelayMs;
    options.tcpHost = "127.0.0." + std::to_string(hostByte);
    auto printer = std::make_unique<krvsim::Emulator>(options);
    std::string error;
    if (!printer->Start(error)) {
        std::fprintf(stderr, "emulator on %s: %s\n", options.tcpHost.c_str(), error.c_str());
        return nullptr;
    }
    return printer;
}

QString tcpTarget(int hostByte) {
    return QStringLiteral("tcp:127.0.0.%1").arg(hostByte);
}

bool holdsImage(const krvsim::Emulator& printer) {
    krvsim::Bytes blocks;
    for (int k = 0; k < kImageBlocks; ++k) {
        const krvsim::Bytes block = krvsim::testImageBlock(k);
        blocks.insert(blocks.end(), block.begin(), block.end());
    }
    return printer.State().lastFirmware == blocks;
}

int benchFlash(const QString& image, int count, int replyDelayMs, double goal) {
    std::vector<std::unique_ptr<krvsim::Emulator>> printers;
    for (int k = 0; k < count; ++k) {
        printers.push_back(startEthernetPrinter(kFirstHostByte + k, replyDelayMs));
        if (!printers.back())
            return 1;
    }
    QStringList all{QStringLiteral("flash"), image};
    for (int k = 0; k < count; ++k)
        all << tcpTarget(kFirstHostByte + k);
    const QStringList one{QStringLiteral("flash"), image, tcpTarget(kFirstHostByte)};

    // CPU per block flashed: of the whole process (its start included), and of the blocks the
    // other printers added, which leaves the start out.
    std::vector<double> oneMs, allMs, oneCpuUs, allCpuUs, addedCpuUs;
    for (int run = 0; run < kFlashRuns; ++run) {
        const Timed single = runKrvctl(one);
        const Timed together = runKrvctl(all);
        if (single.ms < 0 || together.ms < 0)
            return 1;
        oneMs.push_back(single.ms);
        allMs.push_back(together.ms);
        oneCpuUs.push_back(single.cpuMs * 1000.0 / kImageBlocks);
        allCpuUs.push_back(together.cpuMs * 1000.0 / (double(kImageBlocks) * count));
        addedCpuUs.push_back((together.cpuMs - single.cpuMs) * 1000.0 /
                             (double(kImageBlocks) * (count - 1)));
    }
    int holding = 0;
    for (const auto& printer : printers)
        holding += holdsImage(*printer);
    const double ratio = median(allMs) / median(oneMs);
    std::printf("flash %d blocks over Ethernet, replies %d ms after their frame, median of %d "
                "runs:\n"
                "  one printer     %8.1f ms\n"
                "  %2d at once      %8.1f ms\n"
                "  ratio           %8.2f   (goal <= %.2f)\n"
                "  krvctl CPU per block flashed: %.1f us for one, %.1f us for %d at once, "
                "%.1f us a block the other printers added (goal < %.0f)\n"
                "  printers holding the image exactly: %d of %d\n",
                kImageBlocks, replyDelayMs, kFlashRuns, median(oneMs), count, median(allMs), ratio,
                goal, median(oneCpuUs), median(allCpuUs), count, median(addedCpuUs),
                kGoalCpuUsPerBlock, holding, count);
    return holding == count ? 0 : 1;
}

// ---- info over a paced line ---------------------------------------------------------------

int benchInfo() {
    std::atomic<qint64> wireBytes{0};
    krvsim::SimOptions options;
    options.serial = true;
    options.faults.paceBitsPerSecond = kLineBitsPerSecond;
    options.faults.paceReceive = true;
    options.onSerialWire = [&wireBytes](bool, std::size_t bytes) { wireBytes += qint64(bytes); };
    krvsim::Emulator printer(options);
    std::string error;
    if (!printer.Start(error)) {
        std::fprintf(stderr, "emulator: %s\n", error.c_str());
        return 1;
    }
    const QStringList info{QStringLiteral("info"),
                           QStringLiteral("serial:%1@%2")
                               .arg(QString::fromStdString(printer.SlavePath()))
                               .arg(kLineBitsPerSecond)};
    std::vector<double> runMs, wireMs, versionMs;
    for (int run = 0; run < kInfoRuns; ++run) {
        wireBytes = 0;
        const double ms = timeKrvctl(info);
        if (ms < 0)
            return 1;
        runMs.push_back(ms);
        versionMs.push_back(timeKrvctl({QStringLiteral("--version")}));
        wireMs.push_back(double(wireBytes) * kBitsPerByte * 1000.0 / kLineBitsPerSecond);
    }
    const double ratio = median(runMs) / median(wireMs);
    std::printf("info over a pty paced at %d bit/s, median of %d runs:\n"
                "  process start to exit %8.1f ms\n"
                "  wire time             %8.1f ms   (%lld bytes both ways)\n"
                "  ratio                 %8.2f   (goal <= 1.3)\n"
                "  krvctl --version      %8.1f ms   (start and end alone)\n",
                kLineBitsPerSecond, kInfoRuns, median(runMs), median(wireMs),
                static_cast<long long>(wireBytes), ratio, median(versionMs));
    return 0;
}

// ---- scan ---------------------------------------------------------------------------------

int benchScanNetwork() {
    std::vector<std::unique_ptr<krvsim::Emulator>> printers;
    for (int k = 0; k < kPrinters; ++k) {
        printers.push_back(startEthernetPrinter(kFirstHostByte + k, 0));
        if (!printers.back())
            return 1;
    }
    std::vector<double> runMs;
    int found = 0;
    for (int run = 0; run < kScanRuns; ++run) {
        QByteArray out;
        const double ms = timeKrvctl({QStringLiteral("scan"), QStringLiteral("tcp"),
                                      QStringLiteral("127.0.0.0/24"), QStringLiteral("--json")},
                                     0, &out);
        if (ms < 0)
            return 1;
        runMs.push_back(ms);
        found = int(out.count("\"link\""));
    }
    std::printf("scan tcp 127.0.0.0/24, %d printers present, median of %d runs:\n"
                "  process start to exit %8.1f ms   (goal < %.0f ms)\n"
                "  printers found        %8d of %d\n",
                kPrinters, kScanRuns, median(runMs), kScanGoalMs, found, kPrinters);
    return found == kPrinters ? 0 : 1;
}

int benchScanEmptyPort() {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::fprintf(stderr, "no pseudo-terminal\n");
        return 1;
    }
    const QString slave = QString::fromLocal8Bit(::ptsname(master));
    std::vector<double> runMs;
    for (int run = 0; run < kScanRuns; ++run) {
        const double ms = timeKrvctl({QStringLiteral("scan"), QStringLiteral("serial"), slave},
                                     1); // nothing found
        if (ms < 0)
            return 1;
        runMs.push_back(ms);
    }
    ::close(master);
    std::printf("scan serial of a pty with nothing behind it, all 11 speeds, median of %d runs:\n"
                "  process start to exit %8.1f ms   (goal < %.0f ms)\n",
                kScanRuns, median(runMs), kScanGoalMs);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    // "bench_ctl scan" runs the scan figures alone.
    if (argc > 1 && QByteArrayView(argv[1]) == "scan")
        return benchScanNetwork() | benchScanEmptyPort();
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("bench.krvbin"));
    std::string error;
    if (!dir.isValid() || !krvsim::writeTestImage(image.toStdString(), kImageBlocks, error)) {
        std::fprintf(stderr, "image: %s\n", error.c_str());
        return 1;
    }
    const int flash = benchFlash(image, kPrinters, 0, kGoalRatio) |
                      benchFlash(image, kPrinters, kBlockProgramMs, kGoalRatio) |
                      benchFlash(image, kManyPrinters, kBlockProgramMs, kManyGoalRatio);
    const int info = benchInfo();
    const int scan = benchScanNetwork() | benchScanEmptyPort();
    return flash != 0 || info != 0 || scan != 0 ? 1 : 0;
}
