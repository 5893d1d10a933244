// The socket component's life: connecting (to a real peer on 127.0.0.1, refused, with missing
// settings, by host name), listening and accepting, the peer's close, closing, the name look-ups
// with their time limit and cancellation, and the error box shown when no OnError is assigned.

#include <QElapsedTimer>
#include <QTest>
#include <netdb.h>

#include "LoopbackPorts.h"
#include "SocketTestSupport.h"
#include "TestMain.h"
#include "toolkit/core/Messages.h"
#include "zsocket/WinSockErrors.h"
#include "zsocket/Zsocket.h"

using namespace zsocket_test;

namespace {} // namespace

// Checks a TZSocket from creation to closing against real sockets on the loopback interface. Qt
// Test calls the private slots one by one, and a slot whose name ends in _data supplies the rows
// for the test of the same name. A test makes its own component, assigns handlers that count or
// log, and calls a method. It then checks what had to happen before the call returned, and lets
// the event loop run for what arrives as a notification. Where a look-up must be slow or give a
// fixed answer, SetHostResolver replaces the real one. The fixed waits after a result give a
// surplus notification time to show up.
class TestZSocketLifecycle : public QObject {
    Q_OBJECT
private slots:
    void initialValues() {
        TZSocket socket;
        QCOMPARE(socket.State(), TZSocket::kStateClosed);
        QCOMPARE(socket.SocketHandle(), kNoSocket);
        QCOMPARE(socket.ListenSocketHandle(), kNoSocket);
        QCOMPARE(socket.BufferSize(), 8192);
        QCOMPARE(socket.Timeout(), 30);
        QCOMPARE(socket.ListenBacklog(), 0);
        QCOMPARE(socket.BytesAvailable(), 0);
        QVERIFY(socket.RemoteAddr().isEmpty());
        QVERIFY(socket.RemotePort().isEmpty());
        QVERIFY(socket.LocalPort().isEmpty());
        QVERIFY(socket.LimitAddr().isEmpty());
        QCOMPARE(socket.PeerAddr(), QByteArray());
        QCOMPARE(socket.PeerPort(), std::uint16_t(0));
        QCOMPARE(socket.ReadNotification(), TReadNotification::plain);
        QVERIFY(!socket.TimeoutArmed());
        QCOMPARE(socket.Version(), QByteArray("1.0.0"));
        // The setter is accepted but has no effect: the version still reads 1.0.0 afterwards.
        socket.SetVersion("9.9");
        QCOMPARE(socket.Version(), QByteArray("1.0.0"));
        // The zeroed buffer and the size less one keep the last byte zero, so the name ends
        // properly even if gethostname cuts it off without a terminator.
        char hostName[256] = {};
        ::gethostname(hostName, sizeof(hostName) - 1);
        QCOMPARE(socket.LocalHostName(), QByteArray(hostName));
        QCOMPARE(socket.ComponentState(), 0u);
        QVERIFY(!socket.LocalHostName().isEmpty());
    }

    // State 8 as soon as the attempt is under way; OnConnect comes later from the event loop,
    // once, followed by one OnOKToWrite.
    void connectToListeningPeer() {
        Listener listener;
        QVERIFY(listener.ok());
        SpySocket socket;
        ErrorLog errors(socket);
        Counter connected, writable;
        socket.OnConnect = connected.handler();
        socket.OnOKToWrite = writable.handler();
        socket.SetRemoteAddr("127.0.0.1");
        socket.SetRemotePort(listener.portText());
        socket.ZConnect();
        QCOMPARE(socket.State(), TZSocket::kStateConnected);
        // No event loop has run since ZConnect, so a count above 0 here would mean that OnConnect
        // was called from inside ZConnect.
        QCOMPARE(connected.count, 0);
        QVERIFY(socket.SocketHandle() != kNoSocket);

        // The system completes the handshake for a listening socket by itself, so the peer can be
        // taken before the component has handled any notification.
        Fd peer = listener.accept();
        QVERIFY(peer.get() >= 0);
        // Waiting for the later of the two events also tests their order: if OnOKToWrite came
        // first, the connected count checked next could still be 0.
        QVERIFY(QTest::qWaitFor([&] { return writable.count == 1; }, kWaitMs));
        QCOMPARE(connected.count, 1);
        QCOMPARE(connected.sender, &socket);
        // The loop runs on for 200 ms so that a repeated OnConnect or OnOKToWrite would raise its
        // count to 2 and fail the checks below.
        QTest::qWait(200);
        QCOMPARE(connected.count, 1);
        QCOMPARE(writable.count, 1);
        QCOMPARE(socket.State(), TZSocket::kStateConnected);
        QVERIFY(errors.reports.empty());

        QCOMPARE(socket.PeerAddr(), QByteArray("127.0.0.1"));
        QCOMPARE(socket.PeerPort(), listener.port());
        // GetRemoteAddr/Port give the socket's own end: what the peer sees as its peer.
        sockaddr_in seen{};
        // getpeername reads this as the size of the buffer and then overwrites it, so it must be
        // set before the call.
        socklen_t length = sizeof(seen);
        ::getpeername(peer.get(), reinterpret_cast<sockaddr*>(&seen), &length);
        // sin_port is in network byte order while GetRemotePort gives host order, hence the ntohs.
        QCOMPARE(socket.GetRemotePort(socket.SocketHandle()), ntohs(seen.sin_port));
        QCOMPARE(socket.GetRemoteAddr(socket.SocketHandle()), QByteArray("127.0.0.1"));
        // Asking about no socket gives an empty address and, as the last check of this test
        // confirms, no error report.
        QCOMPARE(socket.GetRemoteAddr(kNoSocket), QByteArray());

        socket.ZClose();
        QCOMPARE(socket.State(), TZSocket::kStateClosed);
        QCOMPARE(socket.SocketHandle(), kNoSocket);
        // The peer's address and port go back to their initial values with the handle, so they
        // can't be read as those of a live connection.
        QCOMPARE(socket.PeerAddr(), QByteArray());
        QCOMPARE(socket.PeerPort(), std::uint16_t(0));
        QVERIFY(errors.reports.empty());
    }

    void refusedConnection() {
        TZSocket socket;
        ErrorLog errors(socket);
        Counter connected;
        socket.OnConnect = connected.handler();
        socket.SetRemoteAddr("127.0.0.1");
        // Nothing may listen on this port, since the refusal is what the test is about.
        socket.SetRemotePort(QByteArray::number(freeLoopbackPort()));
        socket.ZConnect();
        QCOMPARE(socket.State(), TZSocket::kStateConnected);
        QVERIFY(errors.reports.empty()); // the outcome comes later, as a notification
        QVERIFY(errors.waitFor(1));
        // A further 100 ms shows that one failed attempt gives one report, not a series of them.
        QTest::qWait(100);
        QCOMPARE(errors.reports.size(), std::size_t(1));
        // 10061 is WinSock's number for a refused connection, so the component reports WinSock
        // codes on this platform too.
        QCOMPARE(errors.reports[0].code, 10061);
        QCOMPARE(errors.reports[0].text, QByteArray("Connection refused"));
        // The failed socket is not dropped: the report carries the handle that the component still
        // holds, and it is ZClose that brings the state back to closed.
        QCOMPARE(errors.reports[0].socket, socket.SocketHandle());
        // The state changes before OnError is called, so a handler that reads State() already sees
        // the error.
        QCOMPARE(errors.reports[0].stateDuringHandler, TZSocket::kStateError);
        QVERIFY(errors.senderWasComponent);
        QCOMPARE(socket.State(), TZSocket::kStateError);
        QCOMPARE(connected.count, 0);
        socket.ZClose();
        QCOMPARE(socket.State(), TZSocket::kStateClosed);
    }

    void missingSettings_data() {
        QTest::addColumn<QByteArray>("addr");
        QTest::addColumn<QByteArray>("port");
        QTest::addColumn<int>("code");
        QTest::newRow("no port") << QByteArray("127.0.0.1") << QByteArray() << 1;
        QTest::newRow("no address") << QByteArray() << QByteArray("62002") << 2;
        // With both settings missing only code 1 is reported, so the address check must not run
        // after the port check has failed.
        QTest::newRow("neither: the port is checked first") << QByteArray() << QByteArray() << 1;
    }
    void missingSettings() {
        QFETCH(QByteArray, addr);
        QFETCH(QByteArray, port);
        QFETCH(int, code);
        TZSocket socket;
        ErrorLog errors(socket);
        socket.SetRemoteAddr(addr);
        socket.SetRemotePort(port);
        socket.ZConnect();
        // The report is there as soon as ZConnect returns, unlike a refused connection, whose
        // report needs the event loop.
        QCOMPARE(errors.reports.size(), std::size_t(1));
        QCOMPARE(errors.reports[0].code, code);
        // Codes 1 and 2 are the component's own and not WinSock numbers, so the text look-up falls
        // back to this wording.
        QCOMPARE(errors.reports[0].text, QByteArray("Not a WinSock error"));
        // The report gives 0 for the socket, while SocketHandle() gives kNoSocket; a handler can't
        // compare the two to learn that no socket was made.
        QCOMPARE(errors.reports[0].socket, 0);
        QCOMPARE(socket.State(), TZSocket::kStateError);
        QCOMPARE(socket.SocketHandle(), kNoSocket);
    }

    // A name under the reserved .invalid domain never resolves, with or without a network.
    void unknownHostNameReportsCode3() {
        TZSocket socket;
        ErrorLog errors(socket);
        socket.SetRemoteAddr("krv-printer.invalid");
        socket.SetRemotePort("62002");
        // The look-up blocks inside ZConnect, so its failure can be checked straight after the
        // call, without an event loop.
        socket.ZConnect();
        QCOMPARE(errors.reports.size(), std::size_t(1));
        QCOMPARE(errors.reports[0].code, TZSocket::kErrorHostNotFound);
        QCOMPARE(socket.State(), TZSocket::kStateError);
        QCOMPARE(socket.SocketHandle(), kNoSocket);
    }

    // A host name is resolved before the socket is made, and the address found is used.
    void hostNameIsResolvedBeforeConnecting() {
        Listener listener;
        TZSocket socket;
        ErrorLog errors(socket);
        QByteArray asked;
        socket.SetHostResolver([&asked](const QByteArray& name) {
            asked = name; // the GUI thread is blocked in ZConnect meanwhile
            return loopbackAnswer();
        });
        socket.SetRemoteAddr("printer.example");
        socket.SetRemotePort(listener.portText());
        Counter connected;
        socket.OnConnect = connected.handler();
        socket.ZConnect();
        QCOMPARE(asked, QByteArray("printer.example"));
        // The listener is reached although the name given is not its own, which shows that the
        // connection went to the address from the resolver.
        QVERIFY(listener.accept().get() >= 0);
        QVERIFY(QTest::qWaitFor([&] { return connected.count == 1; }, kWaitMs));
        QVERIFY(errors.reports.empty());
    }

    void portForms_data() {
        QTest::addColumn<QByteArray>("suffix");
        QTest::newRow("decimal") << QByteArray();
        QTest::newRow("leading digits") << QByteArray("tcp");
    }
    void portForms() {
        QFETCH(QByteArray, suffix);
        Listener listener;
        TZSocket socket;
        ErrorLog errors(socket);
        socket.SetRemoteAddr("127.0.0.1");
        // With listener port 40123 the second row sets "40123tcp". The digits in front must be
        // taken as 40123 and the rest ignored, which the PeerPort check below confirms.
        socket.SetRemotePort(listener.portText() + suffix);
        Counter connected;
        socket.OnConnect = connected.handler();
        socket.ZConnect();
        QVERIFY(listener.accept().get() >= 0);
        QVERIFY(QTest::qWaitFor([&] { return connected.count == 1; }, kWaitMs));
        QCOMPARE(socket.PeerPort(), listener.port());
        QVERIFY(errors.reports.empty());
    }

    // A service name known for TCP is looked up and its port used.
    void serviceNamePort() {
        // The names are tried in turn until one is both known on this machine and free to listen
        // on. The last, http, is port 80, which usually needs extra rights.
        for (const char* name : {"postgresql", "x11", "http-alt", "http"}) {
            const servent* service = ::getservbyname(name, "tcp");
            if (service == nullptr)
                continue;
            // s_port is an int that holds the port in network byte order, so it is narrowed to 16
            // bits before ntohs. On a little-endian machine port 5432 (0x1538) is stored as 0x3815
            // and comes out as 0x1538 again.
            Listener listener(ntohs(std::uint16_t(service->s_port)));
            if (!listener.ok())
                continue;
            TZSocket socket;
            ErrorLog errors(socket);
            socket.SetRemoteAddr("127.0.0.1");
            socket.SetRemotePort(name);
            Counter connected;
            socket.OnConnect = connected.handler();
            socket.ZConnect();
            QVERIFY(listener.accept().get() >= 0);
            QVERIFY(QTest::qWaitFor([&] { return connected.count == 1; }, kWaitMs));
            QCOMPARE(socket.PeerPort(), listener.port());
            QVERIFY(errors.reports.empty());
            // One usable service is enough; the line after the loop is reached only when none of
            // the four could be used.
            return;
        }
        // A machine without a usable service says nothing about the component, so the test is
        // skipped and doesn't fail.
        QSKIP("no TCP service of /etc/services can be listened on here");
    }

    void listenOnPortZeroReportsCode1() {
        TZSocket socket;
        BoxRecorder boxes;
        // A port given as "0" is an error, while an empty LocalPort lets the system choose one, as
        // listenAndAccept does. The two must not be treated alike.
        socket.SetLocalPort("0");
        socket.ZListen();
        QCOMPARE(boxes.boxes.size(), std::size_t(1));
        QCOMPARE(boxes.boxes[0].text, QString("ZListen (NULL port)\n\rNot a WinSock error"));
        QCOMPARE(socket.State(), TZSocket::kStateError);
        QCOMPARE(socket.ListenSocketHandle(), kNoSocket);
    }

    // An empty LocalPort listens on a port the system picks; each caller raises one
    // OnConnectionRequest, in which ZAccept takes it.
    void listenAndAccept() {
        SpySocket socket;
        ErrorLog errors(socket);
        // LimitAddr is the address listened on, here the loopback one; the check of GetRemoteAddr
        // on the listening handle confirms it.
        socket.SetLimitAddr("127.0.0.1");
        socket.ZListen();
        QCOMPARE(socket.State(), TZSocket::kStateListening);
        QVERIFY(socket.ListenSocketHandle() != kNoSocket);
        // GetRemotePort gives the socket's own end, so on the listening handle it tells which port
        // the system picked.
        const std::uint16_t port = socket.GetRemotePort(socket.ListenSocketHandle());
        QVERIFY(port != 0);
        QCOMPARE(socket.GetRemoteAddr(socket.ListenSocketHandle()), QByteArray("127.0.0.1"));

        std::vector<TSocket> accepted;
        std::vector<int> stateInHandler;
        socket.OnConnectionRequest = [&](QObject* sender) {
            // A failing QCOMPARE returns from this lambda only. The failure is recorded, but
            // ZAccept is then skipped and the wait in the test body runs to its limit.
            QCOMPARE(sender, &socket);
            accepted.push_back(socket.ZAccept());
            // The state is stored right after ZAccept, so the later check proves that ZAccept
            // itself moved it to connected and not some later notification.
            stateInHandler.push_back(socket.State());
        };
        Counter writable;
        socket.OnOKToWrite = writable.handler();

        Fd caller = connectTo(port);
        QVERIFY(caller.get() >= 0);
        QVERIFY(
            QTest::qWaitFor([&] { return accepted.size() == 1 && writable.count == 1; }, kWaitMs));
        QCOMPARE(accepted[0], socket.SocketHandle());
        QVERIFY(accepted[0] != kNoSocket);
        QCOMPARE(stateInHandler[0], TZSocket::kStateConnected);
        // Seen from the accepted socket, the peer's port is the caller's own local port.
        QCOMPARE(socket.PeerPort(), localPort(caller.get()));

        // The accepted connection carries data both ways.
        QCOMPARE(socket.ZSend(socket.SocketHandle(), "hi", 2), 2);
        QCOMPARE(readSome(caller.get(), 2), QByteArray("hi"));

        // The second caller arrives after a connection was accepted, which shows that accepting
        // one does not end the listening.
        Fd second = connectTo(port);
        QVERIFY(QTest::qWaitFor([&] { return accepted.size() == 2; }, kWaitMs));
        QVERIFY(accepted[1] != accepted[0]);
        // Two callers give exactly two FD_ACCEPT messages, so ZAccept inside the handler doesn't
        // cause an announcement of its own.
        QCOMPARE(socket.count(WinSock::kSocketMessage, WinSock::FD_ACCEPT), 2);

        socket.ZCancelListen();
        // ZAccept had set the state to connected; ending the listening sets it to closed all the
        // same.
        QCOMPARE(socket.State(), TZSocket::kStateClosed);
        QCOMPARE(socket.ListenSocketHandle(), kNoSocket);
        QVERIFY(connectTo(port).get() < 0); // nobody listens any more
        QVERIFY(errors.reports.empty());
    }

    // A caller left waiting is announced once, not again and again.
    void waitingCallerAnnouncedOnceUntilAccepted() {
        SpySocket socket;
        ErrorLog errors(socket);
        socket.SetLimitAddr("127.0.0.1");
        socket.ZListen();
        Counter requests;
        socket.OnConnectionRequest = requests.handler();
        Fd caller = connectTo(socket.GetRemotePort(socket.ListenSocketHandle()));
        QVERIFY(QTest::qWaitFor([&] { return requests.count == 1; }, kWaitMs));
        // The caller is still in the queue, so the listening socket stays readable all this time.
        // A notification that simply followed readability would raise the count again and again.
        QTest::qWait(300);
        QCOMPARE(requests.count, 1);
        // ZAccept also works outside OnConnectionRequest, as long as a caller is waiting.
        QVERIFY(socket.ZAccept() != kNoSocket);
        QVERIFY(errors.reports.empty());
        // Nobody else waits: a further ZAccept fails, and says why.
        QCOMPARE(socket.ZAccept(), kNoSocket);
        QVERIFY(!errors.reports.empty());
        // 10035 is WinSock's "would block": with an empty queue ZAccept returns at once with an
        // error and doesn't wait for the next caller.
        QCOMPARE(errors.reports[0].code, 10035);
        // This failure leaves the state at connected, from the ZAccept before it, and doesn't move
        // it to kStateError.
        QCOMPARE(socket.State(), TZSocket::kStateConnected);
    }

    void peerClosesInOrder() {
        Listener listener;
        SpySocket socket;
        ErrorLog errors(socket);
        Fd peer = connectComponent(socket, listener);
        QVERIFY(peer.get() >= 0);
        Counter closed;
        socket.OnClose = closed.handler();
        // Kept so that the check after OnClose can show that the component still holds the same
        // handle.
        const TSocket handle = socket.SocketHandle();
        peer.reset();
        QVERIFY(QTest::qWaitFor([&] { return closed.count == 1; }, kWaitMs));
        QCOMPARE(closed.sender, &socket);
        // The peer's close is only announced. State and handle stay as they were until the program
        // calls ZClose.
        QCOMPARE(socket.State(), TZSocket::kStateConnected);
        QCOMPARE(socket.SocketHandle(), handle);
        char buffer[16];
        // A result of 0 is the normal end of the stream, and reading it must raise no error
        // report.
        QCOMPARE(socket.ZReceive(socket.SocketHandle(), buffer, sizeof(buffer)), 0);
        QTest::qWait(300); // the closed socket stays open and quiet
        QCOMPARE(closed.count, 1);
        QCOMPARE(socket.count(WinSock::kSocketMessage, WinSock::FD_CLOSE), 1);
        // A socket at its end counts as readable, so the component has to tell that case apart: it
        // must arrive as FD_CLOSE and not as FD_READ, nor repeat while the socket stays open.
        QCOMPARE(socket.count(WinSock::kSocketMessage, WinSock::FD_READ), 0);
        QVERIFY(errors.reports.empty());
        socket.ZClose();
        QCOMPARE(socket.State(), TZSocket::kStateClosed);
        QVERIFY(errors.reports.empty());
    }

    // Without an OnError handler the report is a box: context, LF, CR, text.
    void errorBoxWithoutHandler_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("text");
        QTest::newRow("ZConnect without port") << "connect"
                                               << "ZConnect\n\rNot a WinSock error";
        QTest::newRow("Text without socket") << "text"
                                             << "SetText (send)\n\rSocket operation on non-socket";
        QTest::newRow("ZClose without socket")
            << "close"
            << "ZClose (closesocket)\n\rSocket operation on non-socket";
        QTest::newRow("ZCancelListen without socket")
            << "cancel"
            << "ZCancelListen (closesocket)\n\rSocket operation on non-socket";
    }
    void errorBoxWithoutHandler() {
        QFETCH(QString, operation);
        QFETCH(QString, text);
        TZSocket socket;
        BoxRecorder boxes;
        if (operation == "connect") {
            // The address is set and the port left empty, so ZConnect stops at its port check.
            socket.SetRemoteAddr("127.0.0.1");
            socket.ZConnect();
        } else if (operation == "text") {
            socket.SetText("abc");
        } else if (operation == "close") {
            socket.ZClose();
        } else {
            socket.ZCancelListen();
        }
        QCOMPARE(boxes.boxes.size(), std::size_t(1));
        QCOMPARE(boxes.boxes[0].kind, BoxKind::Application);
        QCOMPARE(boxes.boxes[0].caption, QString("Error: TZSocket"));
        QCOMPARE(boxes.boxes[0].text, text);
        // LF comes before CR here, the reverse of the usual Windows line end. The byte check keeps
        // the order from being "corrected".
        QVERIFY(boxes.boxes[0].text.toLatin1().contains("\x0a\x0d"));
    }

    void getRemoteNameEmpty() {
        TZSocket socket;
        BoxRecorder boxes;
        socket.GetRemoteName("");
        QCOMPARE(boxes.boxes.size(), std::size_t(1));
        // Only the start is compared, so the explanation after the line break may change without
        // breaking the test.
        QVERIFY(boxes.boxes[0].text.startsWith("GetRemoteName: Invalid Name\n\r"));
        QCOMPARE(socket.State(), TZSocket::kStateError);
    }

    void getRemoteNameFound() {
        SpySocket socket;
        ErrorLog errors(socket);
        // The limit must be above 0, or the look-up would not arm the timer that is checked below.
        socket.SetTimeoutSeconds(5);
        Counter resolved, failed;
        socket.OnNameResolved = resolved.handler();
        socket.OnNameLookupFailed = failed.handler();
        socket.GetRemoteName("localhost");
        QCOMPARE(socket.State(), TZSocket::kStateResolving);
        QVERIFY(socket.TimeoutArmed());
        QCOMPARE(resolved.count, 0); // the result comes through the event loop
        QVERIFY(QTest::qWaitFor([&] { return resolved.count == 1; }, kWaitMs));
        QCOMPARE(resolved.sender, &socket);
        QCOMPARE(socket.State(), TZSocket::kStateResolved);
        // A successful look-up stores the address it found in RemoteAddr, where a later ZConnect
        // takes it from.
        QCOMPARE(socket.RemoteAddr(), QByteArray("127.0.0.1"));
        QVERIFY(!socket.TimeoutArmed());
        QCOMPARE(failed.count, 0);
        QVERIFY(errors.reports.empty());
        // One look-up posts one result message, even though it changes the state, the address and
        // the timer.
        QCOMPARE(socket.count(WinSock::kNameLookupMessage, 0), 1);
    }

    // The failure code is the one getaddrinfo's own answer maps to (11001..11004), whichever
    // that is on a machine with or without a name server.
    void getRemoteNameNotFound() {
        const QByteArray name("krv-printer.invalid");
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC; // as the component asks
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        // getaddrinfo sets errno only for some failures, so a value left by an earlier call could
        // lead to the wrong expected code.
        errno = 0;
        const int status = ::getaddrinfo(name.constData(), nullptr, &hints, &found);
        // Saved at once, because freeaddrinfo and the test macros may change errno.
        const int savedErrno = errno;
        // Freed before the check of status, since a failing QVERIFY leaves the function there and
        // then.
        if (found != nullptr)
            ::freeaddrinfo(found);
        QVERIFY(status != 0);
        const int expected = WinSockErrorFromLookup(status, savedErrno);
        QVERIFY2(expected >= 11001 && expected <= 11004, qPrintable(QString::number(expected)));

        SpySocket socket;
        ErrorLog errors(socket);
        Counter resolved, failed;
        socket.OnNameResolved = resolved.handler();
        socket.OnNameLookupFailed = failed.handler();
        // A known address is set first, so that the check below can show that a failed look-up
        // leaves it alone.
        socket.SetRemoteAddr("10.1.1.1");
        socket.GetRemoteName(name);
        QVERIFY(QTest::qWaitFor([&] { return failed.count == 1; }, kWaitMs));
        // A failed look-up does not count as a component error: the state stays at resolving,
        // OnError is silent and only OnNameLookupFailed tells the program.
        QCOMPARE(socket.State(), TZSocket::kStateResolving);
        QCOMPARE(socket.RemoteAddr(), QByteArray("10.1.1.1"));
        QCOMPARE(resolved.count, 0);
        QVERIFY(!socket.TimeoutArmed());
        QVERIFY(errors.reports.empty());
        // The result must be the last message received; its LParam carries the error code that
        // SelectError takes out.
        const TMessage& result = socket.messages.back();
        QCOMPARE(result.Msg, WinSock::kNameLookupMessage);
        QCOMPARE(WinSock::SelectError(result.LParam), expected);
    }

    // A result that arrives after ZAsyncCancel changes nothing.
    void cancelledLookupResultIsDropped() {
        // This resolver holds its answer back until release(), so the test decides what happens
        // before the result arrives.
        SlowResolver server(loopbackAnswer());
        TZSocket socket;
        ErrorLog errors(socket);
        socket.SetHostResolver(server.resolver());
        Counter resolved, failed;
        socket.OnNameResolved = resolved.handler();
        socket.OnNameLookupFailed = failed.handler();
        socket.SetRemoteAddr("10.1.1.1");
        socket.GetRemoteName("printer.example");
        QVERIFY(socket.TimeoutArmed());
        // 0 means that a running look-up was cancelled. The second call further down finds none
        // and gives -1, with no error report.
        QCOMPARE(socket.ZAsyncCancel(), 0);
        QCOMPARE(socket.State(), TZSocket::kStateCancelled);
        QVERIFY(!socket.TimeoutArmed());
        // The answer is let go only after the cancel, and the wait that follows gives a wrongly
        // delivered result time to arrive.
        QVERIFY(server.release());
        QTest::qWait(200);
        // The sum covers both handlers: a cancelled look-up must count neither as resolved nor as
        // failed.
        QCOMPARE(resolved.count + failed.count, 0);
        QCOMPARE(socket.RemoteAddr(), QByteArray("10.1.1.1"));
        QCOMPARE(socket.State(), TZSocket::kStateCancelled);
        // Nothing left to cancel.
        QCOMPARE(socket.ZAsyncCancel(), -1);
        QVERIFY(errors.reports.empty());
    }

    // The worker outlives the component without touching it.
    void componentDestroyedWhileLookupRuns() {
        SlowResolver server(loopbackAnswer());
        // Declared outside the inner block, as the resolver is, so that a handler called too late
        // would still write to a live variable and the check would catch it.
        bool resolved = false;
        {
            TZSocket socket;
            socket.SetHostResolver(server.resolver());
            socket.OnNameResolved = [&resolved](QObject*) { resolved = true; };
            socket.GetRemoteName("printer.example");
        }
        // The component is already destroyed here, so the worker finishes its look-up with nobody
        // to deliver to.
        QVERIFY(server.release());
        QTest::qWait(200);
        QVERIFY(!resolved);
    }

    // A look-up that outlasts Timeout: code 4 "WMTimer" without OnTimeout; with it, OnTimeout
    // only, and the look-up goes on to its result.
    void asyncLookupTimeLimit_data() {
        QTest::addColumn<bool>("withTimeoutHandler");
        QTest::newRow("no OnTimeout") << false;
        QTest::newRow("OnTimeout") << true;
    }
    void asyncLookupTimeLimit() {
        QFETCH(bool, withTimeoutHandler);
        SlowResolver server(loopbackAnswer());
        TZSocket socket;
        ErrorLog errors(socket);
        socket.SetHostResolver(server.resolver());
        socket.SetTimeoutSeconds(1);
        Counter timeouts, resolved;
        if (withTimeoutHandler)
            socket.OnTimeout = timeouts.handler();
        socket.OnNameResolved = resolved.handler();
        socket.GetRemoteName("printer.example");
        // Either outcome ends the wait, a call of OnTimeout or an error report, so both rows can
        // share it.
        QVERIFY(QTest::qWaitFor([&] { return timeouts.count + int(errors.reports.size()) > 0; },
                                kWaitMs));
        // The timer runs once: after the limit it is disarmed, although the look-up has not
        // answered yet.
        QVERIFY(!socket.TimeoutArmed());
        QVERIFY(server.release());
        QTest::qWait(200);
        if (withTimeoutHandler) {
            QCOMPARE(timeouts.count, 1);
            QCOMPARE(timeouts.sender, &socket);
            QVERIFY(errors.reports.empty());
            // With OnTimeout assigned the limit is only a notice, so the answer released
            // afterwards is still taken and the state becomes resolved.
            QCOMPARE(resolved.count, 1);
            QCOMPARE(socket.State(), TZSocket::kStateResolved);
        } else {
            QCOMPARE(errors.reports.size(), std::size_t(1));
            QCOMPARE(errors.reports[0].code, TZSocket::kErrorTimeLimit);
            QCOMPARE(errors.reports[0].text, QByteArray("Not a WinSock error"));
            // Without OnTimeout the limit ends the look-up: the late answer is dropped and the
            // state stays at error.
            QCOMPARE(resolved.count, 0);
            QCOMPARE(socket.State(), TZSocket::kStateError);
        }
    }

    // ZConnect's blocking look-up waits at most Timeout seconds.
    void connectLookupTimeLimit_data() {
        QTest::addColumn<bool>("withTimeoutHandler");
        QTest::newRow("no OnTimeout") << false;
        QTest::newRow("OnTimeout") << true;
    }
    void connectLookupTimeLimit() {
        QFETCH(bool, withTimeoutHandler);
        SlowResolver server(loopbackAnswer());
        TZSocket socket;
        BoxRecorder boxes;
        socket.SetHostResolver(server.resolver());
        socket.SetTimeoutSeconds(1);
        Counter timeouts;
        if (withTimeoutHandler)
            socket.OnTimeout = timeouts.handler();
        socket.SetRemoteAddr("printer.example");
        socket.SetRemotePort("62002");
        QElapsedTimer clock;
        clock.start();
        socket.ZConnect();
        // Read before release(), so the time measured is that of ZConnect alone.
        const qint64 elapsed = clock.elapsed();
        QVERIFY(server.release());
        // The limit is 1000 ms. The lower bound of 900 allows for a coarse timer, and the upper
        // one of 4000 allows for a slow machine but still fails if the limit is ignored for long.
        QVERIFY2(elapsed >= 900 && elapsed < 4000, qPrintable(QString::number(elapsed)));
        QCOMPARE(socket.SocketHandle(), kNoSocket); // the attempt never started
        if (withTimeoutHandler) {
            // OnTimeout has already been called when ZConnect returns; the test runs no event loop
            // in between.
            QCOMPARE(timeouts.count, 1);
            QVERIFY(boxes.boxes.empty());
            // OnTimeout replaces the error report here, so the state is not moved to error but
            // stays at connecting, although the attempt has ended.
            QCOMPARE(socket.State(), TZSocket::kStateConnecting);
        } else {
            QCOMPARE(boxes.texts(), QStringList{"WMTimer\n\rNot a WinSock error"});
            QCOMPARE(socket.State(), TZSocket::kStateError);
        }
    }

    // Timeout 0 or less never starts the timer; above 0, SetTimeout starts it and it ends in
    // WMTimer (OnTimeout), ResetTimeout stops it.
    void timeLimitTimer_data() {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<bool>("runs");
        QTest::newRow("0") << 0 << false;
        QTest::newRow("-1") << -1 << false;
        QTest::newRow("1") << 1 << true;
    }
    void timeLimitTimer() {
        QFETCH(int, seconds);
        QFETCH(bool, runs);
        SpySocket socket;
        socket.SetTimeoutSeconds(seconds);
        Counter timeouts;
        socket.OnTimeout = timeouts.handler();
        socket.SetTimeout();
        QCOMPARE(socket.TimeoutArmed(), runs);
        // In the rows with 0 and -1 nothing is armed, so this also shows that stopping an idle
        // timer does no harm.
        socket.ResetTimeout();
        QVERIFY(!socket.TimeoutArmed());
        // Armed again on purpose before the look-up arms it too: the check for exactly one
        // WM_TIMER below shows that the second start doesn't add a second timer.
        socket.SetTimeout();
        // A look-up also arms it (and its result disarms it).
        SlowResolver server(loopbackAnswer());
        socket.SetHostResolver(server.resolver());
        socket.GetRemoteName("printer.example");
        QCOMPARE(socket.TimeoutArmed(), runs);
        if (runs) {
            QVERIFY(QTest::qWaitFor([&] { return timeouts.count == 1; }, kWaitMs));
            QCOMPARE(socket.count(WinSock::WM_TIMER, 0), 1);
        } else {
            // Somewhat longer than one second, so a timer wrongly started with the shortest limit
            // of 1 would have fired by now.
            QTest::qWait(1300);
            QCOMPARE(timeouts.count, 0);
            QCOMPARE(socket.count(WinSock::WM_TIMER, 0), 0);
        }
        QVERIFY(server.release());
        // In the row with 1 second the limit has already passed, but OnTimeout is assigned, so the
        // look-up still reaches its result there.
        QVERIFY(
            QTest::qWaitFor([&] { return socket.State() == TZSocket::kStateResolved; }, kWaitMs));
        QVERIFY(!socket.TimeoutArmed());
    }

    void localAddr() {
        TZSocket socket;
        socket.SetHostResolver([](const QByteArray&) { return HostLookupFailure(EAI_NONAME); });
        QCOMPARE(socket.LocalAddr(), QByteArray("0.0.0.0"));
        QCOMPARE(socket.GetLocalAddr(), QByteArray("0.0.0.0"));
        QByteArray asked;
        socket.SetHostResolver([&asked](const QByteArray& name) {
            asked = name;
            // The bytes 0A 00 01 02 are 10, 0, 1 and 2; htonl puts them in the network order that
            // the resolver's answer uses.
            return HostFound(htonl(0x0A000102)); // 10.0.1.2
        });
        // The failed look-up before this one is not remembered: with a new resolver the same
        // component gives the new address.
        QCOMPARE(socket.LocalAddr(), QByteArray("10.0.1.2"));
        QCOMPARE(asked, socket.LocalHostName());
    }
};

// A class with Q_OBJECT in a .cpp file needs its generated .moc file included after the class;
// without it the program would not link.
KRV_TEST_MAIN(TestZSocketLifecycle)
#include "test_zsocket_lifecycle.moc"
