// The session's link to the printer: the serial port with the printer queues kept off it while
// it is held, or the printer's TCP port connected asynchronously; the receive handlers that feed
// the exchange sequencer, and the reaction to a printer that stopped answering.

#include <QLoggingCategory>

#include "queues/PortsPrinters.h"
#include "session/PrinterSession.h"
#include "zsocket/WinSockErrors.h"
#include "zsocket/Zsocket.h"

// QT_LOGGING_RULES="krv.link=true" traces every command and reply chunk in hexadecimal.
Q_LOGGING_CATEGORY(lcLink, "krv.link", QtWarningMsg)

namespace {

constexpr int kReceiveChunkSize = 1024;

void traceChunk(const quint8* chunk, int n, bool dropped) {
    if (n > 0)
        qCDebug(lcLink) << "<-" << QByteArray(reinterpret_cast<const char*>(chunk), n).toHex(' ')
                        << (dropped ? "(no exchange: dropped)" : "");
}

using Kind = LinkFailure::Kind;

Kind lookupFailureKind(const std::optional<THostLookupKind>& lookup) {
    switch (lookup.value_or(THostLookupKind::failed)) {
    case THostLookupKind::not_found:
        return Kind::host_not_found;
    case THostLookupKind::try_again:
        return Kind::lookup_try_again;
    case THostLookupKind::ipv6_only:
        return Kind::host_ipv6_only;
    case THostLookupKind::found:
    case THostLookupKind::failed:
        break;
    }
    return Kind::lookup_failed;
}

Kind socketFailureKind(const TSocketFailure& failure) {
    switch (failure.code) {
    case TZSocket::kErrorNoPort:
    case TZSocket::kErrorNoAddress:
        return Kind::no_host;
    case TZSocket::kErrorHostNotFound:
        return lookupFailureKind(failure.lookup);
    case TZSocket::kErrorTimeLimit:
        return Kind::lookup_timed_out;
    case kWsaEConnRefused:
        return Kind::refused;
    case kWsaETimedOut:
        return Kind::timed_out;
    default:
        return Kind::connection_failed;
    }
}

// The socket's report as the session's failure: the system's words where the socket layer gave
// an errno, else the component's own text for its code.
LinkFailure failureOfSocket(const TSocketFailure& failure) {
    QString text = failure.systemText;
    if (text.isEmpty() && failure.code > TZSocket::kErrorTimeLimit)
        text = QString::fromLatin1(TZSocket::SocketErrorText(failure.code));
    return LinkFailure::of(socketFailureKind(failure), failure.systemError, text);
}

LinkFailure failureOfWrite(const TWriteFailure& failure) {
    switch (failure.kind) {
    case write_hung_up:
        return LinkFailure::of(Kind::hung_up, failure.systemError, failure.systemMessage);
    case write_failed:
        return LinkFailure::of(Kind::write_failed, failure.systemError, failure.systemMessage);
    case write_ok:
    case write_held_off:
        break;
    }
    return LinkFailure::of(Kind::held_off);
}

} // namespace

PrinterSession::PrinterSession(QObject* parent)
    : QObject(parent), ZComm1(new TZComm(this, TWriteMode::whole_block)),
      ZSocket1(new TZSocket(this, TReadNotification::plain)), replyCountdown_(this),
      reconnectPause_(this), set1RereadPause_(this), blockPause_(this), reconnectRetry_(this),
      sequencer_(*this, replyCountdown_) {
    replyCountdown_.setObjectName("replyCountdown");
    reconnectPause_.setObjectName("reconnectPause");
    set1RereadPause_.setObjectName("set1RereadPause");
    blockPause_.setObjectName("blockPause");
    reconnectRetry_.setObjectName("reconnectRetry");
    reconnectPause_.OnTimer = [this](QObject*) { reconnectAtNewValues(); };
    set1RereadPause_.OnTimer = [this](QObject*) { set1RereadDue(); };
    blockPause_.OnTimer = [this](QObject*) {
        blockPause_.SetEnabled(false);
        SendSet2Network();
    };
    reconnectRetry_.OnTimer = [this](QObject*) {
        reconnectRetry_.SetEnabled(false);
        tryReconnect();
    };

    ZComm1->setObjectName("ZComm1");
    ZComm1->BaudRate = 9600;
    ZComm1->CTSFlowCtl = true; // the first connection made after a parameter change uses RTS/CTS
    ZComm1->XOuputFlowCtl = false;
    ZComm1->XInputFlowCtl = false;
    ZComm1->EnableParity = false;
    ZComm1->OnDataAvailable = [this](QObject*) { dataFromSerial(); };

    ZSocket1->setObjectName("ZSocket1");
    ZSocket1->SetSocketHandle(kNoSocket);
    ZSocket1->SetListenSocketHandle(kNoSocket);
    ZSocket1->OnConnect = [this](QObject*) { socketConnected(); };
    ZSocket1->OnError = [this](QObject*, int, const QByteArray&, TSocket) {
        socketFailed(failureOfSocket(ZSocket1->LastFailure()));
    };
    // The socket's time limit guards only ZConnect's look-up of a host name.
    ZSocket1->OnTimeout = [this](QObject*) {
        socketFailed(LinkFailure::of(LinkFailure::Kind::lookup_timed_out));
    };
    ZSocket1->OnClose = [this](QObject*) { peerClosed_ = true; };
    ZSocket1->OnDataAvailable = [this](QObject*) { dataFromSocket(); };
}

PrinterSession::~PrinterSession() {
    reconnectPause_.SetEnabled(false); // given up without an event: the faces are going too
    search_.reset();
    Close();
}

// ---- opening and closing -----------------------------------------------------------------------

bool PrinterSession::OpenSerial(const SerialLink& link, FirstRead first) {
    letGoBeforeOpening();
    return openSerialLink(link, first);
}

bool PrinterSession::openSerialLink(const SerialLink& link, FirstRead first) {
    link_.kind = LinkKind::Serial;
    link_.serial = link;
    ZComm1->Port = link.device.toLocal8Bit();
    ZComm1->BaudRate = link.lineSpeed;
    applyFlow(link.flow);
    // CUPS queues printing on this port are paused while we hold it. The reconnect after a
    // set-2 change finds them still paused: a waiting receipt must not start in between.
    queues_.Pause(link.device.toStdString());

    if (!ZComm1->OpenConnection()) {
        queues_.Resume();
        lastOpenFailure_ = LinkFailure::ofOpen(ZComm1->LastOpenError());
        return false;
    }
    lastOpenFailure_ = {};
    lineFailure_.reset();
    linkHeld_ = true;
    sequencer_.SetReplyLimitTicks(replyLimitTicks(link.lineSpeed));
    notify(OnLinkOpened);
    startFirstRead(first);
    return true;
}

void PrinterSession::applyFlow(FlowControl flow) {
    ZComm1->CTSFlowCtl = flow == FlowControl::rts_cts;
    ZComm1->XInputFlowCtl = flow == FlowControl::xon_xoff;
    ZComm1->XOuputFlowCtl = flow == FlowControl::xon_xoff;
}

void PrinterSession::startFirstRead(FirstRead first) {
    if (first == FirstRead::all)
        ReadAll();
    else if (first == FirstRead::set2)
        ReadSet2();
}

void PrinterSession::OpenTcp(const TcpLink& link, FirstRead first) {
    letGoBeforeOpening();
    openTcpLink(link, first);
}

void PrinterSession::openTcpLink(const TcpLink& link, FirstRead first) {
    link_.kind = LinkKind::Tcp;
    link_.tcp = link;
    ZSocket1->SetRemoteAddr(link.host.toLocal8Bit());
    ZSocket1->SetRemotePort(link.port.toLocal8Bit());
    tcpFirstRead_ = first;
    lineFailure_.reset();
    peerClosed_ = false;
    linkHeld_ = true; // a pending connect already counts as connected
    // The printer's TCP port may be a serial device server in front of a slow line: its replies
    // get the slowest line's limit.
    sequencer_.SetReplyLimitTicks(replyLimitTicks(0));
    ZSocket1->ZConnect();
}

void PrinterSession::letGoBeforeOpening() {
    // A new open is the user's: a reconnect still pending or searching is given up, a link in use
    // goes with its exchange and pauses.
    cancelReconnect();
    if (linkHeld_)
        Close();
    else
        closeFailedSocket();
}

void PrinterSession::Close() {
    // Nothing of the closed link may act afterwards: no reply step, no countdown expiry, no
    // second set-2 block, no re-read, and no reconnect that would take the port (and pause its
    // printer queues) again.
    cancelReconnect();
    stopExchange();
    releaseOpenLink(Queues::resume);
}

std::optional<PrinterSession::OpenLink> PrinterSession::LinkInUse() const {
    if (!linkHeld_)
        return std::nullopt;
    return link_;
}

bool PrinterSession::IsOpen() const {
    if (!linkHeld_)
        return false;
    return link_.kind == LinkKind::Serial ? ZComm1->Connected() != 0 : tcpConnected();
}

bool PrinterSession::SerialPortHeld() const {
    return queues_.Held();
}

bool PrinterSession::QueuesLeftRunning() const {
    return queues_.SomeLeftRunning();
}

void PrinterSession::releaseSerialPort(Queues queues) {
    // Closed first: a resumed queue starts its waiting job at once, and the job's backend must
    // find the port free, not still held by us (it would give up or wait and retry).
    ZComm1->CloseConnection();
    if (queues == Queues::resume)
        queues_.Resume();
    linkHeld_ = false;
    // Whatever the port still delivered belongs to no later exchange: a device that kept
    // talking must not leave the reply buffer full for the next connect.
    sequencer_.SetReplyLength(0);
}

bool PrinterSession::tcpConnected() const {
    return ZSocket1->State() == TZSocket::kStateConnected;
}

void PrinterSession::closeTcpLink() {
    if (tcpConnected())
        ZSocket1->ZClose();
    linkHeld_ = false;
    sequencer_.SetReplyLength(0); // what the connection held belongs to no later exchange
}

void PrinterSession::closeFailedSocket() {
    // A connection that failed (reset, or a receive that failed) no longer counts as connected,
    // but its socket stays open until it is closed.
    if (ZSocket1->State() == TZSocket::kStateError && ZSocket1->SocketHandle() != kNoSocket)
        ZSocket1->ZClose();
}

void PrinterSession::releaseOpenLink(Queues queues) {
    if (linkHeld_ && link_.kind == LinkKind::Serial)
        releaseSerialPort(queues);
    else if (linkHeld_)
        closeTcpLink();
    if (queues == Queues::resume)
        queues_.Resume(); // a port closed earlier while its reconnect was pending
    closeFailedSocket();
}

// Ends the exchange and the pauses of a write; the reconnect pause and search have owners of
// their own (cancelReconnect, reconnectAtNewValues).
void PrinterSession::stopExchange() {
    sequencer_.EndExchange();
    sequencer_.SetReplyLength(0);
    readEndsWrite_.reset();
    reconnectConnecting_ = false;
    for (TTimer* timer : {&replyCountdown_, &set1RereadPause_, &blockPause_})
        timer->SetEnabled(false);
}

// ---- the traffic -------------------------------------------------------------------------------

bool PrinterSession::WriteToLink(const quint8* bytes, int length) {
    qCDebug(lcLink) << "->" << QByteArray(reinterpret_cast<const char*>(bytes), length).toHex(' ');
    if (!linkHeld_)
        return true; // no link: the countdown alone will tell
    purgeInput();
    const int sent = link_.kind == LinkKind::Serial
                         ? ZComm1->WriteComm(bytes, length)
                         : ZSocket1->ZSend(ZSocket1->SocketHandle(), bytes, length);
    if (sent == length) {
        lineFailure_.reset();
        return true;
    }
    lineFailure_ = writeFailure();
    qCDebug(lcLink) << "-> did not leave whole:" << sent << "of" << length << "kind"
                    << int(lineFailure_->kind) << lineFailure_->systemText;
    return false;
}

// Why the write just made did not leave whole: the serial port's account, or the socket's
// report (a send that took part of the bytes with no report found the connection full).
LinkFailure PrinterSession::writeFailure() const {
    if (link_.kind == LinkKind::Serial)
        return failureOfWrite(ZComm1->LastWriteError());
    if (ZSocket1->State() == TZSocket::kStateError)
        return failureOfSocket(ZSocket1->LastFailure());
    return LinkFailure::of(Kind::held_off);
}

// Why an exchange died, looked at before the link is let go: a request that did not leave, a
// line that hung up meanwhile, a printer that closed its connection, a device that answers but
// not as the printer does, or silence.
LinkFailure PrinterSession::lostLinkFailure(DeadExchange why) const {
    if (lineFailure_)
        return *lineFailure_;
    if (link_.kind == LinkKind::Serial && ZComm1->LineHungUp())
        return LinkFailure::of(Kind::hung_up);
    if (link_.kind == LinkKind::Tcp && peerClosed_)
        return LinkFailure::of(Kind::closed_by_peer);
    return LinkFailure::of(why == DeadExchange::no_reply ? Kind::no_reply : Kind::silent);
}

// What waits on the line before a command belongs to nothing it could ask for: a late byte of an
// earlier reply, or a device talking unasked. Left there, it would stand in front of the reply.
void PrinterSession::purgeInput() {
    if (link_.kind == LinkKind::Serial) {
        if (ZComm1->Connected())
            ZComm1->PurgeCommPort(TZComm::kPurgeRxClear);
        return;
    }
    if (!tcpConnected() || ZSocket1->SocketHandle() == kNoSocket)
        return;
    quint8 chunk[kReceiveChunkSize];
    // Only what a peek has seen is received, so the receive never finds nothing (which the
    // socket would report as a failure).
    for (int waiting = ZSocket1->ZPeek(ZSocket1->SocketHandle(), chunk, kReceiveChunkSize);
         waiting > 0;
         waiting = ZSocket1->ZPeek(ZSocket1->SocketHandle(), chunk, kReceiveChunkSize)) {
        const int dropped = ZSocket1->ZReceive(ZSocket1->SocketHandle(), chunk, waiting);
        traceChunk(chunk, dropped, true);
        if (dropped <= 0)
            return;
    }
}

void PrinterSession::dataFromSerial() {
    quint8 chunk[kReceiveChunkSize];
    acceptReceived(chunk, ZComm1->ReadComm(chunk, kReceiveChunkSize));
}

void PrinterSession::dataFromSocket() {
    quint8 chunk[kReceiveChunkSize];
    acceptReceived(chunk, ZSocket1->ZReceive(ZSocket1->SocketHandle(), chunk, kReceiveChunkSize));
}

// One rule for both receive handlers. With no exchange running the bytes are dropped and the
// countdown stops (it may still run after a write that expects no reply). Otherwise every receive
// arms the countdown again, a printer that sends is not silent, and a chunk goes to the current
// step. The countdown's period runs on (the timer is not stopped first): bytes every few
// milliseconds must not keep its ticks from coming, for the reply limit counts in them. A
// negative count is a receive that failed and was reported (OnError): nothing to append.
void PrinterSession::acceptReceived(const quint8* chunk, int n) {
    traceChunk(chunk, n, sequencer_.Idle());
    if (sequencer_.Idle()) {
        sequencer_.StopCountdown();
        sequencer_.SetReplyLength(0); // nobody asked: the bytes are dropped
        return;
    }
    if (n < 0)
        return;
    sequencer_.ArmCountdown();
    if (n > 0)
        sequencer_.AcceptChunk(chunk, n);
}

void PrinterSession::socketConnected() {
    if (!linkHeld_ || link_.kind != LinkKind::Tcp)
        return; // the connect was given up meanwhile: nothing may start on it
    reconnectConnecting_ = false;
    if (tcpConnected()) {
        notify(OnLinkOpened);
        startFirstRead(tcpFirstRead_);
        if (tcpFirstRead_ == FirstRead::nothing)
            return; // no exchange: nothing to count down for
    }
    sequencer_.ArmCountdown();
}

void PrinterSession::socketFailed(const LinkFailure& failure) {
    // A connection that failed while an exchange ran is no link any more; the exchange finds
    // out by its countdown and ends in OnLinkLost.
    linkHeld_ = false;
    if (reconnectConnecting_) {
        reconnectConnecting_ = false;
        if (!retryReconnect(true))
            reconnectFailed(failure);
        return;
    }
    notify(OnConnectFailed, failure);
}

void PrinterSession::LinkLost(DeadExchange why) {
    const LinkFailure failure = lostLinkFailure(why);
    qCDebug(lcLink) << (why == DeadExchange::no_reply ? "no reply within the reply limit"
                                                      : "the printer is silent")
                    << "kind" << int(failure.kind);
    // A reconnect whose read finds no printer yet tries again while its search lasts; once it is
    // over, the port is let go for good (its queues resumed) unless a reconnect is still due.
    const bool retrying = search_ && retryReconnect(false);
    if (!retrying)
        search_.reset();
    stopExchange();
    releaseOpenLink(ReconnectPending() || retrying ? Queues::keep_paused : Queues::resume);
    if (retrying)
        return;
    notify(OnLinkLost, failure);
}
