// The printer session's reconnect after a set-2 change that finds no printer: one gone with its
// port says where the printer now listens, as the change left it.

#include "SessionRig.h"
#include "TestMain.h"

class TestSessionLostPrinter : public QObject {
    Q_OBJECT

private slots:
    // The printer is gone when the reconnect comes: the failure says why and where the printer
    // now listens, as the change left it.
    void failedReconnectSaysWhereThePrinterIs_data() { addLinkColumn(); }
    void failedReconnectSaysWhereThePrinterIs() {
        QFETCH(Link, link);
        Rig rig;
        QVERIFY(rig.openAndReadAll(link));
        const quint16 newPort = freeLoopbackPort();
        QVERIFY(newPort != 0);
        const Set2Records written = movingSet2(rig, link, 7, newPort); // 9600 bit/s
        const quint16 tcpPort = rig.printer.sim->TcpPort();
        rig.session.WriteSet2(written);
        SessionEvents& events = rig.events;
        KRV_WAIT_COMPARE(rig.printer.sim->State().restarts, 1, kReconnectLimitMs);
        rig.printer.sim.reset(); // its port and its pseudo-terminal go with it
        KRV_WAIT_COMPARE(events.reconnectFailures.size(), std::size_t(1),
                         kReconnectLimitMs + PrinterSession::kReconnectSearchMs);
        // The port is gone with the emulator; nobody listens at the TCP port any more.
        QCOMPARE(events.reconnectFailures.front().kind, link == Link::Serial
                                                            ? LinkFailure::Kind::port_not_opened
                                                            : LinkFailure::Kind::refused);
        QCOMPARE(events.failedSerial.lineSpeed, 9600);
        QCOMPARE(events.failedSerial.flow, FlowControl::rts_cts);
        QCOMPARE(events.failedTcp.host, QString("127.0.0.1"));
        QCOMPARE(events.failedTcp.port, QString::number(link == Link::Tcp ? newPort : tcpPort));
        QCOMPARE(linkValuesText(events.failedSerial, events.failedTcp),
                 QStringLiteral("9600 bit/s, RTS/CTS; 127.0.0.1:%1")
                     .arg(link == Link::Tcp ? newPort : tcpPort));
        QVERIFY(events.writesDone.empty());
        QVERIFY(!rig.session.IsOpen());
        QVERIFY(!rig.session.SerialPortHeld());
    }
};

KRV_TEST_MAIN(TestSessionLostPrinter)
#include "test_session_lost_printer.moc"
