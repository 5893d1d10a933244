#pragma once
// TUdpServer: the UDP side of krvload-eth. The printer's bootloader answers by datagrams to
// port 62001 of the loader and takes each frame as one datagram on its port 62000, so the
// loader keeps one binding and a listener thread of its own that takes each datagram and hands
// it, with its sender's IPv4 address, to OnUDPRead; frames go out as single datagrams from the
// same socket.
//
// Threads: OnUDPRead runs on the listener thread (never on the GUI thread): it must only copy
// the datagram somewhere safe (the window's mailbox). Activate, Deactivate, SendBuffer and the
// destructor run on the owner's thread. Deactivate (and the destructor) wait for the listener
// thread to end, which it does at once.
//
// Results: Activate returns false (and stays inactive, nothing left open) when the socket cannot
// be made or bound; SendBuffer returns false when it is not active or the datagram did not go.

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

// datagram: its bytes (at most kMaxDatagramBytes; longer ones arrive cut); sender: the sender's
// IPv4 address in host byte order (127.0.0.1 = 0x7F000001).
using TUDPReadEvent = std::function<void(QByteArrayView datagram, std::uint32_t sender)>;

class TUdpServer : public QObject {
public:
    static constexpr int kMaxDatagramBytes = 1024;

    explicit TUdpServer(QObject* owner = nullptr);
    ~TUdpServer() override;
    TUdpServer(const TUdpServer&) = delete;
    TUdpServer& operator=(const TUdpServer&) = delete;

    bool Active() const { return socket_ >= 0; }
    // Binds to address (host byte order; 0 = every interface) and port, starts the listener.
    bool Activate(std::uint32_t address, std::uint16_t port);
    void Deactivate();
    // The local port bound (0 when inactive).
    std::uint16_t BoundPort() const;
    // Sends bytes as one datagram to host:port (host in host byte order).
    bool SendBuffer(std::uint32_t host, std::uint16_t port, QByteArrayView bytes);

    // Set before Activate; runs on the listener thread.
    TUDPReadEvent OnUDPRead;

private:
    void listen();

    int socket_ = -1;
    int wake_ = -1; // eventfd that ends the listener
    std::thread listener_;
};
