// The printer session's search after a factory restore of set 2: the factory link values are
// tried, over RS-232 on the same device and over TCP at the factory address (as root, in a
// network of the test's own).

#include "SessionRig.h"
#include "TestMain.h"

#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

namespace {

// As root: this process's network of its own from now on (its own loopback, up) with `address`
// on it as well, so that a printer may listen on its factory address. Every thread started
// afterwards is in it; the test that calls this comes last in its program.
bool ownNetworkWith(const char* address, QString& why) {
    if (::unshare(CLONE_NEWNET) != 0) {
        why = QStringLiteral("unshare(CLONE_NEWNET): %1").arg(std::strerror(errno));
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ifreq alias{};
    std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
    auto* in = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    in->sin_family = AF_INET;
    up = up && ::inet_pton(AF_INET, address, &in->sin_addr) == 1 &&
         ::ioctl(fd, SIOCSIFADDR, &alias) == 0;
    if (!up)
        why = QStringLiteral("loopback with %1: %2").arg(address, std::strerror(errno));
    if (fd >= 0)
        ::close(fd);
    return up;
}

} // namespace

class TestSessionFactoryValues : public QObject {
    Q_OBJECT

private slots:
    // The printer runs set 2 at 9600 bit/s; its factory restore puts it back at 115200 bit/s with
    // RTS/CTS. The reconnect at the values read finds silence (the emulator drops bytes at
    // another speed), the try at the factory values on the same device finds the printer.
    void factoryRestoreFindsThePrinterAtItsFactoryValues() {
        Rig rig;
        QVERIFY(rig.openAndReadAll(Link::Serial));
        rig.session.WriteSet2(movingSet2(rig, Link::Serial, 7, 0)); // 9600 bit/s, RTS/CTS
        SessionEvents& events = rig.events;
        KRV_WAIT_COMPARE(events.readsDone, 2, kReconnectLimitMs);
        QCOMPARE(rig.session.LinkInUse()->serial.lineSpeed, 9600);
        const int reconnectsBefore = events.reconnects;
        rig.session.FactorySet2();
        KRV_WAIT_COMPARE(events.readsDone, 3, kReconnectLimitMs + kReadLimitMs);
        QCOMPARE(events.writesDone, (std::vector{PrinterSession::ParameterSet::set2,
                                                 PrinterSession::ParameterSet::set2}));
        QCOMPARE(events.reconnects - reconnectsBefore, 2); // at 9600, then at the factory values
        QCOMPARE(events.reconnectSerial.lineSpeed, 115200);
        QCOMPARE(events.reconnectSerial.flow, FlowControl::rts_cts);
        QCOMPARE(events.linksLost, 0);
        QCOMPARE(rig.session.LinkInUse()->serial.lineSpeed, 115200);
        QVERIFY(events.set2Printer.back() == recordOf(krvsim::factorySet2Printer()));
    }
    // Over TCP the factory address and port are tried once the host the user gave does not take
    // the connection: the printer, moved to 127.0.0.1, returns to 192.168.0.100:62002. Needs a
    // network of its own with that address: as root, last of this program.
    void tcpFactoryRestoreFindsTheFactoryAddress() {
        if (::geteuid() != 0)
            QSKIP("needs root: a network namespace with the printer's factory address");
        const QString factoryHost = dottedAddress(kPrinterFactoryAddress);
        QString why;
        QVERIFY2(ownNetworkWith(factoryHost.toLatin1().constData(), why), qPrintable(why));
        krvsim::SimOptions options;
        options.tcp = true;
        options.tcpHost = factoryHost.toStdString();
        options.tcpPort = kPrinterFactoryTcpPort;
        options.bootPort = 0;
        krvsim::Emulator sim(options);
        QVERIFY(startEmulator(sim));
        PrinterSession session;
        SessionEvents events(session);
        session.OpenTcp({factoryHost, QString::number(kPrinterFactoryTcpPort)});
        KRV_WAIT_COMPARE(events.readsDone, 1, kReadLimitMs);
        const quint16 movedPort = freeLoopbackPort();
        QVERIFY(movedPort != 0);
        Set2NetworkRecord network = decodeSet2NetworkRecord(session.Set2().network);
        network.ipAddress = addressFromOctets({127, 0, 0, 1});
        network.port = movedPort;
        session.WriteSet2({session.Set2().printer, encodeSet2NetworkRecord(network)});
        KRV_WAIT_COMPARE(events.readsDone, 2, kReconnectLimitMs);
        QCOMPARE(events.reconnectTcp.host, QString("127.0.0.1"));
        session.FactorySet2();
        KRV_WAIT_COMPARE(events.readsDone, 3, kReconnectLimitMs + kReadLimitMs);
        QCOMPARE(events.reconnectTcp.host, factoryHost);
        QCOMPARE(events.reconnectTcp.port, QString::number(kPrinterFactoryTcpPort));
        QVERIFY(events.reconnectFailures.empty());
        QCOMPARE(events.linksLost, 0);
        QCOMPARE(session.LinkInUse()->tcp.host, factoryHost);
    }
};

KRV_TEST_MAIN(TestSessionFactoryValues)
#include "test_session_factory_values.moc"
