// What the socket component does with an open connection: sending (whole, empty, partial, too
// early, after the peer vanished), receiving and peeking, the two read-notification variants,
// Text, out-of-band data, socket options, and a peer that resets the connection.

#include <QTest>
#include <csignal>
#include <stdexcept>
#include <sys/ioctl.h>

#include "SocketTestSupport.h"
#include "TestMain.h"
#include "toolkit/core/Messages.h"
#include "zsocket/Zsocket.h"

using namespace zsocket_test;

namespace {

// Bytes waiting on a descriptor.
int waiting(int fd) {
    // It starts at 0, so if ioctl fails, for example on a closed descriptor, the answer is
    // "nothing waiting" and not a random number.
    int count = 0;
    ::ioctl(fd, FIONREAD, &count);
    return count;
}

// Hands the component the message it would get for a readable socket: the handle, and FD_READ with
// error 0 packed into one value. WndProc is called directly, so the handlers have run by the time
// this returns, whether or not any bytes are really there.
void injectReadNotification(TZSocket& socket) {
    socket.WndProc({WinSock::kSocketMessage, std::uintptr_t(socket.SocketHandle()),
                    WinSock::MakeSelectReply(WinSock::FD_READ, 0)});
}

} // namespace

// Most tests open with connectComponent, which joins the component to a listener and returns the
// far end as a plain descriptor. The test then plays the peer with system calls and looks at what
// the component returns, raises and reports. Where the bytes must have arrived first, it waits on
// the descriptor's own count and not on the component.
class TestZSocketTransfer : public QObject {
    Q_OBJECT
private slots:
    void noSocketReturnsAtOnceSilently() {
        TZSocket socket;
        BoxRecorder boxes;
        Counter sent;
        socket.OnSendComplete = sent.handler();
        char buffer[4] = {'a', 'b', 'c', 'd'};
        // Without a handle the sends give 0 and the receives -1, and no box appears. Writing Text
        // is the exception: writingTextWithoutSocketReports10038 shows that it does report the
        // missing socket.
        QCOMPARE(socket.ZSend(kNoSocket, buffer, 4), 0);
        QCOMPARE(socket.ZSendUrgent(kNoSocket, buffer, 1), 0);
        QCOMPARE(socket.ZReceive(kNoSocket, buffer, 4), -1);
        QCOMPARE(socket.ZReceiveUrgent(kNoSocket, buffer, 4), -1);
        QCOMPARE(socket.Text(), QByteArray());
        QCOMPARE(socket.BytesAvailable(), 0);
        QCOMPARE(sent.count, 0);
        QVERIFY(boxes.boxes.empty());
        QCOMPARE(socket.State(), TZSocket::kStateClosed);
    }

    // OnSendComplete runs inside the send, before it returns; also for 0 bytes.
    void sendRaisesSendCompleteBeforeReturning_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("two bytes") << QByteArray("\x1b\x42", 2);
        QTest::newRow("nothing") << QByteArray();
    }
    void sendRaisesSendCompleteBeforeReturning() {
        QFETCH(QByteArray, bytes);
        Listener listener;
        TZSocket socket;
        ErrorLog errors(socket);
        Fd peer = connectComponent(socket, listener);
        QVERIFY(peer.get() >= 0);
        bool returned = false;
        int completions = 0;
        bool completedBeforeReturn = false;
        // The flag returned turns true only after ZSend is back. A handler run inside the call
        // therefore still finds it false, while one delivered later through the event loop would
        // find it true and fail the check.
        socket.OnSendComplete = [&](QObject* sender) {
            QCOMPARE(sender, &socket);
            ++completions;
            completedBeforeReturn = !returned;
        };
        const int result =
            socket.ZSend(socket.SocketHandle(), bytes.constData(), int(bytes.size()));
        returned = true;
        QCOMPARE(result, int(bytes.size()));
        QCOMPARE(completions, 1);
        QVERIFY(completedBeforeReturn);
        // The row "nothing" puts no bytes on the wire, so there is nothing to read at the far end
        // and the read is left out.
        if (!bytes.isEmpty())
            QCOMPARE(readSome(peer.get(), bytes.size()), bytes);
        QVERIFY(errors.reports.empty());
    }

    // The Ethernet loader closes the connection from OnSendComplete: the send returns normally
    // and SocketHandle is then −1.
    void closingFromSendComplete() {
        Listener listener;
        TZSocket socket(nullptr, TReadNotification::peeking);
        ErrorLog errors(socket);
        Fd peer = connectComponent(socket, listener);
        // The handler closes the socket that ZSend is still working with. ZSend must not touch the
        // handle once the handler has returned, and must keep its result in a variable of its own
        // to return 2 here.
        socket.OnSendComplete = [&socket](QObject*) { socket.ZClose(); };
        QCOMPARE(socket.ZSend(socket.SocketHandle(), "\x1b\x42", 2), 2);
        QCOMPARE(socket.SocketHandle(), kNoSocket);
        QCOMPARE(socket.State(), TZSocket::kStateClosed);
        // Closing does not throw away what was already handed to the system: it sends the queued
        // bytes before it ends the connection, so the peer still gets both.
        QCOMPARE(readSome(peer.get(), 2), QByteArray("\x1b\x42"));
        QTest::qWait(100);
        QVERIFY(errors.reports.empty());
    }

    void receiveTakesAtMostBufferSize_data() {
        QTest::addColumn<int>("bufferSize");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("expected");
        // The expected size is the smaller of count and BufferSize: 8192 of 20000 asked for, 1024
        // of 1024 under a limit of 8192, and 100 of 1024 under a limit of 100.
        QTest::newRow("20000 with the default 8192") << 8192 << 20000 << 8192;
        QTest::newRow("count below BufferSize") << 8192 << 1024 << 1024;
        QTest::newRow("smaller BufferSize") << 100 << 1024 << 100;
    }
    void receiveTakesAtMostBufferSize() {
        QFETCH(int, bufferSize);
        QFETCH(int, count);
        QFETCH(int, expected);
        Listener listener;
        TZSocket socket;
        ErrorLog errors(socket);
        Fd peer = connectComponent(socket, listener);
        socket.SetBufferSize(bufferSize);
        const QByteArray sent(20000, 'x');
        QVERIFY(writeAll(peer.get(), sent));
        // TCP may deliver the 20000 bytes in pieces. Waiting for all of them makes sure that a
        // short receive is due to the limit and not to bytes still on their way.
        QVERIFY(QTest::qWaitFor([&] { return waiting(socket.SocketHandle()) == sent.size(); },
                                kWaitMs));
        std::vector<char> buffer(std::size_t(count) + 16, 0);
        QCOMPARE(socket.ZReceive(socket.SocketHandle(), buffer.data(), count), expected);
        // What was not taken must still be waiting for the next receive. In the first row that is
        // 20000 - 8192 = 11808 bytes.
        QCOMPARE(waiting(socket.SocketHandle()), int(sent.size()) - expected);
        QVERIFY(errors.reports.empty());
    }

    // krvconfig's variant: a read notification that finds nothing still raises OnDataAvailable,
    // and the handler's receive fails with 10035, which is reported.
    void plainVariantReportsNothingToReceive() {
        Listener listener;
        TZSocket socket;
        BoxRecorder boxes;
        Fd peer = connectComponent(socket, listener);
        int received = 0;
        socket.OnDataAvailable = [&](QObject*) {
            char buffer[1024];
            received = socket.ZReceive(socket.SocketHandle(), buffer, sizeof(buffer));
        };
        // The peer has written nothing, so this stands for a notification whose bytes were already
        // taken. The plain variant passes it on unchecked, and the handler's ZReceive then finds
        // an empty socket.
        injectReadNotification(socket);
        QCOMPARE(received, -1);
        QCOMPARE(boxes.texts(), QStringList{"ZReceive\n\rOperation would block"});
        // "Would block" counts as an error like others here: State goes to kStateError although
        // the connection itself is still open.
        QCOMPARE(socket.State(), TZSocket::kStateError);
        QCOMPARE(socket.BytesAvailable(), 0);
    }

    // krvload-eth's variant: no OnDataAvailable for no bytes; BytesAvailable says what a peek saw.
    void peekingVariant() {
        Listener listener;
        TZSocket socket(nullptr, TReadNotification::peeking);
        ErrorLog errors(socket);
        Fd peer = connectComponent(socket, listener);
        std::vector<int> availableInHandler;
        socket.OnDataAvailable = [&](QObject*) {
            availableInHandler.push_back(socket.BytesAvailable());
        };
        // The same empty notification as in the plain test, but this variant peeks first, sees no
        // bytes and leaves OnDataAvailable alone, so no failing receive follows.
        injectReadNotification(socket);
        QVERIFY(availableInHandler.empty());
        QCOMPARE(socket.BytesAvailable(), 0);

        QVERIFY(writeAll(peer.get(), "hello"));
        QVERIFY(QTest::qWaitFor([&] { return availableInHandler.size() == 1; }, kWaitMs));
        QCOMPARE(availableInHandler[0], 5);
        QTest::qWait(300); // unread bytes are announced once, not in a loop
        QCOMPARE(availableInHandler.size(), std::size_t(1));

        char buffer[8] = {};
        QCOMPARE(socket.ZReceive(socket.SocketHandle(), buffer, 3), 3);
        // Of the five bytes three were taken, which leaves two. ZReceive brings the number up to
        // date itself, before the event loop has run again.
        QCOMPARE(socket.BytesAvailable(), 2);
        // Bytes still wait after the receive: a further notification.
        QVERIFY(QTest::qWaitFor([&] { return availableInHandler.size() == 2; }, kWaitMs));
        QCOMPARE(availableInHandler[1], 2);
        // Text takes what is left of "hello" after the three bytes above, and so empties the
        // socket.
        QCOMPARE(socket.Text(), QByteArray("lo"));
        QCOMPARE(socket.BytesAvailable(), 0);
        QVERIFY(errors.reports.empty());
    }

    // krvconfig's variant: one notification per receive while bytes remain, none while the
    // owner leaves them unread; BytesAvailable stays 0.
    void plainVariantRepeatsOnlyAfterReceive() {
        Listener listener;
        SpySocket socket;
        ErrorLog errors(socket);
        Fd peer = connectComponent(socket, listener);
        // While this is false the handler leaves the bytes alone, which holds the component in the
        // state where it must keep quiet. Setting it to true later lets the same handler read.
        bool reading = false;
        int notifications = 0;
        QByteArray got;
        socket.OnDataAvailable = [&](QObject*) {
            ++notifications;
            if (!reading)
                return;
            char buffer[1024];
            const int n = socket.ZReceive(socket.SocketHandle(), buffer, sizeof(buffer));
            // QByteArray::append takes a negative length as a request to look for a terminating
            // zero, and the buffer has none. A failed receive, which gives -1, must therefore not
            // get that far.
            if (n > 0)
                got.append(buffer, n);
        };
        const QByteArray sent(3000, 'r');
        QVERIFY(writeAll(peer.get(), sent));
        QVERIFY(QTest::qWaitFor([&] { return notifications == 1; }, kWaitMs));
        QTest::qWait(300);
        QCOMPARE(notifications, 1);

        reading = true;
        // After an unread notification no further one comes until something is received, so a
        // first receive has to be set off from here. From then on each receive that leaves bytes
        // behind brings the next notification.
        injectReadNotification(socket); // as if the owner's handler had now read
        QVERIFY(QTest::qWaitFor([&] { return got.size() == sent.size(); }, kWaitMs));
        QCOMPARE(got, sent);
        // 3000 bytes in steps of at most 1024 take three receives (1024, 1024 and 952), plus the
        // one call that read nothing. The test accepts more because TCP may split the data
        // further.
        QVERIFY(notifications >= 4); // 1 unread + 3 reads of at most 1024
        QCOMPARE(socket.BytesAvailable(), 0);
        QVERIFY(errors.reports.empty());
    }

    void textStopsAtFirstZeroByte() {
        Listener listener;
        TZSocket socket(nullptr, TReadNotification::peeking);
        ErrorLog errors(socket);
        Fd peer = connectComponent(socket, listener);
        Counter data;
        socket.OnDataAvailable = data.handler();
        // The length is given because the text holds a zero byte; without it the array would end
        // after "AB". All four bytes travel and BytesAvailable counts them. Text returns two but
        // takes all four, so the "C" is lost to later reads.
        QVERIFY(writeAll(peer.get(), QByteArray("AB\0C", 4)));
        QVERIFY(QTest::qWaitFor([&] { return data.count == 1; }, kWaitMs));
        QCOMPARE(socket.BytesAvailable(), 4);
        const QByteArray text = socket.Text();
        QCOMPARE(text, QByteArray("AB"));
        QCOMPARE(text.size(), 2);
        QCOMPARE(socket.BytesAvailable(), 0);
        QVERIFY(errors.reports.empty());
    }

    void writingTextSendsUpToZeroByte() {
        Listener listener;
        TZSocket socket;
        ErrorLog errors(socket);
        Fd peer = connectComponent(socket, listener);
        Counter sent;
        socket.OnSendComplete = sent.handler();
        // The array holds 12 bytes: four of text, the zero byte and seven more. SetText must stop
        // at the zero byte, and the 100 ms wait below gives any surplus bytes the time to reach
        // the peer.
        socket.SetText(QByteArray("GS I\0ignored", 12));
        QCOMPARE(sent.count, 1);
        QCOMPARE(readSome(peer.get(), 4), QByteArray("GS I"));
        QTest::qWait(100);
        QCOMPARE(waiting(peer.get()), 0);
        QVERIFY(errors.reports.empty());
    }

    void writingTextWithoutSocketReports10038() {
        TZSocket socket;
        ErrorLog errors(socket);
        Counter sent;
        socket.OnSendComplete = sent.handler();
        socket.SetText("abc");
        QCOMPARE(errors.reports.size(), std::size_t(1));
        QCOMPARE(errors.reports[0].code, 10038);
        QCOMPARE(errors.reports[0].text, QByteArray("Socket operation on non-socket"));
        QCOMPARE(errors.reports[0].socket, kNoSocket);
        QCOMPARE(sent.count, 0);
        QCOMPARE(socket.State(), TZSocket::kStateError);
    }

    // A send made while the connection is still being established fails and is reported.
    void sendBeforeConnectionEstablished() {
        Listener listener(0, 0);
        // Fill the peer's accept queue so that the component's attempt stays pending.
        std::vector<Fd> queued;
        // Four attempts are more than so short a queue takes, and on Linux further handshakes then
        // stay unanswered. The component's own attempt is left pending, which loopback would
        // otherwise complete at once.
        for (int i = 0; i < 4; ++i) {
            // The descriptor is non-blocking, so connect returns straight away. Its result is not
            // looked at, because an attempt still in progress is exactly what is wanted.
            Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            const sockaddr_in address = loopback(listener.port());
            ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
            // The descriptors are kept until the test ends. Closing them would give up their
            // attempts and could make room in the queue.
            queued.push_back(std::move(fd));
        }
        QTest::qWait(100);
        TZSocket socket;
        ErrorLog errors(socket);
        Counter sent;
        socket.OnSendComplete = sent.handler();
        socket.SetRemoteAddr("127.0.0.1");
        socket.SetRemotePort(listener.portText());
        socket.ZConnect();
        QCOMPARE(socket.State(), TZSocket::kStateConnected);
        QCOMPARE(socket.ZSend(socket.SocketHandle(), "\x1b\x42", 2), -1);
        QCOMPARE(errors.reports.size(), std::size_t(1));
        // 10057 is WinSock's "not connected". State already says connected at this point, so it
        // does not tell an owner that sending will work; OnConnect or OnOKToWrite does.
        QCOMPARE(errors.reports[0].code, 10057);
        QCOMPARE(errors.reports[0].text, QByteArray("Socket is not connected"));
        QCOMPARE(sent.count, 0);
        socket.ZClose();
    }

    // A send that finds no room fails with 10035; OnOKToWrite follows once room returns.
    void fullConnectionThenRoomAgain() {
        Listener listener;
        TZSocket socket;
        ErrorLog errors(socket);
        Counter writable, complete;
        socket.OnOKToWrite = writable.handler();
        Fd peer = connectComponent(socket, listener);
        // The first OnOKToWrite belongs to the new connection. It is awaited here so that a count
        // of 2 further down can only mean that room has returned.
        QVERIFY(QTest::qWaitFor([&] { return writable.count == 1; }, kWaitMs));
        socket.OnSendComplete = complete.handler();
        const QByteArray chunk(64 * 1024, 'f');
        int fullSends = 0;
        qint64 total = 0;
        // The peer reads nothing, so the buffers on both sides fill up until a send fails, and the
        // report ends the loop. The limit of 10000 rounds of 64 KiB, about 655 MB, stops the test
        // if that failure stays away.
        for (int i = 0; i < 10000 && errors.reports.empty(); ++i) {
            const int n = socket.ZSend(socket.SocketHandle(), chunk.constData(), int(chunk.size()));
            // A send can also take part of the chunk. Those bytes go into total, but the send is
            // not counted as full, and OnSendComplete must not have been raised for it.
            if (n == chunk.size())
                ++fullSends;
            if (n > 0)
                total += n;
        }
        QCOMPARE(errors.reports.size(), std::size_t(1));
        QCOMPARE(errors.reports[0].code, 10035);
        QCOMPARE(errors.reports[0].text, QByteArray("Operation would block"));
        QCOMPARE(complete.count, fullSends); // partial sends raise nothing
        QCOMPARE(writable.count, 1);

        qint64 drained = 0;
        QVERIFY(QTest::qWaitFor(
            [&] {
                // The draining sits in the wait condition because qWaitFor runs the event loop
                // between its calls, so the peer's reading and the component's notifications take
                // turns. MSG_DONTWAIT keeps recv from blocking that loop when nothing is there.
                char buffer[65536];
                ssize_t n;
                while ((n = ::recv(peer.get(), buffer, sizeof(buffer), MSG_DONTWAIT)) > 0)
                    drained += n;
                return writable.count == 2;
            },
            kWaitMs * 2));
        QTest::qWait(200);
        QCOMPARE(writable.count, 2);
        // The wait ends with the second OnOKToWrite, and some bytes may still be on their way
        // then. What was drained can therefore be less than what was sent, but not more.
        QVERIFY(drained > 0 && drained <= total);
    }

    // A peer that resets the connection mid-transfer: reported, no crash, and no SIGPIPE even
    // with the signal's default action (which would end the process) in force.
    void peerResetMidTransfer() {
        // The destructor puts the old signal action back on every way out of the test, including
        // the early return of a failed QVERIFY, so later tests do not run with the default action.
        struct SigpipeDefault {
            SigpipeDefault() { previous = std::signal(SIGPIPE, SIG_DFL); }
            ~SigpipeDefault() { std::signal(SIGPIPE, previous); }
            void (*previous)(int);
        } sigpipe;
        Listener listener;
        TZSocket socket;
        ErrorLog errors(socket);
        Fd peer = connectComponent(socket, listener);
        const QByteArray chunk(4096, 's');
        QCOMPARE(socket.ZSend(socket.SocketHandle(), chunk.constData(), int(chunk.size())),
                 int(chunk.size()));
        // The reset depends on bytes lying unread at the peer: closing with an empty buffer would
        // end the connection in order instead. So the peer is not closed before something has
        // arrived.
        QVERIFY(QTest::qWaitFor([&] { return waiting(peer.get()) > 0; }, kWaitMs));
        resetConnection(peer); // unread bytes: the peer's close becomes a reset
        QVERIFY(errors.waitFor(1));
        QCOMPARE(errors.reports[0].code, 10054);
        QCOMPARE(errors.reports[0].text, QByteArray("Connection reset by peer"));
        QCOMPARE(socket.State(), TZSocket::kStateError);
        // Writing to a connection that is gone is what raises SIGPIPE. Several sends are made
        // because the first may still meet the reset itself and only the later ones a closed pipe.
        for (int i = 0; i < 5; ++i)
            QCOMPARE(socket.ZSend(socket.SocketHandle(), chunk.constData(), int(chunk.size())), -1);
        const int lastCode = errors.lastCode();
        // Which code comes last depends on timing. 10054 is the reset; 10058 is WinSock's "shut
        // down", which the component gives once the system no longer speaks of the reset but of a
        // broken pipe.
        QVERIFY2(lastCode == 10058 || lastCode == 10054, qPrintable(QString::number(lastCode)));
        char buffer[16];
        // After a reset the system may answer with an error or with the end of the stream, so both
        // -1 and 0 will do, as long as no bytes are claimed.
        QVERIFY(socket.ZReceive(socket.SocketHandle(), buffer, sizeof(buffer)) <= 0);
        socket.ZClose();
    }

    void urgentData() {
        Listener listener;
        TZSocket socket(nullptr, TReadNotification::peeking);
        ErrorLog errors(socket);
        Fd peer = connectComponent(socket, listener);
        Counter sent;
        socket.OnSendComplete = sent.handler();
        QCOMPARE(socket.ZSendUrgent(socket.SocketHandle(), "!", 1), 1);
        QCOMPARE(sent.count, 1);
        char byte = 0;
        // The urgent byte is read with MSG_OOB, apart from the normal stream. Until it has arrived
        // recv fails, so the call is repeated from within the wait.
        QVERIFY(QTest::qWaitFor(
            [&] { return ::recv(peer.get(), &byte, 1, MSG_OOB | MSG_DONTWAIT) == 1; }, kWaitMs));
        QCOMPARE(byte, '!');

        QCOMPARE(::send(peer.get(), "?", 1, MSG_OOB | MSG_NOSIGNAL), ssize_t(1));
        QVERIFY(QTest::qWaitFor(
            [&] {
                // POLLPRI tells of urgent data without taking it. The time-out of 0 makes poll
                // answer at once, which leaves the waiting to qWaitFor and keeps the event loop
                // running.
                pollfd entry{socket.SocketHandle(), POLLPRI, 0};
                return ::poll(&entry, 1, 0) == 1;
            },
            kWaitMs));
        char got[4] = {};
        // Room for four bytes is offered, but TCP's urgent data is a single byte, so 1 comes back.
        // It is not part of what BytesAvailable counts.
        QCOMPARE(socket.ZReceiveUrgent(socket.SocketHandle(), got, sizeof(got)), 1);
        QCOMPARE(got[0], '?');
        QCOMPARE(socket.BytesAvailable(), 0);
        QVERIFY(errors.reports.empty());
    }

    void peekCopiesWithoutTaking() {
        Listener listener;
        TZSocket socket;
        ErrorLog errors(socket);
        Fd peer = connectComponent(socket, listener);
        // The limit holds for peeking as well as for receiving: ZPeek is offered 16 bytes and
        // ZReceive asks for 8, with 8 waiting, yet each yields 4.
        socket.SetBufferSize(4);
        QVERIFY(writeAll(peer.get(), "abcdefgh"));
        QVERIFY(QTest::qWaitFor([&] { return waiting(socket.SocketHandle()) == 8; }, kWaitMs));
        char buffer[16] = {};
        // The socket argument is not looked at: the peek is on SocketHandle.
        QCOMPARE(socket.ZPeek(kNoSocket, buffer, sizeof(buffer)), 4);
        QCOMPARE(QByteArray(buffer, 4), QByteArray("abcd"));
        QCOMPARE(waiting(socket.SocketHandle()), 8);
        QCOMPARE(socket.ZReceive(socket.SocketHandle(), buffer, 8), 4);
        QVERIFY(errors.reports.empty());
    }

    void options() {
        Listener listener;
        TZSocket socket;
        BoxRecorder boxes;
        Fd peer = connectComponent(socket, listener);
        const TSocket handle = socket.SocketHandle();
        // 0x10001 cut to 16 bits is 1 and 0x10007 is 7. They set the linger option, and the record
        // read back below shows them as l_onoff 1 and l_linger 7.
        QCOMPARE(socket.SetSocketOption(handle, 0x10001, 0x10007), 0); // low 16 bits count
        linger record{};
        int length = sizeof(record);
        QCOMPARE(socket.GetSocketOption(handle, SOL_SOCKET, SO_LINGER, &record, length), 0);
        QCOMPARE(length, int(sizeof(record)));
        QCOMPARE(record.l_onoff, 1);
        QCOMPARE(record.l_linger, 7);
        QCOMPARE(socket.SetSocketOption(kNoSocket, 1, 1), -1);

        QVERIFY(writeAll(peer.get(), "12345"));
        QVERIFY(QTest::qWaitFor([&] { return waiting(handle) == 5; }, kWaitMs));
        std::uint32_t available = 0;
        QCOMPARE(socket.IOCtl(handle, int(FIONREAD), available), 0);
        QCOMPARE(available, 5u);
        // The variable is cleared so that the 5 left by the call above cannot pass for the answer
        // to this one.
        available = 0;
        QCOMPARE(socket.IOCtl(handle, int(0x4004667Fu), available), 0); // the Windows FIONREAD
        QCOMPARE(available, 5u);
        // A 0 for FIONBIO asks for a blocking socket. The component turns that down, because its
        // sends and receives count on coming back at once; a blocking call would stop the event
        // loop and with it the GUI.
        std::uint32_t blocking = 0;
        QCOMPARE(socket.IOCtl(handle, int(FIONBIO), blocking), -1); // stays non-blocking
        std::uint32_t anything = 0;
        QCOMPARE(socket.IOCtl(handle, 0x1234, anything), -1);
        QVERIFY(boxes.boxes.empty()); // options report nothing
    }

    // An exception escaping a handler run from a notification is shown in the exception box;
    // it does not unwind through the event loop, and the connection keeps working.
    void exceptionInHandlerReachesExceptionBox() {
        Listener listener;
        TZSocket socket;
        BoxRecorder boxes;
        Fd peer = connectComponent(socket, listener);
        int calls = 0;
        socket.OnDataAvailable = [&](QObject*) {
            ++calls;
            char buffer[16];
            // The byte is taken before the exception is thrown. Left unread, it would not be
            // announced again, and the second half of the test would wait on a component that has
            // no reason to call.
            socket.ZReceive(socket.SocketHandle(), buffer, sizeof(buffer));
            throw std::runtime_error("handler failed");
        };
        QVERIFY(writeAll(peer.get(), "x"));
        QVERIFY(QTest::qWaitFor([&] { return calls == 1; }, kWaitMs));
        // The call is counted before the exception is thrown, but the box is recorded in the same
        // turn of the event loop, so it is there by the time qWaitFor looks at the count again.
        QCOMPARE(boxes.boxes.size(), std::size_t(1));
        QCOMPARE(boxes.boxes[0].kind, BoxKind::Exception);
        QCOMPARE(boxes.boxes[0].text, QString("handler failed"));
        // A second byte must bring a second call: the exception must not have skipped the step
        // that makes the component watch for data again.
        QVERIFY(writeAll(peer.get(), "y"));
        QVERIFY(QTest::qWaitFor([&] { return calls == 2; }, kWaitMs));
    }

    void badCountsAreReported() {
        Listener listener;
        TZSocket socket;
        ErrorLog errors(socket);
        Fd peer = connectComponent(socket, listener);
        char buffer[4] = {};
        // A negative count has to be caught before the system call, where it would turn into a
        // huge unsigned size. 10022 is WinSock's "invalid argument", and 10014 further down is its
        // "bad address" for a null buffer with a count of 3.
        QCOMPARE(socket.ZSend(socket.SocketHandle(), buffer, -1), -1);
        QCOMPARE(errors.lastCode(), 10022);
        QCOMPARE(socket.ZReceive(socket.SocketHandle(), buffer, -5), -1);
        QCOMPARE(errors.lastCode(), 10022);
        QCOMPARE(socket.ZSend(socket.SocketHandle(), nullptr, 3), -1);
        QCOMPARE(errors.lastCode(), 10014);
        // Three bad calls, three reports: a rejected count is reported once and does not go on to
        // a system call that would report again.
        QCOMPARE(errors.reports.size(), std::size_t(3));
    }
};

KRV_TEST_MAIN(TestZSocketTransfer)
#include "test_zsocket_transfer.moc"
