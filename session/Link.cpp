// The session's link to the printer: the serial port with the printer queues kept off it while
// it is held, or the printer's TCP port connected asynchronously; the receive handlers that feed
// the exchange sequencer, and the reaction to a printer that stopped answering.

#include <QLoggingCategory>

#include "queues/PortsPrinters.h"
#include "session/PrinterSession.h"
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

} // namespace

PrinterSession::PrinterSession(QObject* parent)
    : QObject(parent), ZComm1(new TZComm(this, TWriteMode::whole_block)),
      ZSocket1(new TZSocket(this, TReadNotification::plain)), replyCountdown_(this),
      reconnectPause_(this), set1RereadPause_(this), blockPause_(this),
      sequencer_(*this, replyCountdown_) {
    replyCountdown_.setObjectName("replyCountdown");
    reconnectPause_.setObjectName("reconnectPause");
    set1RereadPause_.setObjectName("set1RereadPause");
    blockPause_.setObjectName("blockPause");
    reconnectPause_.OnTimer = [this](QObject*) { reconnectAtNewValues(); };
    set1RereadPause_.OnTimer = [this](QObject*) { set1RereadDue(); };
    blockPause_.OnTimer = [this](QObject*) {
        blockPause_.SetEnabled(false);
        SendSet2Network();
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
    ZSocket1->OnError = [this](QObject*, int error, const QByteArray& text, TSocket) {
        socketFailed(QStringLiteral("%1 (%2)").arg(QString::fromLocal8Bit(text)).arg(error));
    };
    ZSocket1->OnTimeout = [this](QObject*) {
        socketFailed(QStringLiteral("no answer from %1:%2")
                         .arg(QString::fromLocal8Bit(ZSocket1->RemoteAddr()),
                              QString::fromLocal8Bit(ZSocket1->RemotePort())));
    };
    ZSocket1->OnDataAvailable = [this](QObject*) { dataFromSocket(); };
}

PrinterSession::~PrinterSession() {
    reconnectPause_.SetEnabled(false); // given up without an event: the faces are going too
    Close();
}

// ---- opening and closing -----------------------------------------------------------------------

bool PrinterSession::OpenSerial(const SerialLink& link, FirstRead first) {
    letGoBeforeOpening();
    ZComm1->Port = link.device.toLocal8Bit();
    ZComm1->BaudRate = link.lineSpeed;
    applyFlow(link.flow);
    lastKind_ = LinkKind::Serial;
    lastSerial_ = link;
    // CUPS queues printing on this port are paused while we hold it. The reconnect after a
    // set-2 change finds them still paused: a waiting receipt must not start in between.
    queues_.Pause(link.device.toStdString());

    if (!ZComm1->OpenConnection()) {
        queues_.Resume();
        lastOpenFailure_ = {ZComm1->LastOpenError().kind,
                            describeOpenFailure(ZComm1->LastOpenError(), ZComm1->Port)};
        return false;
    }
    lastOpenFailure_ = {};
    openLink_ = OpenLink{LinkKind::Serial, ZComm1->BaudRate, SerialFlow()};
    notify(OnLinkOpened);
    startFirstRead(first);
    return true;
}

void PrinterSession::applyFlow(FlowControl flow) {
    ZComm1->CTSFlowCtl = flow == FlowControl::rts_cts;
    ZComm1->XInputFlowCtl = flow == FlowControl::xon_xoff;
    ZComm1->XOuputFlowCtl = flow == FlowControl::xon_xoff;
}

FlowControl PrinterSession::SerialFlow() const {
    if (ZComm1->CTSFlowCtl)
        return FlowControl::rts_cts;
    return ZComm1->XInputFlowCtl ? FlowControl::xon_xoff : FlowControl::none;
}

void PrinterSession::startFirstRead(FirstRead first) {
    if (first == FirstRead::all)
        ReadAll();
    else if (first == FirstRead::set2)
        ReadSet2();
}

void PrinterSession::OpenTcp(const TcpLink& link, FirstRead first) {
    letGoBeforeOpening();
    lastKind_ = LinkKind::Tcp;
    lastTcp_ = link;
    ZSocket1->SetRemoteAddr(link.host.toLocal8Bit());
    ZSocket1->SetRemotePort(link.port.toLocal8Bit());
    tcpFirstRead_ = first;
    openLink_ = OpenLink{LinkKind::Tcp}; // a pending connect already counts as connected
    ZSocket1->ZConnect();
}

void PrinterSession::letGoBeforeOpening() {
    // A new open is the user's: a reconnect still pending is given up, a link in use goes with
    // its exchange and pauses. The reconnect itself stops its pause before it opens.
    cancelReconnect();
    if (openLink_)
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

bool PrinterSession::IsOpen() const {
    if (!openLink_)
        return false;
    return openLink_->kind == LinkKind::Serial ? ZComm1->Connected() != 0 : tcpConnected();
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
    openLink_.reset();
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
    openLink_.reset();
    sequencer_.SetReplyLength(0); // what the connection held belongs to no later exchange
}

void PrinterSession::closeFailedSocket() {
    // A connection that failed (reset, or a receive that failed) no longer counts as connected,
    // but its socket stays open until it is closed.
    if (ZSocket1->State() == TZSocket::kStateError && ZSocket1->SocketHandle() != kNoSocket)
        ZSocket1->ZClose();
}

void PrinterSession::releaseOpenLink(Queues queues) {
    if (openLink_ && openLink_->kind == LinkKind::Serial)
        releaseSerialPort(queues);
    else if (openLink_)
        closeTcpLink();
    if (queues == Queues::resume)
        queues_.Resume(); // a port closed earlier while its reconnect was pending
    closeFailedSocket();
}

// Ends the exchange and the pauses of a write; the reconnect pause has owners of its own
// (cancelReconnect, reconnectAtNewValues).
void PrinterSession::stopExchange() {
    sequencer_.EndExchange();
    sequencer_.SetReplyLength(0);
    readEndsWrite_.reset();
    reconnectConnecting_ = false;
    for (TTimer* timer : {&replyCountdown_, &set1RereadPause_, &blockPause_})
        timer->SetEnabled(false);
}

LinkKind PrinterSession::linkKindInUse() const {
    return openLink_ ? openLink_->kind : lastKind_;
}

int PrinterSession::lineSpeedInUse() const {
    return openLink_ ? openLink_->lineSpeed : lastSerial_.lineSpeed;
}

// ---- the traffic -------------------------------------------------------------------------------

bool PrinterSession::WriteToLink(const quint8* bytes, int length) {
    qCDebug(lcLink) << "->" << QByteArray(reinterpret_cast<const char*>(bytes), length).toHex(' ');
    if (!openLink_)
        return true; // no link: the countdown alone will tell
    const int sent = openLink_->kind == LinkKind::Serial
                         ? ZComm1->WriteComm(bytes, length)
                         : ZSocket1->ZSend(ZSocket1->SocketHandle(), bytes, length);
    if (sent != length)
        qCDebug(lcLink) << "-> did not leave whole:" << sent << "of" << length;
    return sent == length;
}

void PrinterSession::dataFromSerial() {
    sequencer_.StopCountdown();
    quint8 chunk[kReceiveChunkSize];
    const int n = ZComm1->ReadComm(chunk, kReceiveChunkSize);
    traceChunk(chunk, n, sequencer_.Idle());
    if (sequencer_.Idle()) {
        sequencer_.SetReplyLength(0); // nobody asked: the bytes are dropped
        return;
    }
    sequencer_.ArmCountdown();
    if (n > 0)
        sequencer_.AcceptChunk(chunk, n);
}

void PrinterSession::socketConnected() {
    if (!openLink_ || openLink_->kind != LinkKind::Tcp)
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

void PrinterSession::socketFailed(const QString& reason) {
    // A connection that failed while an exchange ran is no link any more; the exchange finds
    // out by its countdown and ends in OnLinkLost.
    openLink_.reset();
    if (reconnectConnecting_) {
        reconnectConnecting_ = false;
        reconnectFailed(reason);
        return;
    }
    notify(OnConnectFailed, reason);
}

void PrinterSession::dataFromSocket() {
    sequencer_.StopCountdown();
    quint8 chunk[kReceiveChunkSize];
    const int n = ZSocket1->ZReceive(ZSocket1->SocketHandle(), chunk, kReceiveChunkSize);
    traceChunk(chunk, n, sequencer_.Idle());
    if (sequencer_.Idle()) {
        sequencer_.SetReplyLength(0);
        return;
    }
    // As over RS-232, every chunk re-arms the countdown: a reply that stops half-way ends 1.1 s
    // after its last byte instead of waiting for a command that never comes.
    if (n >= 0)
        sequencer_.ArmCountdown();
    if (n > 0)
        sequencer_.AcceptChunk(chunk, n);
    // A negative count was already reported through OnError: nothing to append, no re-arm.
}

void PrinterSession::LinkLost() {
    // A printer that restarts after a set-2 change without answering still gets its reconnect:
    // the link goes now, the queues of its port stay paused until the reconnect.
    stopExchange();
    releaseOpenLink(ReconnectPending() ? Queues::keep_paused : Queues::resume);
    notify(OnLinkLost);
}
