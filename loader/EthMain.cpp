#include "loader/EthMain.h"
#include "toolkit/widgets/Controls.h"

#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>

#include "toolkit/core/Guard.h"
#include "toolkit/core/Messages.h"
#include "toolkit/core/StrToInt.h"
#include "zsocket/Zsocket.h"

using namespace krvload;

namespace loadeth {

namespace {

constexpr int kMaxOctet = 255;
constexpr int kMaxPort = 65535;

QString dottedAddress(std::uint32_t address) {
    return QStringLiteral("%1.%2.%3.%4")
        .arg(address >> 24)
        .arg((address >> 16) & 0xFF)
        .arg((address >> 8) & 0xFF)
        .arg(address & 0xFF);
}

} // namespace

// ---- the mailbox ----------------------------------------------------------------------------

void TDatagramMailbox::Put(QByteArrayView datagram) {
    const qsizetype length = qMin(datagram.size(), qsizetype(kCapacityBytes));
    const std::lock_guard<std::mutex> hold(lock_);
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
    return QByteArray(bytes_, qsizetype(length_));
}

void TDatagramMailbox::Clear() {
    const std::lock_guard<std::mutex> hold(lock_);
    length_ = 0;
    pending_ = false;
}

// ---- the window -----------------------------------------------------------------------------

TForm1::TForm1(QWidget* parent, TBootPorts ports)
    : TLoaderWindow(QStringLiteral("KRV-310 Loader (Ethernet)"), QSize(357, 127),
                    QStringLiteral("Flash programming Error "), parent),
      ports_(ports) {
    buildAddressRow();

    ZSocket1 = new TZSocket(this, TReadNotification::peeking);
    ZSocket1->setObjectName(QStringLiteral("ZSocket1"));
    ZSocket1->SetSocketHandle(kNoSocket);
    ZSocket1->SetListenSocketHandle(kNoSocket);
    ZSocket1->OnConnect = [this](QObject*) { RunGuarded([this] { ZSocket1Connect(); }); };
    ZSocket1->OnSendComplete = [this](QObject*) { ZSocket1SendComplete(); };
    ZSocket1->OnError = [this](QObject*, int, const QByteArray&, TSocket) { ZSocket1Error(); };

    IdUDPServer1 = new TUdpServer(this);
    IdUDPServer1->OnUDPRead = [this](QByteArrayView datagram, std::uint32_t sender) {
        IdUDPServer1UDPRead(datagram, sender);
    };

    Timer2 = new TTimer(this);
    Timer2->setObjectName(QStringLiteral("Timer2"));
    Timer2->SetInterval(kPollIntervalMs);
    Timer2->OnTimer = [this](QObject*) { RunGuarded([this] { Timer2Timer(); }); };
    Timer2->SetEnabled(true);
}

TForm1::~TForm1() {
    // The listener thread reaches into this window: it ends before anything here goes.
    IdUDPServer1->Deactivate();
}

void TForm1::buildAddressRow() {
    Label2 = makeLabel(this, "Label2", QStringLiteral("IP адрес:"), {8, 19, 47, 13});
    Label1 = makeLabel(this, "Label1", QStringLiteral("Порт:"), {217, 19, 29, 13});

    auto* digitsOnly =
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this);
    auto makeDigitsEdit = [&](const char* name, const char* text, int maxLength, QRect where) {
        QLineEdit* edit = makeEdit(this, name, where, maxLength);
        edit->setText(QString::fromLatin1(text));
        edit->setValidator(digitsOnly);
        return edit;
    };
    Edit2 = makeDigitsEdit("Edit2", "192", 3, {56, 16, 31, 21});
    Edit3 = makeDigitsEdit("Edit3", "168", 3, {93, 16, 31, 21});
    Edit4 = makeDigitsEdit("Edit4", "0", 3, {130, 16, 31, 21});
    Edit5 = makeDigitsEdit("Edit5", "100", 3, {167, 16, 31, 21});
    Edit6 = makeDigitsEdit("Edit6", "62002", 5, {259, 16, 46, 21});
}

QString TForm1::PrinterAddress() const {
    const std::uint32_t address = printerAddress_.load();
    return address == 0 ? QString() : dottedAddress(address);
}

std::optional<TForm1::TPrinterEndpoint> TForm1::checkedPrinterEndpoint() {
    std::uint32_t address = 0;
    for (QLineEdit* octet : {Edit2, Edit3, Edit4, Edit5}) {
        const int value = StrToInt(octet->text());
        if (value < 0 || value > kMaxOctet) {
            octet->setFocus();
            return std::nullopt;
        }
        address = address << 8 | std::uint32_t(value);
    }
    const int port = StrToInt(Edit6->text());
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
    if (!loadImageForStart())
        return;
    // "Загрузить" again while a procedure runs: that transfer ends before the new image takes
    // its place, so that no late answer of the old one can count for the new one.
    endRunningProcedure();
    useLoadedImage();
    printerAddress_ = printer->address;
    // The replies may come as soon as the boot request is out: listen first.
    if (!bindRepliesPort()) {
        ApplicationMessageBox(QStringLiteral("Cannot open UDP port %1").arg(ports_.replyPort),
                              kErrorCaption);
        return;
    }
    if (!bootConnectionStarted()) {
        ZSocket1->SetRemoteAddr(dottedAddress(printer->address).toLatin1());
        ZSocket1->SetRemotePort(QByteArray::number(printer->tcpPort));
        ZSocket1->ZConnect();
    }
    if (!bootConnectionStarted()) {
        ApplicationMessageBox(QStringLiteral("Cannot open connection"), kErrorCaption);
        return;
    }
    mailbox_.Clear();
    beginProcedure();
    // ZConnect only starts the connection: a send before it is established fails (10057) on a
    // real network, so the request leaves when OnConnect reports the connection up.
    bootRequestWaiting_ = true;
    if (!ZSocket1->PeerAddr().isEmpty())
        sendBootRequest();
}

// State 8 alone is not enough: a ZConnect that failed early (no descriptor left, a refused
// address) reports its error, whose handler closes the socket, and still ends in State 8. Only
// a socket that exists carries a boot request.
bool TForm1::bootConnectionStarted() const {
    return ZSocket1->State() == TZSocket::kStateConnected && ZSocket1->SocketHandle() != kNoSocket;
}

bool TForm1::bindRepliesPort() {
    // Every local interface: the printer's replies come in on whichever one faces it, and
    // only datagrams from the printer address are taken.
    return IdUDPServer1->Active() || IdUDPServer1->Activate(0, ports_.replyPort);
}

void TForm1::sendBootRequest() {
    bootRequestWaiting_ = false;
    const QByteArray request = BootRequest();
    traceFrame(request);
    ZSocket1->ZSend(ZSocket1->SocketHandle(), request.constData(), int(request.size()));
}

void TForm1::ZSocket1Connect() {
    if (bootRequestWaiting_ && procedure_.Active())
        sendBootRequest();
}

// The connection only carried the boot request.
void TForm1::ZSocket1SendComplete() {
    closeBootConnection();
}

// Nothing is shown: the procedure goes on waiting for the greeting, and its countdown ends it
// if the request never arrived.
void TForm1::ZSocket1Error() {
    bootRequestWaiting_ = false;
    closeBootConnection();
}

void TForm1::closeBootConnection() {
    if (ZSocket1->SocketHandle() != kNoSocket)
        ZSocket1->ZClose();
}

void TForm1::IdUDPServer1UDPRead(QByteArrayView datagram, std::uint32_t sender) {
    if (sender != printerAddress_.load())
        return;
    if (!procedure_.Active()) {
        mailbox_.Drop();
        return;
    }
    mailbox_.Put(datagram);
    // The reply is evaluated as soon as the GUI thread gets to it; the poll stays as the bound.
    QMetaObject::invokeMethod(
        this, [this] { RunGuarded([this] { takeMailbox(); }); }, Qt::QueuedConnection);
}

void TForm1::Timer2Timer() {
    Timer2->SetEnabled(false);
    takeMailbox();
    Timer2->SetEnabled(true);
}

void TForm1::takeMailbox() {
    // A box shown while a datagram was evaluated runs a nested event loop: no other datagram
    // is evaluated until it is closed.
    if (takingMailbox_)
        return;
    takingMailbox_ = true;
    if (const std::optional<QByteArray> datagram = mailbox_.Take();
        datagram && !datagram->isEmpty()) {
        replyArrived();
        if (datagram->size() >= kReplyMinBytes)
            takeReply(*datagram);
        keepCountdownWhileActive();
    }
    takingMailbox_ = false;
}

// One datagram. A datagram still waiting when the frame leaves cannot be its answer (a
// duplicate or a late one of an earlier frame): it is dropped first.
bool TForm1::sendFrame(const QByteArray& frame) {
    mailbox_.Clear();
    return IdUDPServer1->SendBuffer(printerAddress_.load(), ports_.framePort, frame);
}

// A time-out or Cancel: a connection still waiting to carry the boot request is given up, so
// that no boot request reaches the printer after the procedure ended.
void TForm1::releaseLink() {
    bootRequestWaiting_ = false;
    if (ZSocket1->State() == TZSocket::kStateConnected)
        closeBootConnection();
}

} // namespace loadeth
