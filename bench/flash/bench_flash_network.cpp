// bench_flash_network: krvctl flash (in process) against emulated printers behind a bad network
// of the test support's own (UdpRelay), as a fleet behind a lossy LAN would see it.
//
//   loss       8 printers on 127.0.0.2 ... 127.0.0.9, 200 blocks each, flashed at once through
//              relays that drop 1 % and 5 % of the datagrams both ways, with and without
//              --resend. Printed per run: printers done of 8, and the time of the run; then the
//              totals. A printer reported done whose flash is not the image is counted apart
//              (goal: none, ever), and so is one whose end frame was lost (its flash holds the
//              image, but it waits in its bootloader for a power cycle).
//   copies     1 printer, 200 blocks, through a relay that duplicates and reorders 1 % of the
//              datagrams (each delayed by up to 5 ms), with and without --resend: outcome and
//              time of each run.
//
// Every figure comes from RUNS runs (default 5; `bench_flash_network RUNS`). Binds UDP port
// 62001 and the printers' frame port 62000: run it alone, or inside a network namespace of its
// own (`netiso bench_flash_network`).

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "RelayedPrinter.h"
#include "ctl/CommandLine.h"
#include "ctl/Commands.h"
#include "flash/BootChannel.h"
#include "sim/Sim.h"
#include "sim/TestImage.h"

namespace {

constexpr int kPrinters = 8;
constexpr int kImageBlocks = 200;
constexpr int kDefaultRuns = 5;
constexpr unsigned long kEndFrameTakenMs = 20; // after "done", for the end frame to arrive

// Printer i of a run is on 127.0.0.(2 + i), its frames and replies on the bootloader's own ports.
constexpr int kFirstPrinterHost = 2;

QString targetOf(const RelayedPrinter& printer) {
    return QStringLiteral("tcp:%1:%2")
        .arg(QString::fromStdString(printer.printer->sim->TcpHost()))
        .arg(printer.printer->sim->TcpPort());
}

krvsim::Bytes imageBlocks() {
    krvsim::Bytes blocks;
    for (int k = 0; k < kImageBlocks; ++k) {
        const krvsim::Bytes block = krvsim::testImageBlock(k);
        blocks.insert(blocks.end(), block.begin(), block.end());
    }
    return blocks;
}

struct RunResult {
    int done = 0;
    int falseDone = 0;        // reported done over a flash that is not the image
    int doneInBootloader = 0; // done, but the end frame was lost: it waits for a power cycle
    double seconds = 0;
    QStringList failures;
};

RunResult flashThrough(const QString& image, int printers, const DatagramFaults& faults,
                       bool resend, unsigned seed) {
    std::vector<std::unique_ptr<RelayedPrinter>> relayed;
    QStringList arguments{"flash", image, "--json"};
    if (resend)
        arguments << "--resend";
    for (int i = 0; i < printers; ++i) {
        DatagramFaults own = faults;
        own.seed = seed * 100u + unsigned(i);
        relayed.push_back(std::make_unique<RelayedPrinter>(
            kFirstPrinterHost + i, krvload::kBootFramePort, krvload::kBootReplyPort, own));
        if (!relayed.back()->ready) {
            std::fprintf(stderr, "printer %d: %s\n", i, qPrintable(relayed.back()->why()));
            return {};
        }
        arguments << targetOf(*relayed.back());
    }
    const krvctl::CommandLineParse parsed = krvctl::parseCommandLine(arguments);
    const krvctl::CommandLine& line = std::get<krvctl::CommandLine>(parsed);
    QString out;
    QString err;
    QTextStream outStream(&out);
    QTextStream errStream(&err);
    krvctl::Console console{outStream, errStream};
    QElapsedTimer clock;
    clock.start();
    krvctl::runFlash(line, console);
    RunResult result;
    result.seconds = double(clock.elapsed()) / 1000.0;
    outStream.flush();
    const QByteArray expected = bytesOf(imageBlocks());
    for (const QString& text : out.split(u'\n', Qt::SkipEmptyParts)) {
        const QJsonObject event = QJsonDocument::fromJson(text.toUtf8()).object();
        if (event["event"].toString() == QLatin1StringView("failed"))
            result.failures << event["reason"].toString();
        if (event["event"].toString() != QLatin1StringView("done"))
            continue;
        ++result.done;
        for (const auto& printer : relayed) {
            if (targetOf(*printer) != event["target"].toString())
                continue;
            if (printer->flash() != expected)
                ++result.falseDone;
            QThread::msleep(kEndFrameTakenMs);
            if (printer->printer->sim->State().mode == krvsim::PrinterMode::Bootloader)
                ++result.doneInBootloader;
        }
    }
    return result;
}

void lossRuns(const QString& image, int runs) {
    std::printf("loss: %d printers x %d blocks at once, datagrams dropped both ways\n", kPrinters,
                kImageBlocks);
    for (const double loss : {0.01, 0.05})
        for (const bool resend : {false, true}) {
            DatagramFaults faults;
            faults.drop = loss;
            int done = 0;
            int falseDone = 0;
            int inBootloader = 0;
            std::vector<double> times;
            std::printf("  %2.0f %% loss, %-16s", loss * 100,
                        resend ? "with --resend:" : "without:");
            for (int run = 0; run < runs; ++run) {
                const RunResult result =
                    flashThrough(image, kPrinters, faults, resend, unsigned(run + 1));
                done += result.done;
                falseDone += result.falseDone;
                inBootloader += result.doneInBootloader;
                times.push_back(result.seconds);
                std::printf(" %d/8 %.1fs", result.done, result.seconds);
                std::fflush(stdout);
            }
            std::sort(times.begin(), times.end());
            std::printf("  | %d of %d printers done (%.0f %%), median %.1f s, false done: %d, "
                        "done but end frame lost: %d\n",
                        done, runs * kPrinters, 100.0 * done / (runs * kPrinters),
                        times[times.size() / 2], falseDone, inBootloader);
        }
}

void copyRuns(const QString& image, int runs) {
    std::printf("copies: 1 printer x %d blocks, 1 %% duplicated and 1 %% reordered, up to 5 ms "
                "late\n",
                kImageBlocks);
    for (const bool resend : {false, true}) {
        DatagramFaults faults;
        faults.duplicate = 0.01;
        faults.reorder = 0.01;
        faults.delayMaxMs = 5;
        std::printf("  %s\n", resend ? "with --resend:" : "without:");
        for (int run = 0; run < runs; ++run) {
            const RunResult result = flashThrough(image, 1, faults, resend, unsigned(run + 101));
            std::printf("    run %d: %s in %.2f s%s\n", run + 1,
                        result.done == 1 ? "done"
                                         : qPrintable("failed: " + result.failures.value(0)),
                        result.seconds, result.falseDone ? " (FALSE: flash differs)" : "");
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRuns;
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("bench.krvbin"));
    std::string error;
    if (!dir.isValid() || !krvsim::writeTestImage(image.toStdString(), kImageBlocks, error)) {
        std::fprintf(stderr, "cannot write the image: %s\n", error.c_str());
        return 1;
    }
    lossRuns(image, runs);
    copyRuns(image, runs);
    return 0;
}
