// The Ethernet side of the link: the printer's TCP port, connected asynchronously. The outcome
// of a connect arrives later as OnConnect, OnError or OnTimeout; a connection whose connect is
// still pending already counts as connected.

#include <QLineEdit>
#include <QToolButton>

#include "configurator/Main.h"
#include "zsocket/Zsocket.h"

namespace {
constexpr int kReceiveChunkSize = 1024;
}

void TForm1::setUpSocketComponent() {
    ZSocket1 = new TZSocket(this, TReadNotification::plain);
    ZSocket1->setObjectName("ZSocket1");
    ZSocket1->SetSocketHandle(kNoSocket);
    ZSocket1->SetListenSocketHandle(kNoSocket);
    ZSocket1->OnConnect = [this](QObject*) { ZSocket1Connect(); };
    ZSocket1->OnError = [this](QObject*, int, const QByteArray&, TSocket) { ZSocket1Error(); };
    ZSocket1->OnTimeout = [this](QObject*) { ZSocket1Timeout(); };
    ZSocket1->OnDataAvailable = [this](QObject*) { ZSocket1DataAvailable(); };
}

bool TForm1::tcpConnected() const {
    return ZSocket1->State() == TZSocket::kStateConnected;
}

void TForm1::toggleTcpConnection(ToggleMode mode) {
    ZSocket1->SetRemoteAddr(Edit8->text().toLocal8Bit());
    ZSocket1->SetRemotePort(Edit9->text().toLocal8Bit());
    if (tcpConnected()) {
        closeTcpLink();
        return;
    }
    reconnectAfterChange_ = mode == ToggleMode::after_change;
    if (mode == ToggleMode::user)
        HeaderControl1->setVisible(false); // until the connect's outcome is known
    openLink_ = OpenLink{LinkKind::Tcp};   // a pending connect already counts as connected
    ZSocket1->ZConnect();
}

void TForm1::closeTcpLink() {
    DisablePages();
    showConnectButton(false);
    if (tcpConnected())
        ZSocket1->ZClose();
    openLink_.reset();
    sequencer_.SetReplyLength(0); // what the connection held belongs to no later exchange
}

void TForm1::closeFailedSocket() {
    // A connection that failed (reset, or a receive that failed) no longer counts as connected,
    // but its socket stays open until it is closed.
    if (ZSocket1->State() == TZSocket::kStateError && ZSocket1->SocketHandle() != kNoSocket)
        ZSocket1->ZClose();
}

void TForm1::writeTcp(const quint8* bytes, int length) {
    ZSocket1->ZSend(ZSocket1->SocketHandle(), bytes, length);
}

void TForm1::ZSocket1Connect() {
    if (!openLink_ || openLink_->kind != LinkKind::Tcp)
        return; // the connect was given up meanwhile: nothing may start on it
    if (tcpConnected()) {
        sequencer_.StartSteps(reconnectAfterChange_ ? ReadSet2Steps : ReadAllSteps);
        showConnectButton(true);
        HeaderControl1->setVisible(true);
    }
    sequencer_.ArmCountdown();
}

void TForm1::ZSocket1Error() {
    // No message: the button returning to "connect" is all the user sees of a failed connect.
    // A connection that failed while an exchange ran is no link any more; the exchange finds
    // out by its countdown and ends in "Принтер не отвечает!!!!".
    openLink_.reset();
    DisablePages();
    showConnectButton(false);
    HeaderControl1->setVisible(true);
}

void TForm1::ZSocket1Timeout() {
    ZSocket1Error();
}

void TForm1::ZSocket1DataAvailable() {
    sequencer_.StopCountdown();
    quint8 chunk[kReceiveChunkSize];
    const int n = ZSocket1->ZReceive(ZSocket1->SocketHandle(), chunk, kReceiveChunkSize);
    traceChunk(chunk, n);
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
