// How long the configurator's first read exchange takes over a serial line: from the click on
// the connect button until the pages are enabled, against the emulator on a pseudo-terminal,
// once with the emulator answering as fast as it can and once paced at 115200 bit/s.
//
// Prints the median and spread of 50 connects for each, and the time the exchange's bytes need
// on a 115200 bit/s line (10 bits a byte), which the paced figure should stay close to.

#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGroupBox>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "configurator/Main.h"
#include "sim/Sim.h"
#include "toolkit/core/Messages.h"
#include "toolkit/widgets/Application.h"
#include "zcomm/Zcomm.h"

namespace {

constexpr int kConnects = 50;
constexpr int kLineBitsPerSecond = 115200;
constexpr int kBitsPerByte = 10;

struct Figures {
    double medianMs = 0;
    double minMs = 0;
    double maxMs = 0;
    qint64 bytesSent = 0;
    qint64 bytesReceived = 0;
};

// Runs the event loop until `done` holds. Unlike QTest::qWaitFor, which sleeps 10 ms between
// looks, the loop waits in the event dispatcher, so a notification is handled the moment it
// arrives, as in the program itself.
template <typename Predicate> bool runUntil(Predicate done, int timeoutMs) {
    QEventLoop loop;
    QTimer look;
    look.setTimerType(Qt::PreciseTimer);
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    look.start(1);
    loop.exec();
    return done();
}

Figures measure(int paceBitsPerSecond) {
    krvsim::SimOptions options;
    options.serial = true;
    options.faults.paceBitsPerSecond = paceBitsPerSecond;
    krvsim::Emulator printer(options);
    std::string error;
    if (!printer.Start(error)) {
        std::fprintf(stderr, "emulator: %s\n", error.c_str());
        std::exit(1);
    }
    TForm1 form;
    // "/dev/" + "pts/N": the emulator's pseudo-terminal without a link under /dev.
    form.ComboBox2->addItem(QString::fromStdString(printer.SlavePath()).mid(5));
    form.ComboBox2->setCurrentIndex(form.ComboBox2->count() - 1);

    std::vector<double> times;
    Figures figures;
    for (int i = 0; i < kConnects; ++i) {
        printer.ClearReceived();
        QElapsedTimer clock;
        clock.start();
        form.ToggleConnection();
        const bool done = runUntil(
            [&] { return !form.Session->ExchangeRunning() && form.GroupBox8->isEnabled(); }, 10000);
        times.push_back(clock.nsecsElapsed() / 1e6);
        if (!done) {
            std::fprintf(stderr, "connect %d did not finish\n", i);
            std::exit(1);
        }
        figures.bytesSent = qint64(printer.Received(krvsim::LinkKind::Serial).size());
        form.ReleaseSerialPort();
    }
    std::sort(times.begin(), times.end());
    figures.medianMs = times[times.size() / 2];
    figures.minMs = times.front();
    figures.maxMs = times.back();
    // What the printer answers: four texts (header, text, 00), three status bytes, three records.
    const krvsim::PrinterState state = printer.State();
    figures.bytesReceived = qint64(state.model.size() + state.maker.size() + state.firmware.size() +
                                   state.serialNumber.size()) +
                            4 * 2 + 3 + 3 * 256;
    return figures;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication app(argc, argv);
    BoxRecorder boxes; // no box may wait for a click here

    const Figures fast = measure(0);
    const Figures paced = measure(kLineBitsPerSecond);
    const double wireMs =
        double(paced.bytesSent + paced.bytesReceived) * kBitsPerByte * 1000.0 / kLineBitsPerSecond;
    const double repliesWireMs =
        double(paced.bytesReceived) * kBitsPerByte * 1000.0 / kLineBitsPerSecond;

    std::printf("ReadAllSteps over a pty, %d connects each\n", kConnects);
    std::printf("  unpaced emulator:        median %.1f ms (min %.1f, max %.1f)\n", fast.medianMs,
                fast.minMs, fast.maxMs);
    std::printf("  emulator at 115200 bit/s: median %.1f ms (min %.1f, max %.1f)\n", paced.medianMs,
                paced.minMs, paced.maxMs);
    std::printf("  bytes: %lld sent, %lld received; wire time at 115200: %.1f ms both ways, "
                "%.1f ms for the replies alone\n",
                paced.bytesSent, paced.bytesReceived, wireMs, repliesWireMs);
    std::printf("  paced / wire time (both ways): %.2f\n", paced.medianMs / wireMs);
    if (!boxes.boxes.empty())
        std::printf("  unexpected message boxes: %zu\n", boxes.boxes.size());
    return 0;
}
