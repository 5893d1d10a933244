/*
 * Runs one IPv4 datagram socket for two threads: the owner binds, sends and stops, while a
 * listener blocks in poll and passes arrivals to the callback. An eventfd polled beside the socket
 * ends that wait. No lock is needed: both descriptors are set before the thread starts and closed
 * only when none runs.
 */
#include "flash/UdpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

TUdpServer::TUdpServer(QObject* owner) : QObject(owner) {
    setObjectName(QStringLiteral("IdUDPServer1"));
}

TUdpServer::~TUdpServer() {
    Deactivate();
}

bool TUdpServer::Activate(std::uint32_t address, std::uint16_t port) {
    // An active server keeps its binding, even when the call names another address or port.
    if (Active())
        return true;
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    local.sin_port = htons(port);
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(sock);
        return false;
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        ::close(sock);
        return false;
    }
    socket_ = sock;
    wake_ = wake;
    try {
        listener_ = std::thread([this] { listen(); });
    } catch (const std::system_error&) {
        ::close(socket_);
        ::close(wake_);
        socket_ = wake_ = -1;
        return false;
    }
    return true;
}

void TUdpServer::Deactivate() {
    if (!Active())
        return;
    // A non-zero count makes the eventfd readable and nothing reads it back, so the wake-up holds
    // even while the listener is busy in OnUDPRead.
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // Closing before the join could leave the listener polling a descriptor number already reused
    // elsewhere.
    listener_.join();
    ::close(socket_);
    ::close(wake_);
    socket_ = wake_ = -1;
}

std::uint16_t TUdpServer::BoundPort() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (!Active() || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

bool TUdpServer::SendBuffer(std::uint32_t host, std::uint16_t port, QByteArrayView bytes) {
    if (!Active())
        return false;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(host);
    peer.sin_port = htons(port);
    const ssize_t sent = ::sendto(socket_, bytes.data(), size_t(bytes.size()), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    return sent == bytes.size();
}

// The listener thread: waits for a datagram or the wake-up, hands each datagram on.
void TUdpServer::listen() {
    char buffer[kMaxDatagramBytes];
    for (;;) {
        pollfd watched[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked before the socket, so a stop wins over datagrams still queued.
        if (watched[1].revents != 0)
            return;
        if ((watched[0].revents & POLLIN) == 0)
            continue;
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        // A datagram longer than the buffer arrives cut to its size; the rest is discarded.
        const ssize_t got = ::recvfrom(socket_, buffer, sizeof buffer, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&sender), &length);
        // Linux may drop a datagram with a bad checksum after poll reported it; MSG_DONTWAIT then
        // gives an error here instead of a wait the eventfd could not end.
        if (got < 0)
            continue;
        // An empty datagram (got is 0) is handed on too. The view points into buffer, which the
        // next datagram overwrites.
        if (OnUDPRead)
            OnUDPRead(QByteArrayView(buffer, got), ntohl(sender.sin_addr.s_addr));
    }
}
