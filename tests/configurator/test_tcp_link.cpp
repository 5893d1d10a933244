// The configurator over TCP, end to end: the real window and socket component against the
// emulator listening on 127.0.0.1.

#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <sys/socket.h>

#include "EmulatorSupport.h"
#include "ProcessCounts.h"
#include "WindowTestMain.h"
#include "configurator/Main.h"
#include "sim/Sim.h"
#include "toolkit/core/Messages.h"
#include "zsocket/Zsocket.h"

namespace {

const QByteArray kReadAllCommands =
    QByteArray::fromHex("1d4943 1d4942 1d4941 1d4944 100401 100402 100404 1d284502000674"
                        "1d284502000675 1d284502000678");

struct SimOnTcp {
    explicit SimOnTcp(krvsim::Faults faults = {}) {
        krvsim::SimOptions options;
        options.tcp = true;
        options.tcpPort = 0;
        options.bootPort = 0;
        options.faults = faults;
        sim = std::make_unique<krvsim::Emulator>(options);
        started = startEmulator(*sim);
    }
    QByteArray received() const { return bytesOf(sim->Received(krvsim::LinkKind::Tcp)); }
    std::unique_ptr<krvsim::Emulator> sim;
    bool started = false;
};

void chooseEthernet(TForm1& form, quint16 port) {
    form.ComboBox1->setCurrentIndex(TForm1::kEthernetInterface);
    form.ComboBox1Change();
    form.Edit8->setText("127.0.0.1");
    form.Edit9->setText(QString::number(port));
}

// The window shown, its selector on Ethernet, aimed at port on 127.0.0.1.
bool showOnEthernet(TForm1& form, quint16 port) {
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        return false;
    chooseEthernet(form, port);
    return true;
}

bool readDone(TForm1& form) {
    return QTest::qWaitFor(
        [&] { return !form.Session->ExchangeRunning() && form.GroupBox8->isEnabled(); }, 10000);
}

// How a printer on the other end of the connection misbehaves once the configurator has asked for
// the model.
enum class PeerFault {
    NeverAnswers,  // accepts the connection and says nothing
    StopsHalfWay,  // sends the first half of the reply, then nothing
    ResetsHalfWay, // sends the first half of the reply, then resets the connection
    Dribbles,      // keeps sending reply bytes, a few a second, never the reply's end
};

// A printer on 127.0.0.1 with one fault; it answers the first command it gets and nothing else.
class FaultyPeer : public QObject {
public:
    explicit FaultyPeer(PeerFault fault) : fault_(fault) {
        listening = server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
            peer_ = server_.nextPendingConnection();
            QObject::connect(peer_, &QTcpSocket::readyRead, this, [this] { answer(); });
        });
    }
    quint16 port() const { return server_.serverPort(); }
    // Closes the test's end of the connection (the listener stays, as it was when counting
    // began), so that what is left open is the configurator's.
    void hangUp() {
        if (peer_ != nullptr)
            peer_->abort();
    }
    bool listening = false;
    // The reply bytes sent so far without the reply's end.
    int dribbled() const { return dribbled_; }

private:
    void answer() {
        peer_->readAll();
        if (answered_ || fault_ == PeerFault::NeverAnswers)
            return;
        answered_ = true;
        if (fault_ == PeerFault::Dribbles) {
            QObject::connect(&dribble_, &QTimer::timeout, this, [this] {
                if (peer_->write("K") == 1)
                    ++dribbled_;
            });
            dribble_.start(kDribbleIntervalMs);
            return;
        }
        peer_->write(QByteArray("_KRV", 4)); // the model's reply without its end
        peer_->flush();
        if (fault_ == PeerFault::ResetsHalfWay) {
            // Zero linger: closing sends RST instead of FIN.
            const linger abortive{1, 0};
            ::setsockopt(int(peer_->socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive,
                         sizeof abortive);
            peer_->abort();
        }
    }

    // Well inside the reply countdown: each byte keeps the exchange alive.
    static constexpr int kDribbleIntervalMs = kCountdownTickMs * 2;

    PeerFault fault_;
    QTimer dribble_;
    QTcpServer server_;
    QTcpSocket* peer_ = nullptr;
    int dribbled_ = 0;
    bool answered_ = false;
};

} // namespace

Q_DECLARE_METATYPE(PeerFault)

class TestTcpLink : public QObject {
    Q_OBJECT
private slots:
    void connectReadsEverythingAndDisconnects() {
        SimOnTcp printer;
        QVERIFY(printer.started);
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        chooseEthernet(form, printer.sim->TcpPort());
        BoxRecorder boxes;
        QTest::mouseClick(form.HeaderControl1, Qt::LeftButton);
        QVERIFY(form.TransportIsOpen()); // a pending connect already counts as connected
        QVERIFY(readDone(form));
        QVERIFY(form.HeaderControl1->isVisible());
        QCOMPARE(form.HeaderControl1->text(), QString("Разорвать соединение"));
        QCOMPARE(printer.received(), kReadAllCommands);
        QCOMPARE(form.GridCell(1, 0), QString("KRV-310"));
        QCOMPARE(form.GridCell(1, 4), QString("по-умолчанию"));
        QVERIFY(boxes.boxes.empty());

        QTest::mouseClick(form.HeaderControl1, Qt::LeftButton);
        QVERIFY(!form.TransportIsOpen());
        QVERIFY(!form.GroupBox8->isEnabled());
        QCOMPARE(form.HeaderControl1->text(), QString("Установить соединение"));
    }

    void userConnectHidesTheButtonUntilTheOutcome() {
        // A listener that accepts but never answers: the button is hidden while connecting.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        chooseEthernet(form, server.serverPort());
        BoxRecorder boxes;
        QTest::mouseClick(form.HeaderControl1, Qt::LeftButton);
        QVERIFY(!form.HeaderControl1->isVisible());
        QVERIFY(QTest::qWaitFor([&] { return form.HeaderControl1->isVisible(); }, 3000));
        // The printer never answers: after about 1.1 s the connection is closed.
        QVERIFY(QTest::qWaitFor([&] { return !boxes.boxes.empty(); }, 5000));
        QCOMPARE(boxes.texts(), QStringList{"Принтер не отвечает!!!!"});
        QVERIFY(!form.TransportIsOpen());
        QVERIFY(form.HeaderControl1->isVisible());
    }

    void refusedConnectShowsNoMessage() {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        const quint16 port = server.serverPort();
        server.close(); // nobody listens there now
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        chooseEthernet(form, port);
        BoxRecorder boxes;
        QTest::mouseClick(form.HeaderControl1, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return form.HeaderControl1->isVisible(); }, 5000));
        QCOMPARE(form.HeaderControl1->text(), QString("Установить соединение"));
        QVERIFY(!form.GroupBox8->isEnabled());
        QTest::qWait(100);
        QVERIFY(boxes.boxes.empty());
        QVERIFY(!form.TransportIsOpen());
        QVERIFY(!form.LinkInUse()); // the failed connect holds nothing
        QVERIFY(form.Session->Idle());
    }

    // The reconnect after a set-2 change over TCP: the connect button stays on screen the whole
    // time (it is not the user's connect), and the read over the new connection asks for
    // identification, status and set 2 only.
    void set2ReconnectReadsSet2AndKeepsTheButton() {
        SimOnTcp printer;
        QVERIFY(printer.started);
        TForm1 form;
        QVERIFY(showOnEthernet(form, printer.sim->TcpPort()));
        QTest::mouseClick(form.HeaderControl1, Qt::LeftButton);
        QVERIFY(readDone(form));
        bool hidden = false;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout,
                         [&] { hidden = hidden || !form.HeaderControl1->isVisible(); });
        watch.start(5);
        QTest::mouseClick(form.SpeedButton5, Qt::LeftButton);
        // The restart answer is in: what the printer receives from now on is the reconnect's.
        QVERIFY(QTest::qWaitFor(
            [&] { return form.Session->ReconnectPending() && !form.Session->ExchangeRunning(); },
            5000));
        printer.sim->ClearReceived();
        QVERIFY(QTest::qWaitFor([&] { return !form.Session->ReconnectPending(); }, 10000));
        QVERIFY(readDone(form));
        watch.stop();
        QVERIFY(!hidden);
        const QByteArray sent = printer.received();
        QVERIFY(!sent.contains(QByteArray::fromHex("1d284502000674")));
        QVERIFY(sent.endsWith(QByteArray::fromHex("1d284502000675 1d284502000678")));
        QVERIFY(form.TransportIsOpen());
    }

    // Each fault ends in "Принтер не отвечает!!!!" about 1.1 s after the last byte, and leaves
    // no socket and no thread of the link behind.
    void faultyPeerEndsInTheMessageAndLeavesNothingOpen_data() {
        QTest::addColumn<PeerFault>("fault");
        QTest::newRow("accepts, never answers") << PeerFault::NeverAnswers;
        QTest::newRow("reply stops half-way") << PeerFault::StopsHalfWay;
        QTest::newRow("reset in the middle of a reply") << PeerFault::ResetsHalfWay;
    }
    void faultyPeerEndsInTheMessageAndLeavesNothingOpen() {
        QFETCH(PeerFault, fault);
        FaultyPeer printer(fault);
        QVERIFY(printer.listening);
        TForm1 form;
        QVERIFY(showOnEthernet(form, printer.port()));
        BoxRecorder boxes;
        const int descriptorsBefore = openDescriptorCount();
        const int threadsBefore = threadCount();
        QTest::mouseClick(form.HeaderControl1, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return !boxes.boxes.empty(); }, 10000));
        QCOMPARE(boxes.texts(), QStringList{"Принтер не отвечает!!!!"});
        QVERIFY(!form.TransportIsOpen());
        QVERIFY(form.Session->Idle());
        QVERIFY(form.HeaderControl1->isVisible());
        QCOMPARE(form.HeaderControl1->text(), QString("Установить соединение"));
        printer.hangUp();
        QTRY_COMPARE_WITH_TIMEOUT(threadCount(), threadsBefore, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(openDescriptorCount(), descriptorsBefore, 10000);
    }

    // Disconnecting with the button while a read runs ends it: no countdown box follows.
    void disconnectDuringTheReadEndsIt() {
        FaultyPeer printer(PeerFault::Dribbles);
        QVERIFY(printer.listening);
        TForm1 form;
        QVERIFY(showOnEthernet(form, printer.port()));
        BoxRecorder boxes;
        QTest::mouseClick(form.HeaderControl1, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return printer.dribbled() >= 2; }, 10000));
        QVERIFY(form.Session->ExchangeRunning());
        QTest::mouseClick(form.HeaderControl1, Qt::LeftButton);
        QVERIFY(!form.TransportIsOpen());
        QVERIFY(form.Session->Idle());
        QVERIFY(boxes.boxes.empty());
    }
};

KRV_WINDOW_TEST_MAIN(TestTcpLink)
#include "test_tcp_link.moc"
