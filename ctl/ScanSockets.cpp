#include "ctl/ScanSockets.h"

#include <QSocketNotifier>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace krvctl {

namespace {

constexpr int kEventsPerWait = 256;

sockaddr_in socketAddress(quint32 address, quint16 port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(address);
    return peer;
}

// A non-blocking socket of `type` connected (or connecting) to address:port: fd or -errno.
int connectSocket(int type, quint32 address, quint16 port) {
    const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    const sockaddr_in peer = socketAddress(address, port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0 &&
        errno != EINPROGRESS) {
        const int error = errno;
        ::close(fd);
        return -error;
    }
    return fd;
}

} // namespace

int raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    constexpr rlim_t kMostCounted = 1 << 30;
    return int(std::min<rlim_t>(limit.rlim_cur, kMostCounted));
}

ScanSockets::ScanSockets() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ < 0) {
        creationError_ = errno;
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(epoll_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [this] { dispatch(); });
}

ScanSockets::~ScanSockets() {
    notifier_.reset();
    for (const auto& [fd, handler] : handlers_)
        ::close(fd);
    for (int fd : closing_)
        ::close(fd);
    if (epoll_ >= 0)
        ::close(epoll_);
}

int ScanSockets::connectTcp(quint32 address, quint16 port) {
    return connectSocket(SOCK_STREAM, address, port);
}

int ScanSockets::connectUdp(quint32 address, quint16 port) {
    return connectSocket(SOCK_DGRAM, address, port);
}

void ScanSockets::watch(int fd, bool wantWritable, Handler handler) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | (wantWritable ? EPOLLOUT : 0u);
    event.data.fd = fd;
    const bool known = handlers_.count(fd) != 0;
    handlers_[fd] = std::move(handler);
    ::epoll_ctl(epoll_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
}

void ScanSockets::close(int fd) {
    if (handlers_.erase(fd) == 0)
        return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    // Inside a dispatch the number must not be taken by a new socket before the batch's other
    // events for the old one are passed over.
    if (dispatching_)
        closing_.push_back(fd);
    else
        ::close(fd);
}

void ScanSockets::dispatch() {
    std::array<epoll_event, kEventsPerWait> events{};
    const int count = ::epoll_wait(epoll_, events.data(), int(events.size()), 0);
    dispatching_ = true;
    for (int at = 0; at < count; ++at) {
        const int fd = events[at].data.fd;
        const auto found = handlers_.find(fd);
        if (found == handlers_.end())
            continue; // closed by an earlier handler of this batch
        const unsigned flags = events[at].events;
        unsigned ready = 0;
        if (flags & EPOLLOUT)
            ready |= writable;
        if (flags & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))
            ready |= readable;
        if (flags & EPOLLERR)
            ready |= failed;
        const Handler handler = found->second; // the handler may close its own socket
        handler(ready);
    }
    dispatching_ = false;
    for (int fd : closing_)
        ::close(fd);
    closing_.clear();
}

int ScanSockets::pendingError(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

ScanSockets::Received ScanSockets::receive(int fd, char* buffer, qint64 size) {
    const ssize_t n = ::recv(fd, buffer, std::size_t(size), 0);
    if (n > 0)
        return {n, false, 0};
    if (n == 0)
        return {0, true, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return {};
    return {0, false, errno};
}

int ScanSockets::send(int fd, const QByteArray& bytes) {
    const ssize_t n = ::send(fd, bytes.constData(), std::size_t(bytes.size()), MSG_NOSIGNAL);
    if (n == bytes.size())
        return 0;
    return n < 0 ? errno : EAGAIN;
}

} // namespace krvctl
