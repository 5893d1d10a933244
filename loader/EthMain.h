#pragma once
// TForm1 of krvload-eth: programs a firmware image into a printer on the local network.
//
// Two channels. A short TCP connection to the printer's TCP port (Edit6, default 62002) carries
// only the boot request and is closed as soon as the request went (or failed). The bootloader
// exchange runs over UDP: replies arrive as datagrams on local port 62001, frames go as single
// 278-byte datagrams to port 62000 of the printer address.
//
// The UDP side is a boot channel of the window's own (BootChannel.h) with one session on it;
// its binding is made at the first start (every local interface, port 62001) and kept until the
// program ends. No end of a procedure closes anything else.
//
//   Start ─checks, image, UDP binding─► ZConnect ─OnConnect─► boot request ─OnSendComplete─► ZClose
//     └─ wait box, countdown 150 ───────────── greeting / replies through the mailbox ──► frames
//
// Test seam: TBootPorts moves the two UDP ports (the programs use the fixed ones).

#include <QByteArrayView>
#include <QString>
#include <cstdint>
#include <optional>

#include "flash/BootChannel.h"
#include "loader/LoaderWindow.h"

class QLabel;
class QLineEdit;

namespace loadeth {

inline constexpr std::uint16_t kBootFramePort = krvload::kBootFramePort;
inline constexpr std::uint16_t kBootReplyPort = krvload::kBootReplyPort;

struct TBootPorts {
    std::uint16_t framePort = kBootFramePort;
    std::uint16_t replyPort = kBootReplyPort;
};

using TDatagramMailbox = krvload::TDatagramMailbox;

class TForm1 : public TLoaderWindow {
public:
    static constexpr int kPollIntervalMs = krvload::TEthernetFlashLink::kPollIntervalMs;

    explicit TForm1(QWidget* parent = nullptr, TBootPorts ports = {});
    ~TForm1() override;

    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* Edit2 = nullptr; // first octet of the printer address
    QLineEdit* Edit3 = nullptr;
    QLineEdit* Edit4 = nullptr;
    QLineEdit* Edit5 = nullptr; // fourth octet
    QLineEdit* Edit6 = nullptr; // TCP port of the printer

    // Start: check the edits, load the image, bind UDP, connect and send the boot request.
    // An edit that is not a number ends the click with the conversion error (EConvertError).
    void SpeedButton2Click() override;
    // Listener thread: one datagram and its sender's IPv4 address (host byte order), as the
    // boot channel's listener ("IdUDPServer1") hands it on; a test may hand one in itself.
    void IdUDPServer1UDPRead(QByteArrayView datagram, std::uint32_t sender);
    // GUI thread: take and evaluate the mailbox, as its poll timer ("Timer2", 50 ms, running
    // from start) does (also done at once when a datagram arrives); a test may drive it by hand.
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

    krvload::TBootChannel* channel_ = nullptr;
    krvload::TEthernetFlashLink* link_ = nullptr;
};

} // namespace loadeth
