#include "zsocket/Zsocket.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "toolkit/core/Guard.h"
#include "toolkit/core/Messages.h"
#include "zsocket/WinSockErrors.h"

Q_LOGGING_CATEGORY(lcZSocket, "krv.zsocket", QtWarningMsg)

using namespace WinSock;

namespace {

const QString kErrorBoxCaption = QStringLiteral("Error: TZSocket");
// Between the context and the error text the box shows a line feed, then a carriage return.
constexpr char kContextSeparator[] = "\n\r";
constexpr int kLingerFieldMask = 0xFFFF; // the linger record's two fields are 16-bit

// Port of a RemotePort/LocalPort text: a TCP service name first, else its leading decimal
// digits (0 when there are none, or when they do not fit a port).
std::uint16_t portFromText(const QByteArray& text) {
    servent entry{};
    servent* found = nullptr;
    std::array<char, 1024> scratch{};
    if (::getservbyname_r(text.constData(), "tcp", &entry, scratch.data(), scratch.size(),
                          &found) == 0 &&
        found != nullptr)
        return ntohs(std::uint16_t(found->s_port));
    long value = 0;
    for (char digit : text) {
        if (digit < '0' || digit > '9')
            break;
        value = value * 10 + (digit - '0');
        if (value > 0xFFFF)
            return 0;
    }
    return std::uint16_t(value);
}

// A dotted IPv4 address (the forms inet_addr() takes). False for anything else.
bool parseDottedAddress(const QByteArray& text, in_addr* address) {
    return !text.isEmpty() && ::inet_aton(text.constData(), address) != 0;
}

QByteArray dottedAddress(in_addr address) {
    std::array<char, INET_ADDRSTRLEN> text{};
    ::inet_ntop(AF_INET, &address, text.data(), text.size());
    return QByteArray(text.data());
}

// The socket's own end (local == true) or its peer's; false when the socket layer has none.
bool socketEnd(TSocket socket, bool local, sockaddr_in* address) {
    if (socket == kNoSocket)
        return false;
    socklen_t length = sizeof(*address);
    auto* raw = reinterpret_cast<sockaddr*>(address);
    const int result =
        local ? ::getsockname(socket, raw, &length) : ::getpeername(socket, raw, &length);
    return result == 0 && address->sin_family == AF_INET;
}

// Errors with which a connection attempt ends, as opposed to a connect() call made wrongly.
// Linux may finish a loopback attempt inside connect(); such an outcome is still delivered as
// a notification after ZConnect returned, as the owners expect.
bool isConnectOutcome(int posixErrno) {
    switch (posixErrno) {
    case ECONNREFUSED:
    case ETIMEDOUT:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ECONNRESET:
    case ECONNABORTED:
        return true;
    default:
        return false;
    }
}

// ZConnect's blocking look-up: Timeout, but never longer than the connect limit, since the
// window waits for it.
std::chrono::milliseconds connectLookupLimit(int timeoutSeconds) {
    const std::chrono::milliseconds connectLimit(TZSocket::kConnectLimitMs);
    if (timeoutSeconds <= 0)
        return connectLimit;
    return std::min(connectLimit, std::chrono::milliseconds(std::int64_t(timeoutSeconds) * 1000));
}

std::optional<std::chrono::milliseconds> lookupLimit(int timeoutSeconds) {
    if (timeoutSeconds <= 0)
        return std::nullopt;
    return std::chrono::milliseconds(std::int64_t(timeoutSeconds) * 1000);
}

int timerInterval(int timeoutSeconds) {
    return int(std::min<std::int64_t>(std::int64_t(timeoutSeconds) * 1000, INT_MAX));
}

// ioctlsocket's three commands, by their Windows numbers and by the platform's.
int platformIoctl(int command) {
    constexpr int kWinFionbio = int(0x8004667Eu);
    constexpr int kWinFionread = int(0x4004667Fu);
    constexpr int kWinSiocatmark = int(0x40047307u);
    if (command == kWinFionbio || command == int(FIONBIO))
        return int(FIONBIO);
    if (command == kWinFionread || command == int(FIONREAD))
        return int(FIONREAD);
    if (command == kWinSiocatmark || command == int(SIOCATMARK))
        return int(SIOCATMARK);
    return -1;
}

} // namespace

// The readiness watch of one socket: what asks the socket layer for notifications.
//
// The notifiers are switched off while a notification is out and switched on again by the call
// that answers it: a receive for FD_READ, accept for FD_ACCEPT, a send that found no room for
// FD_WRITE. So an owner that leaves bytes unread or a
// closed connection open gets one notification, not a busy loop.
struct TZSocket::Watch {
    enum class Role { connecting, established, listening };

    TSocket socket = kNoSocket;
    Role role = Role::established;
    std::uint64_t serial = 0;    // tells a watch from a later one on a reused descriptor
    bool connectPending = false; // connect() issued, outcome not yet seen
    bool ended = false;          // closed in order or failed: no more read notifications
    QSocketNotifier* reader = nullptr;
    QSocketNotifier* writer = nullptr;
};

TZSocket::TZSocket(QObject* owner, TReadNotification readNotification)
    : QObject(owner), readNotification_(readNotification), resolver_(SystemHostLookup) {
    // The time limit arrives as WM_TIMER with timer number 10, like every other notification
    // of the component, so that WndProc is the one place that dispatches them.
    timeLimit_.OnTimer = [this](QObject*) { WndProc({WM_TIMER, kTimeLimitTimerId, 0}); };
}

TZSocket::~TZSocket() {
    cancelLookup();
    while (!watches_.empty())
        stopNotifications(watches_.begin()->first);
    for (TSocket socket : ownSockets_)
        ::close(socket);
}

// ---- Notifications ------------------------------------------------------------------------------

int TZSocket::askNotifications(TSocket socket, int mask) {
    stopNotifications(socket);
    if (mask == 0)
        return 0;
    int type = 0;
    socklen_t typeLength = sizeof(type);
    if (::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0)
        return lastErrorFromErrno(errno);
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0)
        return lastErrorFromErrno(errno);

    auto watch = std::make_unique<Watch>();
    watch->socket = socket;
    watch->serial = nextWatchSerial_++;
    if (mask & FD_ACCEPT)
        watch->role = Watch::Role::listening;
    else if (mask & FD_CONNECT)
        watch->role = Watch::Role::connecting;
    const std::uint64_t serial = watch->serial;

    watch->reader = new QSocketNotifier(socket, QSocketNotifier::Read, this);
    connect(watch->reader, &QSocketNotifier::activated, this,
            [this, socket, serial] { RunGuarded([&] { onReadable(socket, serial); }); });
    if (watch->role != Watch::Role::listening) {
        watch->writer = new QSocketNotifier(socket, QSocketNotifier::Write, this);
        connect(watch->writer, &QSocketNotifier::activated, this,
                [this, socket, serial] { RunGuarded([&] { onWritable(socket, serial); }); });
    }
    // A connecting socket first waits for the outcome (writable); reading starts after it. An
    // accepted socket reports room to write once at the start: the owner may send at once.
    if (watch->role == Watch::Role::connecting) {
        watch->connectPending = true;
        watch->reader->setEnabled(false);
    }
    watches_[socket] = std::move(watch);
    qCDebug(lcZSocket) << "notifications on" << socket << "mask" << mask;
    return 0;
}

void TZSocket::stopNotifications(TSocket socket) {
    auto found = watches_.find(socket);
    if (found == watches_.end())
        return;
    // deleteLater: this may run inside one of these notifiers' own signals.
    for (QSocketNotifier* notifier : {found->second->reader, found->second->writer}) {
        if (notifier != nullptr) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }
    watches_.erase(found);
}

TZSocket::Watch* TZSocket::findWatch(TSocket socket, std::uint64_t serial) {
    auto found = watches_.find(socket);
    if (found == watches_.end() || found->second->serial != serial)
        return nullptr;
    return found->second.get();
}

void TZSocket::endWatch(Watch& watch) {
    watch.ended = true;
    watch.connectPending = false;
    watch.reader->setEnabled(false);
    if (watch.writer != nullptr)
        watch.writer->setEnabled(false);
}

// Readable: a caller waits (listening socket), or bytes, the peer's close or a reset arrived.
// A one-byte peek tells which, as the socket layer's FD_READ / FD_CLOSE did.
void TZSocket::onReadable(TSocket socket, std::uint64_t serial) {
    Watch* watch = findWatch(socket, serial);
    if (watch == nullptr)
        return;
    watch->reader->setEnabled(false);
    if (watch->role == Watch::Role::listening) {
        notify(socket, FD_ACCEPT, 0);
        return;
    }
    char probe = 0;
    const ssize_t seen = ::recv(socket, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (seen > 0) {
        notify(socket, FD_READ, 0);
        return;
    }
    if (seen == 0) {
        endWatch(*watch);
        notify(socket, FD_CLOSE, 0);
        return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        watch->reader->setEnabled(true); // nothing after all: keep watching
        return;
    }
    const int failure = errno;
    endWatch(*watch);
    notify(socket, FD_CLOSE, lastErrorFromErrno(failure), failure);
}

// Writable: the outcome of a connection attempt, or room again after a send found none.
void TZSocket::onWritable(TSocket socket, std::uint64_t serial) {
    Watch* watch = findWatch(socket, serial);
    if (watch == nullptr)
        return;
    watch->writer->setEnabled(false);
    if (!watch->connectPending) {
        notify(socket, FD_WRITE, 0);
        return;
    }
    watch->connectPending = false;
    int outcome = 0;
    socklen_t length = sizeof(outcome);
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &outcome, &length) != 0)
        outcome = errno;
    if (outcome != 0) {
        endWatch(*watch);
        notify(socket, FD_CONNECT, lastErrorFromErrno(outcome), outcome);
        return;
    }
    watch->reader->setEnabled(true);
    if (!notify(socket, FD_CONNECT, 0) || findWatch(socket, serial) == nullptr)
        return; // the owner destroyed the component or closed the socket in OnConnect
    notify(socket, FD_WRITE, 0);
}

// Hands one socket notification to WndProc, with the errno behind its error code for the error
// path's value. False when the component did not survive it.
bool TZSocket::notify(TSocket socket, int event, int error, int posixErrno) {
    qCDebug(lcZSocket) << "notification" << socket << "event" << event << "error" << error;
    QPointer<TZSocket> alive(this);
    const int outer = std::exchange(notifiedErrno_, posixErrno); // an owner's modal box nests
    WndProc({kSocketMessage, std::uintptr_t(socket), MakeSelectReply(event, error)});
    if (alive.isNull())
        return false;
    notifiedErrno_ = outer;
    return true;
}

void TZSocket::reportConnectOutcomeLater(TSocket socket, int posixErrno) {
    const int code = lastErrorFromErrno(posixErrno);
    auto found = watches_.find(socket);
    if (found == watches_.end()) {
        systemFailure(socketHandle_, "ZConnect (connect)", posixErrno);
        return;
    }
    endWatch(*found->second);
    const std::uint64_t serial = found->second->serial;
    QMetaObject::invokeMethod(
        this,
        [this, socket, serial, code, posixErrno] {
            RunGuarded([&] {
                if (findWatch(socket, serial) != nullptr)
                    notify(socket, FD_CONNECT, code, posixErrno);
            });
        },
        Qt::QueuedConnection);
}

void TZSocket::askNextRead(TSocket socket) {
    auto found = watches_.find(socket);
    if (found == watches_.end())
        return;
    Watch& watch = *found->second;
    if (!watch.ended && !watch.connectPending && watch.role != Watch::Role::listening)
        watch.reader->setEnabled(true);
}

void TZSocket::askRoomToWrite(TSocket socket) {
    auto found = watches_.find(socket);
    if (found != watches_.end() && !found->second->ended && found->second->writer != nullptr)
        found->second->writer->setEnabled(true);
}

bool TZSocket::connectPending(TSocket socket) const {
    auto found = watches_.find(socket);
    return found != watches_.end() && found->second->connectPending;
}

void TZSocket::WndProc(const TMessage& message) {
    switch (message.Msg) {
    case kSocketMessage:
        WSAsyncSelect(message);
        break;
    case kNameLookupMessage:
        WMNameDNS(message);
        break;
    case WM_TIMER:
        if (message.WParam == kTimeLimitTimerId)
            WMTimer(message);
        break;
    default:
        break;
    }
}

void TZSocket::WSAsyncSelect(const TMessage& message) {
    const int event = SelectEvent(message.LParam);
    const int error = SelectError(message.LParam);
    if (error > 10000) {
        // The errno travels beside the message only when the notification came from the
        // socket layer and matches the code; a message made up by a caller has none.
        const int behind = WinSockErrorFromErrno(notifiedErrno_) == error ? notifiedErrno_ : 0;
        reportFailure(TSocket(message.WParam), "WSAsyncSelect", {error, behind, {}, {}});
        return;
    }
    switch (event) {
    case FD_READ:
        readNotification();
        break;
    case FD_WRITE:
        raise(OnOKToWrite);
        break;
    case FD_ACCEPT:
        raise(OnConnectionRequest);
        break;
    case FD_CONNECT:
        raise(OnConnect);
        break;
    case FD_CLOSE:
        raise(OnClose);
        break;
    default:
        break; // FD_OOB and anything else: nothing
    }
}

void TZSocket::readNotification() {
    if (readNotification_ == TReadNotification::plain) {
        raise(OnDataAvailable);
        return;
    }
    std::vector<char> scratch(std::size_t(std::max(0, bufferSize_)), 0);
    const ssize_t seen =
        ::recv(socketHandle_, scratch.data(), scratch.size(), MSG_PEEK | MSG_DONTWAIT);
    bytesAvailable_ = seen > 0 ? int(seen) : 0;
    if (bytesAvailable_ > 0)
        raise(OnDataAvailable);
}

void TZSocket::raise(const TNotifyEvent& event) {
    if (event)
        event(this);
}

// ---- Name look-ups and the time limit -----------------------------------------------------------

void TZSocket::GetRemoteName(const QByteArray& name) {
    if (name.isEmpty()) {
        SocketError(socketHandle_, "GetRemoteName: Invalid Name", lastError_);
        return;
    }
    cancelLookup(); // a new request replaces one still running
    SetTimeout();
    lookupAddress_ = 0;
    state_ = kStateResolving;
    try {
        lookup_ = HostLookupRequest::start(resolver_, name);
    } catch (const std::system_error& failure) {
        systemFailure(socketHandle_, "GetRemoteName", failure.code().value());
        return;
    }
    const HostLookupRequest* request = lookup_.get();
    lookup_->deliverTo(this, [this, request](const HostLookupResult& result) {
        RunGuarded([&] {
            if (lookup_.get() != request)
                return; // cancelled or replaced meanwhile
            lookup_.reset();
            lookupAddress_ = result.address;
            WndProc({kNameLookupMessage, 0, MakeSelectReply(0, result.error)});
        });
    });
}

void TZSocket::WMNameDNS(const TMessage& message) {
    ResetTimeout();
    if (SelectError(message.LParam) != 0) {
        raise(OnNameLookupFailed);
        return;
    }
    in_addr address{};
    address.s_addr = lookupAddress_;
    remoteAddr_ = dottedAddress(address);
    state_ = kStateResolved;
    raise(OnNameResolved);
}

int TZSocket::ZAsyncCancel() {
    ResetTimeout();
    int result = 0;
    if (lookup_) {
        cancelLookup();
    } else {
        lastError_ = kWsaEInval;
        result = -1;
    }
    state_ = kStateCancelled;
    return result;
}

void TZSocket::cancelLookup() {
    if (!lookup_)
        return;
    lookup_->abandon();
    lookup_.reset();
}

void TZSocket::SetTimeout() {
    if (timeout_ <= 0)
        return;
    timeLimit_.SetEnabled(false); // restart a running limit
    timeLimit_.SetInterval(timerInterval(timeout_));
    timeLimit_.SetEnabled(true);
}

void TZSocket::ResetTimeout() {
    timeLimit_.SetEnabled(false);
}

void TZSocket::WMTimer(const TMessage&) {
    timeLimit_.SetEnabled(false);
    if (OnTimeout) {
        OnTimeout(this);
        return;
    }
    if (!lookup_)
        return; // nothing is waiting for the network
    cancelLookup();
    SocketError(socketHandle_, "WMTimer", kErrorTimeLimit);
}

// ---- Connection lifecycle -----------------------------------------------------------------------

void TZSocket::ZConnect() {
    state_ = kStateConnecting;
    if (remotePort_.isEmpty()) {
        SocketError(0, "ZConnect", kErrorNoPort);
        return;
    }
    if (remoteAddr_.isEmpty()) {
        SocketError(0, "ZConnect", kErrorNoAddress);
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(portFromText(remotePort_));
    if (!parseDottedAddress(remoteAddr_, &address.sin_addr)) {
        // The one wait of the component: getaddrinfo on a worker, at most Timeout seconds.
        std::optional<HostLookupResult> found;
        try {
            auto request = HostLookupRequest::start(resolver_, remoteAddr_);
            found = request->waitFor(connectLookupLimit(timeout_));
            if (!found) {
                // Out of time: as WMTimer would, minus the asynchronous look-up it leaves alone.
                request->abandon();
                if (OnTimeout)
                    OnTimeout(this);
                else
                    SocketError(socketHandle_, "WMTimer", kErrorTimeLimit);
                return;
            }
        } catch (const std::system_error& failure) {
            // No thread for the look-up: it failed, for the system's reason.
            found = HostLookupFailure(EAI_SYSTEM, failure.code().value());
        }
        if (found->kind != THostLookupKind::found) {
            reportFailure(0, "ZConnect (gethostbyname)",
                          {kErrorHostNotFound, 0, found->systemText, found->kind});
            return;
        }
        address.sin_addr.s_addr = found->address;
    }

    dropPreviousSocket();
    socketHandle_ = makeStreamSocket("ZConnect (socket)");
    if (const int code = askNotifications(socketHandle_, kConnectMask); code != 0)
        SocketError(socketHandle_, "ZConnect (WSAAsyncSelect)", code);
    if (::connect(socketHandle_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
            0 &&
        errno != EINPROGRESS) {
        const int failure = errno;
        if (isConnectOutcome(failure))
            reportConnectOutcomeLater(socketHandle_, failure);
        else
            systemFailure(socketHandle_, "ZConnect (connect)", failure);
    } else {
        limitConnectAttempt(socketHandle_);
    }
    state_ = kStateConnected;
}

// A printer that is off or behind a dead link answers no SYN, and the kernel would go on
// trying for about two minutes. The attempt ends after kConnectLimitMs instead, as a failed one.
void TZSocket::limitConnectAttempt(TSocket socket) {
    auto found = watches_.find(socket);
    if (found == watches_.end() || !found->second->connectPending)
        return; // no watch, or the attempt already ended
    const std::uint64_t serial = found->second->serial;
    QTimer::singleShot(kConnectLimitMs, this, [this, socket, serial] {
        RunGuarded([&] {
            Watch* watch = findWatch(socket, serial);
            if (watch == nullptr || !watch->connectPending)
                return; // closed, or the outcome came in time
            qCDebug(lcZSocket) << "connect on" << socket << "ran out of time";
            endWatch(*watch);
            notify(socket, FD_CONNECT, kWsaETimedOut, ETIMEDOUT);
        });
    });
}

void TZSocket::ZListen() {
    if (localPort_ == "0") {
        SocketError(socketHandle_, "ZListen (NULL port)", kErrorNoPort);
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(portFromText(localPort_));
    if (!parseDottedAddress(limitAddr_, &address.sin_addr))
        address.sin_addr.s_addr = htonl(INADDR_ANY);

    listenSocketHandle_ = makeStreamSocket("ZListen (socket)");
    if (listenSocketHandle_ != kNoSocket) {
        // A port must be listened on again at once after a restart, while old connections of
        // it still linger in TIME_WAIT; Linux allows that only with SO_REUSEADDR (which still
        // refuses a second listener on the same port).
        const int on = 1;
        ::setsockopt(listenSocketHandle_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    if (::bind(listenSocketHandle_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
        0)
        systemFailure(listenSocketHandle_, "ZListen (bind)", errno);
    if (::listen(listenSocketHandle_, listenBacklog_) != 0)
        systemFailure(listenSocketHandle_, "ZListen (listen)", errno);
    if (const int code = askNotifications(listenSocketHandle_, kListenMask); code != 0)
        SocketError(listenSocketHandle_, "ZListen (WSAASyncSelect)", code);
    state_ = kStateListening;
}

TSocket TZSocket::ZAccept() {
    state_ = kStateAccepting;
    sockaddr_in caller{};
    socklen_t length = sizeof(caller);
    socketHandle_ =
        ::accept4(listenSocketHandle_, reinterpret_cast<sockaddr*>(&caller), &length, SOCK_CLOEXEC);
    const int failure = errno;
    // accept() asks for the next FD_ACCEPT.
    if (auto found = watches_.find(listenSocketHandle_); found != watches_.end())
        found->second->reader->setEnabled(true);
    if (socketHandle_ < 0) {
        socketHandle_ = kNoSocket;
        systemFailure(kNoSocket, "ZAccept", failure);
    } else {
        ownSockets_.insert(socketHandle_);
        qCDebug(lcZSocket) << "accepted" << socketHandle_ << "from"
                           << dottedAddress(caller.sin_addr);
    }
    if (const int code = askNotifications(socketHandle_, kAcceptMask); code != 0)
        SocketError(socketHandle_, "ZAccept (WSAASyncSelect)", code);
    state_ = kStateConnected;
    return socketHandle_;
}

void TZSocket::ZCancelListen() {
    stopNotifications(listenSocketHandle_);
    if (listenSocketHandle_ != kNoSocket)
        ::shutdown(listenSocketHandle_, SHUT_RDWR);
    if (const int code = closeSocket(listenSocketHandle_); code != 0)
        SocketError(listenSocketHandle_, "ZCancelListen (closesocket)", code);
    listenSocketHandle_ = kNoSocket;
    state_ = kStateClosed;
}

void TZSocket::ZClose() {
    stopNotifications(socketHandle_);
    if (const int code = closeSocket(socketHandle_); code != 0)
        SocketError(socketHandle_, "ZClose (closesocket)", code);
    socketHandle_ = kNoSocket;
    state_ = kStateClosed;
}

// The socket a new connect replaces: usually one whose attempt failed, which stays SocketHandle
// (State 9) until then so that the owner can still look at it. Nothing else refers to it once
// SocketHandle moves on, so it is closed here, quietly, instead of staying open for the
// component's whole life.
void TZSocket::dropPreviousSocket() {
    if (socketHandle_ == kNoSocket || ownSockets_.count(socketHandle_) == 0)
        return;
    stopNotifications(socketHandle_);
    (void)closeSocket(socketHandle_);
    socketHandle_ = kNoSocket;
}

// A new IPv4 stream socket, kept among the component's own; kNoSocket (reported) on failure.
TSocket TZSocket::makeStreamSocket(const QByteArray& context) {
    const TSocket socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        systemFailure(kNoSocket, context, errno);
        return kNoSocket;
    }
    ownSockets_.insert(socket);
    return socket;
}

// 0, or the error code. close() is final even when interrupted (Linux frees the descriptor).
int TZSocket::closeSocket(TSocket socket) {
    if (socket == kNoSocket)
        return lastErrorFromErrno(EBADF);
    ownSockets_.erase(socket);
    if (::close(socket) != 0 && errno != EINTR)
        return lastErrorFromErrno(errno);
    return 0;
}

QByteArray TZSocket::GetRemoteAddr(TSocket socket) const {
    sockaddr_in address{};
    return socketEnd(socket, true, &address) ? dottedAddress(address.sin_addr) : QByteArray();
}

std::uint16_t TZSocket::GetRemotePort(TSocket socket) const {
    sockaddr_in address{};
    return socketEnd(socket, true, &address) ? ntohs(address.sin_port) : 0;
}

QByteArray TZSocket::GetPeerAddr() const {
    sockaddr_in address{};
    return socketEnd(socketHandle_, false, &address) ? dottedAddress(address.sin_addr)
                                                     : QByteArray();
}

std::uint16_t TZSocket::GetPeerPort() const {
    sockaddr_in address{};
    return socketEnd(socketHandle_, false, &address) ? ntohs(address.sin_port) : 0;
}

QByteArray TZSocket::GetLocalHostName() const {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0)
        return {};
    return QByteArray(name.data());
}

QByteArray TZSocket::GetLocalAddr() const {
    const QByteArray kNoAddress("0.0.0.0");
    const QByteArray name = GetLocalHostName();
    if (name.isEmpty())
        return kNoAddress;
    try {
        auto request = HostLookupRequest::start(resolver_, name);
        const std::optional<HostLookupResult> found = request->waitFor(lookupLimit(timeout_));
        if (!found) {
            request->abandon();
            return kNoAddress;
        }
        if (found->error != 0)
            return kNoAddress;
        in_addr address{};
        address.s_addr = found->address;
        return dottedAddress(address);
    } catch (const std::system_error&) {
        return kNoAddress;
    }
}

// ---- Data transfer ------------------------------------------------------------------------------

int TZSocket::ZSend(TSocket socket, const void* buffer, int count) {
    if (socket == kNoSocket)
        return 0;
    return sendAndReport(socket, buffer, count, 0, "ZSend (send)");
}

int TZSocket::ZSendUrgent(TSocket socket, const void* buffer, int count) {
    if (socket == kNoSocket)
        return 0;
    return sendAndReport(socket, buffer, count, MSG_OOB, "ZSend (send)");
}

void TZSocket::SetText(const QByteArray& text) {
    const qsizetype end = text.indexOf('\0');
    const QByteArray bytes = end < 0 ? text : text.left(end);
    sendAndReport(socketHandle_, bytes.constData(), int(bytes.size()), 0, "SetText (send)");
}

int TZSocket::sendAndReport(TSocket socket, const void* buffer, int count, int flags,
                            const QByteArray& context) {
    if (count < 0 || (buffer == nullptr && count > 0)) {
        lastError_ = count < 0 ? kWsaEInval : kWsaEFault;
        SocketError(socketHandle_, context, lastError_);
        return -1;
    }
    const ssize_t sent = ::send(socket, buffer, std::size_t(count), flags | MSG_NOSIGNAL);
    if (sent < 0) {
        int failure = errno;
        if (failure == EAGAIN || failure == EWOULDBLOCK) {
            if (connectPending(socket))
                failure = ENOTCONN; // not connected yet: owners wait for FD_CONNECT
            else
                askRoomToWrite(socket); // OnOKToWrite once there is room again
        }
        systemFailure(socketHandle_, context, failure);
        return -1;
    }
    if (sent == count)
        raise(OnSendComplete);
    return int(sent);
}

int TZSocket::ZReceive(TSocket socket, void* buffer, int count) {
    return receiveAndReport(socket, buffer, count, 0, "ZReceive");
}

int TZSocket::ZReceiveUrgent(TSocket socket, void* buffer, int count) {
    return receiveAndReport(socket, buffer, count, MSG_OOB, "ZReceiveUrgent");
}

int TZSocket::receiveAndReport(TSocket socket, void* buffer, int count, int flags,
                               const QByteArray& context) {
    count = std::min(count, bufferSize_);
    if (socket == kNoSocket)
        return -1;
    if (count < 0 || (buffer == nullptr && count > 0)) {
        lastError_ = count < 0 ? kWsaEInval : kWsaEFault;
        SocketError(socketHandle_, context, lastError_);
        return -1;
    }
    const ssize_t received = ::recv(socket, buffer, std::size_t(count), flags);
    const int failure = errno;
    askNextRead(socket);
    if (flags & MSG_OOB)
        bytesAvailable_ = 0;
    else if (received > 0)
        takeFromBytesAvailable(int(received));
    if (received < 0) {
        systemFailure(socketHandle_, context, failure);
        return -1;
    }
    return int(received);
}

int TZSocket::ZPeek(TSocket, void* buffer, int count) {
    count = std::min(count, bufferSize_);
    if (count < 0 || (buffer == nullptr && count > 0)) {
        lastError_ = count < 0 ? kWsaEInval : kWsaEFault;
        return -1;
    }
    const ssize_t seen = ::recv(socketHandle_, buffer, std::size_t(count), MSG_PEEK | MSG_DONTWAIT);
    if (seen < 0) {
        lastErrorFromErrno(errno);
        return -1;
    }
    return int(seen);
}

QByteArray TZSocket::Text() {
    if (socketHandle_ == kNoSocket) {
        bytesAvailable_ = 0;
        return {};
    }
    std::vector<char> scratch(std::size_t(std::max(0, bufferSize_)), 0);
    const ssize_t received = ::recv(socketHandle_, scratch.data(), scratch.size(), 0);
    if (received < 0)
        lastErrorFromErrno(errno);
    askNextRead(socketHandle_);
    if (received <= 0)
        return {};
    takeFromBytesAvailable(int(received));
    lastText_ =
        QByteArray(scratch.data(), qsizetype(::strnlen(scratch.data(), std::size_t(received))));
    return lastText_;
}

void TZSocket::takeFromBytesAvailable(int received) {
    bytesAvailable_ = std::max(0, bytesAvailable_ - received);
}

// ---- Options ------------------------------------------------------------------------------------

int TZSocket::SetSocketOption(TSocket socket, int on, int seconds) {
    linger record{};
    record.l_onoff = on & kLingerFieldMask;
    record.l_linger = seconds & kLingerFieldMask;
    if (::setsockopt(socket, SOL_SOCKET, SO_LINGER, &record, sizeof(record)) != 0) {
        lastErrorFromErrno(errno);
        return -1;
    }
    return 0;
}

int TZSocket::GetSocketOption(TSocket socket, int level, int name, void* value, int& length) {
    if (length < 0) {
        lastError_ = kWsaEFault;
        return -1;
    }
    socklen_t size = socklen_t(length);
    if (::getsockopt(socket, level, name, value, &size) != 0) {
        lastErrorFromErrno(errno);
        return -1;
    }
    length = int(size);
    return 0;
}

int TZSocket::IOCtl(TSocket socket, int command, std::uint32_t& argument) {
    const int request = platformIoctl(command);
    const bool backToBlocking = request == int(FIONBIO) && argument == 0;
    if (request < 0 || (backToBlocking && watches_.count(socket) != 0)) {
        lastError_ = kWsaEInval;
        return -1;
    }
    int value = int(argument);
    if (::ioctl(socket, static_cast<unsigned long>(request), &value) != 0) {
        lastErrorFromErrno(errno);
        return -1;
    }
    argument = std::uint32_t(value);
    return 0;
}

// ---- Error path ---------------------------------------------------------------------------------

int TZSocket::lastErrorFromErrno(int posixErrno) {
    lastError_ = WinSockErrorFromErrno(posixErrno);
    return lastError_;
}

// A failure of a socket-layer call, with the errno behind it.
void TZSocket::systemFailure(TSocket socket, const QByteArray& context, int posixErrno) {
    reportFailure(socket, context, {lastErrorFromErrno(posixErrno), posixErrno, {}, {}});
}

void TZSocket::SocketError(TSocket socket, const QByteArray& context, int code) {
    reportFailure(socket, context, {code, 0, {}, {}});
}

void TZSocket::reportFailure(TSocket socket, const QByteArray& context, TSocketFailure failure) {
    if (failure.systemError != 0)
        failure.systemText = QString::fromLocal8Bit(std::strerror(failure.systemError));
    const int code = failure.code;
    lastFailure_ = std::move(failure);
    state_ = kStateError;
    const QByteArray text = SocketErrorText(code);
    qCDebug(lcZSocket) << "error" << context << code << text << "socket" << socket;
    if (OnError) {
        OnError(this, code, text, socket);
        return;
    }
    ApplicationMessageBox(QString::fromLatin1(context + kContextSeparator + text),
                          kErrorBoxCaption);
}

QByteArray TZSocket::SocketErrorText(int code) {
    return WinSockErrorText(code);
}
