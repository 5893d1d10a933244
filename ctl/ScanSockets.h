#pragma once
// The sockets of `krvctl scan tcp`: thousands of non-blocking IPv4 sockets at once, all watched
// through one epoll descriptor, which one QSocketNotifier watches in the event loop. The loop's
// cost per wake-up therefore does not grow with the number of connects in flight.
//
//   connectTcp(address, port)   starts a connect; the descriptor, or −errno when no socket
//                               could be made or the connect failed at once
//   connectUdp(address, port)   a UDP socket connected to address:port: a datagram sent on it
//                               that meets a closed port comes back as ECONNREFUSED (the ICMP
//                               "port unreachable"), seen as `failed` on the watch
//   watch(fd, wantWritable, handler)
//                               the handler runs on the owner's thread, from the event loop,
//                               with what the socket is ready for (writable too only when
//                               asked); a handler may close any socket, its own included
//   close(fd)                   stops the watch and closes the descriptor
//
// The descriptors are the scan's alone; each is closed with close() or by the destructor.
// Nothing here blocks: receive and send return at once.

#include <QByteArray>
#include <QObject>
#include <QtGlobal>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

class QSocketNotifier;

namespace krvctl {

// Raises the soft limit on open descriptors as far as the hard limit allows (the connects in
// flight are bounded by it); returns the soft limit then in force.
int raiseDescriptorLimit();

class ScanSockets {
public:
    enum Ready : unsigned {
        writable = 1u, // a connect ended (successfully or not: see pendingError)
        readable = 2u, // bytes, or the peer's end of the stream
        failed = 4u,   // an error is pending (pendingError says which)
    };
    using Handler = std::function<void(unsigned ready)>;

    ScanSockets();
    ~ScanSockets();
    ScanSockets(const ScanSockets&) = delete;
    ScanSockets& operator=(const ScanSockets&) = delete;

    // The epoll descriptor could be made; else every connect fails.
    bool usable() const { return epoll_ >= 0; }
    // Why the sockets are not usable: the errno of the event descriptor's creation.
    int creationError() const { return creationError_; }

    int connectTcp(quint32 address, quint16 port);
    int connectUdp(quint32 address, quint16 port);
    // `wantWritable`: also wake when the socket can be written (a connect in progress).
    void watch(int fd, bool wantWritable, Handler handler);
    void close(int fd);

    // The socket's pending error (0: none; a connect that ended without one is established).
    static int pendingError(int fd);
    struct Received {
        qint64 bytes = 0;        // read into the buffer; 0 when nothing waits
        bool peerClosed = false; // the peer ended the stream
        int error = 0;           // errno of a failed read
    };
    static Received receive(int fd, char* buffer, qint64 size);
    // Sends the bytes whole: 0, or the errno why not (EAGAIN when the socket has no room: a
    // request of a few bytes on a fresh connection always has).
    static int send(int fd, const QByteArray& bytes);

private:
    void dispatch();

    int epoll_ = -1;
    int creationError_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unordered_map<int, Handler> handlers_;
    std::vector<int> closing_; // closed during a dispatch: their descriptors go after it
    bool dispatching_ = false;
};

} // namespace krvctl
