// What the window does with the link: the connection toggle, which opens the link the page
// selects through the session, and what the window shows of the link's events (the connect
// button, the queues note, the boxes).

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <cstdio>

#include "configurator/Main.h"
#include "printer/StringTable.h"
#include "toolkit/core/Messages.h"
#include "zcomm/PortList.h"

namespace {

const QString kQueuesNotPausedNote =
    QStringLiteral("Очереди печати не приостановлены: нет прав lpadmin");

// Before the link values a printer listens at after a set-2 change whose reconnect failed.
const QString kPrinterNowAt = QStringLiteral("Параметры соединения принтера: ");

} // namespace

void TForm1::setUpSession() {
    Session = new PrinterSession(this);
    Session->OnIdentification = [this](PrinterSession::IdentificationField field,
                                       const QString& text) { showIdentification(field, text); };
    Session->OnStatus = [this](PrinterSession::StatusRequest request, quint8 status) {
        showStatus(request, status);
    };
    Session->OnSet1 = [this](const RecordBytes& record) { showSet1(record); };
    Session->OnSet2Printer = [this](const RecordBytes& record) {
        showOrigin(kSet2GridRow, Pages->ShowSet2Printer(record));
    };
    Session->OnSet2Network = [this](const RecordBytes& record) { Pages->ShowSet2Network(record); };
    Session->OnReadDone = [this] { EnablePages(); };
    Session->OnLinkOpened = [this] {
        showConnectButton(true);
        showQueuesNote(Session->QueuesLeftRunning());
        HeaderControl1->setVisible(true);
    };
    // No message: the button returning to "connect" is all the user sees of a failed connect.
    Session->OnConnectFailed = [this](const QString&) { showLinkDown(); };
    Session->OnLinkLost = [this] { showLinkLost(); };
    Session->OnReconnecting = [this](const PrinterSession::SerialLink& serial,
                                     const PrinterSession::TcpLink& tcp) {
        showLinkDown();
        showNewLinkValues(serial, tcp);
    };
    Session->OnReconnectFailed =
        [this](const QString& cause, const PrinterSession::SerialLink& serial,
               const PrinterSession::TcpLink& tcp) { showReconnectFailed(cause, serial, tcp); };
    Session->OnWriteFailed = [this](PrinterSession::ParameterSet set) { showWriteFailed(set); };
}

QString TForm1::SerialDevicePath() const {
    return ::SerialDevicePath(ComboBox2->currentText());
}

void TForm1::HeaderControl1SectionClick() {
    ToggleConnection();
}

void TForm1::ToggleConnection() {
    // A link that is open is closed, whatever the selector shows now: the selector picks only
    // what the next connect opens. Otherwise a port switched away from would stay held.
    const bool wasOpen = TransportIsOpen();
    if (LinkInUse())
        closeLink();
    if (wasOpen)
        return;
    const std::optional<LinkKind> kind = SelectedLinkKind();
    if (!kind)
        return; // no interface selected: the button does nothing
    if (*kind == LinkKind::Serial) {
        openSerialLink();
        return;
    }
    HeaderControl1->setVisible(false); // until the connect's outcome is known
    Session->OpenTcp({Edit8->text(), Edit9->text()});
}

void TForm1::closeLink() {
    const bool held = LinkInUse().has_value();
    Session->Close();
    if (held)
        showLinkDown();
}

void TForm1::ReleaseSerialPort() {
    if (LinkInUse() && LinkInUse()->kind == LinkKind::Serial)
        closeLink();
}

void TForm1::openSerialLink() {
    const PrinterSession::SerialLink link{SerialDevicePath(), ComboBox3->currentText().toInt(),
                                          flowControlChoice().value_or(Session->SerialFlow())};
    if (!Session->OpenSerial(link))
        showCannotConnect(Session->LastOpenFailure().reason);
}

std::optional<FlowControl> TForm1::flowControlChoice() const {
    // The list is the field table's choices, item i the one with code i: FlowControl's codes.
    const int item = ComboBox6->currentIndex();
    if (item < 0)
        return std::nullopt; // no selection: the flow control stays as it is
    return flowControlOfCode(std::uint32_t(item));
}

// The connection page's note on queues left running because we may not pause them.
void TForm1::showQueuesNote(bool shown) {
    if (auto* note = findChild<QLabel*>(QStringLiteral("LabelQueues"))) {
        note->setText(shown ? kQueuesNotPausedNote : QString());
        note->setVisible(shown);
    }
}

void TForm1::showLinkDown() {
    DisablePages();
    showConnectButton(false);
    showQueuesNote(false);
    HeaderControl1->setVisible(true);
}

void TForm1::showCannotConnect(const QString& cause) {
    showQueuesNote(false);
    std::fprintf(stderr, "%s\n", cause.toLocal8Bit().constData());
    ShowMessage(LoadStr(text::kCannotConnectText), cause);
}

// The link at the new values after a set-2 change would not open: the user learns where the
// printer now listens, so that the connection page can be set to reach it.
void TForm1::showReconnectFailed(const QString& cause, const PrinterSession::SerialLink& serial,
                                 const PrinterSession::TcpLink& tcp) {
    showLinkDown();
    showCannotConnect(cause + u'\n' + kPrinterNowAt + linkValuesText(serial, tcp));
}

// The printer stopped answering: the session has let the link go (a serial port with its
// printer queues resumed) and stopped every exchange timer.
void TForm1::showLinkLost() {
    showLinkDown();
    ShowMessage(LoadStr(text::kPrinterSilentText));
}
