#pragma once
// The Ethernet side of flashing: one UDP boot channel shared by every Ethernet session of a
// process, and the link of one such session.
//
// The printers' bootloaders answer by datagrams to local port 62001 and take each frame as one
// datagram on their port 62000. A process can hold port 62001 once, so TBootChannel keeps that
// one binding (every local interface) and hands each datagram to the link whose printer
// address sent it; datagrams from any other sender are dropped. Each link keeps its own
// mailbox, so printers flashed at once never see each other's replies.
//
// TEthernetFlashLink, per printer: a short TCP connection to the printer's port carries only
// the boot request and is closed as soon as the request went (or failed); the exchange then
// runs over the channel. A datagram is evaluated by itself, as one reply.
//
// Threads: the channel's listener thread runs Dispatch, which only copies the datagram into
// the link's mailbox (under its lock; a later datagram replaces one not taken yet) and wakes
// the link's thread with a queued call, unless a wake-up is already pending: however many
// datagrams come, at most one call waits in the owner's queue. Everything else runs on the
// owner's thread: the queued call and the link's poll timer ("Timer2", 50 ms, running from the
// start, as the upper bound) take the mailbox whole. A link registers with its channel at its
// first Open, once it belongs to its session (the listener reaches it only whole), and stays
// registered until it is destroyed; the channel must outlive its links.

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "flash/FlashSession.h"
#include "flash/UdpServer.h"

class TTimer;
class TZSocket;

namespace krvload {

inline constexpr std::uint16_t kBootFramePort = 62000; // UDP: the printer takes frames here
inline constexpr std::uint16_t kBootReplyPort = 62001; // UDP: the loader takes replies here

// The last datagram accepted from one printer, handed from the listener thread to the owner's
// thread. Every access holds the lock only while bytes are copied in or out.
//
// A later datagram replaces one not taken yet, except a copy of the datagram taken last: a
// copy is no news (a datagram the network duplicated, or delayed behind the next one), and it
// must not push out the reply that may be, the awaited acknowledgement or an error reply.
class TDatagramMailbox {
public:
    static constexpr int kCapacityBytes = TUdpServer::kMaxDatagramBytes;

    // Listener thread: the datagram replaces what is held and is marked pending (unless it is a
    // copy of the one taken last and another is pending).
    void Put(QByteArrayView datagram);
    // Listener thread, outside a procedure: the mailbox is emptied (length 0).
    void Drop();
    // Owner's thread: the pending datagram, taken whole (and no longer pending); nullopt if none.
    std::optional<QByteArray> Take();
    // Owner's thread, at a start: empty and not pending.
    void Clear();

private:
    std::mutex lock_;
    char bytes_[kCapacityBytes] = {};
    std::uint32_t length_ = 0;
    bool pending_ = false;
    QByteArray lastTaken_;
};

class TEthernetFlashLink;

class TBootChannel : public QObject {
public:
    explicit TBootChannel(std::uint16_t replyPort = kBootReplyPort,
                          std::uint16_t framePort = kBootFramePort, QObject* parent = nullptr);
    ~TBootChannel() override;

    // Binds the reply port, once; later calls keep the binding. False when it cannot be bound.
    bool Bind();
    std::uint16_t ReplyPort() const { return replyPort_; }
    // Why Bind failed, for the user.
    QString BindFailureText() const;

    // Listener thread: hands the datagram to the link of its sender, if any.
    void Dispatch(QByteArrayView datagram, std::uint32_t sender);
    // One frame as one datagram to the printer's frame port.
    bool SendFrame(std::uint32_t printer, QByteArrayView frame);

    void Register(TEthernetFlashLink* link);
    void Unregister(TEthernetFlashLink* link);

    // Greetings from addresses of no registered link: how many so far, and the last one's
    // sender (host byte order). Read from any thread.
    std::uint64_t StrangerGreetings() const { return strangerGreetings_.load(); }
    std::uint32_t LastStrangerGreeter() const { return lastStrangerGreeter_.load(); }

private:
    const std::uint16_t replyPort_;
    const std::uint16_t framePort_;
    TUdpServer* server_ = nullptr;
    std::mutex linksLock_; // held while a datagram is handed over and while links come and go
    std::vector<TEthernetFlashLink*> links_;
    std::atomic<std::uint32_t> lastStrangerGreeter_{0};
    std::atomic<std::uint64_t> strangerGreetings_{0};
};

class TEthernetFlashLink : public TFlashLink {
public:
    static constexpr int kPollIntervalMs = 50;

    explicit TEthernetFlashLink(TBootChannel& channel);
    ~TEthernetFlashLink() override;

    // The printer of the next Open: its IPv4 address (host byte order) and TCP port.
    void SetPrinter(std::uint32_t address, int tcpPort);
    std::uint32_t PrinterAddress() const { return printerAddress_.load(); }
    // A boot connection that fails before the request went ends the procedure (handLinkFailure)
    // instead of leaving it to the greeting's time-out. The window leaves it off.
    bool FailOnBootConnectionError = false;

    // Binds the channel (reply_port_unavailable), then starts the boot connection.
    TLinkOpen Open() override;
    void ClearReplies() override;
    void SendBootRequest() override;
    bool SendFrame(const QByteArray& frame) override;
    void Release() override;
    QString ErrorReplyText() const override;
    // A greeting that came from another address since the procedure began.
    QString NoGreetingDetail() const override;

    // Listener thread, from the channel: a datagram of this link's printer.
    void Deliver(QByteArrayView datagram);
    // Takes and evaluates the mailbox (the poll timer's tick; also run at once on arrival).
    void Poll();
    // Wake-ups the listener has posted to the owner's thread so far (for diagnostics and tests).
    int WakeUpsPosted() const { return wakeUpsPosted_.load(); }

private:
    bool bootConnectionStarted() const;
    void sendBootRequestNow();
    void closeBootConnection();
    void bootConnectionError(int error, const QByteArray& context);
    void takeMailbox();

    TBootChannel& channel_;
    TZSocket* socket_ = nullptr;
    TTimer* poll_ = nullptr;
    std::atomic<std::uint32_t> printerAddress_{0};
    int tcpPort_ = 0;
    TDatagramMailbox mailbox_;
    std::uint64_t strangerGreetingsAtStart_ = 0;
    QString lastSocketError_;
    bool bootRequestWaiting_ = false; // the boot request goes once the connection is up
    bool takingMailbox_ = false;      // a datagram is being evaluated (its box may be open)
    bool registered_ = false;         // with the channel, from the first Open
    std::atomic<bool> wakeUpPending_{false};
    std::atomic<int> wakeUpsPosted_{0};
};

// "192.168.0.100" for 0xC0A80064.
QString DottedAddress(std::uint32_t address);

} // namespace krvload
