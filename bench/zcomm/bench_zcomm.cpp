// Figures for the serial component over a pseudo-terminal (no line speed limits it):
//   1. round trip: WriteComm of a 3-byte request, the peer answers 1 byte, OnDataAvailable runs;
//      median and p99 over kRoundTrips. This is the notification path a printer reply takes.
//   2. throughput of the loader's byte-wise WriteComm for 1 MiB.
// Goals: median round trip under 0.2 ms; byte-wise writing at least 200 KB/s (twenty times what
// a 115200 bit/s line carries), so that the software is never the bottleneck.

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "PtyPair.h"
#include "toolkit/widgets/Application.h"
#include "zcomm/Zcomm.h"

namespace {

constexpr int kRoundTrips = 10000;
constexpr int kWarmUpRoundTrips = 200;
// The size is shared by sender and peer: answerRequests counts in units of it, so a request of any
// other length would bring too few or too many replies and upset the one-reply-per-request
// exchange.
constexpr int kRequestBytes = 3;
constexpr int kThroughputBytes = 1 << 20;

void configure(TZComm& comm, const PtyPair& pty) {
    comm.Port = pty.slavePath();
    comm.BaudRate = 115200;
    comm.XOuputFlowCtl = false;
    comm.XInputFlowCtl = false;
    comm.EnableParity = false;
}

// The printer: answers every 3-byte request with one byte.
void answerRequests(int master, const std::atomic<bool>& stop) {
    // Carries a partial request over to the next read, since a terminal delivers a byte stream
    // without message borders. Reads of 2 and then 4 bytes leave 2 pending, then make 6, which
    // gives two replies.
    int pending = 0;
    char buf[64];
    while (!stop.load()) {
        pollfd p = {master, POLLIN, 0};
        // The 50 ms limit lets the loop look at stop again when nothing arrives, so the join in
        // measureRoundTrips returns soon after stop is set.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0)
            continue;
        pending += int(n);
        for (; pending >= kRequestBytes; pending -= kRequestBytes)
            (void)!::write(master, "\x06", 1);
    }
}

// Takes a copy because it sorts. With 10000 values, 0.99 picks index 9900, while 1.0 gives 10000
// and is held to 9999, the maximum. The vector must not be empty.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size())));
    return values[index];
}

bool measureRoundTrips() {
    PtyPair pty;
    TZComm comm;
    configure(comm, pty);
    // Checked before the peer thread starts, so this early return leaves no thread to join.
    if (!pty.isOpen() || comm.OpenConnection() != 1)
        return false;
    std::atomic<bool> stop{false};
    std::thread peer(answerRequests, pty.master(), std::cref(stop));

    std::vector<double> microseconds;
    microseconds.reserve(kRoundTrips);
    int done = 0;
    QElapsedTimer clock;
    const char request[kRequestBytes] = {0x10, 0x04, 0x01}; // DLE EOT 1, a status request
    auto send = [&] {
        clock.start();
        comm.WriteComm(request, kRequestBytes);
    };
    // Each reply sends the next request, so one request at most is under way and a single clock
    // can time them all.
    comm.OnDataAvailable = [&](QObject*) {
        char reply[16];
        if (comm.ReadComm(reply, sizeof reply) < 1)
            return;
        const double us = double(clock.nsecsElapsed()) / 1000.0;
        // The first 200 replies are counted but not recorded. Replies 201 to 10200 are, which
        // gives exactly kRoundTrips samples.
        if (++done > kWarmUpRoundTrips)
            microseconds.push_back(us);
        if (done < kWarmUpRoundTrips + kRoundTrips)
            send();
        else
            QCoreApplication::quit();
    };
    // The first request goes out from inside the event loop, which must be running for a later
    // quit() to end it.
    QTimer::singleShot(0, send);
    QTimer::singleShot(120000, [] { QCoreApplication::quit(); }); // never hang
    QCoreApplication::exec();
    // stop has to be set before the join, or the peer would loop on; the join comes before pty
    // goes out of scope because the thread still polls its master.
    stop = true;
    peer.join();
    comm.CloseConnection();
    // The count falls short when the 120 s timer ends the loop first. Returning here also keeps an
    // empty vector away from percentile.
    if (microseconds.size() != size_t(kRoundTrips)) {
        std::printf("round trip: only %zu of %d completed\n", microseconds.size(), kRoundTrips);
        return false;
    }
    std::printf("round trip (3-byte request, 1-byte reply, OnDataAvailable) over %d:\n",
                kRoundTrips);
    std::printf("  median %.1f us, p99 %.1f us, max %.1f us\n", percentile(microseconds, 0.5),
                percentile(microseconds, 0.99), percentile(microseconds, 1.0));
    return true;
}

bool measureByteWiseThroughput() {
    PtyPair pty;
    TZComm comm(nullptr, TWriteMode::byte_wise);
    configure(comm, pty);
    if (!pty.isOpen() || comm.OpenConnection() != 1)
        return false;
    std::vector<char> data(kThroughputBytes);
    // Neighbouring bytes differ by 31 modulo 256 (7, 38, 69 and so on), so a lost or doubled byte
    // shifts the pattern and shows up in the peer's comparison.
    for (int i = 0; i < kThroughputBytes; ++i)
        data[size_t(i)] = char(i * 31 + 7);
    std::atomic<long> received{0};
    std::atomic<bool> intact{true};
    // Reads while WriteComm is still writing, because the terminal's buffer holds far less than 1
    // MiB. Both threads use data, which no longer changes from here on.
    std::thread peer([&] {
        char buf[65536];
        long at = 0;
        while (at < kThroughputBytes) {
            pollfd p = {pty.master(), POLLIN, 0};
            // Three seconds of silence end the thread, so lost bytes lead to a short count instead
            // of a join that never returns.
            if (::poll(&p, 1, 3000) <= 0)
                break;
            const ssize_t n = ::read(pty.master(), buf, sizeof buf);
            for (ssize_t i = 0; i < n; ++i)
                if (buf[i] != data[size_t(at + i)])
                    intact = false;
            at += n > 0 ? n : 0;
            received = at;
        }
    });
    QElapsedTimer clock;
    clock.start();
    const int written = comm.WriteComm(data.data(), kThroughputBytes);
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    // Joined before the connection closes, so the peer can drain what is still buffered, and
    // before received and intact are reported.
    peer.join();
    comm.CloseConnection();
    std::printf(
        "byte-wise WriteComm of %d bytes: %d written in %.3f s = %.0f KB/s, peer got %ld%s\n",
        kThroughputBytes, written, seconds, double(written) / 1000.0 / seconds, received.load(),
        intact ? " intact" : " CORRUPTED");
    return written == kThroughputBytes && received == kThroughputBytes && intact;
}

} // namespace

int main(int argc, char** argv) {
    // Must precede the TApplication, as Qt picks its platform plugin while the application object
    // is constructed. A value already in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication app(argc, argv);
    // The single & runs both measurements even if one fails, where && would skip the second.
    const bool ok = measureRoundTrips() & measureByteWiseThroughput();
    return ok ? 0 : 1;
}
