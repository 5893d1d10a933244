#include "flash/SerialFlashLink.h"

#include <QDeadlineTimer>
#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>

#include "queues/PortsPrinters.h"
#include "toolkit/core/Guard.h"
#include "zcomm/Zcomm.h"

namespace krvload {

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

// Bytes written to the port that have not left it yet; 0 when the port cannot tell.
int unsentBytes(int fd) {
    int queued = 0;
    return ::ioctl(fd, TIOCOUTQ, &queued) == 0 ? queued : 0;
}

constexpr int kDrainCheckMs = 2; // how often the output queue is looked at while it drains

} // namespace

TSerialFlashLink::TSerialFlashLink() {
    port_ = new TZComm(this, TWriteMode::byte_wise);
    port_->setObjectName(QStringLiteral("ZComm1"));
    port_->BaudRate = kLineSpeed;
    port_->InputQueueSize = 1024;
    port_->OutputQueueSize = 1024;
    port_->EnableParity = false;
    port_->XOuputFlowCtl = false;
    port_->XInputFlowCtl = false;
    port_->ErrorReplace = true;
    port_->ErrorChar = '~';
    port_->TimeoutReadInterval = 65535;
    port_->TimeoutReadMultiplier = 1;
    port_->TimeoutReadConstant = 5000;
    port_->TimeoutWriteMultiplier = 1;
    port_->OnDataAvailable = [this](QObject*) { RunGuarded([this] { DataAvailable(); }); };
}

TSerialFlashLink::~TSerialFlashLink() {
    Release();
}

void TSerialFlashLink::SetDevice(const QByteArray& device) {
    port_->Port = device;
}

TLinkOpen TSerialFlashLink::Open() {
    // Queues we may not pause (no lpadmin right) are named on stderr; the flash goes on all the
    // same.
    queues_.Pause(port_->Port.toStdString());
    if (port_->OpenConnection() != 0)
        return {};
    queues_.Resume();
    return {TLinkOpenResult::link_unavailable,
            describeOpenFailure(port_->LastOpenError(), port_->Port)};
}

void TSerialFlashLink::SendBootRequest() {
    const QByteArray request = BootRequest();
    TraceFrame(request);
    if (SendFrame(request)) // a lost boot request ends in the greeting's time-out
        handBootRequestSent();
}

// Byte after byte, as the component writes for the bootloader, but the frame as a whole must be
// gone within its wire time plus a margin: each byte waits only for what is left of that.
// Whatever came in and was not read before the frame leaves cannot be its answer (a reply
// repeated, the rest of a reply already taken): it is dropped first, as the Ethernet link
// empties its mailbox.
bool TSerialFlashLink::SendFrame(const QByteArray& frame) {
    ClearReplies();
    const QDeadlineTimer deadline(FrameWriteLimitMs(frame.size(), kLineSpeed));
    for (const char byte : frame) {
        if (!waitForRoom(port_->Handle(), deadline) || port_->WriteCommByte(uchar(byte)) != 1)
            return false;
    }
    return true;
}

bool TSerialFlashLink::ReleaseAfterLastFrame() {
    bool left = false;
    if (port_->Connected() != 0 && Lost().isEmpty()) {
        const int fd = port_->Handle();
        const QDeadlineTimer deadline(FrameWriteLimitMs(unsentBytes(fd), kLineSpeed));
        while (unsentBytes(fd) > 0 && !deadline.hasExpired())
            ::poll(nullptr, 0, kDrainCheckMs);
        left = unsentBytes(fd) == 0 && Lost().isEmpty();
    }
    Release();
    return left;
}

void TSerialFlashLink::ClearReplies() {
    replies_.Clear();
    port_->PurgeCommPort(TZComm::kPurgeRxClear);
}

// A port that went away (an adapter unplugged, the line hung up) keeps reporting it to poll.
QString TSerialFlashLink::Lost() const {
    if (port_->Connected() == 0)
        return {};
    pollfd watched{port_->Handle(), POLLIN, 0};
    if (::poll(&watched, 1, 0) <= 0)
        return {};
    if (watched.revents & POLLHUP)
        return QStringLiteral("%1: the port went away (hang-up)")
            .arg(QString::fromLocal8Bit(port_->Port));
    if (watched.revents & (POLLERR | POLLNVAL))
        return QStringLiteral("%1: the port went away (the port reports an error)")
            .arg(QString::fromLocal8Bit(port_->Port));
    return {};
}

void TSerialFlashLink::Release() {
    replies_.Clear();
    if (port_->Connected() != 0)
        port_->CloseConnection();
    queues_.Resume(); // only now: a resumed queue's job must find the port free
}

QString TSerialFlashLink::ErrorReplyText() const {
    return QStringLiteral("Flash programming Error");
}

std::optional<QByteArray> TSerialReplyBuffer::Take(const char* chunk, int length) {
    const int taken = std::clamp(length, 0, Room());
    std::copy_n(chunk, taken, bytes_ + length_);
    length_ += taken;
    if (length_ < kReplyMinBytes)
        return std::nullopt;
    const QByteArray reply(bytes_, length_);
    length_ = 0;
    return reply;
}

void TSerialFlashLink::DataAvailable() {
    // Always drain the queue. Never more than the reply buffer has room for: what is left
    // queued is notified again at once.
    char chunk[TSerialReplyBuffer::kCapacityBytes];
    const int got = port_->ReadComm(chunk, replies_.Room());
    if (!Session->Active()) {
        replies_.Clear();
        return;
    }
    if (const std::optional<QByteArray> reply = replies_.Take(chunk, got))
        handReply(*reply);
}

} // namespace krvload
