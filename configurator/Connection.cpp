// The link to the printer: the connection toggle, the serial port with the printer queues kept
// off it while it is held, the receive handler that feeds the exchange sequencer, and the
// reaction to a printer that stopped answering.

#include <QComboBox>
#include <QLabel>
#include <QLoggingCategory>
#include <QToolButton>
#include <cstdio>

#include "configurator/Main.h"
#include "configurator/StringTable.h"
#include "configurator/ports/PortsPrinters.h"
#include "toolkit/core/Messages.h"
#include "toolkit/core/StrToInt.h"
#include "zcomm/PortList.h"
#include "zcomm/Zcomm.h"

// QT_LOGGING_RULES="krv.link=true" traces every command and reply chunk in hexadecimal.
Q_LOGGING_CATEGORY(lcLink, "krv.link", QtWarningMsg)

namespace {

constexpr int kReceiveChunkSize = 1024;

const QString kQueuesNotPausedNote =
    QStringLiteral("Очереди печати не приостановлены: нет прав lpadmin");

enum FlowControlItem { kFlowNone = 0, kFlowRtsCts = 1, kFlowXonXoff = 2 };

// The connection page's note on queues left running because we may not pause them.
void showQueuesNote(const CPortsPrinters& printers, const std::string& port, QWidget* window) {
    const auto entry = printers.Ports().find(port);
    const bool refused = entry != printers.Ports().end() && !entry->second.refusedNames.empty();
    if (auto* note = window->findChild<QLabel*>(QStringLiteral("LabelQueues"))) {
        note->setText(refused ? kQueuesNotPausedNote : QString());
        note->setVisible(refused);
    }
}

void hideQueuesNote(QWidget* window) {
    if (auto* note = window->findChild<QLabel*>(QStringLiteral("LabelQueues")))
        note->hide();
}

} // namespace

void TForm1::setUpSerialComponent() {
    ZComm1 = new TZComm(this, TWriteMode::whole_block);
    ZComm1->setObjectName("ZComm1");
    ZComm1->BaudRate = 9600;
    ZComm1->CTSFlowCtl = true; // the first connection made after a parameter change uses RTS/CTS
    ZComm1->XOuputFlowCtl = false;
    ZComm1->XInputFlowCtl = false;
    ZComm1->EnableParity = false;
    ZComm1->OnDataAvailable = [this](QObject*) { ZComm1DataAvailable(); };
}

QString TForm1::SerialDevicePath() const {
    return ::SerialDevicePath(ComboBox2->currentText());
}

void TForm1::HeaderControl1SectionClick() {
    ToggleConnection(ToggleMode::user);
}

void TForm1::ToggleConnection(ToggleMode mode) {
    // A link that is open is closed, whatever the selector shows now: the selector picks only
    // what the next connect opens. Otherwise a port switched away from would stay held.
    const bool wasOpen = TransportIsOpen();
    if (openLink_)
        stopExchange();
    releaseOpenLink();
    if (wasOpen)
        return;
    const std::optional<LinkKind> kind = SelectedLinkKind();
    if (!kind)
        return; // no interface selected: the button does nothing
    if (*kind == LinkKind::Serial)
        openSerialLink(mode);
    else
        toggleTcpConnection(mode);
}

void TForm1::openSerialLink(ToggleMode mode) {
    const QString device = SerialDevicePath();
    ZComm1->Port = device.toLocal8Bit();
    ZComm1->BaudRate = ComboBox3->currentText().toInt();
    if (mode == ToggleMode::user)
        applyFlowControlChoice();

    // CUPS queues printing on this port are paused while we hold it.
    portsPrinters_ = std::make_unique<CPortsPrinters>(false);
    detachedPort_ = SerialPrinterPort(device.toStdString());
    portsPrinters_->DetachPrinters(detachedPort_);
    showQueuesNote(*portsPrinters_, detachedPort_, this);

    if (!ZComm1->OpenConnection()) {
        restorePrinterQueues();
        const QString cause = describeOpenFailure(ZComm1->LastOpenError(), ZComm1->Port);
        std::fprintf(stderr, "%s\n", cause.toLocal8Bit().constData());
        ShowMessage(LoadStr(text::kCannotConnectText), cause);
        return;
    }
    openLink_ =
        OpenLink{LinkKind::Serial, ZComm1->BaudRate, ZComm1->CTSFlowCtl, ZComm1->XInputFlowCtl};
    showConnectButton(true);
    sequencer_.ArmCountdown();
    sequencer_.StartSteps(mode == ToggleMode::user ? ReadAllSteps : ReadSet2Steps);
}

void TForm1::applyFlowControlChoice() {
    switch (ComboBox6->currentIndex()) {
    case kFlowNone:
        ZComm1->CTSFlowCtl = false;
        ZComm1->XInputFlowCtl = false;
        ZComm1->XOuputFlowCtl = false;
        break;
    case kFlowRtsCts:
        ZComm1->CTSFlowCtl = true;
        ZComm1->XInputFlowCtl = false;
        ZComm1->XOuputFlowCtl = false;
        break;
    case kFlowXonXoff:
        ZComm1->CTSFlowCtl = false;
        ZComm1->XInputFlowCtl = true;
        ZComm1->XOuputFlowCtl = true;
        break;
    default:
        break; // no selection: the flags stay as they are
    }
}

void TForm1::restorePrinterQueues() {
    if (!portsPrinters_)
        return;
    portsPrinters_->RestorePrinters(detachedPort_);
    portsPrinters_.reset();
    hideQueuesNote(this);
}

void TForm1::ReleaseSerialPort() {
    DisablePages();
    showConnectButton(false);
    // Closed first: a resumed queue starts its waiting job at once, and the job's backend must
    // find the port free, not still held by us (it would give up or wait and retry).
    ZComm1->CloseConnection();
    restorePrinterQueues();
    openLink_.reset();
    // Whatever the port still delivered belongs to no later exchange: a device that kept
    // talking must not leave the reply buffer full for the next connect.
    sequencer_.SetReplyLength(0);
}

void TForm1::releaseOpenLink() {
    if (openLink_ && openLink_->kind == LinkKind::Serial)
        ReleaseSerialPort();
    else if (openLink_)
        closeTcpLink();
    closeFailedSocket();
}

void TForm1::stopExchange() {
    // Nothing of the closed link may act afterwards: no reply step, no countdown expiry with its
    // box, no second set-2 block, no re-read, and no reconnect that would take the port (and
    // pause its printer queues) again.
    sequencer_.EndExchange();
    sequencer_.SetReplyLength(0);
    for (TTimer* timer : {Timer1, Timer2, Timer3, Timer4})
        timer->SetEnabled(false);
}

bool TForm1::SerialPortHeld() const {
    return portsPrinters_ != nullptr;
}

void TForm1::WriteToLink(const quint8* bytes, int length) {
    qCDebug(lcLink) << "->" << QByteArray(reinterpret_cast<const char*>(bytes), length).toHex(' ');
    if (!openLink_)
        return; // no link: the countdown alone will tell
    if (openLink_->kind == LinkKind::Serial)
        ZComm1->WriteComm(bytes, length);
    else
        writeTcp(bytes, length);
}

bool TForm1::TransportIsOpen() const {
    if (!openLink_)
        return false;
    return openLink_->kind == LinkKind::Serial ? ZComm1->Connected() != 0 : tcpConnected();
}

LinkKind TForm1::linkKindInUse() const {
    if (openLink_)
        return openLink_->kind;
    return SelectedLinkKind().value_or(LinkKind::Serial);
}

int TForm1::lineSpeedInUse() const {
    if (openLink_)
        return openLink_->lineSpeed;
    return StrToInt(ComboBox3->currentText());
}

void TForm1::ZComm1DataAvailable() {
    sequencer_.StopCountdown();
    quint8 chunk[kReceiveChunkSize];
    const int n = ZComm1->ReadComm(chunk, kReceiveChunkSize);
    traceChunk(chunk, n);
    if (sequencer_.Idle()) {
        sequencer_.SetReplyLength(0); // nobody asked: the bytes are dropped
        return;
    }
    sequencer_.ArmCountdown();
    if (n > 0)
        sequencer_.AcceptChunk(chunk, n);
}

void TForm1::traceChunk(const quint8* chunk, int n) const {
    if (n > 0)
        qCDebug(lcLink) << "<-" << QByteArray(reinterpret_cast<const char*>(chunk), n).toHex(' ')
                        << (sequencer_.Idle() ? "(no exchange: dropped)" : "");
}

void TForm1::LinkLost() {
    stopExchange();
    releaseOpenLink();
    DisablePages();
    showConnectButton(false);
    ShowMessage(LoadStr(text::kPrinterSilentText));
    HeaderControl1->setVisible(true);
}
