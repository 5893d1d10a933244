#include "flash/BootChannel.h"

#include <algorithm>

#include "toolkit/core/Guard.h"
#include "toolkit/core/Timer.h"
#include "zsocket/WinSockErrors.h"
#include "zsocket/Zsocket.h"

namespace krvload {

QString DottedAddress(std::uint32_t address) {
    return QStringLiteral("%1.%2.%3.%4")
        .arg(address >> 24)
        .arg((address >> 16) & 0xFF)
        .arg((address >> 8) & 0xFF)
        .arg(address & 0xFF);
}

// ---- the mailbox ----------------------------------------------------------------------------

void TDatagramMailbox::Put(QByteArrayView datagram) {
    const qsizetype length = qMin(datagram.size(), qsizetype(kCapacityBytes));
    const std::lock_guard<std::mutex> hold(lock_);
    if (pending_ && datagram.first(length) == lastTaken_)
        return;
    std::copy_n(datagram.data(), length, bytes_);
    length_ = std::uint32_t(length);
    pending_ = true;
}

void TDatagramMailbox::Drop() {
    const std::lock_guard<std::mutex> hold(lock_);
    length_ = 0;
}

std::optional<QByteArray> TDatagramMailbox::Take() {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!pending_)
        return std::nullopt;
    pending_ = false;
    lastTaken_ = QByteArray(bytes_, qsizetype(length_));
    return lastTaken_;
}

void TDatagramMailbox::Clear() {
    const std::lock_guard<std::mutex> hold(lock_);
    length_ = 0;
    pending_ = false;
}

// ---- the channel ----------------------------------------------------------------------------

TBootChannel::TBootChannel(std::uint16_t replyPort, std::uint16_t framePort, QObject* parent)
    : QObject(parent), replyPort_(replyPort), framePort_(framePort) {
    server_ = new TUdpServer(this);
    server_->OnUDPRead = [this](QByteArrayView datagram, std::uint32_t sender) {
        Dispatch(datagram, sender);
    };
}

TBootChannel::~TBootChannel() {
    // The listener thread reaches into the links: it ends before anything goes.
    server_->Deactivate();
}

bool TBootChannel::Bind() {
    // Every local interface: the printers' replies come in on whichever one faces them, and
    // only datagrams from a registered printer address are taken.
    return server_->Active() || server_->Activate(0, replyPort_);
}

QString TBootChannel::BindFailureText() const {
    return QStringLiteral("Cannot open UDP port %1").arg(replyPort_);
}

void TBootChannel::Dispatch(QByteArrayView datagram, std::uint32_t sender) {
    const std::lock_guard<std::mutex> hold(linksLock_);
    const auto link = std::find_if(links_.begin(), links_.end(), [&](TEthernetFlashLink* l) {
        return l->PrinterAddress() == sender;
    });
    if (link != links_.end()) {
        (*link)->Deliver(datagram);
        return;
    }
    if (ClassifyReply(datagram) == TBootReply::greeting) {
        lastStrangerGreeter_ = sender;
        ++strangerGreetings_;
    }
    qCDebug(lcLoader).nospace().noquote()
        << "datagram from " << DottedAddress(sender) << " (" << datagram.size() << " bytes: "
        << datagram.first(qMin(qsizetype(8), datagram.size())).toByteArray().toHex(' ')
        << ") dropped: no printer at that address is being flashed";
}

bool TBootChannel::SendFrame(std::uint32_t printer, QByteArrayView frame) {
    return server_->SendBuffer(printer, framePort_, frame);
}

void TBootChannel::Register(TEthernetFlashLink* link) {
    const std::lock_guard<std::mutex> hold(linksLock_);
    links_.push_back(link);
}

void TBootChannel::Unregister(TEthernetFlashLink* link) {
    const std::lock_guard<std::mutex> hold(linksLock_);
    links_.erase(std::remove(links_.begin(), links_.end(), link), links_.end());
}

// ---- the link of one printer ----------------------------------------------------------------

TEthernetFlashLink::TEthernetFlashLink(TBootChannel& channel) : channel_(channel) {
    socket_ = new TZSocket(this, TReadNotification::peeking);
    socket_->setObjectName(QStringLiteral("ZSocket1"));
    socket_->SetSocketHandle(kNoSocket);
    socket_->SetListenSocketHandle(kNoSocket);
    socket_->OnConnect = [this](QObject*) {
        RunGuarded([this] {
            if (bootRequestWaiting_ && Session->Active())
                sendBootRequestNow();
        });
    };
    // The connection only carried the boot request.
    socket_->OnSendComplete = [this](QObject*) {
        handBootRequestSent();
        closeBootConnection();
    };
    socket_->OnError = [this](QObject*, int error, const QByteArray& context, TSocket) {
        bootConnectionError(error, context);
    };

    poll_ = new TTimer(this);
    poll_->setObjectName(QStringLiteral("Timer2"));
    poll_->SetInterval(kPollIntervalMs);
    poll_->OnTimer = [this](QObject*) { RunGuarded([this] { Poll(); }); };
    poll_->SetEnabled(true);
}

TEthernetFlashLink::~TEthernetFlashLink() {
    channel_.Unregister(this);
}

void TEthernetFlashLink::SetPrinter(std::uint32_t address, int tcpPort) {
    printerAddress_ = address;
    tcpPort_ = tcpPort;
}

QString TEthernetFlashLink::ErrorReplyText() const {
    return QStringLiteral("Flash programming Error ");
}

// State 8 alone is not enough: a ZConnect that failed early (no descriptor left, a refused
// address) reports its error, whose handler closes the socket, and still ends in State 8. Only
// a socket that exists carries a boot request.
bool TEthernetFlashLink::bootConnectionStarted() const {
    return socket_->State() == TZSocket::kStateConnected && socket_->SocketHandle() != kNoSocket;
}

void TEthernetFlashLink::ClearReplies() {
    mailbox_.Clear();
    strangerGreetingsAtStart_ = channel_.StrangerGreetings();
}

QString TEthernetFlashLink::NoGreetingDetail() const {
    if (channel_.StrangerGreetings() == strangerGreetingsAtStart_)
        return {};
    return kGreetingFromElsewhereText.arg(DottedAddress(channel_.LastStrangerGreeter()),
                                          DottedAddress(PrinterAddress()));
}

TLinkOpen TEthernetFlashLink::Open() {
    // The replies may come as soon as the boot request is out: listen first.
    if (!channel_.Bind())
        return {TLinkOpenResult::reply_port_unavailable, channel_.BindFailureText()};
    if (!registered_) {
        channel_.Register(this);
        registered_ = true;
    }
    lastSocketError_.clear();
    if (!bootConnectionStarted()) {
        socket_->SetRemoteAddr(DottedAddress(PrinterAddress()).toLatin1());
        socket_->SetRemotePort(QByteArray::number(tcpPort_));
        socket_->ZConnect();
    }
    if (!bootConnectionStarted())
        return {TLinkOpenResult::link_unavailable,
                QStringLiteral("%1:%2: cannot connect%3")
                    .arg(DottedAddress(PrinterAddress()))
                    .arg(tcpPort_)
                    .arg(lastSocketError_.isEmpty() ? QString() : ": " + lastSocketError_)};
    return {};
}

// ZConnect only starts the connection: a send before it is established fails (10057) on a real
// network, so the request leaves when OnConnect reports the connection up.
void TEthernetFlashLink::SendBootRequest() {
    bootRequestWaiting_ = true;
    if (!socket_->PeerAddr().isEmpty())
        sendBootRequestNow();
}

void TEthernetFlashLink::sendBootRequestNow() {
    bootRequestWaiting_ = false;
    const QByteArray request = BootRequest();
    TraceFrame(request);
    socket_->ZSend(socket_->SocketHandle(), request.constData(), int(request.size()));
}

void TEthernetFlashLink::closeBootConnection() {
    if (socket_->SocketHandle() != kNoSocket)
        socket_->ZClose();
}

// The window shows nothing: the procedure goes on waiting for the greeting, and its countdown
// ends it if the request never arrived. krvctl asks to hear of it at once.
void TEthernetFlashLink::bootConnectionError(int error, const QByteArray& context) {
    lastSocketError_ =
        QStringLiteral("%1 (%2)").arg(QString::fromLocal8Bit(WinSockErrorText(error))).arg(error);
    qCDebug(lcLoader) << "boot connection:" << context << lastSocketError_;
    const bool requestLost = bootRequestWaiting_;
    bootRequestWaiting_ = false;
    closeBootConnection();
    if (requestLost && FailOnBootConnectionError && Session->Active())
        handLinkFailure(QStringLiteral("%1:%2: cannot connect: %3")
                            .arg(DottedAddress(PrinterAddress()))
                            .arg(tcpPort_)
                            .arg(lastSocketError_));
}

void TEthernetFlashLink::Deliver(QByteArrayView datagram) {
    if (!Session->Active()) {
        qCDebug(lcLoader).nospace().noquote()
            << "datagram from " << DottedAddress(PrinterAddress()) << " dropped: no procedure runs";
        mailbox_.Drop();
        return;
    }
    mailbox_.Put(datagram);
    // The reply is evaluated as soon as the owner's thread gets to it; the poll stays the bound.
    // One pending wake-up takes whatever the mailbox holds by then: a flood of datagrams must
    // not fill the owner's queue.
    if (wakeUpPending_.exchange(true))
        return;
    ++wakeUpsPosted_;
    QMetaObject::invokeMethod(
        this, [this] { RunGuarded([this] { takeMailbox(); }); }, Qt::QueuedConnection);
}

void TEthernetFlashLink::Poll() {
    poll_->SetEnabled(false);
    takeMailbox();
    poll_->SetEnabled(true);
}

void TEthernetFlashLink::takeMailbox() {
    // A box shown while a datagram was evaluated runs a nested event loop: no other datagram
    // is evaluated until it is closed.
    if (takingMailbox_)
        return;
    takingMailbox_ = true;
    // Cleared before the take: a datagram that comes after it posts a wake-up of its own.
    wakeUpPending_ = false;
    if (const std::optional<QByteArray> datagram = mailbox_.Take();
        datagram && datagram->size() >= kReplyMinBytes) {
        handReply(*datagram);
    }
    takingMailbox_ = false;
}

// One datagram. A datagram still waiting when the frame leaves cannot be its answer (a
// duplicate or a late one of an earlier frame): it is dropped first.
bool TEthernetFlashLink::SendFrame(const QByteArray& frame) {
    mailbox_.Clear();
    return channel_.SendFrame(PrinterAddress(), frame);
}

// A time-out or Cancel: a connection still waiting to carry the boot request is given up, so
// that no boot request reaches the printer after the procedure ended.
void TEthernetFlashLink::Release() {
    bootRequestWaiting_ = false;
    if (socket_->State() == TZSocket::kStateConnected)
        closeBootConnection();
}

} // namespace krvload
