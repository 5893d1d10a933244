#pragma once
// A device that talks, but never as the printer does, on a pseudo-terminal or on a TCP port of
// 127.0.0.1: what a session finds on a port with a GPS, a modem or a printer of another make on
// it. A thread of its own plays it, so that it talks on while the code under test runs its own
// event loop (a krvctl command, a window's modal box).
//
//   no_terminator  once asked anything: a byte "A" every 20 ms, never the 00 that ends a text
//                  reply (and bytes so close together that a countdown restarted by each would
//                  never run out)
//   short_record   a printer that answers its texts and status bytes, but a record request
//                  with 200 bytes and then one byte every 300 ms: the 256 are far away
//   nmea           a GPS receiver: a position line every 200 ms, asked or not
//
// Qt Core and POSIX only: the session tests link no widgets.

#include <QByteArray>
#include <QString>
#include <QTest>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "PtyPair.h"

enum class Talk { no_terminator, short_record, nmea };
enum class TalkOn { pty, tcp };

// The columns "talk" and "on" and a row for each device on each link.
inline void addTalkingDeviceRows() {
    QTest::addColumn<Talk>("talk");
    QTest::addColumn<TalkOn>("on");
    const std::pair<const char*, Talk> talks[] = {{"bytes without 00", Talk::no_terminator},
                                                  {"a record never whole", Talk::short_record},
                                                  {"NMEA lines", Talk::nmea}};
    for (const auto& [onName, on] :
         {std::pair{"serial", TalkOn::pty}, std::pair{"tcp", TalkOn::tcp}})
        for (const auto& [talkName, talk] : talks)
            QTest::addRow("%s, %s", onName, talkName) << talk << on;
}

class TalkingDevice {
public:
    TalkingDevice(Talk talk, TalkOn on) : talk_(talk), on_(on) {
        if (on_ == TalkOn::pty) {
            fd_ = pty_.master();
            if (fd_ >= 0)
                ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        } else {
            listen();
        }
        if (ready())
            thread_ = std::thread([this] { run(); });
    }
    ~TalkingDevice() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (on_ == TalkOn::tcp) {
            for (int fd : {fd_, listener_})
                if (fd >= 0)
                    ::close(fd);
        }
    }
    TalkingDevice(const TalkingDevice&) = delete;
    TalkingDevice& operator=(const TalkingDevice&) = delete;

    bool ready() const { return on_ == TalkOn::pty ? pty_.isOpen() : listener_ >= 0; }
    // The serial port to open (pty), or the TCP port on 127.0.0.1.
    QString devicePath() const { return QString::fromLocal8Bit(pty_.slavePath()); }
    quint16 tcpPort() const { return port_; }
    // Bytes the device has sent so far.
    int talked() const { return talked_; }

private:
    static constexpr int kStepMs = 20;

    void listen() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (listener_ >= 0)
                ::close(listener_);
            listener_ = -1;
            return;
        }
        port_ = ntohs(address.sin_port);
    }

    void say(const QByteArray& bytes) {
        if (fd_ < 0)
            return;
        const ssize_t n = on_ == TalkOn::tcp
                              ? ::send(fd_, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL)
                              : ::write(fd_, bytes.constData(), size_t(bytes.size()));
        if (n > 0)
            talked_ += int(n);
    }

    // What came from the host since the last look (the newest connection's, over TCP).
    QByteArray heard() {
        if (on_ == TalkOn::tcp) {
            const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK);
            if (accepted >= 0) {
                if (fd_ >= 0)
                    ::close(fd_);
                fd_ = accepted;
                asked_ = false;
            }
        }
        QByteArray bytes;
        if (fd_ < 0)
            return bytes;
        char chunk[512];
        for (ssize_t n = 0; (n = ::read(fd_, chunk, sizeof chunk)) > 0;)
            bytes.append(chunk, int(n));
        return bytes;
    }

    void answer(const QByteArray& request) {
        if (talk_ != Talk::short_record)
            return;
        // The printer's requests: GS I n (a text), DLE EOT n (a status byte), GS ( E (a record).
        for (qsizetype at = 0; at < request.size(); ++at) {
            if (request.mid(at, 2) == QByteArray("\x1d\x49", 2)) {
                say(QByteArray("\x5FKRV-310\x00", 9));
                at += 2;
            } else if (request.mid(at, 2) == QByteArray("\x10\x04", 2)) {
                say(QByteArray(1, '\x12'));
                at += 2;
            } else if (request.mid(at, 3) == QByteArray("\x1d\x28\x45", 3)) {
                say(QByteArray(200, '\0'));
                trickling_ = true;
                at += 6;
            }
        }
    }

    void run() {
        const QByteArray nmea(
            "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n");
        int step = 0;
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
            ++step;
            const QByteArray request = heard();
            if (!request.isEmpty()) {
                asked_ = true;
                answer(request);
            }
            switch (talk_) {
            case Talk::no_terminator:
                if (asked_)
                    say("A");
                break;
            case Talk::short_record:
                if (trickling_ && step % (300 / kStepMs) == 0)
                    say(QByteArray(1, '\x01'));
                break;
            case Talk::nmea:
                if (step % (200 / kStepMs) == 0)
                    say(nmea);
                break;
            }
        }
    }

    Talk talk_;
    TalkOn on_;
    PtyPair pty_;
    int fd_ = -1;
    int listener_ = -1;
    quint16 port_ = 0;
    bool asked_ = false;
    bool trickling_ = false;
    std::atomic<int> talked_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
