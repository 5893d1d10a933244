#pragma once
// TZSocket — the suite's TCP component: one connection to a printer, opened as a client
// (ZConnect) or by accepting a caller on a listening socket (ZListen, ZAccept).
//
// Everything happens on the owner's (GUI) thread. The socket is non-blocking; readiness is
// watched by QSocketNotifiers and turned into the component's socket notifications (FD_CONNECT,
// FD_READ, FD_WRITE, FD_ACCEPT, FD_CLOSE), which WndProc hands to WSAsyncSelect, and from there
// to the owner's events. Operations never wait for the network, with two exceptions, both
// bounded by Timeout: ZConnect's look-up of a host name (also by kConnectLimitMs) and reading
// LocalAddr. So the time limit guards only name look-ups; sends, receives, connect and accept
// return at once and leave it alone. A connection attempt itself has its own limit,
// kConnectLimitMs, after which it ends as failed.
//
// State (State()):
//
//                     ┌─ no RemotePort / RemoteAddr / unknown host (codes 1, 2, 3) ──► 9
//    any ─ZConnect──► 7
//                     └─ attempt started ──► 8 ──► OnConnect            (stays 8)
//                                              ├─► OnClose              (stays 8, socket open)
//                                              └─► attempt failed ──► 9, OnError
//    any ─GetRemoteName──► 5 ──► found: 6, OnNameResolved
//                              ├─► not found: 5, OnNameLookupFailed
//                              └─► ZAsyncCancel: 10
//    any ─ZListen──► 3 (9 after LocalPort "0") ──► caller waits: OnConnectionRequest (stays 3)
//    any ─ZAccept──► 11 ──► 8
//    any ─ZClose / ZCancelListen──► 1
//    any ─any reported error──► 9
//
// Nothing forbids an operation in any state; owners test State() themselves (8 = connected or
// connecting). Both owners call ZClose only when State() is 8.
//
// Which codes a failure reports (the error path: State 9, then OnError, or without an OnError
// handler a message box captioned "Error: TZSocket" showing context "\n\r" text):
//   1  ZConnect "ZConnect" (no RemotePort); ZListen "ZListen (NULL port)" (LocalPort "0")
//   2  ZConnect "ZConnect" (no RemoteAddr)
//   3  ZConnect "ZConnect (gethostbyname)" (host name not found)
//   4  "WMTimer": the time limit ended a name look-up and no OnTimeout handler is set
//   10004 ... 11004  Windows Sockets numbers, from the socket layer (errno mapped, see
//   WinSockErrors.h): 10061 refused and 10060 timed out (context "WSAsyncSelect", after ZConnect
//   returned), 10054 reset by the peer ("WSAsyncSelect"), 10035 nothing to receive or no room to
//   send ("ZReceive", "ZSend (send)"), 10057 a send before the connection is established,
//   10058 a send after the peer went away, 10038 no socket ("SetText (send)", "ZClose
//   (closesocket)"), 10048/10049 address in use / not local ("ZListen (bind)").
// Every text comes from SocketErrorText(); codes 1 to 4 read "Not a WinSock error".
//
// Threads: the component starts one short-lived worker thread per host-name look-up, which runs
// getaddrinfo() and hands back its result; nothing else runs off the GUI thread, and every event
// is raised on it. SIGPIPE is never raised: every send passes MSG_NOSIGNAL.

#include <QByteArray>
#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "toolkit/core/Component.h"
#include "toolkit/core/Timer.h"
#include "zsocket/HostLookup.h"

// A socket handle: the POSIX descriptor, kNoSocket (−1) for none.
using TSocket = int;
inline constexpr TSocket kNoSocket = -1;

// How a read notification reaches OnDataAvailable; chosen by the program that owns the socket.
enum class TReadNotification {
    // krvconfig: OnDataAvailable is raised for every read notification; the handler receives.
    // A notification that finds nothing makes that receive fail with 10035, which is reported.
    plain,
    // krvload-eth: the notification first peeks (up to BufferSize bytes) and sets
    // BytesAvailable to what it saw; OnDataAvailable is raised only when that is above 0.
    peeking,
};

// A notification handed to WndProc: message number and two parameters (for a socket message,
// the socket and the event with its error code; see MakeSelectReply).
struct TMessage {
    std::uint32_t Msg = 0;
    std::uintptr_t WParam = 0;
    std::intptr_t LParam = 0;
};

// Numbers that reach the component's interface in messages. Owners and tests compare against
// them, so they are fixed values of the interface, not whatever the socket layer uses.
namespace WinSock {
inline constexpr int FD_READ = 0x01;
inline constexpr int FD_WRITE = 0x02;
inline constexpr int FD_OOB = 0x04;
inline constexpr int FD_ACCEPT = 0x08;
inline constexpr int FD_CONNECT = 0x10;
inline constexpr int FD_CLOSE = 0x20;

inline constexpr std::uint32_t WM_TIMER = 0x113;
inline constexpr std::uint32_t WM_USER = 0x400;
inline constexpr std::uint32_t kSocketMessage = WM_USER;         // WParam socket, LParam event
inline constexpr std::uint32_t kNameLookupMessage = WM_USER + 1; // LParam error in the high 16 bits
inline constexpr std::uintptr_t kTimeLimitTimerId = 10;          // WM_TIMER's WParam

// LParam of a socket or look-up message: event in the low 16 bits, error code in the high 16.
constexpr std::intptr_t MakeSelectReply(int event, int error) {
    return std::intptr_t((std::uint32_t(error & 0xFFFF) << 16) | std::uint32_t(event & 0xFFFF));
}
constexpr int SelectEvent(std::intptr_t lParam) {
    return int(lParam & 0xFFFF);
}
constexpr int SelectError(std::intptr_t lParam) {
    return int((lParam >> 16) & 0xFFFF);
}
} // namespace WinSock

// OnError(Sender, error, errorstr, aSocket): the code, its text (without the context) and the
// socket the report concerns (0 or kNoSocket where the operation had none).
using TSocketErrorEvent =
    std::function<void(QObject* Sender, int error, const QByteArray& errorstr, TSocket aSocket)>;

// The failure the component reported last, as a value for an owner that words failures for its
// user itself: OnError's code, the system's error behind it and the system's own words for it.
struct TSocketFailure {
    int code = 0;        // as OnError received it
    int systemError = 0; // the errno behind code; 0 for the component's codes 1 to 4, and for a
                         // report that did not come from the socket layer (SocketError called by
                         // hand, a notification made up by a caller of WndProc)
    QString systemText;  // strerror(systemError), or for code 3 the look-up's words; may be empty
    // Code 3: what the look-up of RemoteAddr found (not_found, try_again, ipv6_only, failed).
    std::optional<THostLookupKind> lookup;
};

class TZSocket : public QObject {
    Q_OBJECT
public:
    // State() values.
    static constexpr int kStateClosed = 1;     // no connection socket (initial, closed)
    static constexpr int kStateListening = 3;  // end of ZListen
    static constexpr int kStateResolving = 5;  // GetRemoteName running (also after it failed)
    static constexpr int kStateResolved = 6;   // RemoteAddr holds the address found
    static constexpr int kStateConnecting = 7; // inside ZConnect, before the attempt started
    static constexpr int kStateConnected = 8;  // attempt started, or caller accepted
    static constexpr int kStateError = 9;      // an error has been reported
    static constexpr int kStateCancelled = 10; // ZAsyncCancel
    static constexpr int kStateAccepting = 11; // inside ZAccept
    // How long a connection attempt, and ZConnect's look-up of a host name, may take.
    static constexpr int kConnectLimitMs = 5000;
    static constexpr int kConnectLimitSeconds = kConnectLimitMs / 1000;

    // The component's own error codes (all read "Not a WinSock error").
    static constexpr int kErrorNoPort = 1;
    static constexpr int kErrorNoAddress = 2;
    static constexpr int kErrorHostNotFound = 3;
    static constexpr int kErrorTimeLimit = 4;

    // Event masks asked for on each kind of socket (what each may report).
    static constexpr int kConnectMask = 0x33; // FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE
    static constexpr int kListenMask = 0x2B;  // FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE
    static constexpr int kAcceptMask = 0x27;  // FD_READ | FD_WRITE | FD_OOB | FD_CLOSE

    explicit TZSocket(QObject* owner = nullptr,
                      TReadNotification readNotification = TReadNotification::plain);
    // Abandons a running look-up and closes the sockets the component opened and still holds.
    ~TZSocket() override;

    TZSocket(const TZSocket&) = delete;
    TZSocket& operator=(const TZSocket&) = delete;

    // ---- Properties (initial value) ----------------------------------------------------------

    // Host to connect to: dotted IPv4 address or host name (""). A completed GetRemoteName
    // writes the dotted address here.
    const QByteArray& RemoteAddr() const { return remoteAddr_; }
    void SetRemoteAddr(const QByteArray& value) { remoteAddr_ = value; }
    // Port to connect to: a TCP service name ("http") or a decimal number ("62002") (""). A
    // number outside 0..65535 counts as no number (port 0).
    const QByteArray& RemotePort() const { return remotePort_; }
    void SetRemotePort(const QByteArray& value) { remotePort_ = value; }
    // Port to listen on, same forms; "" lets the system pick one, "0" is refused (code 1). ("")
    const QByteArray& LocalPort() const { return localPort_; }
    void SetLocalPort(const QByteArray& value) { localPort_ = value; }
    // Dotted IPv4 address of the interface to listen on; "" or not dotted: every interface. ("")
    const QByteArray& LimitAddr() const { return limitAddr_; }
    void SetLimitAddr(const QByteArray& value) { limitAddr_ = value; }
    // Queue length handed to listen(). (0)
    int ListenBacklog() const { return listenBacklog_; }
    void SetListenBacklog(int value) { listenBacklog_ = value; }
    // Time limit in seconds on name look-ups; 0 or less: none, and no timer ever runs. (30)
    int Timeout() const { return timeout_; }
    void SetTimeoutSeconds(int seconds) { timeout_ = seconds; }
    // Most bytes one receive, peek or Text read takes. (8192)
    int BufferSize() const { return bufferSize_; }
    void SetBufferSize(int value) { bufferSize_ = value; }
    // Peeking variant: bytes a read notification saw waiting; every ZReceive and Text read lowers
    // it by what it took (never below 0); ZReceiveUrgent, and Text with no socket, set it to 0.
    // The plain variant never raises it. (0)
    int BytesAvailable() const { return bytesAvailable_; }
    // The connection socket. (kNoSocket)
    TSocket SocketHandle() const { return socketHandle_; }
    void SetSocketHandle(TSocket value) { socketHandle_ = value; }
    // The listening socket. (kNoSocket)
    TSocket ListenSocketHandle() const { return listenSocketHandle_; }
    void SetListenSocketHandle(TSocket value) { listenSocketHandle_ = value; }
    // See the state diagram above. (1)
    int State() const { return state_; }
    // Always "1.0.0"; writing it changes nothing.
    QByteArray Version() const { return QByteArrayLiteral("1.0.0"); }
    void SetVersion(const QByteArray&) {}
    // Reading receives up to BufferSize bytes on SocketHandle and returns them up to the first
    // zero byte ("" when nothing came, when the receive failed, or with no socket; nothing is
    // reported). Writing sends the bytes up to the first zero byte on SocketHandle in one send;
    // a failure is reported with context "SetText (send)" (10038 with no socket); when every
    // byte went, OnSendComplete is raised before SetText returns.
    QByteArray Text();
    void SetText(const QByteArray& text);
    // The computer's host name.
    QByteArray LocalHostName() const { return GetLocalHostName(); }
    // Dotted first IPv4 address of the host name; "0.0.0.0" when it does not resolve (within
    // Timeout). Looks the name up on every read.
    QByteArray LocalAddr() const { return GetLocalAddr(); }
    // The connected peer's dotted address and port: "" and 0 when SocketHandle is kNoSocket or
    // not connected.
    QByteArray PeerAddr() const { return GetPeerAddr(); }
    std::uint16_t PeerPort() const { return GetPeerPort(); }
    // The component's framework state (designing, loading ...): always the empty set, since
    // the component only ever lives in a running program.
    unsigned ComponentState() const { return 0; }
    // Which read notification this instance uses (fixed at construction).
    TReadNotification ReadNotification() const { return readNotification_; }
    // True while the time limit's timer runs (never when Timeout is 0 or less).
    bool TimeoutArmed() const { return timeLimit_.Enabled(); }

    // ---- Events: raised on the GUI thread, each only when assigned, Sender = this ------------
    //
    // Events raised from a notification run from the event loop; an exception escaping them is
    // shown in the application's exception box. OnSendComplete and OnError can also run inside
    // the operation that caused them (ZSend, ZConnect ...), before it returns; an exception
    // escaping them there ends that operation and reaches its caller.

    TNotifyEvent OnConnect;           // the attempt started by ZConnect succeeded
    TNotifyEvent OnClose;             // the peer closed in order (a reset goes to OnError)
    TNotifyEvent OnDataAvailable;     // bytes arrived (see TReadNotification); again after each
                                      // receive while bytes stay waiting, not before
    TNotifyEvent OnOKToWrite;         // connected or accepted; and room again after 10035 on send
    TNotifyEvent OnConnectionRequest; // a caller waits; again only after ZAccept
    TNotifyEvent OnSendComplete;      // a send handed over all its bytes (inside the send)
    TSocketErrorEvent OnError;        // the error path (see above); State is already 9
    TNotifyEvent OnTimeout;           // the time limit ran out; nothing else is done then
    TNotifyEvent OnNameResolved;      // GetRemoteName found an address (now in RemoteAddr)
    TNotifyEvent OnNameLookupFailed;  // GetRemoteName found nothing

    // ---- Connection lifecycle -----------------------------------------------------------------

    // Starts a connection to RemoteAddr:RemotePort and returns with State 8 once the attempt is
    // under way; OnConnect follows, or OnError ("WSAsyncSelect", e.g. 10061, State 9). An
    // attempt still unanswered after kConnectLimitMs ends as failed: OnError with 10060
    // ("Connection timed out"). The socket of a failed attempt stays SocketHandle until the
    // owner closes it (ZClose) or the next ZConnect, which closes the SocketHandle it replaces
    // (only a socket of this component's own making). A host name is looked up first, waiting at
    // most Timeout seconds and never longer than kConnectLimitMs: when that runs out, OnTimeout is
    // raised if assigned (State stays 7), else code 4 "WMTimer" is reported; either way ZConnect
    // stops there. Failures of the socket calls are reported ("ZConnect (socket)", "ZConnect
    // (WSAAsyncSelect)", "ZConnect (connect)") and State still ends at 8.
    void ZConnect();
    // Starts an asynchronous look-up of name (State 5) and returns; OnNameResolved or
    // OnNameLookupFailed follows. Bounded by Timeout: when it runs out OnTimeout is raised if
    // assigned (the look-up goes on), else the look-up is cancelled and code 4 "WMTimer" reported.
    // An empty name reports "GetRemoteName: Invalid Name" with the last error code.
    void GetRemoteName(const QByteArray& name);
    // Cancels the running look-up (its late result is dropped); State 10. 0 when one was
    // running, −1 otherwise.
    int ZAsyncCancel();
    // Opens a listening socket on LimitAddr:LocalPort; State 3. Each waiting caller raises
    // OnConnectionRequest, in which the owner calls ZAccept.
    void ZListen();
    // Accepts one waiting caller as SocketHandle (State 8) and returns it; the listening socket
    // stays open. A previous SocketHandle is replaced, not closed (the component closes it when
    // destroyed). Failure: "ZAccept" (10035 when nobody waits), SocketHandle kNoSocket.
    TSocket ZAccept();
    // Closes the listening socket; State 1. With none: "ZCancelListen (closesocket)" 10038.
    void ZCancelListen();
    // Closes SocketHandle without shutting it down first; State 1. Leaves the time limit and a
    // running look-up alone. With no socket: "ZClose (closesocket)" 10038.
    void ZClose();
    // Arm (restart) and disarm the time limit: Timeout seconds, then WMTimer.
    void SetTimeout();
    void ResetTimeout();
    // Dotted address and port of the given socket's OWN end (its local name); "" and 0 on failure.
    QByteArray GetRemoteAddr(TSocket socket) const;
    std::uint16_t GetRemotePort(TSocket socket) const;
    QByteArray GetLocalAddr() const;
    QByteArray GetLocalHostName() const;
    QByteArray GetPeerAddr() const;
    std::uint16_t GetPeerPort() const;

    // ---- Data transfer --------------------------------------------------------------------------

    // Sends count bytes (MSG_NOSIGNAL; ZSendUrgent as out-of-band data). Returns the bytes handed
    // over; OnSendComplete is raised before returning when that is all of them (also for 0
    // bytes). 0 at once, silently, when socket is kNoSocket. −1 after a failure reported as
    // "ZSend (send)" (both operations): 10035 when the connection has no room (OnOKToWrite
    // follows when it has), 10057 before the connection is established, 10058/10054 after the
    // peer went away, 10022 for a negative count. A partial send returns its count silently.
    int ZSend(TSocket socket, const void* buffer, int count);
    int ZSendUrgent(TSocket socket, const void* buffer, int count);
    // Receives at most min(count, BufferSize) bytes. Returns the count, 0 when the peer has
    // closed in order, −1 at once and silently when socket is kNoSocket, −1 after a failure
    // reported as "ZReceive" / "ZReceiveUrgent" (10035 when nothing is waiting). A receive asks
    // for the next read notification.
    int ZReceive(TSocket socket, void* buffer, int count);
    int ZReceiveUrgent(TSocket socket, void* buffer, int count);
    // Copies up to min(count, BufferSize) waiting bytes of SocketHandle without taking them (the
    // socket argument is not looked at). −1 on failure, nothing reported.
    int ZPeek(TSocket socket, void* buffer, int count);

    // ---- Options (nothing reported; the socket layer's result, 0 on success, −1 on failure) ----

    // SO_LINGER: on/off = low 16 bits of on, linger time = low 16 bits of seconds.
    int SetSocketOption(TSocket socket, int on, int seconds);
    // getsockopt() with the platform's (POSIX) level and option numbers; length in/out.
    int GetSocketOption(TSocket socket, int level, int name, void* value, int& length);
    // FIONBIO, FIONREAD, SIOCATMARK (POSIX or Windows numbers); other commands fail (10022). A
    // watched socket cannot be switched back to blocking.
    int IOCtl(TSocket socket, int command, std::uint32_t& argument);

    // ---- Error path ---------------------------------------------------------------------------

    // State 9; then OnError(this, code, SocketErrorText(code), socket), or without a handler
    // ApplicationMessageBox(context "\n\r" text, "Error: TZSocket").
    void SocketError(TSocket socket, const QByteArray& context, int code);
    static QByteArray SocketErrorText(int code);
    // The last report of the error path, kept until the next one (already set when OnError runs).
    const TSocketFailure& LastFailure() const { return lastFailure_; }

    // ---- Notifications --------------------------------------------------------------------------

    // Every notification passes here: kSocketMessage to WSAsyncSelect, kNameLookupMessage to
    // WMNameDNS, WM_TIMER 10 to WMTimer; anything else is ignored. Virtual so that a derived
    // class can watch the notifications go by.
    virtual void WndProc(const TMessage& message);
    // A socket notification: an error code above 10000 goes to the error path ("WSAsyncSelect")
    // and no event runs; otherwise FD_READ -> read notification, FD_WRITE -> OnOKToWrite,
    // FD_ACCEPT -> OnConnectionRequest, FD_CONNECT -> OnConnect, FD_CLOSE -> OnClose, FD_OOB ->
    // nothing. State is not changed.
    virtual void WSAsyncSelect(const TMessage& message);
    // A look-up result: disarms the time limit; error 0 -> RemoteAddr, State 6, OnNameResolved;
    // else OnNameLookupFailed (State stays 5).
    void WMNameDNS(const TMessage& message);
    // The time limit ran out: stops the timer; OnTimeout if assigned, else a running look-up is
    // cancelled and code 4 reported with context "WMTimer".
    void WMTimer(const TMessage& message);

    // Test seam: replaces the system's resolver (getaddrinfo) for this instance's look-ups. The
    // resolver runs on a worker thread and must not touch the component.
    void SetHostResolver(THostResolver resolver) { resolver_ = std::move(resolver); }

private:
    struct Watch;

    int askNotifications(TSocket socket, int mask);
    void stopNotifications(TSocket socket);
    Watch* findWatch(TSocket socket, std::uint64_t serial);
    void onReadable(TSocket socket, std::uint64_t serial);
    void onWritable(TSocket socket, std::uint64_t serial);
    bool notify(TSocket socket, int event, int error, int posixErrno = 0);
    void endWatch(Watch& watch);
    void askNextRead(TSocket socket);
    void askRoomToWrite(TSocket socket);
    bool connectPending(TSocket socket) const;
    void reportConnectOutcomeLater(TSocket socket, int posixErrno);
    void limitConnectAttempt(TSocket socket);
    void dropPreviousSocket();

    void readNotification();
    int sendAndReport(TSocket socket, const void* buffer, int count, int flags,
                      const QByteArray& context);
    int receiveAndReport(TSocket socket, void* buffer, int count, int flags,
                         const QByteArray& context);
    void takeFromBytesAvailable(int received);
    TSocket makeStreamSocket(const QByteArray& context);
    int closeSocket(TSocket socket);
    int lastErrorFromErrno(int posixErrno);
    void systemFailure(TSocket socket, const QByteArray& context, int posixErrno);
    void reportFailure(TSocket socket, const QByteArray& context, TSocketFailure failure);
    void cancelLookup();
    void raise(const TNotifyEvent& event);

    QByteArray remoteAddr_;
    QByteArray remotePort_;
    QByteArray localPort_;
    QByteArray limitAddr_;
    int listenBacklog_ = 0;
    int timeout_ = 30;
    int bufferSize_ = 8192;
    int bytesAvailable_ = 0;
    TSocket socketHandle_ = kNoSocket;
    TSocket listenSocketHandle_ = kNoSocket;
    int state_ = kStateClosed;
    QByteArray lastText_;

    const TReadNotification readNotification_;
    int lastError_ = 0; // the socket layer's last error code, as WSAGetLastError gave it
    TSocketFailure lastFailure_;
    int notifiedErrno_ = 0; // the errno behind the notification WndProc is handling
    TTimer timeLimit_;
    THostResolver resolver_;
    std::shared_ptr<HostLookupRequest> lookup_; // the asynchronous look-up running, if any
    std::uint32_t lookupAddress_ = 0;           // its result area (network byte order)
    std::map<TSocket, std::unique_ptr<Watch>> watches_;
    std::uint64_t nextWatchSerial_ = 1;
    std::set<TSocket> ownSockets_; // opened here and not closed yet
};
