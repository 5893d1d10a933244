#pragma once
// TSerialFlashLink: a flashing session's link over RS-232, as krvload-com runs it.
//
// The line is fixed at 115200 8N1 without flow control: the bootloader talks only so, and
// flow-control characters must not be taken out of the binary frames. Replies are collected in
// a 1024-byte buffer until four bytes are held, then evaluated as one reply (whatever came with
// them is dropped); what came in unread when a frame leaves is dropped too (it cannot answer
// that frame). Frames go out byte by byte, each frame within its wire time plus 2 s. Every
// end of a procedure closes the port; after success only once the end frame has left the port.
//
// The machine's CUPS queues on the port (CPortQueuesPause) are paused from just before the port
// opens until it is closed again, whichever program flashes: a receipt sent meanwhile waits in
// its queue instead of running into the bootloader as part of the image.

#include <QByteArray>
#include <optional>

#include "flash/FlashSession.h"
#include "queues/PortsPrinters.h"

class TZComm;

namespace krvload {

// The bytes of one reply as they come in over the line, in chunks of any size: collected until
// kReplyMinBytes are held, then handed out whole as one reply (whatever came with them belongs
// to it) and the buffer starts over. It never holds more than kCapacityBytes: Room() says how many
// the next chunk may bring.
class TSerialReplyBuffer {
public:
    static constexpr int kCapacityBytes = 1024;

    int Room() const { return kCapacityBytes - length_; }
    // Takes at most Room() bytes of the chunk (the rest is the caller's to keep queued); the
    // reply once kReplyMinBytes are held.
    std::optional<QByteArray> Take(const char* chunk, int length);
    void Clear() { length_ = 0; }

private:
    char bytes_[kCapacityBytes] = {};
    int length_ = 0;
};

class TSerialFlashLink : public TFlashLink {
public:
    static constexpr int kLineSpeed = 115200;

    TSerialFlashLink();
    ~TSerialFlashLink() override;

    // The device the next Open opens ("/dev/ttyUSB0").
    void SetDevice(const QByteArray& device);

    TLinkOpen Open() override;
    // Also discards what the port has received and not read.
    void ClearReplies() override;
    void SendBootRequest() override;
    bool SendFrame(const QByteArray& frame) override;
    void Release() override;
    // Closing the port discards what it has not sent yet: the end frame is waited for first,
    // at most its wire time plus 2 s; true only when the port's output queue emptied.
    bool ReleaseAfterLastFrame() override;
    QString Lost() const override;
    QString ErrorReplyText() const override;

    // Bytes from the printer: read, collect, evaluate.
    void DataAvailable();

private:
    TZComm* port_ = nullptr;
    CPortQueuesPause queues_; // from the port's opening to its closing
    TSerialReplyBuffer replies_;
};

} // namespace krvload
