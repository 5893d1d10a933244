// The flashing session without a window: its events over a pseudo-terminal, and the boot
// channel that serves several Ethernet sessions at once, each with the replies of its own
// printer only.

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <arpa/inet.h>
#include <memory>
#include <vector>

#include "LoaderTestSupport.h"
#include "LoopbackPorts.h"
#include "PtyPair.h"
#include "TestMain.h"
#include "flash/BootChannel.h"
#include "flash/FlashSession.h"
#include "flash/SerialFlashLink.h"
#include "toolkit/core/Timer.h"
#include "zcomm/Zcomm.h"

using namespace krvload;

namespace {

constexpr int kImageBlocks = 4;

// What a session reported, in order.
struct EventLog {
    QStringList events;
    void attach(TFlashSession& session) {
        session.OnWaitSeconds = [this](std::uint32_t s) {
            events << QStringLiteral("wait %1").arg(s);
        };
        session.OnWaitOver = [this] { events << QStringLiteral("wait over"); };
        session.OnProgress = [this](int done, int total) {
            events << QStringLiteral("progress %1/%2").arg(done).arg(total);
        };
        session.OnRestarted = [this](int restart, int atBlock) {
            events << QStringLiteral("restarted %1 at %2").arg(restart).arg(atBlock);
        };
        session.OnDone = [this] { events << QStringLiteral("done"); };
        session.OnFailed = [this](TFlashFailure failure, const QString& text) {
            events << QStringLiteral("failed %1: %2").arg(int(failure)).arg(text);
        };
    }
    bool ended() const {
        return !events.isEmpty() &&
               (events.last() == "done" || events.last().startsWith(QStringLiteral("failed")));
    }
};

// A bootloader of our own on the master side of a pseudo-terminal: the boot request and the
// frames it reads are handed to the test, which answers as it likes.
class FakeBootloader {
public:
    FakeBootloader() : notifier_(pty_.master(), QSocketNotifier::Read) {
        QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { readFrames(); });
    }
    const QByteArray& path() const { return pty_.slavePath(); }
    PtyPair& pty() { return pty_; }
    void answer(const QByteArray& bytes) { pty_.peerWrite(bytes); }
    // The line goes dead as an unplugged adapter's: the session sees a hang-up.
    void hangUp() {
        notifier_.setEnabled(false);
        pty_.hangUp();
    }

    std::function<void()> OnBootRequest;
    std::function<void(const QByteArray& frame)> OnFrame;

private:
    void readFrames() {
        char chunk[4096];
        const ssize_t got = ::read(pty_.master(), chunk, sizeof chunk);
        if (got <= 0) {
            // The slave side is closed (a hang-up as the master sees it): wait for a new open.
            notifier_.setEnabled(false);
            QTimer::singleShot(20, [this] { notifier_.setEnabled(true); });
            return;
        }
        pending_.append(chunk, got);
        for (;;) {
            if (pending_.startsWith(BootRequest())) {
                pending_.remove(0, kBootRequestBytes);
                if (OnBootRequest)
                    OnBootRequest();
            } else if (pending_.size() >= kFrameBytes) {
                const QByteArray frame = pending_.first(kFrameBytes);
                pending_.remove(0, kFrameBytes);
                if (OnFrame)
                    OnFrame(frame);
            } else {
                return;
            }
        }
    }

    PtyPair pty_;
    QSocketNotifier notifier_;
    QByteArray pending_;
};

const QByteArray kGreeting("SKRV");
const QByteArray kAcknowledgement("OK\0\0", 4);

TFirmwareImage testImage() {
    TFirmwareImage image;
    image.Blocks = testBlocks(kImageBlocks);
    image.BlockCount = kImageBlocks;
    return image;
}

// One session over the serial line to `device`, its events logged, the test image in use.
struct SerialRun {
    explicit SerialRun(const QByteArray& device) : link(new TSerialFlashLink), session(link) {
        link->SetDevice(device);
        log.attach(session);
    }
    bool start() { return session.Start(&image).ok(); }
    bool ended(int timeoutMs = 20000) {
        return QTest::qWaitFor([&] { return log.ended(); }, timeoutMs);
    }

    TSerialFlashLink* link; // the session's child
    TFlashSession session;
    EventLog log;
    const TFirmwareImage image = testImage();
};

std::uint32_t loopback(int host) {
    return 0x7F000000u | std::uint32_t(host);
}

} // namespace

class TestLoaderSession : public QObject {
    Q_OBJECT

private slots:
    // Each end over the serial line, as the events tell it.
    void serialEvents_data() {
        QTest::addColumn<krvsim::Faults>("faults");
        QTest::addColumn<QStringList>("after"); // the events besides the countdown's figures
        // The greeting and every acknowledgement end the wait (the wait box closes if shown).
        const QStringList firstBlocks{"wait over", "wait over", "progress 1/4", "wait over",
                                      "progress 2/4"};
        krvsim::Faults f;
        QTest::newRow("done") << f
                              << firstBlocks +
                                     QStringList{"wait over", "progress 3/4", "wait over", "done"};
        f.errorAtBlock = 2;
        QTest::newRow("error reply")
            << f << firstBlocks + QStringList{"failed 0: Flash programming Error"};
    }
    void serialEvents() {
        QFETCH(krvsim::Faults, faults);
        QFETCH(QStringList, after);
        krvsim::SimOptions options;
        options.serial = true;
        options.faults = faults;
        Printer printer(options);
        QVERIFY2(printer.started, qPrintable(printer.error));
        auto* link = new TSerialFlashLink;
        link->SetDevice(QByteArray::fromStdString(printer.sim->SlavePath()));
        TFlashSession session(link);
        EventLog log;
        log.attach(session);
        const TFirmwareImage image = testImage();
        QVERIFY(session.Start(&image).ok());
        QVERIFY(session.Active());
        QVERIFY(QTest::qWaitFor([&] { return log.ended(); }, 20000));
        // The countdown's figures come with its ticks, however fast the printer answers.
        QStringList events = log.events.filter(QRegularExpression("^(?!wait \\d)"));
        QCOMPARE(events, after);
        QVERIFY(!session.Active());
        QVERIFY(!replyCountdownOf(session)->Enabled());
        QCOMPARE(serialPortOf(session)->Connected(), 0); // every end closes the port
    }

    // Bytes that never form a reply must not hold the procedure open: a line that trickles a
    // junk byte every 50 ms, after the greeting and before it, still ends in the time-out.
    void trickledJunkEndsInTimeOut_data() {
        QTest::addColumn<bool>("greet");
        QTest::newRow("before the greeting") << false;
        QTest::newRow("after the greeting") << true;
    }
    void trickledJunkEndsInTimeOut() {
        QFETCH(bool, greet);
        FakeBootloader device;
        QTimer trickle;
        QObject::connect(&trickle, &QTimer::timeout, [&] { device.answer("x"); });
        device.OnBootRequest = [&] {
            if (greet)
                device.answer(kGreeting);
            trickle.start(50);
        };
        SerialRun run(device.path());
        QVERIFY(run.start());
        QVERIFY(run.ended());
        QCOMPARE(run.log.events.last(), "failed 2: " + kFlashTimeOutText);
        QVERIFY(run.session.MayBeWaitingInBootloader());
    }

    // A bootloader that greets again at every frame restarts the transfer three times, each
    // reported, and the fourth greeting ends it as an error.
    void restartsAreLimited() {
        FakeBootloader device;
        device.OnBootRequest = [&] { device.answer(kGreeting); };
        int frames = 0;
        device.OnFrame = [&](const QByteArray& frame) {
            ++frames;
            // Block 1 is answered by the greeting, every time it comes.
            device.answer(frame.mid(2, 2) == QByteArray("\1\0", 2) ? kGreeting : kAcknowledgement);
        };
        SerialRun run(device.path());
        QVERIFY(run.start());
        QVERIFY(run.ended());
        const QStringList events =
            run.log.events.filter(QRegularExpression("^(restarted|failed|done)"));
        QCOMPARE(events, (QStringList{"restarted 1 at 1", "restarted 2 at 1", "restarted 3 at 1",
                                      "failed 0: Flash programming Error"}));
        QCOMPARE(frames, 8); // blocks 0 and 1, four times
    }

    // Replies left on the line by an interrupted procedure are not this procedure's: nothing
    // is taken for the greeting, and the greeting keeps its 15 s.
    void staleRepliesAreDiscarded_data() {
        QTest::addColumn<QByteArray>("stale");
        QTest::newRow("acknowledgement") << kAcknowledgement;
        QTest::newRow("greeting") << kGreeting;
    }
    void staleRepliesAreDiscarded() {
        QFETCH(QByteArray, stale);
        FakeBootloader device;
        QVERIFY(device.pty().peerWrite(stale)); // before the port is opened
        SerialRun run(device.path());
        QVERIFY(run.start());
        QVERIFY(
            QTest::qWaitFor([&] { return run.log.events.size() >= 4 || run.log.ended(); }, 10000));
        QCOMPARE(run.log.events.first(4),
                 (QStringList{"wait 15", "wait 14", "wait 13", "wait 12"}));
        run.session.Cancel();
    }

    // The port going away mid-image is told as such, not as a time-out.
    void vanishingPortIsReportedAsSuch() {
        FakeBootloader device;
        device.OnBootRequest = [&] { device.answer(kGreeting); };
        device.OnFrame = [&](const QByteArray& frame) {
            if (frame.mid(2, 2) == QByteArray("\2\0", 2))
                device.hangUp();
            else
                device.answer(kAcknowledgement);
        };
        SerialRun run(device.path());
        QVERIFY(run.start());
        QVERIFY(run.ended());
        QCOMPARE(run.log.events.last(),
                 "failed 3: " + device.path() + ": the port went away (hang-up)");
        QCOMPARE(serialPortOf(run.session)->Connected(), 0);
        QVERIFY(run.session.MayBeWaitingInBootloader());
    }

    // Success is told once the end frame has left and the port is let go, not before.
    void doneComesAfterTheEndFrameLeft() {
        krvsim::SimOptions options;
        options.serial = true;
        Printer printer(options);
        QVERIFY2(printer.started, qPrintable(printer.error));
        SerialRun run(QByteArray::fromStdString(printer.sim->SlavePath()));
        int connectedAtDone = -1;
        run.session.OnDone = [&] {
            connectedAtDone = serialPortOf(run.session)->Connected();
            run.log.events << QStringLiteral("done");
        };
        QVERIFY(run.start());
        QVERIFY(run.ended());
        QCOMPARE(run.log.events.last(), QStringLiteral("done"));
        QCOMPARE(connectedAtDone, 0);
        QVERIFY(!run.session.MayBeWaitingInBootloader());
        QTRY_COMPARE_WITH_TIMEOUT(printer.sim->State().firmwareUpdates, 1, 10000);
    }

    void serialOpenFailureSaysWhy() {
        auto* link = new TSerialFlashLink;
        link->SetDevice("/dev/krv-no-such-port");
        TFlashSession session(link);
        EventLog log;
        log.attach(session);
        const TFirmwareImage image = testImage();
        const TLinkOpen opened = session.Start(&image);
        QCOMPARE(opened.result, TLinkOpenResult::link_unavailable);
        QVERIFY2(opened.reason.startsWith("/dev/krv-no-such-port: no such device"),
                 qPrintable(opened.reason));
        QVERIFY(!session.Active());
        QVERIFY(log.events.isEmpty());
    }

    // Three printers on one channel at once, and a stranger sending error replies to the
    // channel all along: each printer gets its image whole, and the stranger changes nothing.
    void oneChannelServesSeveralPrinters() {
        const std::uint16_t replyPort = freeUdpPort();
        std::vector<std::unique_ptr<Printer>> printers;
        for (int host = 2; host <= 4; ++host) {
            krvsim::SimOptions options;
            options.tcp = true;
            options.tcpHost = "127.0.0." + std::to_string(host);
            options.tcpPort = 0;
            options.bootReplyPort = replyPort;
            printers.push_back(std::make_unique<Printer>(options));
            QVERIFY2(printers.back()->started, qPrintable(printers.back()->error));
        }
        QUdpSocket stranger;
        QVERIFY(stranger.bind(QHostAddress(QStringLiteral("127.0.0.5")), 0));
        QTimer noise;
        connect(&noise, &QTimer::timeout,
                [&] { stranger.writeDatagram("E!!!", QHostAddress::LocalHost, replyPort); });
        noise.start(1);

        TBootChannel channel(replyPort);
        std::vector<std::unique_ptr<TFlashSession>> sessions;
        std::vector<EventLog> logs(printers.size());
        const TFirmwareImage image = testImage();
        for (std::size_t i = 0; i < printers.size(); ++i) {
            auto* link = new TEthernetFlashLink(channel);
            link->SetPrinter(loopback(int(i) + 2), printers[i]->sim->TcpPort());
            sessions.push_back(std::make_unique<TFlashSession>(link));
            logs[i].attach(*sessions.back());
            QVERIFY(sessions.back()->Start(&image).ok());
        }
        QVERIFY(QTest::qWaitFor(
            [&] {
                return std::all_of(logs.begin(), logs.end(),
                                   [](const EventLog& log) { return log.ended(); });
            },
            30000));
        noise.stop();
        for (std::size_t i = 0; i < printers.size(); ++i) {
            QCOMPARE(logs[i].events.last(), QStringLiteral("done"));
            QTRY_COMPARE_WITH_TIMEOUT(printers[i]->sim->State().firmwareUpdates, 1, 10000);
            QCOMPARE(printers[i]->firmware(), testBlocks(kImageBlocks));
        }
        QCOMPARE(partNamed<TUdpServer>(channel, "IdUDPServer1")->BoundPort(), replyPort);
    }

    // A flood of datagrams from the printer while the owner's thread is busy leaves one wake-up
    // waiting in its queue, not one per datagram.
    void datagramFloodPostsOneWakeUp() {
        const std::uint16_t replyPort = freeUdpPort();
        QTcpServer printerPort;
        QVERIFY(printerPort.listen(QHostAddress(QStringLiteral("127.0.0.6")), 0));
        TBootChannel channel(replyPort);
        auto* link = new TEthernetFlashLink(channel);
        link->SetPrinter(loopback(6), printerPort.serverPort());
        TFlashSession session(link);
        EventLog log;
        log.attach(session);
        const TFirmwareImage image = testImage();
        QVERIFY(session.Start(&image).ok());
        QUdpSocket printer;
        QVERIFY(printer.bind(QHostAddress(QStringLiteral("127.0.0.6")), 0));
        const int before = link->WakeUpsPosted();
        for (int i = 0; i < 500; ++i)
            printer.writeDatagram("junk", QHostAddress::LocalHost, replyPort);
        // The owner's thread stays away from its event loop while the listener takes them.
        QThread::msleep(500);
        QCOMPARE(link->WakeUpsPosted() - before, 1);
        session.Cancel();
    }

    // The listener reaches a link only once it is whole: owned by its session and opened. A
    // greeting from its printer before that goes nowhere (no wake-up, no reply taken, no crash
    // on a link without a session); the first one after the Open reaches the session; once the
    // link is gone, its printer's datagrams go nowhere again (no dangling link under ASan).
    void linksTakeDatagramsOnlyOnceComplete() {
        const std::uint16_t replyPort = freeUdpPort();
        QTcpServer commandPort; // the printer's: it takes the boot request
        QVERIFY(commandPort.listen(QHostAddress(QStringLiteral("127.0.0.7")), 0));
        QTcpServer markerCommandPort;
        QVERIFY(markerCommandPort.listen(QHostAddress(QStringLiteral("127.0.0.8")), 0));
        TBootChannel channel(replyPort);
        QVERIFY(channel.Bind());
        const TFirmwareImage image = testImage();

        // A second printer's link, open all along. The one listener takes the channel's
        // datagrams in the order they came: once the marker's wake-up is posted, every
        // datagram sent before it has been dispatched. Its poll then takes the marker, so that
        // the next marker posts a wake-up of its own.
        auto* markerLink = new TEthernetFlashLink(channel);
        markerLink->SetPrinter(loopback(8), markerCommandPort.serverPort());
        TFlashSession markerSession(markerLink);
        QVERIFY(markerSession.Start(&image).ok());
        QUdpSocket marker;
        QVERIFY(marker.bind(QHostAddress(QStringLiteral("127.0.0.8")), 0));
        const auto allDispatched = [&] {
            const int before = markerLink->WakeUpsPosted();
            marker.writeDatagram("junk", QHostAddress::LocalHost, replyPort);
            const bool dispatched =
                QTest::qWaitFor([&] { return markerLink->WakeUpsPosted() > before; }, 10000);
            QTest::qWait(3 * TEthernetFlashLink::kPollIntervalMs);
            return dispatched;
        };

        QUdpSocket printer;
        QVERIFY(printer.bind(QHostAddress(QStringLiteral("127.0.0.7")), 0));
        const auto greet = [&] {
            printer.writeDatagram("SKRV", QHostAddress::LocalHost, replyPort);
        };

        auto link = std::make_unique<TEthernetFlashLink>(channel);
        TEthernetFlashLink* const printerLink = link.get();
        printerLink->SetPrinter(loopback(7), commandPort.serverPort());
        greet();
        QVERIFY(allDispatched());
        QCOMPARE(printerLink->WakeUpsPosted(), 0);

        {
            TFlashSession session(link.release());
            EventLog log;
            log.attach(session);
            greet();
            QVERIFY(allDispatched());
            QCOMPARE(printerLink->WakeUpsPosted(), 0);
            QVERIFY(log.events.isEmpty());

            QVERIFY(session.Start(&image).ok());
            greet();
            QTRY_VERIFY_WITH_TIMEOUT(log.events.contains(QStringLiteral("wait over")), 10000);
            QVERIFY(printerLink->WakeUpsPosted() >= 1);
            session.Cancel();
        }

        for (int i = 0; i < 50; ++i)
            greet();
        QVERIFY(allDispatched());
        markerSession.Cancel();
    }
};

KRV_TEST_MAIN(TestLoaderSession)
#include "test_loader_session.moc"
