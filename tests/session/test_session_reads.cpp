// The printer session's reads against the emulator and against lines the test plays, over a
// pseudo-terminal and over TCP on loopback: every reply taken once whole, a silent printer, and
// devices that talk but never answer as the printer does.

#include "SessionRig.h"
#include "TestMain.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

class TestSessionReads : public QObject {
    Q_OBJECT

private slots:
    void readAllReportsEveryReplyAndBothSets_data() { addLinkColumn(); }
    void readAllReportsEveryReplyAndBothSets() {
        QFETCH(Link, link);
        Rig rig;
        krvsim::StatusBits status;
        status.drawer = false;
        status.coverOpen = true;
        status.paperNearEnd = true;
        rig.printer.sim->SetStatus(status);
        rig.printer.sim->SetTexts("KRV-310T", "KRV Ltd", "2.07", "31004711");
        QVERIFY(rig.openAndReadAll(link));

        SessionEvents& events = rig.events;
        QCOMPARE(events.linksOpened, 1);
        QCOMPARE(events.texts[Field::model], QString("KRV-310T"));
        QCOMPARE(events.texts[Field::maker], QString("KRV Ltd"));
        QCOMPARE(events.texts[Field::firmware], QString("2.07"));
        QCOMPARE(events.texts[Field::serial_number], QString("31004711"));
        QCOMPARE(events.statuses.size(), std::size_t(3));
        QCOMPARE(events.statuses[Status::drawer], krvsim::statusByte(1, status));
        QCOMPARE(events.statuses[Status::offline], krvsim::statusByte(2, status));
        QCOMPARE(events.statuses[Status::paper], krvsim::statusByte(4, status));
        const krvsim::PrinterState state = rig.printer.sim->State();
        QCOMPARE(events.set1.size(), std::size_t(1));
        QVERIFY(events.set1[0] == recordOf(state.set1));
        QCOMPARE(events.set2Printer.size(), std::size_t(1));
        QVERIFY(events.set2Printer[0] == recordOf(state.set2Printer));
        QCOMPARE(events.set2Network.size(), std::size_t(1));
        QVERIFY(events.set2Network[0] == recordOf(state.set2Network));
        QVERIFY(rig.session.Set2().printer == recordOf(state.set2Printer));
        QVERIFY(rig.session.Idle());
        QVERIFY(rig.session.IsOpen());
    }
    // Nothing is sent until asked; the service page's read asks for the maker first.
    void readInfoAsksInTheServicePagesOrder_data() { addLinkColumn(); }
    void readInfoAsksInTheServicePagesOrder() {
        QFETCH(Link, link);
        Rig rig;
        QVERIFY(rig.printer.started);
        QVERIFY(rig.open(link, PrinterSession::FirstRead::nothing));
        rig.session.ReadInfo(); // anything the open had sent would stand in front of its requests
        KRV_WAIT_COMPARE(rig.events.readsDone, 1, kReadLimitMs);
        QCOMPARE(bytesOf(rig.printer.sim->Received(link)),
                 QByteArray::fromHex("1d4942 1d4943 1d4941 1d4944 100401 100402 100404"));
        QCOMPARE(rig.events.texts.size(), std::size_t(4));
        QVERIFY(rig.events.set1.empty());
    }
    // The service page's read, its replies split and padded as a line may deliver them: a
    // reply is taken once whole, a status reply counts by its first byte.
    void readInfoTakesRepliesChunkByChunk_data() { addLinkColumn(); }
    void readInfoTakesRepliesChunkByChunk() {
        QFETCH(Link, link);
        LineRig rig(link);
        QVERIFY(rig.open());
        PrinterSession& session = rig.session;
        SessionEvents& events = rig.events;
        session.ReadInfo();
        QCOMPARE(rig.read(3), QByteArray::fromHex("1d4942")); // the maker first
        QVERIFY(rig.write(QByteArray("\x5F"
                                     "KR",
                                     3)));
        QTest::qWait(100);
        QVERIFY(events.texts.empty()); // half a reply is no reply
        QVERIFY(rig.write(QByteArray("V\x00", 2)));
        QCOMPARE(rig.read(3), QByteArray::fromHex("1d4943"));
        QCOMPARE(events.texts[Field::maker], QString("KRV"));
        QVERIFY(rig.write(QByteArray("\x5F\x00", 2))); // model: header and terminator only
        QCOMPARE(rig.read(3).size(), 3);
        QCOMPARE(events.texts[Field::model], QString(""));
        QVERIFY(rig.write(QByteArray("\x5F"
                                     "1.01\x00",
                                     6)));
        QCOMPARE(rig.read(3).size(), 3);
        QVERIFY(rig.write(QByteArray("\x5F"
                                     "31000001\x00",
                                     10)));
        QCOMPARE(rig.read(3), QByteArray::fromHex("100401"));
        QCOMPARE(events.texts[Field::firmware], QString("1.01"));
        QCOMPARE(events.texts[Field::serial_number], QString("31000001"));
        QVERIFY(rig.write(QByteArray("\x04\x00\x40", 3))); // only the first byte counts
        QCOMPARE(rig.read(3), QByteArray::fromHex("100402"));
        QVERIFY(rig.write(QByteArray("\x44", 1))); // cover open, error
        QCOMPARE(rig.read(3), QByteArray::fromHex("100404"));
        QVERIFY(rig.write(QByteArray("\x0C\x60", 2))); // near end
        KRV_WAIT_COMPARE(events.readsDone, 1, kReadLimitMs);
        QCOMPARE(events.statuses[Status::drawer], quint8(0x04));
        QCOMPARE(events.statuses[Status::offline], quint8(0x44));
        QCOMPARE(events.statuses[Status::paper], quint8(0x0C));
        QVERIFY(session.Idle());
        QVERIFY(session.IsOpen());
    }
    // A printer that stops answering ends the exchange by the countdown: the link is let go
    // before the session tells, and no read is reported done.
    void silentPrinterGivesLinkLost_data() { addLinkColumn(); }
    void silentPrinterGivesLinkLost() {
        QFETCH(Link, link);
        krvsim::Faults faults;
        faults.silenceAfterCommands = 3;
        Rig rig(faults);
        QVERIFY(rig.printer.started);
        PrinterSession& session = rig.session;
        bool openWhenTold = true;
        LinkFailure told;
        session.OnLinkLost = [&](const LinkFailure& failure) {
            openWhenTold = session.IsOpen() || session.SerialPortHeld() || session.LinkInUse();
            told = failure;
            ++rig.events.linksLost;
        };
        QVERIFY(rig.open(link, PrinterSession::FirstRead::all));
        KRV_WAIT_COMPARE(rig.events.linksLost, 1, kReadLimitMs);
        QVERIFY(!openWhenTold);
        QCOMPARE(told.kind, LinkFailure::Kind::silent); // its line is still there
        QCOMPARE(rig.events.readsDone, 0);
        QCOMPARE(rig.events.texts.size(), std::size_t(3));
        QVERIFY(session.Idle());
    }
    void missingDeviceIsReportedAsMissing() {
        PrinterSession session;
        SessionEvents events(session);
        const QString device = QStringLiteral("/dev/ttyKRVnone%1").arg(getpid());
        QVERIFY(!session.OpenSerial({device, 115200, FlowControl::none}));
        QCOMPARE(session.LastOpenFailure().kind, LinkFailure::Kind::port_not_opened);
        QCOMPARE(session.LastOpenFailure().openError, no_device);
        QCOMPARE(session.LastOpenFailure().systemError, ENOENT);
        QCOMPARE(session.LastOpenFailure().systemText, QString::fromLocal8Bit(strerror(ENOENT)));
        QVERIFY(!session.IsOpen());
        QVERIFY(!session.SerialPortHeld());
        QVERIFY(!session.LinkInUse());
        QCOMPARE(events.linksOpened, 0);
    }
    void refusedConnectIsReported() {
        const quint16 port = freeLoopbackPort();
        QVERIFY(port != 0);
        PrinterSession session;
        SessionEvents events(session);
        session.OpenTcp({QStringLiteral("127.0.0.1"), QString::number(port)});
        KRV_WAIT_COMPARE(events.connectFailures.size(), std::size_t(1), 10000);
        // The system's words, not a Windows Sockets number.
        QCOMPARE(events.connectFailures.front().kind, LinkFailure::Kind::refused);
        QCOMPARE(events.connectFailures.front().systemError, ECONNREFUSED);
        QCOMPARE(events.connectFailures.front().systemText,
                 QString::fromLocal8Bit(strerror(ECONNREFUSED)));
        QVERIFY(!session.IsOpen());
        QVERIFY(!session.LinkInUse());
        QCOMPARE(events.linksOpened, 0);
    }

    // A device that talks but never answers as the printer does holds no exchange: once the
    // reply limit of the request that waits has passed (2.2 s at 115200 bit/s, 6.4 s over TCP,
    // however much it sends) the exchange ends as a silent printer's does, the link is let go,
    // and the session tells that something answered.
    void talkingDeviceEndsTheExchange_data() { addTalkingDeviceRows(); }
    void talkingDeviceEndsTheExchange() {
        QFETCH(Talk, talk);
        QFETCH(TalkOn, on);
        const Link link = on == TalkOn::pty ? Link::Serial : Link::Tcp;
        TalkingDevice device(talk, on);
        QVERIFY(device.ready());
        PrinterSession session;
        SessionEvents events(session);
        if (link == Link::Serial)
            QVERIFY(session.OpenSerial({device.devicePath(), 115200, FlowControl::none}));
        else
            session.OpenTcp({QStringLiteral("127.0.0.1"), QString::number(device.tcpPort())});
        const int limitMs = replyLimitTicks(link == Link::Serial ? 115200 : 0) * kCountdownTickMs;
        KRV_WAIT_COMPARE(events.linksLost, 1, limitMs + kReadLimitMs);
        QCOMPARE(events.lostFailures.back().kind, LinkFailure::Kind::no_reply);
        QCOMPARE(events.readsDone, 0);
        QVERIFY(device.talked() > 0);
        QVERIFY(!session.IsOpen());
        QVERIFY(!session.SerialPortHeld());
        QVERIFY(session.Idle());
    }

    // Bytes that wait on the line when a request leaves are no reply to it (a late answer to
    // something earlier, a device talking unasked): they are thrown away before the request, so
    // the reply that follows it is the one taken.
    void inputWaitingBeforeARequestIsThrownAway_data() { addLinkColumn(); }
    void inputWaitingBeforeARequestIsThrownAway() {
        QFETCH(Link, link);
        LineRig rig(link);
        QVERIFY(rig.open());
        QVERIFY(rig.write(QByteArray("\x5F"
                                     "JUNK\x00",
                                     6)));
        // In the session's input by now, but not handled: the event loop does not run.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        rig.session.ReadInfo();
        QCOMPARE(rig.read(3), QByteArray::fromHex("1d4942"));
        QVERIFY(rig.write(QByteArray("\x5F"
                                     "KRV\x00",
                                     5)));
        QCOMPARE(rig.read(3), QByteArray::fromHex("1d4943"));
        QCOMPARE(rig.events.texts[Field::maker], QString("KRV"));
        rig.session.Close();
    }
};

KRV_TEST_MAIN(TestSessionReads)
#include "test_session_reads.moc"
