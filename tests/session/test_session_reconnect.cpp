// The printer session's reconnect after a set-2 change, against the emulator over a
// pseudo-terminal and over TCP on loopback: at the new values the records carry, and to the host
// the user gave while the change leaves the printer where it was.

#include "SessionRig.h"
#include "TestMain.h"

class TestSessionReconnect : public QObject {
    Q_OBJECT

private slots:
    // After a set-2 change the session reconnects at the values the records carry and reads set
    // 2 back: over RS-232 at the new line speed (the emulator drops bytes sent at any other), over
    // TCP at the new port.
    void writeSet2ReconnectsAtTheNewValues_data() { addLinkColumn(); }
    void writeSet2ReconnectsAtTheNewValues() {
        QFETCH(Link, link);
        Rig rig;
        QVERIFY(rig.openAndReadAll(link));
        Set2PrinterRecord printerValues = set2PrinterWindowDefaults();
        printerValues.speedCode = link == Link::Serial ? 7 : 1; // 9600 bit/s, or 115200
        printerValues.contrast = 61;
        Set2NetworkRecord network = set2NetworkDefaults();
        network.ipAddress = addressFromOctets({127, 0, 0, 1});
        const quint16 newPort = freeLoopbackPort();
        QVERIFY(newPort != 0);
        network.port = link == Link::Tcp ? newPort : rig.printer.sim->TcpPort();
        const Set2Records written{encodeSet2PrinterRecord(printerValues),
                                  encodeSet2NetworkRecord(network)};
        rig.session.WriteSet2(written);

        SessionEvents& events = rig.events;
        KRV_WAIT_COMPARE(events.reconnects, 1, kReconnectLimitMs);
        KRV_WAIT_COMPARE(events.readsDone, 2, kReconnectLimitMs);
        QVERIFY(events.reconnectFailures.empty());
        QCOMPARE(events.linksLost, 0);
        const krvsim::PrinterState state = rig.printer.sim->State();
        QVERIFY(recordOf(state.set2Printer) == written.printer);
        QVERIFY(recordOf(state.set2Network) == written.network);
        QVERIFY(events.set2Printer.back() == written.printer);
        QVERIFY(events.set2Network.back() == written.network);
        const PrinterSession& session = rig.session;
        QVERIFY(session.IsOpen());
        QVERIFY(session.LinkInUse().has_value());
        if (link == Link::Serial) {
            QCOMPARE(events.reconnectSerial.lineSpeed, 9600);
            // Over RS-232 the TCP values told are the network block's, not an empty address.
            QCOMPARE(events.reconnectTcp.host, QString("127.0.0.1"));
            QCOMPARE(events.reconnectTcp.port, QString::number(rig.printer.sim->TcpPort()));
            QCOMPARE(session.LinkInUse()->serial.lineSpeed, 9600);
            QCOMPARE(session.LinkInUse()->kind, LinkKind::Serial);
        } else {
            QCOMPARE(events.reconnectTcp.host, QString("127.0.0.1"));
            QCOMPARE(events.reconnectTcp.port, QString::number(newPort));
            QCOMPARE(rig.printer.sim->TcpPort(), newPort);
            QCOMPARE(session.LinkInUse()->kind, LinkKind::Tcp);
        }
        // The read back went over the new link, opened a second time.
        QCOMPARE(events.linksOpened, 2);
    }
    // TCP: the reconnect goes to what the user gave (here a host name) while the change leaves
    // the printer's address and port as read; a change that moves it goes to the new ones.
    void tcpReconnectTarget_data() {
        QTest::addColumn<bool>("moved");
        QTest::newRow("kept") << false;
        QTest::newRow("moved") << true;
    }
    void tcpReconnectTarget() {
        QFETCH(bool, moved);
        Rig rig;
        QVERIFY(rig.printer.started);
        const QString port = QString::number(rig.printer.sim->TcpPort());
        rig.session.OpenTcp({QStringLiteral("localhost"), port});
        KRV_WAIT_COMPARE(rig.events.readsDone, 1, kReadLimitMs);
        const quint16 newPort = freeLoopbackPort();
        QVERIFY(newPort != 0);
        Set2Records written = rig.session.Set2();
        if (moved)
            written = movingSet2(rig, Link::Tcp, 1, newPort);
        rig.session.WriteSet2(written);
        KRV_WAIT_COMPARE(rig.events.readsDone, 2, kReconnectLimitMs);
        QCOMPARE(rig.events.reconnects, 1);
        const PrinterSession::TcpLink expected =
            moved ? PrinterSession::TcpLink{QStringLiteral("127.0.0.1"), QString::number(newPort)}
                  : PrinterSession::TcpLink{QStringLiteral("localhost"), port};
        QCOMPARE(rig.events.reconnectTcp.host, expected.host);
        QCOMPARE(rig.events.reconnectTcp.port, expected.port);
        QVERIFY(rig.session.IsOpen());
    }
};

KRV_TEST_MAIN(TestSessionReconnect)
#include "test_session_reconnect.moc"
