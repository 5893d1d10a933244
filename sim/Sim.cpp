#include "sim/Sim.h"
#include "sim/Descriptors.h"
#include "sim/SerialLink.h"
#include "zcomm/LineSpeed.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <QLoggingCategory>

#include "sim/StateFile.h"

// Every log line of the emulator, for programs that embed it (QT_LOGGING_RULES="krv.sim=true").
Q_LOGGING_CATEGORY(lcSim, "krv.sim", QtWarningMsg)

namespace krvsim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunkBytes = 4096;
constexpr std::size_t kDatagramBufferBytes = 2048;
constexpr int kBitsPerByte = 10;            // start bit, 8 data bits, stop bit
constexpr std::uint8_t kTrickleByte = 0x7E; // starts no reply of the bootloader
// How often the serial line is looked at for an exclusive-use mark that a killed host left; less
// often while a host holds the port with a mark (each look then walks the processes' descriptors).
constexpr auto kStaleMarkCheckInterval = std::chrono::milliseconds(100);
constexpr auto kHeldMarkCheckInterval = std::chrono::milliseconds(1000);

sockaddr_in makeAddress(std::uint32_t ip, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(ip);
    address.sin_port = htons(port);
    return address;
}

std::uint16_t boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// A socket of `type` bound to ip:port, non-blocking; -1 with error filled.
int bindSocket(int type, std::uint32_t ip, std::uint16_t port, std::string& error) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = systemError("socket");
        return -1;
    }
    // A listener may take its port back while connections of an earlier run linger. A datagram
    // port is never shared: two printers on one address and bootloader port would each get some
    // of the frames meant for one of them.
    const int on = 1;
    if (type == SOCK_STREAM)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = makeAddress(ip, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
        error = systemError("cannot bind " + formatIpv4(ip) + ":" + std::to_string(port));
        ::close(fd);
        return -1;
    }
    return fd;
}

// An address a printer can have. 0.0.0.0 would take every address of this machine, those of the
// other emulated printers included; multicast and broadcast addresses name no single host.
bool isHostAddress(std::uint32_t ip) {
    constexpr std::uint32_t kFirstMulticastOctet = 224;
    const std::uint32_t firstOctet = ip >> 24;
    return firstOctet != 0 && firstOctet < kFirstMulticastOctet;
}

struct Chunk {
    Bytes bytes;
    std::size_t offset = 0;
    Clock::time_point due;
    std::function<void()> after; // runs once the last byte has been written
};

struct Stream {
    int fd = -1;
    std::deque<Chunk> queue;
    Clock::time_point nextByteAt{}; // pacing: the earliest moment the next byte may leave
    bool blocked = false;           // the last write hit a full buffer: wait for POLLOUT
    std::size_t written = 0;        // bytes written so far
};

struct Datagram {
    Bytes bytes;
    std::uint32_t ip;
    std::uint16_t port;
    Clock::time_point due;
    bool foreign;
};

} // namespace

struct Emulator::Links {
    int wake[2] = {-1, -1};
    // Serial
    Stream serial; // fd: the pty master
    int ptySlave = -1;
    std::string slavePath, symlinkPath;
    int linkClaim = -1; // held while symlinkPath is ours
    // TCP
    int tcpListen = -1;
    Stream tcp; // fd: the host connection
    std::uint32_t tcpIp = 0;
    std::uint16_t tcpPort = 0;
    std::uint32_t tcpPeerIp = 0;
    // UDP bootloader
    int udp = -1;
    int foreignUdp = -1;
    std::uint16_t udpPort = 0;
    std::uint32_t bootPeerIp = 0;
    std::deque<Datagram> udpOut;

    ~Links() {
        for (int* fd :
             {&wake[0], &wake[1], &serial.fd, &ptySlave, &tcpListen, &tcp.fd, &udp, &foreignUdp})
            closeFd(*fd);
        if (!symlinkPath.empty())
            removeSymlink(symlinkPath, slavePath);
        closeFd(linkClaim); // after the removal: nobody may make the link while it still exists
    }
};

// ---- The I/O thread's work -------------------------------------------------------------------

namespace {

// Writes what is due of a stream's queue; returns false when the descriptor failed.
bool flushStream(Stream& s, int paceBitsPerSecond) {
    const Clock::time_point now = Clock::now();
    const auto byteTime = std::chrono::nanoseconds(
        paceBitsPerSecond > 0 ? 1'000'000'000LL * kBitsPerByte / paceBitsPerSecond : 0);
    while (!s.queue.empty() && s.fd >= 0) {
        Chunk& chunk = s.queue.front();
        if (chunk.due > now)
            return true;
        std::size_t allowed = chunk.bytes.size() - chunk.offset;
        Clock::time_point start = std::max(s.nextByteAt, chunk.due);
        if (paceBitsPerSecond > 0) {
            if (start > now)
                return true;
            allowed = std::min<std::size_t>(allowed, (now - start) / byteTime + 1);
        }
        const ssize_t n = ::write(s.fd, chunk.bytes.data() + chunk.offset, allowed);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                s.blocked = errno == EAGAIN;
                return true;
            }
            return false;
        }
        chunk.offset += static_cast<std::size_t>(n);
        s.written += static_cast<std::size_t>(n);
        if (paceBitsPerSecond > 0)
            s.nextByteAt = start + byteTime * n;
        if (chunk.offset < chunk.bytes.size())
            continue;
        std::function<void()> after = std::move(chunk.after);
        s.queue.pop_front();
        if (after)
            after();
    }
    return true;
}

// The moment the stream has something to write next, or nullopt.
std::optional<Clock::time_point> nextWrite(const Stream& s, int paceBitsPerSecond) {
    if (s.queue.empty() || s.fd < 0 || s.blocked)
        return std::nullopt;
    Clock::time_point due = s.queue.front().due;
    if (paceBitsPerSecond > 0)
        due = std::max(due, s.nextByteAt);
    return due;
}

} // namespace

Emulator::Emulator(SimOptions options) : options_(std::move(options)), links_(new Links) {
    core_.SetFaults(options_.faults);
}

Emulator::~Emulator() {
    Stop();
}

void Emulator::notice(const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        notices_.push_back(text);
    }
    if (options_.onNotice)
        options_.onNotice(text);
}

bool Emulator::Start(std::string& error) {
    if (started_) {
        error = "the emulator was started already";
        return false;
    }
    if (!openLinks(error)) {
        links_.reset(new Links); // closes what was opened, removes a symlink made
        return false;
    }
    loadState();
    started_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

bool Emulator::openLinks(std::string& error) {
    Links& l = *links_;
    if (::pipe2(l.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = systemError("pipe");
        return false;
    }
    if (options_.serial) {
        if (!openPseudoTerminal(l.serial.fd, l.ptySlave, l.slavePath, error))
            return false;
        std::string why;
        if (!options_.serialLink.empty()) {
            l.linkClaim = claimLink(options_.serialLink, error);
            if (l.linkClaim < 0)
                return false;
            if (makeSymlink(options_.serialLink, l.slavePath, why)) {
                l.symlinkPath = options_.serialLink;
            } else {
                closeFd(l.linkClaim);
                notice(why + "; the printer's serial port is " + l.slavePath);
            }
        }
    }
    // Without TCP the network block still names the factory address.
    std::uint32_t factoryIp = 0x7F000001;
    std::uint32_t factoryPort = kFactoryTcpPort;
    if (options_.tcp) {
        const auto ip = parseIpv4(options_.tcpHost);
        if (!ip) {
            error = "\"" + options_.tcpHost + "\" is no IPv4 address";
            return false;
        }
        l.tcpListen = bindSocket(SOCK_STREAM, *ip, options_.tcpPort, error);
        if (l.tcpListen < 0)
            return false;
        l.udp = bindSocket(SOCK_DGRAM, *ip, options_.bootPort, error);
        if (l.udp < 0)
            return false;
        l.tcpIp = *ip;
        l.tcpPort = boundPort(l.tcpListen);
        l.udpPort = boundPort(l.udp);
        factoryIp = *ip;
        factoryPort = l.tcpPort;
    }
    std::lock_guard lock(mutex_);
    core_.SetFactoryNetwork(factorySet2Network(factoryIp, factoryPort));
    core_.State().set2Network = core_.FactoryNetwork();
    return true;
}

void Emulator::loadState() {
    if (options_.stateFile.empty())
        return;
    PrinterState& state = core_.State();
    StoredRecords records{state.set1, state.set2Printer, state.set2Network};
    std::string why;
    switch (loadStateFile(options_.stateFile, records, why)) {
    case StateLoad::Loaded: {
        std::lock_guard lock(mutex_);
        state.set1 = records.set1;
        state.set2Printer = records.set2Printer;
        state.set2Network = records.set2Network;
        break;
    }
    case StateLoad::Missing:
        break;
    case StateLoad::Failed:
        notice(why + "; the printer starts with its factory sets");
        break;
    }
}

void Emulator::Stop() {
    if (thread_.joinable()) {
        stopping_ = true;
        const char wake = 1;
        (void)!::write(links_->wake[1], &wake, 1);
        thread_.join();
    }
    std::unique_ptr<Links> old(new Links);
    {
        std::lock_guard lock(mutex_);
        links_.swap(old);
    }
    old.reset(); // closes every descriptor and removes the symlink
}

std::string Emulator::SlavePath() const {
    std::lock_guard lock(mutex_);
    return links_->slavePath;
}

std::string Emulator::SerialLinkPath() const {
    std::lock_guard lock(mutex_);
    return links_->symlinkPath;
}

std::uint16_t Emulator::TcpPort() const {
    std::lock_guard lock(mutex_);
    return links_->tcpPort;
}

std::string Emulator::TcpHost() const {
    std::lock_guard lock(mutex_);
    return links_->tcpListen >= 0 ? formatIpv4(links_->tcpIp) : std::string();
}

std::uint16_t Emulator::BootPort() const {
    std::lock_guard lock(mutex_);
    return links_->udpPort;
}

Bytes Emulator::Received(LinkKind link) const {
    std::lock_guard lock(mutex_);
    return received_[static_cast<int>(link)];
}

void Emulator::ClearReceived() {
    std::lock_guard lock(mutex_);
    for (Bytes& bytes : received_)
        bytes.clear();
}

PrinterState Emulator::State() const {
    std::lock_guard lock(mutex_);
    return core_.State();
}

void Emulator::SetStatus(const StatusBits& bits) {
    std::lock_guard lock(mutex_);
    core_.State().status = bits;
}

void Emulator::SetTexts(const std::string& model, const std::string& maker,
                        const std::string& firmware, const std::string& serialNumber) {
    std::lock_guard lock(mutex_);
    PrinterState& state = core_.State();
    state.model = model;
    state.maker = maker;
    state.firmware = firmware;
    state.serialNumber = serialNumber;
}

void Emulator::SetFaults(const Faults& faults) {
    std::lock_guard lock(mutex_);
    core_.SetFaults(faults);
}

std::vector<std::string> Emulator::Notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
}

// ---- The I/O thread ----------------------------------------------------------------------------

// The I/O thread's work: one object, living as long as the thread, that owns the descriptors
// through Links and hands received bytes to the printer under the emulator's lock.
class Emulator::Runner {
public:
    Runner(SimOptions& options, std::mutex& mutex, PrinterCore& core, Bytes* received,
           Emulator::Links& links, std::function<void(const std::string&)> notice)
        : options_(options), mutex_(mutex), core_(core), received_(received), l_(links),
          notice_(std::move(notice)) {}

    void loop(const std::atomic<bool>& stopping);

private:
    void log(const std::string& line) {
        qCDebug(lcSim, "%s", line.c_str());
        if (options_.onLog)
            options_.onLog(line);
    }
    void record(LinkKind link, std::span<const std::uint8_t> bytes) {
        Bytes& into = received_[static_cast<int>(link)];
        if (into.size() + bytes.size() <= Emulator::kReceivedLimitBytes)
            into.insert(into.end(), bytes.begin(), bytes.end());
    }
    void readSerial();
    void acceptTcp();
    bool readTcp();
    void readUdp();
    void closeTcpConnection(const std::string& why);
    void take(const Outcome& out, Clock::time_point arrived);
    Stream* queueReply(const Reply& reply, Clock::time_point due, const Faults& faults);
    void restart(const RestartValues& values);
    void moveNetworkSockets(std::uint32_t ip, std::uint16_t port);
    void sendDueDatagrams();
    int udpSender(const Faults& faults);
    Faults faults() {
        std::lock_guard lock(mutex_);
        return core_.GetFaults();
    }
    bool serialStalled() const { return Clock::now() < serialStallEnds_; }
    // Paced reception: the bytes read last are still coming in on the wire. What the host
    // wrote meanwhile waits in the line's buffer and is read in one go afterwards, instead of
    // waking this thread for every byte of a byte-wise writer.
    bool serialStillArriving(const Faults& f) const {
        return f.paceReceive && f.paceBitsPerSecond > 0 && Clock::now() < serialReceiveEnds_;
    }
    void noteWireWait(bool arriving);
    std::size_t serialReadLimit(const Faults& f, std::size_t room);
    Clock::time_point pacedArrival(const Faults& f, Clock::time_point arrived, std::size_t bytes);
    void hangUpSerial();
    bool onXonXoff();
    bool lineTakes(std::size_t count, std::vector<std::string>& log);
    void holdHost(bool hold);
    std::optional<Clock::time_point> trickle(const Faults& f);
    std::optional<Clock::time_point> clearStaleMark();

    SimOptions& options_;
    std::mutex& mutex_;
    PrinterCore& core_;
    Bytes* received_;
    Emulator::Links& l_;
    std::function<void(const std::string&)> notice_;
    std::string foreignAddress_; // the address foreignUdp is bound to
    std::size_t serialBytesRead_ = 0;
    bool stalledOnce_ = false;
    Clock::time_point serialStallEnds_{};
    bool hostHeld_ = false;                 // XOFF sent for the running stall, XON still owed
    Clock::time_point serialReceiveEnds_{}; // paceReceive: when the last byte read came in
    bool bytesQueuedBehind_ = false; // paceReceive: bytes waited in the line's buffer meanwhile
    std::optional<Clock::time_point> trickleDue_; // the next junk byte of the trickle fault
    Clock::time_point staleMarkCheckDue_{};       // the next look for a killed host's mark
    std::string flowNote_; // the last flow-control mismatch logged ("" for none)
};

void Emulator::Runner::loop(const std::atomic<bool>& stopping) {
    while (!stopping) {
        const Faults f = faults();
        pollfd fds[6]; // wake, serial, listener, connection, datagrams, claim
        nfds_t count = 0;
        auto add = [&](int fd, short events) {
            if (fd >= 0)
                fds[count++] = pollfd{fd, events, 0};
        };
        add(l_.wake[0], POLLIN);
        const bool arriving = serialStillArriving(f);
        noteWireWait(arriving);
        if (serialStalled() || arriving)
            add(l_.serial.fd, static_cast<short>(l_.serial.blocked ? POLLOUT : 0));
        else
            add(l_.serial.fd, static_cast<short>(POLLIN | (l_.serial.blocked ? POLLOUT : 0)));
        add(l_.tcpListen, POLLIN);
        add(l_.tcp.fd, static_cast<short>(POLLIN | (l_.tcp.blocked ? POLLOUT : 0)));
        add(l_.udp, POLLIN);
        add(l_.linkClaim, POLLIN);

        std::optional<Clock::time_point> next;
        auto consider = [&](std::optional<Clock::time_point> t) {
            if (t && (!next || *t < *next))
                next = t;
        };
        if (!hostHeld_)
            consider(nextWrite(l_.serial, f.paceBitsPerSecond));
        consider(nextWrite(l_.tcp, f.paceBitsPerSecond));
        if (!l_.udpOut.empty())
            consider(l_.udpOut.front().due);
        if (serialStalled())
            consider(serialStallEnds_);
        if (arriving)
            consider(serialReceiveEnds_);
        consider(trickle(f));
        consider(clearStaleMark());
        timespec timeout{};
        if (next) {
            const auto wait = std::max(*next - Clock::now(), Clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            timeout.tv_sec = ns / 1'000'000'000;
            timeout.tv_nsec = ns % 1'000'000'000;
        }
        if (::ppoll(fds, count, next ? &timeout : nullptr, nullptr) < 0 && errno != EINTR) {
            notice_(systemError("poll"));
            return;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (!fds[i].revents)
                continue;
            const int fd = fds[i].fd;
            if (fd == l_.wake[0]) {
                char drain[16];
                while (::read(fd, drain, sizeof drain) > 0) {
                }
            } else if (fd == l_.serial.fd) {
                if (fds[i].revents & POLLOUT)
                    l_.serial.blocked = false;
                if (fds[i].revents & POLLIN)
                    readSerial();
            } else if (fd == l_.tcpListen) {
                acceptTcp();
            } else if (fd == l_.tcp.fd) {
                if (fds[i].revents & POLLOUT)
                    l_.tcp.blocked = false;
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                    readTcp();
            } else if (fd == l_.udp) {
                readUdp();
            } else if (fd == l_.linkClaim) {
                dropClaimProbes(fd); // another emulator asked who holds the link name
            }
        }
        if (hostHeld_ && !serialStalled())
            holdHost(false);
        const std::size_t serialWritten = l_.serial.written;
        if (!hostHeld_ && !flushStream(l_.serial, f.paceBitsPerSecond))
            log(systemError("serial write"));
        if (l_.serial.written != serialWritten && options_.onSerialWire)
            options_.onSerialWire(false, l_.serial.written - serialWritten);
        if (!flushStream(l_.tcp, f.paceBitsPerSecond))
            closeTcpConnection(systemError("write"));
        sendDueDatagrams();
    }
}

// Queues the trickle's junk byte when it is due; returns when the next one is.
std::optional<Clock::time_point> Emulator::Runner::trickle(const Faults& f) {
    bool bootloaderOnSerial = false;
    {
        std::lock_guard lock(mutex_);
        bootloaderOnSerial = core_.State().mode == PrinterMode::Bootloader &&
                             core_.State().bootLink == LinkKind::Serial;
    }
    if (f.trickleMs <= 0 || l_.serial.fd < 0 || !bootloaderOnSerial) {
        trickleDue_.reset();
        return std::nullopt;
    }
    const Clock::time_point now = Clock::now();
    if (trickleDue_ && *trickleDue_ <= now)
        l_.serial.queue.push_back(Chunk{Bytes{kTrickleByte}, 0, now, {}});
    if (!trickleDue_ || *trickleDue_ <= now)
        trickleDue_ = now + std::chrono::milliseconds(f.trickleMs);
    return trickleDue_;
}

// A host killed while it held the port leaves it marked for exclusive use; we keep the slave
// open, so the mark would stay and keep every later host that is not root out. Looked for now
// and then (a host going away is not seen from our side of the line); returns the next look.
std::optional<Clock::time_point> Emulator::Runner::clearStaleMark() {
    if (l_.ptySlave < 0)
        return std::nullopt;
    const Clock::time_point now = Clock::now();
    if (now < staleMarkCheckDue_)
        return staleMarkCheckDue_;
    const StaleMark mark = clearStaleExclusiveUse(l_.ptySlave);
    if (mark == StaleMark::cleared)
        log("serial: the exclusive-use mark of a host that is gone was cleared");
    staleMarkCheckDue_ =
        now + (mark == StaleMark::held ? kHeldMarkCheckInterval : kStaleMarkCheckInterval);
    return staleMarkCheckDue_;
}

// A stall stops reading at its byte: what the host writes meanwhile waits in the line's buffer.
std::size_t Emulator::Runner::serialReadLimit(const Faults& f, std::size_t room) {
    if (f.stallAtByte < 0 || stalledOnce_)
        return room;
    const auto stallAt = static_cast<std::size_t>(f.stallAtByte);
    if (serialBytesRead_ < stallAt)
        return std::min(room, stallAt - serialBytesRead_);
    stalledOnce_ = true;
    serialStallEnds_ = Clock::now() + std::chrono::milliseconds(f.stallMs);
    log("serial: reading nothing for " + std::to_string(f.stallMs) + " ms (fault: stall)");
    if (onXonXoff())
        holdHost(true);
    return 0;
}

// The printer's stored set 2 asks for Xon/Xoff on its serial line.
bool Emulator::Runner::onXonXoff() {
    std::lock_guard lock(mutex_);
    return readField(core_.State().set2Printer, kSet2FlowControlOffset) == kFlowControlXonXoff;
}

// A printer on Xon/Xoff that stops taking bytes sends XOFF, and XON once it takes them again.
// XOFF goes ahead of replies still queued, as a UART sends it, but never into the middle of a
// reply that has started to leave: the host could not tell it from the reply's bytes. Replies
// then wait for the XON, so that it too comes before any of their bytes. Bytes the printer
// receives are never taken for XON or XOFF: they are its commands and records.
void Emulator::Runner::holdHost(bool hold) {
    const bool replyLeaving = !l_.serial.queue.empty() && l_.serial.queue.front().offset > 0;
    if (l_.serial.fd < 0 || (hold && replyLeaving)) {
        hostHeld_ = false;
        return;
    }
    const std::uint8_t flowByte = hold ? kXoff : kXon;
    if (::write(l_.serial.fd, &flowByte, 1) != 1) {
        // An XON that found the line full is sent once it takes bytes again.
        l_.serial.blocked = !hold && errno == EAGAIN;
        hostHeld_ = l_.serial.blocked;
        return;
    }
    hostHeld_ = hold;
    log(hold ? "serial -> XOFF" : "serial -> XON");
}

// While the line is still busy with bytes read earlier, nothing is read. Once it is free, bytes
// already waiting were queued behind the earlier ones (a host writes faster than the wire) and
// follow them without a gap; with none waiting, the next bytes start on an idle line.
void Emulator::Runner::noteWireWait(bool arriving) {
    if (arriving) {
        bytesQueuedBehind_ = true;
        return;
    }
    int waiting = 0;
    if (bytesQueuedBehind_ &&
        (l_.serial.fd < 0 || ::ioctl(l_.serial.fd, FIONREAD, &waiting) != 0 || waiting == 0))
        bytesQueuedBehind_ = false;
}

// A UART takes a byte in a byte time; the chunk is in when its last byte would be.
Clock::time_point Emulator::Runner::pacedArrival(const Faults& f, Clock::time_point arrived,
                                                 std::size_t bytes) {
    if (!f.paceReceive || f.paceBitsPerSecond <= 0)
        return arrived;
    const auto byteTime =
        std::chrono::nanoseconds(1'000'000'000LL * kBitsPerByte / f.paceBitsPerSecond);
    const Clock::time_point start =
        bytesQueuedBehind_ ? serialReceiveEnds_ : std::max(serialReceiveEnds_, arrived);
    bytesQueuedBehind_ = false;
    serialReceiveEnds_ = start + byteTime * bytes;
    return serialReceiveEnds_;
}

void Emulator::Runner::hangUpSerial() {
    log("serial: hang-up (fault)");
    closeFd(l_.serial.fd);
    l_.serial.queue.clear();
    l_.serial.blocked = false;
}

void Emulator::Runner::readSerial() {
    const Faults f = faults();
    std::uint8_t buffer[kReadChunkBytes];
    const std::size_t limit = serialReadLimit(f, sizeof buffer);
    if (limit == 0)
        return;
    const ssize_t n = ::read(l_.serial.fd, buffer, limit);
    if (n <= 0)
        return;
    serialBytesRead_ += static_cast<std::size_t>(n);
    if (options_.onSerialWire)
        options_.onSerialWire(true, static_cast<std::size_t>(n));
    const Clock::time_point arrived = pacedArrival(f, Clock::now(), static_cast<std::size_t>(n));
    std::span<const std::uint8_t> bytes(buffer, static_cast<std::size_t>(n));
    Outcome out;
    bool hangUp = false; // the reply to block frame N leaves, then the line goes
    {
        std::lock_guard lock(mutex_);
        record(LinkKind::Serial, bytes);
        std::vector<std::string> lineLog;
        if (!lineTakes(bytes.size(), lineLog))
            bytes = {};
        if (!bytes.empty())
            out = core_.Feed(LinkKind::Serial, bytes);
        out.log.insert(out.log.begin(), lineLog.begin(), lineLog.end());
        hangUp =
            f.hangUpAfterBlocks >= 0 && !out.replies.empty() &&
            core_.State().mode == PrinterMode::Bootloader &&
            core_.State().programmedBlocks.size() == static_cast<std::size_t>(f.hangUpAfterBlocks);
    }
    take(out, arrived);
    if (!hangUp)
        return;
    if (!l_.serial.queue.empty())
        l_.serial.queue.back().after = [this] { hangUpSerial(); };
    else
        hangUpSerial();
}

// The printer's UART, set up as its set 2 says, takes bytes only from a host whose line matches
// its own: at another speed (with checkLineSpeed) or framed otherwise than 8N1 they arrive as
// framing and parity errors, and the printer answers nothing (the host hears silence, as from a
// real printer). A host on another flow control gets its bytes through; the log says so, once
// for each change of either side. Called under the lock; false when the bytes are lost.
bool Emulator::Runner::lineTakes(std::size_t count, std::vector<std::string>& log) {
    termios host{};
    if (l_.ptySlave < 0 || ::tcgetattr(l_.ptySlave, &host) != 0)
        return true;
    const std::string received = "serial <- " + std::to_string(count) + " byte(s) ";
    if (options_.checkLineSpeed) {
        // Read through termios2: 14400 and 28800 bit/s have no B-constant to report.
        const auto printerSpeed = speedOfCode(core_.State().speedCode);
        const unsigned lineSpeed = lineSpeedOf(l_.ptySlave);
        if (lineSpeed != 0 && printerSpeed && lineSpeed != *printerSpeed) {
            log.push_back(received + "at " + std::to_string(lineSpeed) + " bit/s, printer at " +
                          std::to_string(*printerSpeed) + ": dropped");
            return false;
        }
    }
    if (const std::string framing = framingMismatch(host); !framing.empty()) {
        log.push_back(received + "framed with " + framing + ", printer at 8N1: dropped");
        return false;
    }
    // The bootloader talks without flow control, whatever set 2 says.
    const PrinterState& state = core_.State();
    const std::optional<LineFlowControl> printerFlow =
        state.mode == PrinterMode::Bootloader
            ? LineFlowControl::none
            : flowControlOfCode(readField(state.set2Printer, kSet2FlowControlOffset));
    const LineFlowControl hostFlow = hostFlowControl(host);
    std::string note;
    if (printerFlow && hostFlow != *printerFlow)
        note = std::string("serial: the host's flow control is ") + flowControlName(hostFlow) +
               ", the printer's " + flowControlName(*printerFlow);
    if (note != flowNote_ && !note.empty())
        log.push_back(note);
    flowNote_ = note;
    return true;
}

void Emulator::Runner::acceptTcp() {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(l_.tcpListen, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    if (l_.tcp.fd >= 0) {
        // What the old host sent before it was replaced is still taken.
        while (readTcp()) {
        }
        closeTcpConnection("a new connection replaces it");
    }
    const int on = 1;
    // Each reply (or each byte of a split reply) leaves in its own segment.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    l_.tcp.fd = fd;
    l_.tcp.blocked = false;
    l_.tcpPeerIp = ntohl(peer.sin_addr.s_addr);
    log("tcp: connection from " + formatIpv4(l_.tcpPeerIp) + ":" +
        std::to_string(ntohs(peer.sin_port)));
}

void Emulator::Runner::closeTcpConnection(const std::string& why) {
    if (l_.tcp.fd < 0)
        return;
    log("tcp: connection closed (" + why + ")");
    closeFd(l_.tcp.fd);
    // Replies that can no longer leave are dropped, but not what was to follow them: a restart
    // the printer had decided on still happens when the host hangs up before the answer left.
    std::vector<std::function<void()>> pending;
    for (Chunk& chunk : l_.tcp.queue)
        if (chunk.after)
            pending.push_back(std::move(chunk.after));
    l_.tcp.queue.clear();
    l_.tcp.blocked = false;
    {
        std::lock_guard lock(mutex_);
        core_.DropPending(LinkKind::Tcp);
    }
    for (const auto& after : pending)
        after();
}

// Reads one chunk from the host connection; false when there was nothing to read.
bool Emulator::Runner::readTcp() {
    if (l_.tcp.fd < 0)
        return false;
    std::uint8_t buffer[kReadChunkBytes];
    const ssize_t n = ::read(l_.tcp.fd, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        closeTcpConnection(n == 0 ? "closed by the host" : systemError("read"));
        return false;
    }
    if (n < 0)
        return false;
    const Clock::time_point arrived = Clock::now();
    const std::span<const std::uint8_t> bytes(buffer, static_cast<std::size_t>(n));
    Outcome out;
    {
        std::lock_guard lock(mutex_);
        record(LinkKind::Tcp, bytes);
        out = core_.Feed(LinkKind::Tcp, bytes);
    }
    // A boot request over TCP: the bootloader answers the requester by datagram.
    for (const Reply& reply : out.replies)
        if (reply.link == LinkKind::Udp)
            l_.bootPeerIp = l_.tcpPeerIp;
    take(out, arrived);
    return true;
}

void Emulator::Runner::readUdp() {
    std::uint8_t buffer[kDatagramBufferBytes];
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const ssize_t n = ::recvfrom(l_.udp, buffer, sizeof buffer, MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&peer), &length);
    if (n < 0)
        return;
    const Clock::time_point arrived = Clock::now();
    // A datagram longer than the buffer is no frame; its true length tells the core so.
    const std::size_t size = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer);
    Bytes datagram(buffer, buffer + size);
    if (static_cast<std::size_t>(n) > sizeof buffer)
        datagram.resize(static_cast<std::size_t>(n), 0);
    Outcome out;
    {
        std::lock_guard lock(mutex_);
        record(LinkKind::Udp, datagram);
        out = core_.FeedDatagram(datagram);
    }
    // Replies go to the loader that sent the frame.
    l_.bootPeerIp = ntohl(peer.sin_addr.s_addr);
    take(out, arrived);
}

void Emulator::Runner::take(const Outcome& out, Clock::time_point arrived) {
    for (const std::string& line : out.log)
        log(line);
    const Faults f = faults();
    const Clock::time_point due = arrived + std::chrono::milliseconds(f.replyDelayMs);
    Stream* last = nullptr;
    for (const Reply& reply : out.replies)
        last = queueReply(reply, due, f);
    if (out.restart) {
        // The printer restarts once its 1B 42 answer has left.
        const RestartValues values = *out.restart;
        if (last)
            last->queue.back().after = [this, values] { restart(values); };
        else
            restart(values);
    }
    std::string error;
    if (out.recordsChanged && !options_.stateFile.empty()) {
        StoredRecords records;
        {
            std::lock_guard lock(mutex_);
            const PrinterState& state = core_.State();
            records = StoredRecords{state.set1, state.set2Printer, state.set2Network};
        }
        if (!saveStateFile(options_.stateFile, records, error))
            notice_(error);
    }
    if (out.firmware && !options_.firmwareOut.empty()) {
        if (writeFileAtomically(options_.firmwareOut, *out.firmware, error))
            log("firmware written to " + options_.firmwareOut);
        else
            notice_(error);
    }
}

// Returns the stream whose queue got the reply's last byte, or nullptr (datagram, no connection).
Stream* Emulator::Runner::queueReply(const Reply& reply, Clock::time_point due, const Faults& f) {
    Stream* queued = nullptr;
    due += std::chrono::milliseconds(reply.delayMs);
    // A split reply leaves byte by byte, a little apart, so that the host reads it in pieces.
    std::vector<Bytes> pieces;
    if (f.splitReplies)
        for (std::uint8_t byte : reply.bytes)
            pieces.push_back(Bytes{byte});
    else
        pieces.push_back(reply.bytes);
    for (Bytes& piece : pieces) {
        if (reply.link == LinkKind::Udp) {
            l_.udpOut.push_back(Datagram{std::move(piece), l_.bootPeerIp, options_.bootReplyPort,
                                         due, !f.udpFrom.empty()});
        } else {
            Stream& stream = reply.link == LinkKind::Serial ? l_.serial : l_.tcp;
            if (stream.fd >= 0) {
                stream.queue.push_back(Chunk{std::move(piece), 0, due, {}});
                queued = &stream;
            }
        }
        due += std::chrono::milliseconds(kSplitByteGapMs);
    }
    return queued;
}

int Emulator::Runner::udpSender(const Faults& f) {
    if (f.udpFrom.empty())
        return l_.udp;
    if (l_.foreignUdp >= 0 && foreignAddress_ == f.udpFrom)
        return l_.foreignUdp;
    closeFd(l_.foreignUdp);
    std::string error;
    const auto ip = parseIpv4(f.udpFrom);
    if (ip)
        l_.foreignUdp = bindSocket(SOCK_DGRAM, *ip, 0, error);
    if (l_.foreignUdp < 0) {
        notice_("cannot send datagrams from " + f.udpFrom + (ip ? " (" + error + ")" : "") +
                ": they leave from the printer's address");
        return l_.udp;
    }
    foreignAddress_ = f.udpFrom;
    return l_.foreignUdp;
}

void Emulator::Runner::sendDueDatagrams() {
    const Clock::time_point now = Clock::now();
    while (!l_.udpOut.empty() && l_.udpOut.front().due <= now) {
        const Datagram d = std::move(l_.udpOut.front());
        l_.udpOut.pop_front();
        const int fd = d.foreign ? udpSender(faults()) : l_.udp;
        const sockaddr_in to = makeAddress(d.ip, d.port);
        if (fd < 0 || ::sendto(fd, d.bytes.data(), d.bytes.size(), 0,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
            log(systemError("udp: cannot send to " + formatIpv4(d.ip) + ":" +
                            std::to_string(d.port)));
    }
}

void Emulator::Runner::restart(const RestartValues& values) {
    log("printer restarted");
    if (l_.tcpListen < 0)
        return;
    closeTcpConnection("the printer restarts");
    if (values.tcpPort == 0 || values.tcpPort > 0xFFFF) {
        notice_("stored TCP port " + std::to_string(values.tcpPort) +
                " is no port: the printer keeps listening on " + formatIpv4(l_.tcpIp) + ":" +
                std::to_string(l_.tcpPort));
        return;
    }
    moveNetworkSockets(values.ipAddress, static_cast<std::uint16_t>(values.tcpPort));
}

void Emulator::Runner::moveNetworkSockets(std::uint32_t ip, std::uint16_t port) {
    if (ip == l_.tcpIp && port == l_.tcpPort)
        return;
    std::string error;
    int listener = -1;
    int udp = -1;
    if (ip != l_.tcpIp) {
        // The loaders send frames to the address they sent the boot request to, and tell
        // printers apart by the address replies come from: the bootloader's port moves with the
        // listener, or neither moves.
        if (!isHostAddress(ip))
            error = formatIpv4(ip) + " is no address of a host";
        else if ((listener = bindSocket(SOCK_STREAM, ip, port, error)) >= 0 &&
                 (udp = bindSocket(SOCK_DGRAM, ip, l_.udpPort, error)) < 0)
            closeFd(listener);
        if (listener < 0) {
            // An address of the printer's own network that this machine does not have, or one
            // another printer holds.
            notice_("cannot listen on the stored address (" + error + "): listening on " +
                    formatIpv4(l_.tcpIp) + " instead");
            ip = l_.tcpIp;
        }
    }
    if (listener < 0 && port != l_.tcpPort)
        listener = bindSocket(SOCK_STREAM, ip, port, error);
    if (listener < 0) {
        if (port != l_.tcpPort)
            notice_("cannot move the listener (" + error + "): it stays on " +
                    formatIpv4(l_.tcpIp) + ":" + std::to_string(l_.tcpPort));
        return;
    }
    std::lock_guard lock(mutex_);
    closeFd(l_.tcpListen);
    l_.tcpListen = listener;
    l_.tcpIp = ip;
    l_.tcpPort = port;
    if (udp >= 0) {
        closeFd(l_.udp);
        l_.udp = udp;
    }
    log("tcp: listening on " + formatIpv4(ip) + ":" + std::to_string(port));
}

void Emulator::run() {
    // Paced bytes leave 87 µs apart at 115200 bit/s; the default 50 µs slack of every timed
    // wait would add up to half a byte time to each.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    Runner runner(options_, mutex_, core_, received_, *links_,
                  [this](const std::string& text) { notice(text); });
    runner.loop(stopping_);
}

} // namespace krvsim
