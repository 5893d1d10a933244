// krvsim: a KRV-310 printer emulator. Parses the command line, starts the emulator's links
// and waits for Ctrl-C or SIGTERM, then stops it cleanly (which removes the serial symlink).

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <pthread.h>

#include "sim/CommandLine.h"
#include "sim/Sim.h"
#include "sim/TestImage.h"
#include "toolkit/core/CommandLine.h"
#include "toolkit/core/Files.h"

namespace {

constexpr int kExitLinkFailed = 1;

std::mutex outputMutex;       // log lines come from the I/O thread, notices from both threads
std::FILE* logFile = nullptr; // --log-file
bool timestampLines = false;  // -v: every log line carries the time it was written

std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + n, sizeof text - n, ".%03d ", static_cast<int>(ms.count() % 1000));
    return text;
}

void printLine(const char* tag, const std::string& text) {
    std::lock_guard lock(outputMutex);
    const std::string time = timestampLines ? timestamp() : std::string();
    std::fprintf(stderr, "krvsim: %s%s%s\n", time.c_str(), tag, text.c_str());
    if (logFile) {
        std::fprintf(logFile, "%s%s%s\n", timestamp().c_str(), tag, text.c_str());
        std::fflush(logFile);
    }
}

int makeImage(const krvsim::CommandLine& c) {
    std::string error;
    if (!krvsim::writeTestImage(c.makeImagePath, c.makeImageBlocks, error)) {
        std::fprintf(stderr, "krvsim: %s\n", error.c_str());
        return kExitLinkFailed;
    }
    std::printf("%s: a firmware image of %d blocks; program it with krvload-com or krvload-eth\n",
                c.makeImagePath.c_str(), c.makeImageBlocks);
    return kExitOk;
}

// The commands that open the windows on the printer's serial port, ready to paste.
void printSerialCommands(const krvsim::Emulator& emulator) {
    const std::string link = emulator.SerialLinkPath();
    const std::string port = link.empty() ? emulator.SlavePath() : link;
    printLine("serial port ", link.empty() ? port : link + " -> " + emulator.SlavePath());
    printLine("configure it with: ", "krvconfig --port " + port);
    printLine("flash it with:     ", "krvload-com --port " + port);
}

} // namespace

int main(int argc, char** argv) {
    krvsim::CommandLine c =
        krvsim::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!c.error.empty()) {
        std::fprintf(stderr, "krvsim: %s\nTry 'krvsim --help'.\n", c.error.c_str());
        return kExitBadUsage;
    }
    if (c.help) {
        std::fputs(krvsim::usageText().c_str(), stdout);
        return kExitOk;
    }
    if (c.version) {
        std::printf("krvsim %s\n", ProgramVersion());
        return kExitOk;
    }
    if (!c.makeImagePath.empty())
        return makeImage(c);
    if (!c.options.stateFile.empty()) {
        if (const std::string why = krvsim::checkStateFile(c.options.stateFile); !why.empty()) {
            std::fprintf(stderr, "krvsim: --state: %s\n", why.c_str());
            return kExitBadUsage;
        }
    }
    if (!c.logFile.empty() && !(logFile = std::fopen(c.logFile.c_str(), "a"))) {
        std::fprintf(stderr, "krvsim: cannot open the log file %s\n", c.logFile.c_str());
        return kExitBadUsage;
    }
    timestampLines = c.verbose;
    if (c.verbose || logFile)
        c.options.onLog = [](const std::string& line) { printLine("", line); };
    c.options.onNotice = [](const std::string& text) { printLine("note: ", text); };

    // The signals are taken by sigwait() below; every thread started from here inherits the
    // block, so none of them is interrupted by Ctrl-C.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // A state or firmware file beyond the file size limit is then an error the log names, not
    // the end of the emulator.
    files::ignoreFileSizeSignal();

    krvsim::Emulator emulator(c.options);
    krvsim::PrinterState defaults;
    emulator.SetTexts(c.model.empty() ? defaults.model : c.model,
                      c.maker.empty() ? defaults.maker : c.maker,
                      c.firmware.empty() ? defaults.firmware : c.firmware,
                      c.serialNumber.empty() ? defaults.serialNumber : c.serialNumber);
    emulator.SetStatus(c.status);
    std::string error;
    if (!emulator.Start(error)) {
        std::fprintf(stderr, "krvsim: %s\n", error.c_str());
        return kExitLinkFailed;
    }
    if (c.options.serial)
        printSerialCommands(emulator);
    if (c.options.tcp)
        printLine("TCP ", emulator.TcpHost() + ":" + std::to_string(emulator.TcpPort()) +
                              ", bootloader frames on UDP port " +
                              std::to_string(emulator.BootPort()));
    int signal = 0;
    sigwait(&stopSignals, &signal);
    printLine("", "stopping");
    emulator.Stop();
    return kExitOk;
}
