// The link to the printer: the connection toggle, the serial port with the printer queues kept
// off it while it is held, the receive handler that feeds the exchange sequencer, and the
// reaction to a printer that stopped answering.

#include <QComboBox>
#include <QLoggingCategory>
#include <QToolButton>
#include <cstdio>

#include "toolkit/core/Messages.h"
#include "configurator/Main.h"
#include "zcomm/PortList.h"
#include "configurator/ports/PortsPrinters.h"
#include "configurator/StringTable.h"
#include "zcomm/Zcomm.h"

// QT_LOGGING_RULES="krv.link=true" traces every command and reply chunk in hexadecimal.
Q_LOGGING_CATEGORY(lcLink, "krv.link", QtWarningMsg)

namespace {

constexpr int kReceiveChunkSize = 1024;

enum FlowControlItem { kFlowNone = 0, kFlowRtsCts = 1, kFlowXonXoff = 2 };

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
    switch (ComboBox1->currentIndex()) {
    case kSerialInterface:
        toggleSerialConnection(mode);
        break;
    case kEthernetInterface:
        toggleTcpConnection(mode);
        break;
    default:
        break; // no interface selected: the button does nothing
    }
}

void TForm1::toggleSerialConnection(ToggleMode mode) {
    if (ZComm1->Connected()) {
        ReleaseSerialPort();
        return;
    }
    const QString device = SerialDevicePath();
    ZComm1->Port = device.toLocal8Bit();
    ZComm1->BaudRate = ComboBox3->currentText().toInt();
    if (mode == ToggleMode::user)
        applyFlowControlChoice();

    // CUPS queues printing on this port are paused while we hold it.
    portsPrinters_ = std::make_unique<CPortsPrinters>(false);
    detachedPort_ = SerialPrinterPort(device.toStdString());
    portsPrinters_->DetachPrinters(detachedPort_);

    if (!ZComm1->OpenConnection()) {
        restorePrinterQueues();
        const QString cause = describeOpenFailure(ZComm1->LastOpenError(), ZComm1->Port);
        std::fprintf(stderr, "%s\n", cause.toLocal8Bit().constData());
        ShowMessage(LoadStr(text::kCannotConnectText), cause);
        return;
    }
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
}

void TForm1::ReleaseSerialPort() {
    restorePrinterQueues();
    DisablePages();
    showConnectButton(false);
    ZComm1->CloseConnection();
}

bool TForm1::SerialPortHeld() const {
    return portsPrinters_ != nullptr;
}

void TForm1::WriteToLink(const quint8* bytes, int length) {
    qCDebug(lcLink) << "->" << QByteArray(reinterpret_cast<const char*>(bytes), length).toHex(' ');
    switch (ComboBox1->currentIndex()) {
    case kSerialInterface:
        ZComm1->WriteComm(bytes, length);
        break;
    case kEthernetInterface:
        writeTcp(bytes, length);
        break;
    default:
        break;
    }
}

bool TForm1::TransportIsOpen() const {
    switch (ComboBox1->currentIndex()) {
    case kSerialInterface:
        return ZComm1->Connected() != 0;
    case kEthernetInterface:
        return tcpConnected();
    default:
        return false;
    }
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
    switch (ComboBox1->currentIndex()) {
    case kSerialInterface:
        if (ZComm1->Connected())
            ReleaseSerialPort();
        break;
    case kEthernetInterface:
        releaseTcp();
        break;
    default:
        break;
    }
    DisablePages();
    showConnectButton(false);
    ShowMessage(LoadStr(text::kPrinterSilentText));
    HeaderControl1->setVisible(true);
}
