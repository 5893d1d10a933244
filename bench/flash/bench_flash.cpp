// bench_flash: a 200-block flash through each loader against the printer emulator.
//
//   RS-232    the emulator on a pseudo-terminal offered under /dev (needs root), both directions
//             paced at 115200 bit/s. Printed: the time from "Загрузить" to the success box
//             against the wire time of every byte on that path (boot request, 200 block frames,
//             greeting, 200 acknowledgements; the end frame leaves after the box), and the
//             median time from the last byte of a reply leaving the printer to the first byte of
//             the next frame reaching it.
//   Ethernet  boot request over TCP, frames and replies over UDP on 127.0.0.1, the emulator
//             answering at once. Printed: milliseconds a block.
//
// The machine is shared and noisy: run it a few times and compare ratios, never absolute times.

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <vector>

#include "LoopbackPorts.h"
#include "flash/BootProtocol.h"
#include "loader/ComMain.h"
#include "loader/EthMain.h"
#include "sim/Sim.h"
#include "toolkit/core/Messages.h"
#include "toolkit/widgets/Application.h"

using namespace krvload;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBlocks = 200;
constexpr int kLineSpeed = 115200;
constexpr int kBitsPerByte = 10;
constexpr int kFlashLimitMs = 120000;
const QString kComplete = QStringLiteral("Flash programming complete");

QString writeImage(const QTemporaryDir& dir) {
    QByteArray image(kImageMagic);
    for (int i = 0; i < kBlocks * int(kBlockBytes); ++i)
        image += char((i * 7 + 3) & 0xFF);
    image += QByteArray(kTrailerBytes, '\0');
    const QString path = dir.filePath(QStringLiteral("bench.krvbin"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size())
        return {};
    return path;
}

// Runs the event loop until the box with this text was shown; false after the limit.
bool waitForBox(const BoxRecorder& rec, const QString& text) {
    QElapsedTimer waited;
    waited.start();
    while (!rec.texts().contains(text)) {
        if (waited.elapsed() > kFlashLimitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// Picks the image, presses "Загрузить" and runs until the success box: the flash's time in ms,
// or nullopt (with what was shown instead) when it did not succeed in time.
template <typename Window>
std::optional<double> timeFlash(Window& form, const QString& imagePath, const char* link) {
    form.ChooseFileName = [&] { return imagePath; };
    form.SpeedButton1->click();
    BoxRecorder rec;
    QElapsedTimer flash;
    flash.start();
    form.SpeedButton2->click();
    const bool done = waitForBox(rec, kComplete);
    const double totalMs = double(flash.nsecsElapsed()) / 1e6;
    if (!done) {
        std::printf("%s: no success: %s\n", link, qPrintable(rec.texts().join(" | ")));
        return std::nullopt;
    }
    return totalMs;
}

struct WireEvent {
    Clock::time_point at;
    bool received;
};

double medianMs(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool measureSerial(const QString& imagePath) {
    const QString name = QStringLiteral("ttyKRVbench%1").arg(getpid());
    std::mutex lock;
    std::vector<WireEvent> events;
    krvsim::SimOptions options;
    options.serial = true;
    options.serialLink = ("/dev/" + name).toStdString();
    options.faults.paceBitsPerSecond = kLineSpeed;
    options.faults.paceReceive = true;
    options.onSerialWire = [&](bool received, std::size_t) {
        const std::lock_guard<std::mutex> hold(lock);
        events.push_back({Clock::now(), received});
    };
    krvsim::Emulator printer(options);
    std::string error;
    if (!printer.Start(error)) {
        std::printf("RS-232: emulator: %s\n", error.c_str());
        return false;
    }
    loadcom::TForm1 form;
    form.FormCreate();
    form.ComboBox1->setCurrentIndex(form.ComboBox1->findText(name));
    const std::optional<double> totalMs = timeFlash(form, imagePath, "RS-232");
    if (!totalMs)
        return false;
    const qint64 wireBytes = (kBootRequestBytes + qint64(kBlocks) * kFrameBytes) +
                             (kReplyMinBytes + qint64(kBlocks) * kReplyMinBytes);
    const double wireMs = double(wireBytes) * kBitsPerByte * 1000.0 / kLineSpeed;
    // Reply to frame: from the last write of a reply to the next read of the line.
    std::vector<double> gapsMs;
    {
        const std::lock_guard<std::mutex> hold(lock);
        for (std::size_t i = 1; i < events.size(); ++i)
            if (events[i].received && !events[i - 1].received)
                gapsMs.push_back(
                    std::chrono::duration<double, std::milli>(events[i].at - events[i - 1].at)
                        .count());
    }
    // The same span as the printer sees it: from the boot request to the end frame's first byte.
    double lineMs = 0;
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (!events.empty())
            lineMs = std::chrono::duration<double, std::milli>(events.back().at - events.front().at)
                         .count();
    }
    std::printf("RS-232 %d blocks at %d bit/s: %.0f ms, wire time %.0f ms, ratio %.4f "
                "(on the line: %.0f ms, ratio %.4f); reply to next frame: median %.3f ms over "
                "%zu replies\n",
                kBlocks, kLineSpeed, *totalMs, wireMs, *totalMs / wireMs, lineMs, lineMs / wireMs,
                medianMs(gapsMs), gapsMs.size());
    return true;
}

bool measureEthernet(const QString& imagePath) {
    const std::uint16_t replyPort = freeUdpPort();
    krvsim::SimOptions options;
    options.tcp = true;
    options.tcpPort = 0;
    options.bootPort = 0;
    options.bootReplyPort = replyPort;
    krvsim::Emulator printer(options);
    std::string error;
    if (!printer.Start(error)) {
        std::printf("Ethernet: emulator: %s\n", error.c_str());
        return false;
    }
    loadeth::TForm1 form(nullptr, loadeth::TBootPorts{printer.BootPort(), replyPort});
    const char* octets[] = {"127", "0", "0", "1"};
    QLineEdit* edits[] = {form.Edit2, form.Edit3, form.Edit4, form.Edit5};
    for (int i = 0; i < 4; ++i)
        edits[i]->setText(QString::fromLatin1(octets[i]));
    form.Edit6->setText(QString::number(printer.TcpPort()));
    const std::optional<double> totalMs = timeFlash(form, imagePath, "Ethernet");
    if (!totalMs)
        return false;
    std::printf("Ethernet %d blocks over loopback: %.0f ms, %.3f ms a block\n", kBlocks, *totalMs,
                *totalMs / kBlocks);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication app(argc, argv);
    QTemporaryDir dir;
    const QString image = writeImage(dir);
    if (image.isEmpty())
        return 1;
    const bool serial = geteuid() == 0 ? measureSerial(image)
                                       : (std::printf("RS-232: needs root, skipped\n"), true);
    const bool ethernet = measureEthernet(image);
    return serial && ethernet ? 0 : 1;
}
