// krvsim: a KRV-310 printer emulator. Parses the command line, starts the emulator's links
// and waits for Ctrl-C or SIGTERM, then stops it cleanly (which removes the serial symlink).

#include <csignal>
#include <cstdio>
#include <mutex>
#include <pthread.h>

#include "sim/CommandLine.h"
#include "sim/Sim.h"

namespace {

std::mutex outputMutex; // log lines come from the I/O thread, notices from both threads

void printLine(const char* tag, const std::string& text) {
    std::lock_guard lock(outputMutex);
    std::fprintf(stderr, "krvsim: %s%s\n", tag, text.c_str());
}

} // namespace

int main(int argc, char** argv) {
    krvsim::CommandLine c =
        krvsim::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (c.help) {
        std::fputs(krvsim::usageText().c_str(), stdout);
        return 0;
    }
    if (!c.error.empty()) {
        std::fprintf(stderr, "krvsim: %s\nTry 'krvsim --help'.\n", c.error.c_str());
        return 2;
    }
    if (c.verbose)
        c.options.onLog = [](const std::string& line) { printLine("", line); };
    c.options.onNotice = [](const std::string& text) { printLine("note: ", text); };

    // The signals are taken by sigwait() below; every thread started from here inherits the
    // block, so none of them is interrupted by Ctrl-C.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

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
        return 1;
    }
    if (c.options.serial) {
        const std::string link = emulator.SerialLinkPath();
        printLine("serial port ",
                  link.empty() ? emulator.SlavePath() : link + " -> " + emulator.SlavePath());
    }
    if (c.options.tcp)
        printLine("TCP ", emulator.TcpHost() + ":" + std::to_string(emulator.TcpPort()) +
                              ", bootloader frames on UDP port " +
                              std::to_string(emulator.BootPort()));
    int signal = 0;
    sigwait(&signals, &signal);
    printLine("", "stopping");
    emulator.Stop();
    return 0;
}
