// What the window does with the link: the connection toggle, which opens the link the page
// selects through the session, and what the window shows of the link's events (the connect
// button, the queues note, the boxes).

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QToolButton>

#include "configurator/FailureText.h"
#include "configurator/Main.h"
#include "configurator/Tracing.h"
#include "printer/StringTable.h"
#include "toolkit/core/Messages.h"
#include "zcomm/PortList.h"

// QT_LOGGING_RULES="krv.config=true" traces what the window's boxes say of a failed link.
Q_LOGGING_CATEGORY(lcConfig, "krv.config", QtWarningMsg)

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
    Session->OnConnectFailed = [this](const LinkFailure&) { showLinkDown(); };
    Session->OnLinkLost = [this](const LinkFailure& failure) { showLinkLost(failure); };
    Session->OnReconnecting = [this](const PrinterSession::SerialLink& serial,
                                     const PrinterSession::TcpLink& tcp) {
        showLinkDown();
        showNewLinkValues(serial, tcp);
    };
    Session->OnReconnectFailed =
        [this](const LinkFailure& failure, const PrinterSession::SerialLink& serial,
               const PrinterSession::TcpLink& tcp) { showReconnectFailed(failure, serial, tcp); };
    Session->OnWriteFailed = [this](PrinterSession::ParameterSet set, const LinkFailure& failure) {
        showWriteFailed(set, failure);
    };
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
        showCannotConnect(failureDetail(Session->LastOpenFailure(), link.device));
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
        note->setText(shown ? LoadStr(text::kQueuesNotPausedText) : QString());
        note->setVisible(shown);
    }
}

void TForm1::showLinkDown() {
    DisablePages();
    showConnectButton(false);
    showQueuesNote(false);
    HeaderControl1->setVisible(true);
}

// A box about the link, traced as well: a user's record of a session comes with its causes.
void TForm1::showLinkMessage(const QString& text, const QString& detail) {
    qCInfo(lcConfig).noquote() << text << (detail.isEmpty() ? QString() : u'\n' + detail);
    ShowMessage(text, detail);
}

void TForm1::showCannotConnect(const QString& detail) {
    showQueuesNote(false);
    showLinkMessage(LoadStr(text::kCannotConnectText), detail);
}

// The link at the new values after a set-2 change would not open: the user learns why and where
// the printer now listens, so that the connection page can be set to reach it. The connection
// page already shows the values the reconnect tried (OnReconnecting).
void TForm1::showReconnectFailed(const LinkFailure& failure,
                                 const PrinterSession::SerialLink& serial,
                                 const PrinterSession::TcpLink& tcp) {
    showLinkDown();
    const QString where =
        failure.kind == LinkFailure::Kind::port_not_opened ? serial.device : failedAddress(failure);
    showCannotConnect(failureDetail(failure, where) + u'\n' + LoadStr(text::kPrinterNowAtText) +
                      linkValuesText(serial, tcp, LoadStr(text::kLinkValuesText)));
}

// A look-up names the host; a connection the host and port.
QString TForm1::failedAddress(const LinkFailure& failure) const {
    using Kind = LinkFailure::Kind;
    switch (failure.kind) {
    case Kind::host_not_found:
    case Kind::lookup_try_again:
    case Kind::host_ipv6_only:
    case Kind::lookup_failed:
    case Kind::lookup_timed_out:
        return Edit8->text();
    default:
        return Edit8->text() + u':' + Edit9->text();
    }
}

// The printer stopped answering, or its line went: the session has let the link go (a serial
// port with its printer queues resumed) and stopped every exchange timer. The detail tells a
// line that hung up or was held off from a printer that said nothing.
void TForm1::showLinkLost(const LinkFailure& failure) {
    showLinkDown();
    showLinkMessage(LoadStr(text::kPrinterSilentText), failureDetail(failure, QString()));
}
