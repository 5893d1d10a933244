#include "loader/EthMain.h"
#include "toolkit/widgets/Controls.h"

#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>

#include "printer/FactoryLink.h"
#include "toolkit/core/Messages.h"
#include "toolkit/core/StrToInt.h"

using namespace krvload;

namespace loadeth {

namespace {

constexpr int kMaxOctet = 255;
constexpr int kMaxPort = 65535;

} // namespace

TForm1::TForm1(QWidget* parent, TBootPorts ports)
    : TLoaderWindow(QStringLiteral("KRV-310 Loader (Ethernet)"), QSize(357, 127), parent) {
    buildAddressRow();

    // The channel is made first because the link is constructed on a reference to it.
    channel_ = new krvload::TBootChannel(ports.replyPort, ports.framePort, this);
    link_ = new TEthernetFlashLink(*channel_);
    useLink(link_);
}

TForm1::~TForm1() {
    // The session's link is registered with the channel: it goes first.
    delete session_;
    session_ = nullptr;
}

void TForm1::buildAddressRow() {
    // The labels are wide enough for their text in a desktop's wider fonts; the octets stand a
    // few pixels further right to leave "IP адрес:" its room.
    Label2 = makeLabel(this, "Label2", QStringLiteral("IP адрес:"), {8, 19, 54, 13});
    Label1 = makeLabel(this, "Label1", QStringLiteral("Порт:"), {217, 19, 36, 13});

    auto* digitsOnly =
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this);
    auto makeDigitsEdit = [&](const char* name, int value, int maxLength, QRect where) {
        QLineEdit* edit = makeEdit(this, name, where, maxLength);
        edit->setText(QString::number(value));
        edit->setValidator(digitsOnly);
        return edit;
    };
    // The window opens with the address and port a printer leaves the factory with.
    const auto& [a, b, c, d] = kPrinterFactoryAddress;
    Edit2 = makeDigitsEdit("Edit2", a, 3, {64, 16, 31, 21});
    Edit3 = makeDigitsEdit("Edit3", b, 3, {101, 16, 31, 21});
    Edit4 = makeDigitsEdit("Edit4", c, 3, {138, 16, 31, 21});
    Edit5 = makeDigitsEdit("Edit5", d, 3, {175, 16, 31, 21});
    Edit6 = makeDigitsEdit("Edit6", kPrinterFactoryTcpPort, 5, {259, 16, 46, 21});
}

QString TForm1::PrinterAddress() const {
    const std::uint32_t address = link_->PrinterAddress();
    return address == 0 ? QString() : DottedAddress(address);
}

std::optional<TForm1::TPrinterEndpoint> TForm1::checkedPrinterEndpoint() {
    std::uint32_t address = 0;
    for (QLineEdit* octet : {Edit2, Edit3, Edit4, Edit5}) {
        const int value = StrToInt(octet->text());
        // Three digits reach 999, so the validator alone does not keep an octet in range.
        if (value < 0 || value > kMaxOctet) {
            octet->setFocus();
            return std::nullopt;
        }
        address = address << 8 | std::uint32_t(value);
    }
    const int port = StrToInt(Edit6->text());
    // Five digits reach 99999, hence the upper limit here; port 0 passes.
    if (port < 0 || port > kMaxPort) {
        Edit6->setFocus();
        return std::nullopt;
    }
    return TPrinterEndpoint{address, port};
}

void TForm1::SpeedButton2Click() {
    const std::optional<TPrinterEndpoint> printer = checkedPrinterEndpoint();
    if (!printer)
        return;
    std::optional<TFirmwareImage> image = readImageForStart();
    if (!image)
        return;
    // "Загрузить" again while a procedure runs: that transfer ends before the new image takes
    // its place, so that no late answer of the old one can count for the new one.
    useLoadedImage(std::move(*image));
    link_->SetPrinter(printer->address, printer->tcpPort);
    const TLinkOpen opened = session_->OpenLink();
    if (!opened.ok()) {
        ApplicationMessageBox(opened.result == TLinkOpenResult::reply_port_unavailable
                                  ? opened.reason
                                  : kCannotOpenConnectionText,
                              kErrorCaption);
        return;
    }
    beginProcedure();
}

void TForm1::IdUDPServer1UDPRead(QByteArrayView datagram, std::uint32_t sender) {
    channel_->Dispatch(datagram, sender);
}

void TForm1::Timer2Timer() {
    link_->Poll();
}

} // namespace loadeth
