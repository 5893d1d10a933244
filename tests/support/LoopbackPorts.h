#pragma once
// Ports of 127.0.0.1 for tests that need a peer refused, or a printer moved to a new port, and
// free UDP ports for a loader's replies.

#include <QtGlobal>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Binds a TCP socket to a port of 127.0.0.1 that the system picks: the port, or 0.
inline quint16 bindToLoopback(int fd) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// A TCP port of 127.0.0.1 that nobody listens on right now: bound, looked at and let go.
inline quint16 freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const quint16 port = bindToLoopback(fd);
    ::close(fd);
    return port;
}

// Whether a UDP port is bound on no local address right now: bound on all of them and let go.
inline bool udpPortFree(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

// The lowest port the system hands out to sockets bound to port 0 (ip_local_port_range).
inline unsigned firstEphemeralPort() {
    unsigned low = 32768;
    if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
        if (std::fscanf(range, "%u", &low) != 1)
            low = 32768;
        std::fclose(range);
    }
    return low;
}

// A UDP port that nobody has bound on any local address right now, for a socket the test binds
// a moment later (a loader's reply port, a relay's frame port). It is taken from below the
// system's ephemeral range: the sockets bound to port 0 meanwhile (an emulator's, a relay's)
// get theirs from that range, so none of them can take this one first. Each call in a process
// gives another port. 0 when none is free.
inline quint16 freeUdpPort() {
    constexpr unsigned kLowest = 10000;
    const unsigned room =
        firstEphemeralPort() > kLowest + 1000 ? firstEphemeralPort() - kLowest : 0;
    static std::atomic<unsigned> next{unsigned(::getpid())};
    for (unsigned tries = 0; tries < room; ++tries) {
        const auto port = quint16(kLowest + next.fetch_add(1) % room);
        if (udpPortFree(port))
            return port;
    }
    return 0;
}
