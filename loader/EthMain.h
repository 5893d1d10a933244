#pragma once
// TForm1 of krvload-eth: programs a firmware image into a printer on the local network.
//
// Two channels. A short TCP connection to the printer's TCP port (Edit6, default 62002) carries
// only the boot request and is closed as soon as the request went (or failed). The bootloader
// exchange runs over UDP: replies arrive as datagrams on local port 62001, frames go as single
// 278-byte datagrams to port 62000 of the printer address.
//
// Threads: IdUDPServer1's listener thread runs IdUDPServer1UDPRead, which only drops datagrams
// from other senders or outside a procedure, puts the rest in the one-slot mailbox under its
// lock (a later datagram replaces one not taken yet) and wakes the GUI thread with a queued
// call. Everything else runs on the GUI thread: the queued call, and Timer2 (50 ms, running
// from start) as the upper bound, take the mailbox whole and evaluate the datagram as one
// reply; each datagram is evaluated by itself.
//
//   Start ─checks, image, UDP binding─► ZConnect ─OnConnect─► boot request ─OnSendComplete─► ZClose
//     └─ wait box, countdown 150 ───────────── greeting / replies through the mailbox ──► frames
//
// The UDP binding is made at the first start (every local interface, port 62001) and kept
// until the program ends. No end of a procedure closes anything else.
//
// Test seam: TBootPorts moves the two UDP ports (the programs use the fixed ones).

#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "loader/LoaderWindow.h"
#include "loader/UdpServer.h"

class QLabel;
class QLineEdit;
class TZSocket;

namespace loadeth {

inline constexpr std::uint16_t kBootFramePort = 62000; // UDP: the printer takes frames here
inline constexpr std::uint16_t kBootReplyPort = 62001; // UDP: the loader takes replies here

struct TBootPorts {
    std::uint16_t framePort = kBootFramePort;
    std::uint16_t replyPort = kBootReplyPort;
};

// The last datagram accepted from the printer, handed from the listener thread to the GUI
// thread. Every access holds the lock only while bytes are copied in or out.
class TDatagramMailbox {
public:
    static constexpr int kCapacityBytes = TUdpServer::kMaxDatagramBytes;

    // Listener thread: the datagram replaces what is held and is marked pending.
    void Put(QByteArrayView datagram);
    // Listener thread, outside a procedure: the mailbox is emptied (length 0).
    void Drop();
    // GUI thread: the pending datagram, taken whole (and no longer pending); nullopt if none.
    std::optional<QByteArray> Take();
    // GUI thread, at a start: empty and not pending.
    void Clear();

private:
    std::mutex lock_;
    char bytes_[kCapacityBytes] = {};
    std::uint32_t length_ = 0;
    bool pending_ = false;
};

class TForm1 : public TLoaderWindow {
public:
    static constexpr int kPollIntervalMs = 50;

    explicit TForm1(QWidget* parent = nullptr, TBootPorts ports = {});
    ~TForm1() override;

    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* Edit2 = nullptr; // first octet of the printer address
    QLineEdit* Edit3 = nullptr;
    QLineEdit* Edit4 = nullptr;
    QLineEdit* Edit5 = nullptr; // fourth octet
    QLineEdit* Edit6 = nullptr; // TCP port of the printer
    TZSocket* ZSocket1 = nullptr;
    TUdpServer* IdUDPServer1 = nullptr;
    TTimer* Timer2 = nullptr; // mailbox poll, 50 ms, running from start

    // Start: check the edits, load the image, bind UDP, connect and send the boot request.
    // An edit that is not a number ends the click with the conversion error (EConvertError).
    void SpeedButton2Click() override;
    void ZSocket1Connect();
    void ZSocket1SendComplete();
    void ZSocket1Error();
    // Listener thread: one datagram and its sender's IPv4 address (host byte order).
    void IdUDPServer1UDPRead(QByteArrayView datagram, std::uint32_t sender);
    // GUI thread: take and evaluate the mailbox (also done at once when a datagram arrives).
    void Timer2Timer();

    // The printer address of the running (or last) start, dotted ("" before the first start).
    QString PrinterAddress() const;

private:
    void buildAddressRow();
    struct TPrinterEndpoint {
        std::uint32_t address; // host byte order
        int tcpPort;
    };
    // The four octets and the port, checked in that order; nullopt when one is out of range
    // (the focus moved to its edit). Throws EConvertError for an edit that is no number.
    std::optional<TPrinterEndpoint> checkedPrinterEndpoint();
    bool bindRepliesPort();
    void sendBootRequest();
    void closeBootConnection();
    bool bootConnectionStarted() const;
    void takeMailbox();
    bool sendFrame(const QByteArray& frame) override;
    void releaseLink() override;

    const TBootPorts ports_;
    std::atomic<std::uint32_t> printerAddress_{0};
    TDatagramMailbox mailbox_;
    bool bootRequestWaiting_ = false; // the boot request goes once the connection is up
    bool takingMailbox_ = false;      // a datagram is being evaluated (its box may be open)
};

} // namespace loadeth
