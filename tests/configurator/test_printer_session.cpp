// The printer session against the emulator, over a pseudo-terminal and over TCP on loopback,
// inside a QCoreApplication: this program links no widget library, which is what proves the
// session needs none.

#include <QCoreApplication>
#include <QTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "EmulatorSupport.h"
#include "LineHold.h"
#include "LoopbackPorts.h"
#include "PtyPair.h"
#include "SessionEvents.h"
#include "session/PrinterSession.h"
#include "sim/Sim.h"

namespace {

constexpr int kReadLimitMs = 20000;
// Two pauses of the set-2 write, the printer's restart and the read back, with room to spare on
// a loaded machine.
constexpr int kReconnectLimitMs = 60000;

// A whole read at 1200 bit/s takes seconds on the line.
constexpr int kSlowReadLimitMs = 60000;

using Link = krvsim::LinkKind;
using Field = PrinterSession::IdentificationField;
using Status = PrinterSession::StatusRequest;

// The emulator on a pseudo-terminal and on a free loopback TCP port. At the factory line speed
// the emulator checks the pty's speed, so that bytes sent at any other speed are lost as on a
// real line. A slower line is played by pacing instead: the emulator's bytes leave no faster than
// `lineSpeed` (serial and TCP alike), and the session opens its port at that speed.
struct Printer {
    explicit Printer(krvsim::Faults faults = {}, int speed = kFactoryLineSpeed) : lineSpeed(speed) {
        krvsim::SimOptions options;
        options.serial = true;
        options.checkLineSpeed = lineSpeed == kFactoryLineSpeed;
        options.tcp = true;
        options.tcpPort = 0;
        options.bootPort = 0;
        if (lineSpeed != kFactoryLineSpeed)
            faults.paceBitsPerSecond = lineSpeed;
        options.faults = faults;
        sim = std::make_unique<krvsim::Emulator>(options);
        started = startEmulator(*sim);
    }
    PrinterSession::SerialLink serial() const {
        return {QString::fromStdString(sim->SlavePath()), lineSpeed, FlowControl::none};
    }
    PrinterSession::TcpLink tcp() const {
        return {QStringLiteral("127.0.0.1"), QString::number(sim->TcpPort())};
    }
    static constexpr int kFactoryLineSpeed = 115200;
    int lineSpeed;
    std::unique_ptr<krvsim::Emulator> sim;
    bool started = false;
};

// An emulated printer and a session with its events recorded.
struct Rig {
    explicit Rig(krvsim::Faults faults = {}, int lineSpeed = Printer::kFactoryLineSpeed)
        : printer(faults, lineSpeed), events(session) {}

    // Opens the link of the given kind; the TCP connect's outcome is awaited.
    bool open(Link link, PrinterSession::FirstRead first) {
        const int before = events.linksOpened;
        if (link == Link::Serial)
            return session.OpenSerial(printer.serial(), first);
        session.OpenTcp(printer.tcp(), first);
        return QTest::qWaitFor(
                   [&] { return events.linksOpened > before || !events.connectFailures.isEmpty(); },
                   10000) &&
               events.linksOpened > before;
    }
    // Opens it and waits for the first full read.
    bool openAndReadAll(Link link, int limitMs = kReadLimitMs) {
        return printer.started && open(link, PrinterSession::FirstRead::all) &&
               QTest::qWaitFor([&] { return events.readsDone == 1; }, limitMs);
    }

    Printer printer;
    PrinterSession session;
    SessionEvents events;
};

// A session on a line whose other side the test plays, byte by byte, as the printer: a
// pseudo-terminal, or a TCP connection accepted on 127.0.0.1.
struct LineRig {
    explicit LineRig(Link link) : link_(link), events(session) {}
    ~LineRig() {
        for (int fd : {peer_, listener_})
            if (fd >= 0)
                ::close(fd);
    }
    // Opens the line (115200 bit/s without flow control, or the TCP connection) and starts
    // nothing.
    bool open() {
        if (link_ == Link::Serial)
            return line.isOpen() && session.OpenSerial({QString::fromLocal8Bit(line.slavePath()),
                                                        115200, FlowControl::none},
                                                       PrinterSession::FirstRead::nothing);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return false;
        session.OpenTcp({"127.0.0.1", QString::number(ntohs(address.sin_port))},
                        PrinterSession::FirstRead::nothing);
        return QTest::qWaitFor(
                   [&] {
                       if (peer_ < 0)
                           peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK);
                       return peer_ >= 0 && events.linksOpened == 1;
                   },
                   10000) &&
               session.IsOpen();
    }
    // The printer sends `bytes`.
    bool write(const QByteArray& bytes) {
        if (link_ == Link::Serial)
            return line.peerWrite(bytes);
        return ::send(peer_, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    // The next `count` bytes the session sent, read while its event loop runs; fewer when the
    // session sent no more within `limitMs`.
    QByteArray read(int count, int limitMs = 5000) {
        QByteArray got;
        [[maybe_unused]] const bool whole = QTest::qWaitFor(
            [&] {
                const int wanted = count - int(got.size());
                if (link_ == Link::Serial) {
                    got += line.peerRead(wanted, 1);
                } else {
                    QByteArray chunk(wanted, '\0');
                    const ssize_t n = ::recv(peer_, chunk.data(), size_t(wanted), 0);
                    if (n > 0)
                        got += chunk.left(int(n));
                }
                return got.size() >= count;
            },
            limitMs);
        return got;
    }

    Link link_;
    PtyPair line;
    PrinterSession session;
    SessionEvents events;

private:
    int listener_ = -1;
    int peer_ = -1;
};

// Set 2 that moves the printer: its serial line to `speedCode` with RTS/CTS and, over TCP, to a
// free port of 127.0.0.1 (the serial row keeps the TCP port the emulator listens on).
Set2Records movingSet2(const Rig& rig, Link link, quint32 speedCode, quint16 newPort) {
    Set2PrinterRecord printerValues = set2PrinterWindowDefaults();
    printerValues.speedCode = speedCode;
    printerValues.flowControl = quint32(FlowControl::rts_cts);
    printerValues.contrast = 61;
    Set2NetworkRecord network = set2NetworkDefaults();
    network.ipAddress = addressFromOctets({127, 0, 0, 1});
    network.port = link == Link::Tcp ? newPort : rig.printer.sim->TcpPort();
    return {encodeSet2PrinterRecord(printerValues), encodeSet2NetworkRecord(network)};
}

// How a link ends in the middle of an exchange.
enum class Ending { Close, Silence };
// What runs when it ends.
enum class Activity { ReadRunning, Set2BlockPause, Set2RestartAnswer };

} // namespace

Q_DECLARE_METATYPE(PrinterSession::ParameterSet)

class TestPrinterSession : public QObject {
    Q_OBJECT

    void addLinkColumn() {
        QTest::addColumn<Link>("link");
        QTest::newRow("serial") << Link::Serial;
        QTest::newRow("tcp") << Link::Tcp;
    }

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
        QTRY_COMPARE_WITH_TIMEOUT(rig.events.readsDone, 1, kReadLimitMs);
        QCOMPARE(toQByteArray(rig.printer.sim->Received(link)),
                 QByteArray::fromHex("1d4942 1d4943 1d4941 1d4944 100401 100402 100404"));
        QCOMPARE(rig.events.texts.size(), std::size_t(4));
        QVERIFY(rig.events.set1.empty());
    }

    // The printer holds the written set byte for byte; a second later the session reads set 1
    // back and reports it.
    void writeSet1IsStoredAndReadBack_data() { addLinkColumn(); }
    void writeSet1IsStoredAndReadBack() {
        QFETCH(Link, link);
        Rig rig;
        QVERIFY(rig.openAndReadAll(link));
        Set1Record values = set1WindowDefaults();
        values.characterSpacing = 17;
        values.leftMargin = 300;
        values.barcodeHeight = 90;
        const RecordBytes written = encodeSet1Record(values);
        QVERIFY(written != rig.events.set1.front());
        rig.session.WriteSet1(written);
        QTRY_COMPARE_WITH_TIMEOUT(rig.events.readsDone, 2, kReadLimitMs);
        QVERIFY(recordOf(rig.printer.sim->State().set1) == written);
        QCOMPARE(rig.events.set1.size(), std::size_t(2));
        QVERIFY(rig.events.set1.back() == written);
        QVERIFY(rig.session.IsOpen());
    }

    // The factory command, a full read at once, and the re-read of set 1 once that has ended.
    void factorySet1RestoresAndReadsTwice_data() { addLinkColumn(); }
    void factorySet1RestoresAndReadsTwice() {
        QFETCH(Link, link);
        Rig rig;
        QVERIFY(rig.openAndReadAll(link));
        rig.session.WriteSet1(encodeSet1Record(set1WindowDefaults()));
        QTRY_COMPARE_WITH_TIMEOUT(rig.events.readsDone, 2, kReadLimitMs);
        QVERIFY(recordOf(rig.printer.sim->State().set1) != recordOf(krvsim::factorySet1()));
        rig.session.FactorySet1();
        QTRY_COMPARE_WITH_TIMEOUT(rig.events.readsDone, 4, kReadLimitMs);
        QVERIFY(recordOf(rig.printer.sim->State().set1) == recordOf(krvsim::factorySet1()));
        QVERIFY(rig.events.set1.back() == recordOf(krvsim::factorySet1()));
        QCOMPARE(rig.events.set2Printer.size(), std::size_t(2)); // the full read after the command
        QVERIFY(rig.session.Idle());
    }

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
        QTRY_COMPARE_WITH_TIMEOUT(events.reconnects, 1, kReconnectLimitMs);
        QTRY_COMPARE_WITH_TIMEOUT(events.readsDone, 2, kReconnectLimitMs);
        QVERIFY(events.reconnectFailures.isEmpty());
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
            QCOMPARE(session.LinkInUse()->lineSpeed, 9600);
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

    // A printer that restarts without answering 1B 42: its silence lets the link go (OnLinkLost),
    // and the reconnect still follows the pause, at the new speed and flow control (or port),
    // reading identification, status and set 2 over the new link.
    void silentRestartStillReconnects_data() { addLinkColumn(); }
    void silentRestartStillReconnects() {
        QFETCH(Link, link);
        krvsim::Faults faults;
        faults.noRestartAnswer = true;
        Rig rig(faults);
        QVERIFY(rig.openAndReadAll(link));
        const quint16 newPort = freeLoopbackPort();
        QVERIFY(newPort != 0);
        const Set2Records written = movingSet2(rig, link, 7, newPort); // 9600 bit/s
        rig.session.WriteSet2(written);

        SessionEvents& events = rig.events;
        QTRY_COMPARE_WITH_TIMEOUT(events.linksLost, 1, kReconnectLimitMs);
        QCOMPARE(events.reconnectsPending, 1);
        QVERIFY(rig.session.ReconnectPending());
        QVERIFY(!rig.session.IsOpen());
        QCOMPARE(events.reconnects, 0);
        events.texts.clear();
        events.statuses.clear();
        QTRY_COMPARE_WITH_TIMEOUT(events.readsDone, 2, kReconnectLimitMs);
        QCOMPARE(events.reconnects, 1);
        QCOMPARE(events.reconnectsCancelled, 0);
        QVERIFY(events.reconnectFailures.isEmpty());
        QCOMPARE(events.writesDone, std::vector{PrinterSession::ParameterSet::set2});
        QCOMPARE(events.texts.size(), std::size_t(4));
        QCOMPARE(events.statuses.size(), std::size_t(3));
        QVERIFY(events.set2Printer.back() == written.printer);
        QVERIFY(events.set2Network.back() == written.network);
        QCOMPARE(events.linksOpened, 2);
        const PrinterSession& session = rig.session;
        QVERIFY(session.IsOpen());
        if (link == Link::Serial) {
            QCOMPARE(session.LinkInUse()->lineSpeed, 9600);
            QCOMPARE(session.LinkInUse()->flow, FlowControl::rts_cts);
        } else {
            QCOMPARE(events.reconnectTcp.port, QString::number(newPort));
        }
    }

    // A pending reconnect belongs to the set-2 change until the user takes the link elsewhere:
    // a disconnect or a new connect gives it up, and nothing opens when its pause ends.
    void userGivesUpAPendingReconnect_data() {
        QTest::addColumn<Link>("link");
        QTest::addColumn<bool>("newConnect");
        QTest::newRow("serial, disconnect") << Link::Serial << false;
        QTest::newRow("serial, new connect") << Link::Serial << true;
        QTest::newRow("tcp, disconnect") << Link::Tcp << false;
        QTest::newRow("tcp, new connect") << Link::Tcp << true;
    }
    void userGivesUpAPendingReconnect() {
        QFETCH(Link, link);
        QFETCH(bool, newConnect);
        krvsim::Faults faults;
        faults.noRestartAnswer = true;
        Rig rig(faults);
        QVERIFY(rig.openAndReadAll(link));
        rig.session.WriteSet2(rig.session.Set2()); // the link values stay as they are
        SessionEvents& events = rig.events;
        QTRY_COMPARE_WITH_TIMEOUT(events.linksLost, 1, kReconnectLimitMs);
        QVERIFY(rig.session.ReconnectPending());
        if (newConnect)
            QVERIFY(rig.open(link, PrinterSession::FirstRead::nothing));
        else
            rig.session.Close();
        QCOMPARE(events.reconnectsCancelled, 1);
        QVERIFY(!rig.session.ReconnectPending());
        QTest::qWait(8000); // past the end of the pause
        QCOMPARE(events.reconnects, 0);
        QCOMPARE(rig.session.IsOpen(), newConnect);
        QVERIFY(events.writesDone.empty());
    }

    // A block held on the line past the write's limit ends the write at once: the re-read of
    // set 1, the network block of set 2 and the restart command are never sent, no reconnect is
    // pending, and the link is let go (a new connect works).
    void heldLineEndsTheWrite_data() {
        QTest::addColumn<PrinterSession::ParameterSet>("set");
        QTest::addColumn<bool>("factory");
        QTest::newRow("set 1") << PrinterSession::ParameterSet::set1 << false;
        QTest::newRow("set 1 factory") << PrinterSession::ParameterSet::set1 << true;
        QTest::newRow("set 2") << PrinterSession::ParameterSet::set2 << false;
        QTest::newRow("set 2 factory") << PrinterSession::ParameterSet::set2 << true;
    }
    void heldLineEndsTheWrite() {
        QFETCH(PrinterSession::ParameterSet, set);
        QFETCH(bool, factory);
        Rig rig;
        QVERIFY(rig.openAndReadAll(Link::Serial));
        rig.printer.sim->ClearReceived();
        PrinterSession& session = rig.session;
        {
            LineHold hold(rig.printer.sim->SlavePath());
            QVERIFY(hold.held());
            if (set == PrinterSession::ParameterSet::set1 && factory)
                session.FactorySet1();
            else if (set == PrinterSession::ParameterSet::set1)
                session.WriteSet1(encodeSet1Record(set1WindowDefaults()));
            else if (factory)
                session.FactorySet2();
            else
                session.WriteSet2(session.Set2());
        }
        SessionEvents& events = rig.events;
        QCOMPARE(events.writesFailed, std::vector{set});
        QTest::qWait(2500); // the re-read or the second block was due a second after the first
        QCOMPARE(toQByteArray(rig.printer.sim->Received(Link::Serial)), QByteArray());
        QCOMPARE(events.readsDone, 1);
        QCOMPARE(events.reconnectsPending, 0);
        QVERIFY(!session.ReconnectPending());
        QVERIFY(events.writesDone.empty());
        QCOMPARE(rig.printer.sim->State().restarts, 0);
        QVERIFY(!session.IsOpen());
        QVERIFY(!session.SerialPortHeld());
        QVERIFY(rig.open(Link::Serial, PrinterSession::FirstRead::all));
        QTRY_COMPARE_WITH_TIMEOUT(events.readsDone, 2, kReadLimitMs);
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
        QTRY_COMPARE_WITH_TIMEOUT(rig.events.readsDone, 1, kReadLimitMs);
        const quint16 newPort = freeLoopbackPort();
        QVERIFY(newPort != 0);
        Set2Records written = rig.session.Set2();
        if (moved)
            written = movingSet2(rig, Link::Tcp, 1, newPort);
        rig.session.WriteSet2(written);
        QTRY_COMPARE_WITH_TIMEOUT(rig.events.readsDone, 2, kReconnectLimitMs);
        QCOMPARE(rig.events.reconnects, 1);
        const PrinterSession::TcpLink expected =
            moved ? PrinterSession::TcpLink{QStringLiteral("127.0.0.1"), QString::number(newPort)}
                  : PrinterSession::TcpLink{QStringLiteral("localhost"), port};
        QCOMPARE(rig.events.reconnectTcp.host, expected.host);
        QCOMPARE(rig.events.reconnectTcp.port, expected.port);
        QVERIFY(rig.session.IsOpen());
    }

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
        QTRY_COMPARE_WITH_TIMEOUT(rig.printer.sim->State().restarts, 1, kReconnectLimitMs);
        rig.printer.sim.reset(); // its port and its pseudo-terminal go with it
        QTRY_COMPARE_WITH_TIMEOUT(events.reconnectFailures.size(), 1, kReconnectLimitMs);
        QVERIFY(!events.reconnectFailures.front().isEmpty());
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
        session.OnLinkLost = [&] {
            openWhenTold = session.IsOpen() || session.SerialPortHeld() || session.LinkInUse();
            ++rig.events.linksLost;
        };
        QVERIFY(rig.open(link, PrinterSession::FirstRead::all));
        QTRY_COMPARE_WITH_TIMEOUT(rig.events.linksLost, 1, kReadLimitMs);
        QVERIFY(!openWhenTold);
        QCOMPARE(rig.events.readsDone, 0);
        QCOMPARE(rig.events.texts.size(), std::size_t(3));
        QVERIFY(session.Idle());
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
        QTRY_COMPARE_WITH_TIMEOUT(events.readsDone, 1, kReadLimitMs);
        QCOMPARE(events.statuses[Status::drawer], quint8(0x04));
        QCOMPARE(events.statuses[Status::offline], quint8(0x44));
        QCOMPARE(events.statuses[Status::paper], quint8(0x0C));
        QVERIFY(session.Idle());
        QVERIFY(session.IsOpen());
    }

    // The printer's restart answer must start with 1B 42. Anything else is no answer: the write
    // waits on until the countdown ends it and lets the link go (the reconnect stays pending).
    void restartAnswerMustStartWithEscB_data() {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<Link>("link");
        struct Answer {
            const char* name;
            QByteArray bytes;
            bool accepted;
        };
        const Answer answers[] = {{"1B 42", QByteArray::fromHex("1b42"), true},
                                  {"1B 42 and more", QByteArray::fromHex("1b4200ff"), true},
                                  {"other first", QByteArray::fromHex("001b42"), false},
                                  {"1B alone", QByteArray::fromHex("1b"), false},
                                  {"42 1B", QByteArray::fromHex("421b"), false}};
        for (const auto& [linkName, link] :
             {std::pair{"serial", Link::Serial}, std::pair{"tcp", Link::Tcp}})
            for (const Answer& answer : answers)
                QTest::addRow("%s, %s", linkName, answer.name)
                    << answer.bytes << answer.accepted << link;
    }
    void restartAnswerMustStartWithEscB() {
        QFETCH(QByteArray, answer);
        QFETCH(bool, accepted);
        QFETCH(Link, link);
        LineRig rig(link);
        QVERIFY(rig.open());
        PrinterSession& session = rig.session;
        SessionEvents& events = rig.events;
        session.FactorySet2();
        QCOMPARE(rig.read(9), QByteArray::fromHex("1d2845020005771b42"));
        QVERIFY(session.ExchangeRunning());
        QVERIFY(session.ReconnectPending());
        QVERIFY(rig.write(answer));
        QVERIFY(QTest::qWaitFor([&] { return !session.ExchangeRunning(); }, 5000));
        QCOMPARE(session.IsOpen(), accepted);
        QCOMPARE(events.linksLost, accepted ? 0 : 1);
        QVERIFY(session.ReconnectPending());
        session.Close();
        QVERIFY(session.Idle());
        QCOMPARE(events.reconnectsCancelled, 1);
    }

    // At 4800 bit/s the full read after the factory command outlasts the one-second pause before
    // set 1 is read again: the re-read starts only once that read has ended, so every reply
    // lands in its own step and the requests leave in this order.
    void factorySet1RereadWaitsForTheRunningRead_data() { addLinkColumn(); }
    void factorySet1RereadWaitsForTheRunningRead() {
        QFETCH(Link, link);
        Rig rig({}, 4800);
        QVERIFY(rig.openAndReadAll(link, kSlowReadLimitMs));
        rig.printer.sim->ClearReceived();
        rig.session.FactorySet1();
        QTRY_COMPARE_WITH_TIMEOUT(rig.events.readsDone, 3, kSlowReadLimitMs);

        const QByteArray askSet1 = QByteArray::fromHex("1d284502000674");
        const QByteArray identificationAndStatus =
            QByteArray::fromHex("1d49431d49421d49411d4944100401100402100404");
        const QByteArray expected =
            QByteArray::fromHex("1d2845020005761b40") + identificationAndStatus + askSet1 +
            QByteArray::fromHex("1d2845020006751d284502000678") + identificationAndStatus + askSet1;
        QCOMPARE(toQByteArray(rig.printer.sim->Received(link)).toHex(), expected.toHex());
        QCOMPARE(rig.events.linksLost, 0);
        QCOMPARE(rig.events.set1.size(), std::size_t(3));
        QVERIFY(rig.events.set1[1] == recordOf(krvsim::factorySet1()));
        QVERIFY(rig.events.set1[2] == recordOf(krvsim::factorySet1()));
        QCOMPARE(rig.events.texts[Field::model],
                 QString::fromStdString(rig.printer.sim->State().model));
        QVERIFY(rig.session.Idle());
    }

    // At 1200 bit/s every reply takes seconds on the line: both set-2 blocks still leave whole
    // and once, the network block with 1B 42 after the pause, and the printer holds them.
    void set2BlocksLeaveWholeAtLowSpeed_data() { addLinkColumn(); }
    void set2BlocksLeaveWholeAtLowSpeed() {
        QFETCH(Link, link);
        Rig rig({}, 1200);
        QVERIFY(rig.openAndReadAll(link, kSlowReadLimitMs));
        const quint16 newPort = freeLoopbackPort();
        QVERIFY(newPort != 0);
        const Set2Records written = movingSet2(rig, link, 7, newPort); // 9600 bit/s
        rig.printer.sim->ClearReceived();
        rig.session.WriteSet2(written);
        QVERIFY(QTest::qWaitFor([&] { return !rig.session.ExchangeRunning(); }, kSlowReadLimitMs));

        const QByteArray sent = toQByteArray(rig.printer.sim->Received(link));
        QCOMPARE(sent.size(), 263 + 265);
        QCOMPARE(sent.toHex(), (QByteArray::fromHex("1d284502000575") + asBytes(written.printer) +
                                QByteArray::fromHex("1d284502000578") + asBytes(written.network) +
                                QByteArray::fromHex("1b42"))
                                   .toHex());
        const krvsim::PrinterState state = rig.printer.sim->State();
        QVERIFY(recordOf(state.set2Printer) == written.printer);
        QVERIFY(recordOf(state.set2Network) == written.network);
        QVERIFY(rig.session.ReconnectPending()); // the restart answer was taken
        QVERIFY(rig.events.writesFailed.empty());
        QCOMPARE(rig.events.linksLost, 0);
        rig.session.Close();
        QVERIFY(rig.session.Idle());
    }

    // Bytes that arrive in the pause between the two set-2 blocks belong to no request and are
    // dropped: the printer block goes once, and only the 1B 42 that comes after the network block
    // is the restart answer (a stray 1B 42 in the pause is not).
    void strayBytesDuringTheBlockPauseAreDropped_data() {
        QTest::addColumn<Link>("link");
        QTest::addColumn<QByteArray>("stray");
        for (const auto& [linkName, link] :
             {std::pair{"serial", Link::Serial}, std::pair{"tcp", Link::Tcp}}) {
            QTest::addRow("%s, model text", linkName) << link
                                                      << QByteArray("\x5F"
                                                                    "KRV-310\x00",
                                                                    9);
            QTest::addRow("%s, 1B 42", linkName) << link << QByteArray::fromHex("1b42");
        }
    }
    void strayBytesDuringTheBlockPauseAreDropped() {
        QFETCH(Link, link);
        QFETCH(QByteArray, stray);
        LineRig rig(link);
        QVERIFY(rig.open());
        PrinterSession& session = rig.session;
        const Set2Records written{encodeSet2PrinterRecord(set2PrinterWindowDefaults()),
                                  encodeSet2NetworkRecord(set2NetworkDefaults())};
        session.WriteSet2(written);
        QCOMPARE(rig.read(263).toHex(),
                 (QByteArray::fromHex("1d284502000575") + asBytes(written.printer)).toHex());
        QVERIFY(rig.write(stray)); // the printer says something in the pause, unasked
        QCOMPARE(rig.read(265).toHex(), (QByteArray::fromHex("1d284502000578") +
                                         asBytes(written.network) + QByteArray::fromHex("1b42"))
                                            .toHex());
        QTest::qWait(200); // well within the reply countdown
        QVERIFY(session.ExchangeRunning());
        QVERIFY(rig.write(QByteArray::fromHex("1b42")));
        QVERIFY(QTest::qWaitFor([&] { return !session.ExchangeRunning(); }, 5000));
        QVERIFY(session.ReconnectPending()); // the restart answer was taken
        QVERIFY(session.IsOpen());
        QCOMPARE(rig.events.linksLost, 0);
        QCOMPARE(rig.read(1, 1500), QByteArray()); // nothing more: each block went once
        session.Close();
        QVERIFY(session.Idle());
    }

    // The link ends, by Close() or by the printer's silence, while a read runs, in the pause
    // between the set-2 blocks, or while the restart answer is awaited: the exchange and its
    // pauses end with it, nothing more leaves, and the link is let go. Only a printer silent
    // after the set-2 command keeps its reconnect pending (its restart outlives the lost link);
    // Close() gives that up too.
    void endingTheLinkEndsTheExchangeAndItsPauses_data() {
        QTest::addColumn<Link>("link");
        QTest::addColumn<Ending>("ending");
        QTest::addColumn<Activity>("activity");
        const std::pair<const char*, Link> links[] = {{"serial", Link::Serial}, {"tcp", Link::Tcp}};
        const std::pair<const char*, Ending> endings[] = {{"Close", Ending::Close},
                                                          {"silence", Ending::Silence}};
        const std::pair<const char*, Activity> activities[] = {
            {"read running", Activity::ReadRunning},
            {"pause between set-2 blocks", Activity::Set2BlockPause},
            {"restart answer due", Activity::Set2RestartAnswer}};
        for (const auto& [linkName, link] : links)
            for (const auto& [endingName, ending] : endings)
                for (const auto& [activityName, activity] : activities)
                    QTest::addRow("%s, %s, %s", linkName, endingName, activityName)
                        << link << ending << activity;
    }
    void endingTheLinkEndsTheExchangeAndItsPauses() {
        QFETCH(Link, link);
        QFETCH(Ending, ending);
        QFETCH(Activity, activity);
        krvsim::Faults faults;
        if (activity == Activity::ReadRunning) {
            faults.replyDelayMs = 100; // a read that runs long enough to be caught running
            if (ending == Ending::Silence)
                faults.silenceAfterCommands = 3;
        }
        Rig rig(faults);
        PrinterSession& session = rig.session;
        SessionEvents& events = rig.events;
        const auto silence = [&] {
            krvsim::Faults silent;
            silent.silenceAfterCommands = 0;
            rig.printer.sim->SetFaults(silent);
        };
        switch (activity) {
        case Activity::ReadRunning:
            QVERIFY(rig.printer.started && rig.open(link, PrinterSession::FirstRead::all));
            QVERIFY(session.ExchangeRunning());
            break;
        case Activity::Set2BlockPause:
            QVERIFY(rig.openAndReadAll(link));
            rig.printer.sim->ClearReceived();
            session.WriteSet2(session.Set2());
            QVERIFY(QTest::qWaitFor([&] { return rig.printer.sim->Received(link).size() >= 263; },
                                    5000));
            QCOMPARE(rig.printer.sim->Received(link).size(), std::size_t(263));
            QVERIFY(session.ExchangeRunning()); // the network block waits for the pause
            if (ending == Ending::Silence)
                silence();
            break;
        case Activity::Set2RestartAnswer:
            QVERIFY(rig.openAndReadAll(link));
            if (ending == Ending::Silence)
                silence();
            session.FactorySet2();
            QVERIFY(session.ExchangeRunning());
            break;
        }

        if (ending == Ending::Close)
            session.Close();
        else
            QTRY_COMPARE_WITH_TIMEOUT(events.linksLost, 1, 10000);
        // What left before the end may still be on its way into the emulator: wait until the
        // count stands still, then only what leaves from now on counts.
        for (std::size_t seen = SIZE_MAX, now = 0;
             (now = rig.printer.sim->Received(link).size()) != seen; seen = now)
            QTest::qWait(200);
        rig.printer.sim->ClearReceived();
        const bool reconnectPending =
            ending == Ending::Silence && activity != Activity::ReadRunning;
        QCOMPARE(session.ReconnectPending(), reconnectPending);
        QCOMPARE(session.Idle(), !reconnectPending);
        QVERIFY(!session.ExchangeRunning());
        QVERIFY(!session.IsOpen());
        QCOMPARE(session.SerialPortHeld(), reconnectPending && link == Link::Serial);
        QTest::qWait(1500); // the network block or the set-1 re-read would have been due
        QCOMPARE(toQByteArray(rig.printer.sim->Received(link)), QByteArray());
        QCOMPARE(events.reconnects, 0);
        QVERIFY(events.writesDone.empty());
        if (reconnectPending) {
            session.Close();
            QVERIFY(session.Idle());
            QVERIFY(!session.SerialPortHeld());
        }
        QCOMPARE(events.reconnectsCancelled, events.reconnectsPending);
    }

    void missingDeviceIsReportedAsMissing() {
        PrinterSession session;
        SessionEvents events(session);
        const QString device = QStringLiteral("/dev/ttyKRVnone%1").arg(getpid());
        QVERIFY(!session.OpenSerial({device, 115200, FlowControl::none}));
        QCOMPARE(session.LastOpenFailure().kind, no_device);
        QVERIFY2(session.LastOpenFailure().reason.contains(device),
                 qPrintable(session.LastOpenFailure().reason));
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
        QTRY_COMPARE_WITH_TIMEOUT(events.connectFailures.size(), 1, 10000);
        QVERIFY(!events.connectFailures.front().isEmpty());
        QVERIFY(!session.IsOpen());
        QVERIFY(!session.LinkInUse());
        QCOMPARE(events.linksOpened, 0);
    }
};

QTEST_GUILESS_MAIN(TestPrinterSession)
#include "test_printer_session.moc"
