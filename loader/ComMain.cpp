#include "loader/ComMain.h"

#include <QComboBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <cerrno>
#include <poll.h>

#include "toolkit/core/Guard.h"
#include "toolkit/core/Messages.h"
#include "zcomm/PortComboBox.h"
#include "zcomm/PortList.h"
#include "zcomm/Zcomm.h"

using namespace krvload;

namespace loadcom {

namespace {

// True once the port can take a byte without waiting; false when the deadline passed first.
bool waitForRoom(int fd, const QDeadlineTimer& deadline) {
    for (;;) {
        pollfd watched{fd, POLLOUT, 0};
        const int got = ::poll(&watched, 1, int(deadline.remainingTime()));
        if (got > 0)
            return (watched.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
        if (got == 0 || errno != EINTR)
            return false;
    }
}

} // namespace

TForm1::TForm1(QWidget* parent)
    : TLoaderWindow(QStringLiteral("KRV-310 Loader (RS-232)"), QSize(358, 129),
                    QStringLiteral("Flash programming Error"), parent) {
    Label1 = new QLabel(QStringLiteral("Порт:"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(8, 8, 29, 13);

    ComboBox1 = new TPortComboBox(this); // read again each time it opens
    ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
    ComboBox1->setGeometry(8, 27, 129, 21);
    ComboBox1->setEditable(true);
    ComboBox1->setInsertPolicy(QComboBox::NoInsert);
    ComboBox1->setMaxVisibleItems(12);

    Label2 = new QLabel(
        QStringLiteral("Параметры интерфейса: скорость  - 115200, 8 bits data, четность - none"),
        this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setGeometry(193, 8, 158, 40);
    Label2->setWordWrap(true);

    setUpSerialPort();
    RunGuarded([this] { FormCreate(); });
}

TForm1::~TForm1() = default;

// The line is fixed: the printer's bootloader talks 115200 8N1 without flow control, and
// flow-control characters must not be taken out of the binary frames.
void TForm1::setUpSerialPort() {
    ZComm1 = new TZComm(this, TWriteMode::byte_wise);
    ZComm1->setObjectName(QStringLiteral("ZComm1"));
    ZComm1->BaudRate = kLineSpeed;
    ZComm1->InputQueueSize = 1024;
    ZComm1->OutputQueueSize = 1024;
    ZComm1->EnableParity = false;
    ZComm1->XOuputFlowCtl = false;
    ZComm1->XInputFlowCtl = false;
    ZComm1->ErrorReplace = true;
    ZComm1->ErrorChar = '~';
    ZComm1->TimeoutReadInterval = 65535;
    ZComm1->TimeoutReadMultiplier = 1;
    ZComm1->TimeoutReadConstant = 5000;
    ZComm1->TimeoutWriteMultiplier = 1;
    ZComm1->OnDataAvailable = [this](QObject*) { RunGuarded([this] { ZComm1DataAvailable(); }); };
}

void TForm1::FormCreate() {
    procedure_.End();
    FillPortList(ComboBox1);
}

QString TForm1::SelectedPortName() const {
    const QString text = ComboBox1->currentText();
    return ComboBox1->findText(text, Qt::MatchFixedString | Qt::MatchCaseSensitive) >= 0
               ? text
               : QString();
}

void TForm1::SpeedButton2Click() {
    ZComm1->Port = SerialDevicePath(SelectedPortName()).toLocal8Bit();
    if (!loadImageForStart())
        return;
    // "Загрузить" again while a procedure runs: that one ends here (its port closed) and the
    // new one opens the port chosen now.
    endRunningProcedure();
    useLoadedImage();
    if (ZComm1->OpenConnection() == 0) {
        ApplicationMessageBox(QStringLiteral("Cannot open connection"), kErrorCaption);
        return;
    }
    replyLength_ = 0;
    beginProcedure();
    sendFrame(BootRequest()); // a lost boot request ends in the greeting's time-out
}

void TForm1::ZComm1DataAvailable() {
    // Always drain the queue. Never more than the reply buffer has room for: what is left
    // queued is notified again at once.
    char chunk[kReplyBufferBytes];
    const int got = ZComm1->ReadComm(chunk, kReplyBufferBytes - replyLength_);
    if (!procedure_.Active()) {
        replyLength_ = 0;
        Timer1->SetEnabled(false);
        return;
    }
    if (got > 0) {
        replyArrived();
        std::copy_n(chunk, got, replyBuffer_ + replyLength_);
        replyLength_ += got;
    }
    if (replyLength_ >= kReplyMinBytes) {
        // Only the first bytes count; whatever came with them is dropped.
        const QByteArray reply(replyBuffer_, replyLength_);
        replyLength_ = 0;
        takeReply(reply);
    }
    keepCountdownWhileActive();
}

// Byte after byte, as the component writes for this program, but the frame as a whole must be
// gone within its wire time plus a margin: each byte waits only for what is left of that.
bool TForm1::sendFrame(const QByteArray& frame) {
    const QDeadlineTimer deadline(FrameWriteLimitMs(frame.size(), kLineSpeed));
    for (const char byte : frame) {
        if (!waitForRoom(ZComm1->Handle(), deadline) || ZComm1->WriteCommByte(uchar(byte)) != 1)
            return false;
    }
    return true;
}

void TForm1::releaseLink() {
    replyLength_ = 0;
    if (ZComm1->Connected() != 0)
        ZComm1->CloseConnection();
}

} // namespace loadcom
