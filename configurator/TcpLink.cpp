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
        DisablePages();
        showConnectButton(false);
        ZSocket1->ZClose();
        return;
    }
    reconnectAfterChange_ = mode == ToggleMode::after_change;
    if (mode == ToggleMode::user)
        HeaderControl1->setVisible(false); // until the connect's outcome is known
    ZSocket1->ZConnect();
}

void TForm1::writeTcp(const quint8* bytes, int length) {
    ZSocket1->ZSend(ZSocket1->SocketHandle(), bytes, length);
}

void TForm1::releaseTcp() {
    if (tcpConnected())
        ZSocket1->ZClose();
}

void TForm1::ZSocket1Connect() {
    if (tcpConnected()) {
        sequencer_.StartSteps(reconnectAfterChange_ ? ReadSet2Steps : ReadAllSteps);
        showConnectButton(true);
        HeaderControl1->setVisible(true);
    }
    sequencer_.ArmCountdown();
}

void TForm1::ZSocket1Error() {
    // No message: the button returning to "connect" is all the user sees of a failed connect.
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
    if (n > 0)
        sequencer_.AcceptChunk(chunk, n); // over TCP only the next command re-arms the countdown
    else if (n == 0)
        sequencer_.ArmCountdown();
    // A negative count was already reported through OnError: nothing to append, no re-arm.
}
