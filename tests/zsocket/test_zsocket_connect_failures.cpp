// Connects that fail: each one's socket is let go by the next connect, so an owner that keeps
// retrying holds one descriptor, not one per attempt; an attempt nobody answers ends as failed
// after the connect limit; and ZConnect's look-up of a host name never keeps the caller waiting
// longer than that.
// The unanswered attempt is made against a listener on 127.0.0.1 whose accept queue is full:
// the kernel then drops further SYNs, as a printer that is switched off would. A connect that
// fails at once (connect() itself says ENETUNREACH) is made in a network namespace of the test's
// own with no interface up, so no route: over loopback a refusal always comes later.

#include <QTest>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sched.h>
#include <thread>
#include <unistd.h>

#include "LoopbackPorts.h"
#include "ProcessCounts.h"
#include "SocketTestSupport.h"
#include "TestMain.h"
#include "zsocket/WinSockErrors.h"
#include "zsocket/Zsocket.h"

using namespace zsocket_test;

namespace {

// Generous against the 5 s limit: the kernel alone would keep trying for about two minutes.
constexpr int kUnansweredWaitMs = 30000;

// A listener that never accepts, with its queue already full (backlog 0 holds one caller).
struct SilentPeer {
    SilentPeer() : listener(0, 0), waiting(connectTo(listener.port())) {}
    bool ok() const { return listener.ok() && waiting.get() >= 0; }
    Listener listener;
    Fd waiting;
};

// A network namespace of the test's own, entered by the calling thread for its lifetime and left
// again at the end: not even the loopback is up, so no address has a route and connect() fails
// at once. Needs the right to make namespaces (root).
class NetworkWithoutRoute {
public:
    NetworkWithoutRoute() : original_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        entered_ = original_ >= 0 && ::unshare(CLONE_NEWNET) == 0;
        if (!entered_)
            why_ = QString::fromLocal8Bit(std::strerror(errno));
    }
    ~NetworkWithoutRoute() {
        if (entered_ && ::setns(original_, CLONE_NEWNET) != 0)
            qFatal("cannot go back to the test's network: %s", std::strerror(errno));
        if (original_ >= 0)
            ::close(original_);
    }
    NetworkWithoutRoute(const NetworkWithoutRoute&) = delete;
    NetworkWithoutRoute& operator=(const NetworkWithoutRoute&) = delete;

    bool entered() const { return entered_; }
    const QString& why() const { return why_; }

private:
    int original_;
    bool entered_ = false;
    QString why_;
};

} // namespace

class TestZSocketConnectFailures : public QObject {
    Q_OBJECT
private slots:
    // The owner looks at each failure and connects again, never closing: the component closes
    // the socket each new attempt replaces.
    void refusedConnectsLeaveNoDescriptor() {
        TZSocket socket;
        ErrorLog errors(socket);
        socket.SetRemoteAddr("127.0.0.1");
        socket.SetRemotePort(QByteArray::number(freeLoopbackPort()));
        const auto refuseOnce = [&] {
            const std::size_t reported = errors.reports.size();
            socket.ZConnect();
            return errors.waitFor(reported + 1) && errors.lastCode() == 10061;
        };
        QVERIFY(refuseOnce());
        const int before = openDescriptorCount(Descriptors::notFolders);
        for (int attempt = 0; attempt < 100; ++attempt)
            QVERIFY(refuseOnce());
        QCOMPARE(openDescriptorCount(Descriptors::notFolders), before);
        QCOMPARE(errors.reports.back().socket, socket.SocketHandle()); // the last one, still open
        socket.ZClose();
        QCOMPARE(openDescriptorCount(Descriptors::notFolders), before - 1);
    }

    // connect() fails at once with a connection's outcome (no route): the owner hears of it as
    // of every other attempt, after ZConnect returned with State 8, once, with the code and the
    // system's words for it; the socket stays SocketHandle until the owner closes it.
    void connectFailingAtOnceIsReportedAfterZConnect() {
        NetworkWithoutRoute noRoute;
        if (!noRoute.entered())
            QSKIP(qPrintable("needs a network namespace of its own (root): " + noRoute.why()));
        TZSocket socket;
        ErrorLog errors(socket);
        Counter connected;
        socket.OnConnect = connected.handler();
        socket.SetRemoteAddr("10.255.0.1");
        socket.SetRemotePort("62002");
        socket.ZConnect();
        QVERIFY2(errors.reports.empty(), "reported inside ZConnect");
        QCOMPARE(socket.State(), TZSocket::kStateConnected);
        const TSocket attempt = socket.SocketHandle();
        QVERIFY(attempt != kNoSocket);
        QVERIFY(errors.waitFor(1));
        QCOMPARE(errors.reports[0].code, 10051);
        QCOMPARE(errors.reports[0].text, QByteArray("Network is unreachable"));
        QCOMPARE(errors.reports[0].socket, attempt);
        QCOMPARE(socket.State(), TZSocket::kStateError);
        QCOMPARE(socket.LastFailure().systemError, ENETUNREACH);
        QCOMPARE(socket.LastFailure().systemText, QString::fromLocal8Bit(strerror(ENETUNREACH)));
        QTest::qWait(50); // a second report (its watch still asking) would come meanwhile
        QCOMPARE(errors.reports.size(), std::size_t(1));
        QCOMPARE(connected.count, 0);
        QCOMPARE(socket.SocketHandle(), attempt);
        socket.ZClose();
    }

    void unansweredAttemptEndsAsFailed() {
        SilentPeer peer;
        QVERIFY(peer.ok());
        TZSocket socket;
        ErrorLog errors(socket);
        Counter connected;
        socket.OnConnect = connected.handler();
        socket.SetRemoteAddr("127.0.0.1");
        socket.SetRemotePort(peer.listener.portText());
        socket.ZConnect();
        QCOMPARE(socket.State(), TZSocket::kStateConnected);
        QVERIFY(errors.reports.empty()); // under way, not yet decided
        QVERIFY(QTest::qWaitFor([&] { return !errors.reports.empty(); }, kUnansweredWaitMs));
        QCOMPARE(errors.reports.size(), std::size_t(1));
        QCOMPARE(errors.reports[0].code, kWsaETimedOut);
        QCOMPARE(errors.reports[0].text, QByteArray("Connection timed out"));
        QCOMPARE(errors.reports[0].socket, socket.SocketHandle());
        QCOMPARE(socket.State(), TZSocket::kStateError);
        QCOMPARE(connected.count, 0);
        socket.ZClose();
        QCOMPARE(socket.SocketHandle(), kNoSocket);
    }

    // A name server that answers only after 15 s: ZConnect gives up on it after the connect
    // limit even though Timeout allows 30 s, and reports the time limit.
    void hostLookupNeverHoldsPastTheLimit() {
        SlowResolver nameServer(loopbackAnswer());
        std::promise<void> hurry;
        std::thread answerLate([&nameServer, ready = hurry.get_future()] {
            ready.wait_for(std::chrono::seconds(15));
            nameServer.open();
        });
        TZSocket socket;
        ErrorLog errors(socket);
        socket.SetHostResolver(nameServer.resolver());
        QCOMPARE(socket.Timeout(), 30);
        socket.SetRemoteAddr("printer.example");
        socket.SetRemotePort("62002");
        socket.ZConnect();
        const bool answeredWhileWaiting = nameServer.finished();
        hurry.set_value();
        answerLate.join();
        QVERIFY(!answeredWhileWaiting);
        QCOMPARE(socket.SocketHandle(), kNoSocket); // the attempt never started
        QCOMPARE(errors.lastCode(), 4);
        QCOMPARE(socket.State(), TZSocket::kStateError);
        QVERIFY(QTest::qWaitFor([&] { return nameServer.finished(); }, kWaitMs));
    }
};

KRV_TEST_MAIN(TestZSocketConnectFailures)
#include "test_zsocket_connect_failures.moc"
