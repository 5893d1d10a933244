#include "UdpRelay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReorderHoldMs = 50; // a datagram held back goes at the latest this much later
constexpr int kMaxDatagramBytes = 2048;
enum CountIndex { kPassed, kDropped, kDuplicated, kReordered };

sockaddr_in addressOf(std::uint32_t host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(host);
    address.sin_port = htons(port);
    return address;
}

// A UDP socket bound to host:port (0: any); -1 with `error` set when it cannot be.
int boundSocket(std::uint32_t host, std::uint16_t port, QString& error) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    const sockaddr_in address = addressOf(host, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = QStringLiteral("cannot bind UDP port %1: %2")
                    .arg(port)
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t portOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

} // namespace

// The datagrams on their way, by the time they leave, and one held back per direction.
struct UdpRelay::Queue {
    struct Pending {
        Direction direction;
        std::vector<char> bytes;
    };
    std::multimap<Clock::time_point, Pending> waiting;
    std::optional<Pending> heldBack[2];
    Clock::time_point heldUntil[2];
    std::mt19937 random[2];
    int seen[2] = {0, 0};
};

UdpRelay::UdpRelay(const Endpoints& endpoints, const DatagramFaults& faults,
                   bool unnumberAcknowledgements)
    : endpoints_(endpoints), faults_(faults), unnumber_(unnumberAcknowledgements) {
    loaderSide_ = boundSocket(endpoints.printerAddress, endpoints.framePort, error_);
    if (loaderSide_ < 0)
        return;
    printerSide_ = boundSocket(INADDR_ANY, 0, error_);
    if (printerSide_ < 0)
        return;
    replyPort_ = portOf(printerSide_);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
}

UdpRelay::~UdpRelay() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        thread_.join();
    }
    for (const int fd : {loaderSide_, printerSide_, stop_})
        if (fd >= 0)
            ::close(fd);
}

bool UdpRelay::Start(std::uint32_t bootloaderAddress, std::uint16_t bootloaderFramePort) {
    if (!bound() || stop_ < 0 || thread_.joinable())
        return false;
    bootloaderAddress_ = bootloaderAddress;
    bootloaderPort_ = bootloaderFramePort;
    thread_ = std::thread([this] { run(); });
    return true;
}

UdpRelay::Counts UdpRelay::counts(Direction direction) const {
    const auto& c = counts_[direction];
    return {c[kPassed].load(), c[kDropped].load(), c[kDuplicated].load(), c[kReordered].load()};
}

void UdpRelay::run() {
    Queue queue;
    queue.random[toPrinter].seed(faults_.seed * 2u);
    queue.random[toLoader].seed(faults_.seed * 2u + 1u);

    const auto send = [this](const Queue::Pending& pending) {
        const bool toTheLoader = pending.direction == toLoader;
        const sockaddr_in to = toTheLoader
                                   ? addressOf(endpoints_.loaderAddress, endpoints_.loaderReplyPort)
                                   : addressOf(bootloaderAddress_, bootloaderPort_);
        ::sendto(toTheLoader ? loaderSide_ : printerSide_, pending.bytes.data(),
                 pending.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };

    // One datagram in: its fate drawn in a fixed order (drop, copy, hold back, delays), so that
    // the same stream meets the same faults whatever the timing.
    const auto arrive = [&](Direction direction, std::vector<char> bytes) {
        std::mt19937& random = queue.random[direction];
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        std::uniform_int_distribution<int> delay(faults_.delayMinMs,
                                                 std::max(faults_.delayMinMs, faults_.delayMaxMs));
        const double dropDraw = chance(random);
        const double copyDraw = chance(random);
        const double holdDraw = chance(random);
        const int delays[2] = {delay(random), delay(random)};
        const int n = ++queue.seen[direction];
        auto& count = counts_[direction];
        ++count[kPassed];
        const bool everyNth = faults_.dropEvery > 0 && n >= faults_.dropFrom &&
                              (n - faults_.dropFrom) % faults_.dropEvery == 0;
        if (everyNth || dropDraw < faults_.drop) {
            ++count[kDropped];
            return;
        }
        if (unnumber_ && direction == toLoader && bytes.size() >= 4 && bytes[0] == 'O' &&
            bytes[1] == 'K')
            bytes[2] = bytes[3] = 0;
        const Clock::time_point now = Clock::now();
        const int copies = copyDraw < faults_.duplicate ? 2 : 1;
        if (copies == 2)
            ++count[kDuplicated];
        Clock::time_point last = now;
        bool heldThis = false;
        for (int copy = 0; copy < copies; ++copy) {
            const Clock::time_point due = now + std::chrono::milliseconds(delays[copy]);
            last = std::max(last, due);
            if (copy == 0 && holdDraw < faults_.reorder && !queue.heldBack[direction]) {
                ++count[kReordered];
                queue.heldBack[direction] = Queue::Pending{direction, bytes};
                queue.heldUntil[direction] = now + std::chrono::milliseconds(kReorderHoldMs);
                heldThis = true;
                continue;
            }
            queue.waiting.emplace(due, Queue::Pending{direction, bytes});
        }
        // One held back before this one goes right after it.
        if (!heldThis && queue.heldBack[direction]) {
            queue.waiting.emplace(last, std::move(*queue.heldBack[direction]));
            queue.heldBack[direction].reset();
        }
    };

    for (;;) {
        const Clock::time_point now = Clock::now();
        for (int direction : {toPrinter, toLoader})
            if (queue.heldBack[direction] && queue.heldUntil[direction] <= now) {
                queue.waiting.emplace(now, std::move(*queue.heldBack[direction]));
                queue.heldBack[direction].reset();
            }
        while (!queue.waiting.empty() && queue.waiting.begin()->first <= now) {
            send(queue.waiting.begin()->second);
            queue.waiting.erase(queue.waiting.begin());
        }
        Clock::time_point next = Clock::time_point::max();
        if (!queue.waiting.empty())
            next = queue.waiting.begin()->first;
        for (int direction : {toPrinter, toLoader})
            if (queue.heldBack[direction])
                next = std::min(next, queue.heldUntil[direction]);
        int timeoutMs = -1;
        if (next != Clock::time_point::max())
            timeoutMs = int(std::max<long long>(
                0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));

        pollfd watched[3] = {
            {loaderSide_, POLLIN, 0}, {printerSide_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(watched, 3, timeoutMs) < 0 && errno != EINTR)
            return;
        if (watched[2].revents != 0)
            return;
        for (int side = 0; side < 2; ++side) {
            if ((watched[side].revents & POLLIN) == 0)
                continue;
            for (;;) {
                char buffer[kMaxDatagramBytes];
                const ssize_t got = ::recv(watched[side].fd, buffer, sizeof buffer, 0);
                if (got < 0)
                    break;
                arrive(side == 0 ? toPrinter : toLoader, std::vector<char>(buffer, buffer + got));
            }
        }
    }
}
