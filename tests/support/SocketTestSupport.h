#pragma once
// Helpers for the socket component's tests: a plain POSIX peer on 127.0.0.1 to talk to, a
// recorder of the component's error reports, and a component that logs every notification it
// is handed.

#include <QByteArray>
#include <QTest>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "zsocket/Zsocket.h"

namespace zsocket_test {

constexpr int kWaitMs = 5000; // generous: the machine is small and shared

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

inline std::uint16_t localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A blocking descriptor owned by the test.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// A listening peer on 127.0.0.1 with a port of the system's choosing (or the one given).
class Listener {
public:
    explicit Listener(std::uint16_t port = 0, int backlog = 8) {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int on = 1;
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        const sockaddr_in address = loopback(port);
        ok_ =
            ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
            ::listen(fd_.get(), backlog) == 0;
    }
    bool ok() const { return ok_; }
    std::uint16_t port() const { return localPort(fd_.get()); }
    QByteArray portText() const { return QByteArray::number(port()); }
    int fd() const { return fd_.get(); }

    // Waits (running the event loop) for a caller and accepts it.
    Fd accept() {
        if (!QTest::qWaitFor([this] { return readable(); }, kWaitMs))
            return Fd();
        return Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    bool readable() const {
        pollfd entry{fd_.get(), POLLIN, 0};
        return ::poll(&entry, 1, 0) == 1;
    }
    Fd fd_;
    bool ok_ = false;
};

// A plain client connected to port on 127.0.0.1.
inline Fd connectTo(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return Fd();
    return fd;
}

inline bool writeAll(int fd, const QByteArray& bytes) {
    return ::send(fd, bytes.constData(), std::size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
}

// Reads what arrives within the wait (running the event loop meanwhile) until `count` bytes.
inline QByteArray readSome(int fd, qsizetype count) {
    QByteArray got;
    (void)QTest::qWaitFor(
        [&] {
            pollfd entry{fd, POLLIN, 0};
            while (::poll(&entry, 1, 0) == 1 && got.size() < count) {
                char chunk[4096];
                const ssize_t n = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
                if (n <= 0)
                    return true;
                got.append(chunk, n);
            }
            return got.size() >= count;
        },
        kWaitMs);
    return got;
}

// Makes the peer end the connection with a reset rather than in order.
inline void resetConnection(Fd& fd) {
    const linger abortive{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
    fd.reset();
}

struct ErrorReport {
    int code;
    QByteArray text;
    TSocket socket;
    int stateDuringHandler;
};

// Records every OnError call of a component.
struct ErrorLog {
    explicit ErrorLog(TZSocket& socket) {
        socket.OnError = [this, &socket](QObject* sender, int code, const QByteArray& text,
                                         TSocket aSocket) {
            senderWasComponent = senderWasComponent && sender == &socket;
            reports.push_back({code, text, aSocket, socket.State()});
        };
    }
    std::vector<ErrorReport> reports;
    bool senderWasComponent = true;

    int lastCode() const { return reports.empty() ? 0 : reports.back().code; }
    bool waitFor(std::size_t count) {
        return QTest::qWaitFor([&] { return reports.size() >= count; }, kWaitMs);
    }
};

// A component that logs every notification handed to it.
class SpySocket : public TZSocket {
public:
    using TZSocket::TZSocket;
    void WndProc(const TMessage& message) override {
        messages.push_back(message);
        TZSocket::WndProc(message);
    }
    int count(std::uint32_t msg, int event) const {
        int n = 0;
        for (const TMessage& m : messages) {
            if (m.Msg == msg &&
                (msg != WinSock::kSocketMessage || WinSock::SelectEvent(m.LParam) == event))
                ++n;
        }
        return n;
    }
    std::vector<TMessage> messages;
};

// Counts the raises of one event.
struct Counter {
    int count = 0;
    QObject* sender = nullptr;
    TNotifyEvent handler() {
        return [this](QObject* s) {
            ++count;
            sender = s;
        };
    }
};

// ZConnect to `listener` and wait for OnConnect; returns the accepted peer.
inline Fd connectComponent(TZSocket& socket, Listener& listener) {
    socket.SetRemoteAddr("127.0.0.1");
    socket.SetRemotePort(listener.portText());
    bool connected = false;
    socket.OnConnect = [&connected](QObject*) { connected = true; };
    socket.ZConnect();
    Fd peer = listener.accept();
    (void)QTest::qWaitFor([&] { return connected; }, kWaitMs);
    socket.OnConnect = nullptr;
    return connected ? std::move(peer) : Fd();
}

// A resolver that answers only when the test opens its gate: a name server as slow as the test
// needs, without sleeping. Open the gate and wait for `finished` before the test ends.
class SlowResolver {
public:
    explicit SlowResolver(HostLookupResult answer) : state_(std::make_shared<State>()) {
        state_->answer = answer;
    }
    THostResolver resolver() const {
        return [state = state_](const QByteArray&) {
            std::unique_lock lock(state->mutex);
            state->started = true;
            state->opened.wait(lock, [&] { return state->open; });
            state->finished = true;
            return state->answer;
        };
    }
    void open() {
        std::lock_guard lock(state_->mutex);
        state_->open = true;
        state_->opened.notify_all();
    }
    bool finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }
    // Opens the gate and waits until the worker has answered.
    bool release() {
        open();
        return QTest::qWaitFor([this] { return finished(); }, kWaitMs);
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        bool started = false;
        bool finished = false;
        HostLookupResult answer;
    };
    std::shared_ptr<State> state_;
};

inline HostLookupResult loopbackAnswer() {
    return HostFound(htonl(INADDR_LOOPBACK));
}

} // namespace zsocket_test
