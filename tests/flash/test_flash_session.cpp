// The flashing session without a window: its events over a pseudo-terminal, the boot channel
// that serves several Ethernet sessions at once, each with the replies of its own printer only,
// and one reply per frame whatever the network or the line does: sessions through a relay of the
// test's own that loses, duplicates, delays and reorders datagrams (UdpRelay.h, its table in
// DatagramFaults.h), and bootloaders of the test's own on a pseudo-terminal that repeat their
// replies. Every success must be over a flash equal to the image, every failure at a block.

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "CategoryWatch.h"
#include "DatagramFaults.h"
#include "FlashSupport.h"
#include "LoopbackPorts.h"
#include "PtyPair.h"
#include "RelayedPrinter.h"
#include "TestMain.h"
#include "UdpRelay.h"
#include "flash/BootChannel.h"
#include "flash/FlashSession.h"
#include "flash/SerialFlashLink.h"
#include "toolkit/core/Timer.h"
#include "zcomm/Zcomm.h"
#include "zsocket/Zsocket.h"

using namespace krvload;

Q_DECLARE_METATYPE(DatagramFaults)

namespace {

constexpr int kImageBlocks = 4;
// Where a test lets the reply countdown run faster than its 100 ms a tick (its timer's interval
// set by hand), so that time-outs and holds cost a fraction of their real time.
constexpr int kFastTickMs = 25;
// A bootloader of the test's own that starts over greets again this long after the frame it
// answers: later than a copy of the greeting before would come, at that pace.
constexpr int kRestartMs = int(kRepeatedGreetingTicks) * kFastTickMs * 2;

const char* failureName(TFlashFailure failure) {
    switch (failure) {
    case TFlashFailure::error_reply:
        return "error reply";
    case TFlashFailure::started_over:
        return "started over";
    case TFlashFailure::not_acknowledged:
        return "not acknowledged";
    case TFlashFailure::frame_lost:
        return "frame lost";
    case TFlashFailure::timed_out:
        return "timed out";
    case TFlashFailure::link_failed:
        return "link failed";
    }
    return "?";
}

// What a session reported, in order: "failed <kind>: <text>[ | <detail>]".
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
        session.OnFailed = [this](TFlashFailure failure, const QString& text,
                                  const QString& detail) {
            events << QStringLiteral("failed %1: %2%3")
                          .arg(QLatin1StringView(failureName(failure)), text,
                               detail.isEmpty() ? QString() : " | " + detail);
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
    // Answers now and, as a line that repeats, once more `againAfterMs` later (0: in the same
    // write).
    void answerTwice(const QByteArray& bytes, int againAfterMs) {
        if (againAfterMs == 0) {
            answer(bytes + bytes);
            return;
        }
        answer(bytes);
        copies_.writeLater(bytes, againAfterMs);
    }
    // Takes a block frame as a bootloader that places blocks by their number.
    void program(const QByteArray& frame) {
        programmed[AcknowledgedBlock(frame)] = frame.mid(kFrameHeaderBytes);
    }
    // The blocks programmed so far, in block order.
    QByteArray flash() const {
        QByteArray bytes;
        for (const auto& [block, data] : programmed)
            bytes += data;
        return bytes;
    }
    std::map<int, QByteArray> programmed;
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

    // Copies written from a thread of their own, as a device repeats its reply whatever the
    // host is doing: they come even while the test's thread (the loader's) is busy.
    class LaterWrites {
    public:
        explicit LaterWrites(PtyPair& pty) : pty_(pty), thread_([this] { run(); }) {}
        ~LaterWrites() {
            {
                const std::lock_guard<std::mutex> hold(lock_);
                stopping_ = true;
            }
            wake_.notify_all();
            thread_.join();
        }
        void writeLater(const QByteArray& bytes, int afterMs) {
            const std::lock_guard<std::mutex> hold(lock_);
            due_.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(afterMs),
                         bytes);
            wake_.notify_all();
        }

    private:
        void run() {
            std::unique_lock<std::mutex> hold(lock_);
            while (!stopping_) {
                if (due_.empty()) {
                    wake_.wait(hold);
                    continue;
                }
                const auto next = due_.begin();
                if (wake_.wait_until(hold, next->first) == std::cv_status::no_timeout)
                    continue;
                const QByteArray bytes = next->second;
                due_.erase(next);
                hold.unlock();
                pty_.peerWrite(bytes);
                hold.lock();
            }
        }

        PtyPair& pty_;
        std::mutex lock_;
        std::condition_variable wake_;
        std::multimap<std::chrono::steady_clock::time_point, QByteArray> due_;
        bool stopping_ = false;
        std::thread thread_;
    };

    PtyPair pty_;
    QSocketNotifier notifier_;
    QByteArray pending_;
    LaterWrites copies_{pty_};
};

const QByteArray kGreeting("SKRV");
const QByteArray kAcknowledgement("OK\0\0", 4);

// The acknowledgement of the block a frame carries, as a bootloader that numbers them sends it.
QByteArray acknowledgementOf(const QByteArray& frame) {
    return "OK" + frame.mid(2, 2);
}
QByteArray ack(int block) {
    return QByteArray("OK") + char(block & 0xFF) + char(block >> 8);
}
QByteArray errorReplyOf(const QByteArray& frame) {
    return "ER" + frame.mid(2, 2);
}
bool isEndFrame(const QByteArray& frame) {
    return frame.startsWith("WR");
}
int blockOf(const QByteArray& frame) {
    return AcknowledgedBlock(frame);
}

TFirmwareImage testImage() {
    return imageOf(kImageBlocks);
}

// One session over a link of the test's, its events logged, an image of `blocks` in use.
template <class Link> struct SessionRun {
    template <class... LinkArguments>
    explicit SessionRun(int blocks, LinkArguments&... arguments)
        : link(new Link(arguments...)), session(link), image(imageOf(blocks)) {
        log.attach(session);
    }
    // Starts the session; a link that does not open says why in the test's output.
    bool start() {
        const TLinkOpen opened = session.Start(&image);
        if (!opened.ok())
            qWarning().noquote() << "the session's link did not open:" << opened.reason;
        return opened.ok();
    }
    bool ended(int timeoutMs = 20000) {
        return QTest::qWaitFor([&] { return log.ended(); }, timeoutMs);
    }

    Link* link; // the session's child
    TFlashSession session;
    EventLog log;
    const TFirmwareImage image;
};

// Over the serial line to `device`.
struct SerialRun : SessionRun<TSerialFlashLink> {
    explicit SerialRun(const QByteArray& device, int blocks = kImageBlocks) : SessionRun(blocks) {
        link->SetDevice(device);
    }
};

// The boot connection of an Ethernet session is closed (its request went, or it failed).
bool bootSocketClosed(const TFlashSession& session) {
    return partNamed<TZSocket>(session, "ZSocket1")->SocketHandle() == kNoSocket;
}

// Over a boot channel to the printer at `address`.
struct EthernetRun : SessionRun<TEthernetFlashLink> {
    EthernetRun(TBootChannel& channel, std::uint32_t address, int tcpPort, int blocks)
        : SessionRun(blocks, channel) {
        link->SetPrinter(address, tcpPort);
    }
};

// A session through a relay of the test's own (faults) to a printer emulated on
// 127.0.0.<host>, on a boot channel of free ports.
struct RelayedRun {
    RelayedRun(int host, const DatagramFaults& faults, int blocks,
               const krvsim::Faults& printerFaults = {}, bool unnumbered = false)
        : replyPort(freeUdpPort()), framePort(freeUdpPort()),
          printer(host, framePort, replyPort, faults, printerFaults, unnumbered),
          channel(replyPort, framePort),
          ethernet(channel, loopbackAddress(host), printer.printer->sim->TcpPort(), blocks) {}

    const std::uint16_t replyPort;
    const std::uint16_t framePort;
    RelayedPrinter printer;
    TBootChannel channel;
    EthernetRun ethernet;
};

} // namespace

class TestFlashSession : public QObject {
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
            << f << firstBlocks + QStringList{"failed error reply: Flash programming Error"};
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
        QCOMPARE(run.log.events.last(), "failed timed out: " + kFlashTimeOutText);
        QVERIFY(run.session.MayBeWaitingInBootloader());
    }

    // A bootloader that greets again at every frame restarts the transfer three times, each
    // reported, and the fourth greeting ends it: the bootloader started over too often, said
    // after the loader's own text. Each greeting comes after the bootloader's restart, later
    // than a copy of the greeting before would (the countdown runs four times as fast here).
    void restartsAreLimited() {
        FakeBootloader device;
        device.OnBootRequest = [&] { device.answer(kGreeting); };
        int frames = 0;
        device.OnFrame = [&](const QByteArray& frame) {
            ++frames;
            // Block 1 is answered by the greeting, every time it comes.
            if (blockOf(frame) == 1)
                QTimer::singleShot(kRestartMs, [&] { device.answer(kGreeting); });
            else
                device.answer(acknowledgementOf(frame));
        };
        SerialRun run(device.path());
        replyCountdownOf(run.session)->SetInterval(kFastTickMs);
        QVERIFY(run.start());
        QVERIFY(run.ended());
        const QStringList events =
            run.log.events.filter(QRegularExpression("^(restarted|failed|done)"));
        QCOMPARE(events, (QStringList{"restarted 1 at 1", "restarted 2 at 1", "restarted 3 at 1",
                                      "failed started over: Flash programming Error | " +
                                          kStartedOverText}));
        QCOMPARE(frames, 8); // blocks 0 and 1, four times
    }

    // A greeting that comes again at once (a line that echoes it) is that greeting: block 0
    // goes once, and the acknowledgement of block 0 does not count for block 1.
    void repeatedGreetingIsTheSameGreeting() {
        FakeBootloader device;
        device.OnBootRequest = [&] { device.answerTwice(kGreeting, 20); };
        QList<int> sent;
        device.OnFrame = [&](const QByteArray& frame) {
            sent << (isEndFrame(frame) ? -1 : blockOf(frame));
            if (!isEndFrame(frame)) {
                device.program(frame);
                device.answer(acknowledgementOf(frame));
            }
        };
        SerialRun run(device.path());
        QVERIFY(run.start());
        QVERIFY(run.ended());
        QCOMPARE(run.log.events.last(), QStringLiteral("done"));
        QVERIFY(run.log.events.filter("restarted").isEmpty());
        QTRY_COMPARE(sent, (QList<int>{0, 1, 2, 3, -1}));
        QCOMPARE(device.flash(), testBlocks(kImageBlocks));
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
            if (blockOf(frame) == 2)
                device.hangUp();
            else
                device.answer(acknowledgementOf(frame));
        };
        SerialRun run(device.path());
        QVERIFY(run.start());
        QVERIFY(run.ended());
        QCOMPARE(run.log.events.last(),
                 "failed link failed: " + device.path() + ": the port went away (hang-up)");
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
            link->SetPrinter(loopbackAddress(int(i) + 2), printers[i]->sim->TcpPort());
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
        link->SetPrinter(loopbackAddress(6), printerPort.serverPort());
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
        markerLink->SetPrinter(loopbackAddress(8), markerCommandPort.serverPort());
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
        printerLink->SetPrinter(loopbackAddress(7), commandPort.serverPort());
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

    // ---- one reply, one frame: the procedure alone ---------------------------------------

    // Blocks 0 and 1 acknowledged as 00 00 and 01 00 show the numbering; from then on an
    // acknowledgement naming another block counts for nothing and sets no countdown anew.
    void procedure_learnsTheNumberingFromBlocks0And1() {
        const TFirmwareImage image = imageOf(5);
        TFlashProcedure procedure;
        procedure.UseImage(&image);
        procedure.Begin();
        procedure.Evaluate(kGreeting);
        QCOMPARE(procedure.Numbering(), TAckNumbering::unknown);
        QCOMPARE(procedure.Evaluate(ack(0)).frame, BlockFrame(1, testBlock(1)));
        QCOMPARE(procedure.Numbering(), TAckNumbering::unknown);
        QCOMPARE(procedure.Evaluate(ack(1)).frame, BlockFrame(2, testBlock(2)));
        QCOMPARE(procedure.Numbering(), TAckNumbering::numbered);
        for (int tick = 0; tick < 5; ++tick)
            procedure.Tick();
        const std::uint32_t countdown = procedure.Countdown();
        const TReplyStep stale = procedure.Evaluate(ack(1));
        QCOMPARE(stale.use, TReplyUse::other_block);
        QVERIFY(stale.frame.isEmpty() && !stale.progressPercent && !stale.closeWaitBox);
        QCOMPARE(procedure.Countdown(), countdown);
        QCOMPARE(int(procedure.CurrentBlock()), 2);
        QCOMPARE(procedure.Evaluate(ack(2)).frame, BlockFrame(3, testBlock(3)));
        QCOMPARE(procedure.Evaluate(ack(3)).frame, BlockFrame(4, testBlock(4)));
        const TReplyStep last = procedure.Evaluate(ack(4));
        QVERIFY(last.finished);
        QCOMPARE(last.frame, EndFrame());
    }

    // While the numbering is unknown, an acknowledgement naming another block is held: the
    // awaited block's own, when it comes, counts and the held one is dropped; when it does not
    // come, the held one counts at the end of its hold, and the bootloader is taken for one
    // that does not number its acknowledgements.
    void procedure_holdsAnAcknowledgementThatMayBeACopy_data() {
        QTest::addColumn<bool>("ownComes");
        QTest::newRow("its own comes") << true;
        QTest::newRow("its own does not come") << false;
    }
    void procedure_holdsAnAcknowledgementThatMayBeACopy() {
        QFETCH(bool, ownComes);
        const TFirmwareImage image = imageOf(4);
        TFlashProcedure procedure;
        procedure.UseImage(&image);
        procedure.Begin();
        procedure.Evaluate(kGreeting);
        procedure.Evaluate(ack(0));
        const TReplyStep held = procedure.Evaluate(ack(0)); // for block 1: a copy, or unnumbered
        QCOMPARE(held.use, TReplyUse::held);
        QVERIFY(held.frame.isEmpty());
        if (ownComes) {
            QCOMPARE(procedure.Evaluate(ack(1)).frame, BlockFrame(2, testBlock(2)));
            for (std::uint32_t tick = 0; tick < 2 * kHeldAckTicks; ++tick)
                QVERIFY(!procedure.Tick().step); // nothing more comes of the held one
            QCOMPARE(procedure.Numbering(), TAckNumbering::numbered);
            return;
        }
        std::optional<TReplyStep> counted;
        std::uint32_t ticks = 0;
        while (!counted && ticks < 2 * kHeldAckTicks) {
            counted = procedure.Tick().step;
            ++ticks;
        }
        QCOMPARE(ticks, kHeldAckTicks);
        QVERIFY(counted);
        QCOMPARE(counted->frame, BlockFrame(2, testBlock(2)));
        QCOMPARE(procedure.Numbering(), TAckNumbering::unnumbered);
        // From now on any "OK" answers the frame sent last.
        QCOMPARE(procedure.Evaluate(ack(0)).frame, BlockFrame(3, testBlock(3)));
    }

    // Counted on a held copy, then the acknowledgements name their blocks after all (two in a
    // row, or the last block's own): the block counted on the copy is named, and the procedure
    // fails instead of sending the end frame.
    void procedure_findsOutABlockCountedOnACopy_data() {
        QTest::addColumn<int>("blocks");
        QTest::newRow("two in a row") << 6;
        QTest::newRow("the last block's own") << 3;
    }
    void procedure_findsOutABlockCountedOnACopy() {
        QFETCH(int, blocks);
        const TFirmwareImage image = imageOf(blocks);
        TFlashProcedure procedure;
        procedure.UseImage(&image);
        procedure.Begin();
        procedure.Evaluate(kGreeting);
        procedure.Evaluate(ack(0));
        procedure.Evaluate(ack(0)); // block 1's frame lost, a copy of block 0's answer came
        std::optional<TReplyStep> counted;
        while (!counted)
            counted = procedure.Tick().step;
        TReplyStep step = procedure.Evaluate(ack(2));
        if (blocks > 3)
            step = procedure.Evaluate(ack(3));
        QVERIFY(step.failed);
        QVERIFY(!step.finished);
        QCOMPARE(step.unacknowledgedBlock, std::optional<std::uint16_t>(1));
        QVERIFY(step.frame.isEmpty());
        QVERIFY(!procedure.Active());
    }

    // A bootloader whose acknowledgements carry the same two bytes for every block (00 00) is
    // never taken for one that numbers them, however long the image.
    void procedure_takesConstantAcknowledgementsToTheEnd() {
        const TFirmwareImage image = imageOf(40);
        TFlashProcedure procedure;
        procedure.UseImage(&image);
        procedure.Begin();
        procedure.Evaluate(kGreeting);
        procedure.Evaluate(kAcknowledgement);
        procedure.Evaluate(kAcknowledgement);
        while (!procedure.Tick().step) {
        }
        for (int k = 2; k < 39; ++k)
            QCOMPARE(procedure.Evaluate(kAcknowledgement).frame,
                     BlockFrame(std::uint16_t(k + 1), testBlock(k + 1)));
        QVERIFY(procedure.Evaluate(kAcknowledgement).finished);
    }

    // A greeting within kRepeatedGreetingTicks of the one before is that one again: nothing is
    // sent and it is no restart. Later, a greeting starts the transfer over.
    void procedure_greetingSoonAfterTheLastIsTheSame() {
        const TFirmwareImage image = imageOf(4);
        TFlashProcedure procedure;
        procedure.UseImage(&image);
        procedure.Begin();
        procedure.Evaluate(kGreeting);
        for (std::uint32_t tick = 0; tick + 1 < kRepeatedGreetingTicks; ++tick)
            procedure.Tick();
        const TReplyStep again = procedure.Evaluate(kGreeting);
        QCOMPARE(again.use, TReplyUse::repeated_greeting);
        QVERIFY(again.frame.isEmpty() && !again.restarted);
        QCOMPARE(procedure.Restarts(), 0);
        QCOMPARE(procedure.Evaluate(ack(0)).frame, BlockFrame(1, testBlock(1)));
        procedure.Tick();
        const TReplyStep restart = procedure.Evaluate(kGreeting);
        QVERIFY(restart.restarted);
        QCOMPARE(restart.frame, BlockFrame(0, testBlock(0)));
        QCOMPARE(procedure.Restarts(), 1);
    }

    // Resends: only with SetResend and only once the numbering is known, every
    // kResendAfterTicks without the acknowledgement, at most kMaxResendsPerFrame times; the
    // countdown is not set anew by them and ends the procedure as usual. A greeting taken for a
    // copy stops them for that frame.
    void procedure_resendsOnlyWhereBlocksArePlacedByNumber_data() {
        QTest::addColumn<bool>("resend");
        QTest::addColumn<bool>("numbered");
        QTest::addColumn<bool>("greetingCopy");
        QTest::addColumn<int>("resends");
        QTest::newRow("numbered") << true << true << false << kMaxResendsPerFrame;
        QTest::newRow("resends off") << false << true << false << 0;
        QTest::newRow("numbering unknown") << true << false << false << 0;
        QTest::newRow("after a greeting taken for a copy") << true << true << true << 0;
    }
    void procedure_resendsOnlyWhereBlocksArePlacedByNumber() {
        QFETCH(bool, resend);
        QFETCH(bool, numbered);
        QFETCH(bool, greetingCopy);
        QFETCH(int, resends);
        const TFirmwareImage image = imageOf(4);
        TFlashProcedure procedure;
        procedure.UseImage(&image);
        procedure.SetResend(resend);
        procedure.Begin();
        procedure.Evaluate(kGreeting);
        if (numbered) {
            procedure.Evaluate(ack(0));
            procedure.Evaluate(ack(1));
        }
        if (greetingCopy)
            procedure.Evaluate(kGreeting);
        const QByteArray awaited =
            BlockFrame(procedure.CurrentBlock(), testBlock(procedure.CurrentBlock()));
        QList<int> resentAt;
        int tick = 0;
        for (TTickStep step; !step.timedOut && tick < 100; ++tick) {
            step = procedure.Tick();
            if (step.step) {
                QCOMPARE(step.step->use, TReplyUse::resent);
                QCOMPARE(step.step->frame, awaited);
                resentAt << tick + 1;
            }
        }
        QCOMPARE(tick, int(kReplyCountdownTicks));
        QCOMPARE(resentAt.size(), resends);
        for (int i = 0; i < resentAt.size(); ++i)
            QCOMPARE(resentAt[i], (i + 1) * int(kResendAfterTicks));
    }

    // A copy of the datagram taken last does not push out one still waiting in the mailbox (an
    // error reply, the awaited acknowledgement); any other later datagram replaces it.
    void mailboxKeepsWhatACopyWouldPushOut() {
        TDatagramMailbox mailbox;
        mailbox.Put(QByteArray("OK\3\0", 4));
        QCOMPARE(*mailbox.Take(), QByteArray("OK\3\0", 4));
        mailbox.Put(QByteArray("ER\4\0", 4));
        mailbox.Put(QByteArray("OK\3\0", 4)); // a late copy
        QCOMPARE(*mailbox.Take(), QByteArray("ER\4\0", 4));
        mailbox.Put(QByteArray("OK\3\0", 4)); // nothing waits: taken as it is
        QCOMPARE(*mailbox.Take(), QByteArray("OK\3\0", 4));
        mailbox.Put(QByteArray("OK\4\0", 4));
        mailbox.Put(QByteArray("OK\5\0", 4)); // no copy: the later one wins
        QCOMPARE(*mailbox.Take(), QByteArray("OK\5\0", 4));
    }

    // ---- one reply, one frame: sessions over real links --------------------------------------

    // A flash through every network of the table, with and without resends: a success is over
    // a flash equal to the image; a failure is a time-out or a block found unacknowledged, at a
    // block of the image. Where nothing is lost the flash goes through, with resends always:
    // without them a copy that arrives right after an acknowledgement, before the loader took
    // it, replaces it in the one-datagram mailbox, and that block ends in its time-out. Over
    // the lossy networks the countdown runs four times as fast, so that time-outs cost little.
    void relayedFlashTellsTheTruth_data() {
        QTest::addColumn<DatagramFaults>("faults");
        QTest::addColumn<bool>("resend");
        for (const NamedDatagramFaults& row : kNetworkFaultTable)
            for (const bool resend : {false, true})
                QTest::newRow(qPrintable(QStringLiteral("%1%2").arg(
                    QLatin1StringView(row.name), resend ? QStringLiteral(", resend") : QString())))
                    << row.faults << resend;
    }
    void relayedFlashTellsTheTruth() {
        QFETCH(DatagramFaults, faults);
        QFETCH(bool, resend);
        constexpr int kBlocks = 24;
        RelayedRun relayed(2, faults, kBlocks);
        QVERIFY2(relayed.printer.ready, qPrintable(relayed.printer.why()));
        RelayedPrinter& printer = relayed.printer;
        EthernetRun& run = relayed.ethernet;
        run.session.SetResend(resend);
        if (faults.lossy())
            replyCountdownOf(run.session)->SetInterval(kFastTickMs);
        QVERIFY(run.start());
        QVERIFY(run.ended(60000));
        const QString end = run.log.events.last();
        qDebug() << end << "at block" << run.session.CurrentBlock() << "frames"
                 << printer.relay.counts(UdpRelay::toPrinter).passed << "replies"
                 << printer.relay.counts(UdpRelay::toLoader).passed;
        if (end == QStringLiteral("done")) {
            QTRY_COMPARE_WITH_TIMEOUT(printer.flash(), testBlocks(kBlocks), 5000);
            return;
        }
        const bool mayFail = faults.lossy() || (faults.duplicate > 0.0 && !resend);
        QVERIFY2(mayFail, qPrintable(end));
        QVERIFY2(end.startsWith("failed timed out: ") ||
                     end.startsWith("failed not acknowledged: "),
                 qPrintable(end));
        QVERIFY(run.session.CurrentBlock() < kBlocks);
        QVERIFY(run.session.MayBeWaitingInBootloader());
    }

    // A reply that comes twice (a datagram the network copied, a line that repeats it) never
    // counts for the next frame, whether the bootloader numbers its acknowledgements or not:
    // the copy comes while the owner is still busy with the first (here for 60 ms, as a box
    // or a loaded machine holds it) and is there when the next frame leaves. A bootloader that
    // answers the last block "E" is never reported done, and the procedure fails at that
    // block; one that takes every block is done, over a flash equal to the image.
    void repeatedReplyNeverCountsForTheNextFrame_data() {
        QTest::addColumn<bool>("overUdp");
        QTest::addColumn<bool>("numbered");
        QTest::addColumn<bool>("lastBlockFails");
        for (const bool overUdp : {true, false})
            for (const bool numbered : {true, false})
                for (const bool lastBlockFails : {true, false})
                    QTest::newRow(qPrintable(
                        QStringLiteral("%1, %2, %3")
                            .arg(overUdp ? "udp" : "pty")
                            .arg(numbered ? "numbered" : "unnumbered")
                            .arg(lastBlockFails ? "E to the last block" : "every block taken")))
                        << overUdp << numbered << lastBlockFails;
    }
    void repeatedReplyNeverCountsForTheNextFrame() {
        QFETCH(bool, overUdp);
        QFETCH(bool, numbered);
        QFETCH(bool, lastBlockFails);
        constexpr int kBlocks = 8;
        // The copy comes after the loader has read the first (this test's thread takes its
        // events at least every 10 ms) and while it is still busy with it.
        constexpr int kCopyGapMs = 20;
        constexpr int kOwnerBusyMs = 60;
        std::unique_ptr<RelayedRun> relayed;
        std::unique_ptr<FakeBootloader> device;
        std::unique_ptr<SerialRun> serial;
        if (overUdp) {
            DatagramFaults copies;
            copies.duplicate = 1.0;
            copies.delayMinMs = 1;
            copies.delayMaxMs = kCopyGapMs / 2;
            krvsim::Faults printerFaults;
            if (lastBlockFails)
                printerFaults.errorAtBlock = kBlocks - 1;
            relayed = std::make_unique<RelayedRun>(2, copies, kBlocks, printerFaults, !numbered);
            QVERIFY2(relayed->printer.ready, qPrintable(relayed->printer.why()));
        } else {
            device = std::make_unique<FakeBootloader>();
            device->OnBootRequest = [&] { device->answer(kGreeting); };
            device->OnFrame = [&](const QByteArray& frame) {
                if (isEndFrame(frame))
                    return;
                if (lastBlockFails && blockOf(frame) == kBlocks - 1) {
                    device->answerTwice(errorReplyOf(frame), kCopyGapMs);
                    return;
                }
                device->program(frame);
                device->answerTwice(numbered ? acknowledgementOf(frame) : kAcknowledgement,
                                    kCopyGapMs);
            };
            serial = std::make_unique<SerialRun>(device->path(), kBlocks);
        }
        TFlashSession& session = overUdp ? relayed->ethernet.session : serial->session;
        EventLog& log = overUdp ? relayed->ethernet.log : serial->log;
        session.OnWaitOver = [] { QThread::msleep(kOwnerBusyMs); };
        replyCountdownOf(session)->SetInterval(kFastTickMs);
        QVERIFY(session.Start(overUdp ? &relayed->ethernet.image : &serial->image).ok());
        QVERIFY(QTest::qWaitFor([&] { return log.ended(); }, 30000));
        if (lastBlockFails) {
            QVERIFY2(log.events.last().startsWith("failed error reply: "),
                     qPrintable(log.events.last()));
            QCOMPARE(int(session.CurrentBlock()), kBlocks - 1);
        } else {
            QCOMPARE(log.events.last(), QStringLiteral("done"));
            if (overUdp)
                QTRY_COMPARE_WITH_TIMEOUT(relayed->printer.flash(), testBlocks(kBlocks), 5000);
            else
                QCOMPARE(device->flash(), testBlocks(kBlocks));
        }
    }

    // Once blocks 0 and 1 were acknowledged by acknowledgements naming them, one naming another
    // block counts for nothing and holds no wait open: a bootloader that answers block 2 with
    // copies of block 1's acknowledgement, again and again, ends in the time-out at block 2.
    void acknowledgementNamingAnotherBlockIsNotCounted() {
        FakeBootloader device;
        device.OnBootRequest = [&] { device.answer(kGreeting); };
        QTimer stale;
        QObject::connect(&stale, &QTimer::timeout, [&] { device.answer(QByteArray("OK\1\0", 4)); });
        device.OnFrame = [&](const QByteArray& frame) {
            if (blockOf(frame) < 2)
                device.answer(acknowledgementOf(frame));
            else
                stale.start(kFastTickMs * 4);
        };
        SerialRun run(device.path());
        replyCountdownOf(run.session)->SetInterval(kFastTickMs);
        QVERIFY(run.start());
        QVERIFY(run.ended());
        QCOMPARE(run.log.events.last(), "failed timed out: " + kFlashTimeOutText);
        QCOMPARE(int(run.session.CurrentBlock()), 2);
        QVERIFY(!run.log.events.contains(QStringLiteral("progress 3/4")));
    }

    // A bootloader that does not number its acknowledgements ("OK" 00 00 for every block) is
    // flashed as the protocol has it: its acknowledgement of block 1 waits out the hold once,
    // then any "OK" answers the frame sent last. Nothing is ever sent twice, resends on or not.
    void unnumberedAcknowledgementsAreTakenAsTheProtocolHasThem_data() {
        QTest::addColumn<int>("silentAt"); // the block it does not answer (-1: none)
        QTest::newRow("every block answered") << -1;
        QTest::newRow("block 5 not answered") << 5;
    }
    void unnumberedAcknowledgementsAreTakenAsTheProtocolHasThem() {
        QFETCH(int, silentAt);
        constexpr int kBlocks = 8;
        FakeBootloader device;
        device.OnBootRequest = [&] { device.answer(kGreeting); };
        QList<int> sent;
        device.OnFrame = [&](const QByteArray& frame) {
            sent << (isEndFrame(frame) ? -1 : blockOf(frame));
            if (isEndFrame(frame) || blockOf(frame) == silentAt)
                return;
            device.program(frame);
            device.answer(kAcknowledgement);
        };
        SerialRun run(device.path(), kBlocks);
        run.session.SetResend(true);
        replyCountdownOf(run.session)->SetInterval(kFastTickMs);
        QVERIFY(run.start());
        QVERIFY(run.ended());
        if (silentAt < 0) {
            QCOMPARE(run.log.events.last(), QStringLiteral("done"));
            QTRY_COMPARE(sent, (QList<int>{0, 1, 2, 3, 4, 5, 6, 7, -1}));
            QCOMPARE(device.flash(), testBlocks(kBlocks));
        } else {
            QCOMPARE(run.log.events.last(), "failed timed out: " + kFlashTimeOutText);
            QCOMPARE(sent, (QList<int>{0, 1, 2, 3, 4, 5}));
        }
    }

    // Block 1's frame is lost and a copy of block 0's acknowledgement comes instead: held, then
    // counted, the bootloader taken for one that does not number them. Its next
    // acknowledgements name their blocks after all: the procedure fails there, naming block 1,
    // instead of reporting an image without it.
    void countedCopyIsFoundOut() {
        constexpr int kBlocks = 6;
        FakeBootloader device;
        device.OnBootRequest = [&] { device.answer(kGreeting); };
        device.OnFrame = [&](const QByteArray& frame) {
            if (isEndFrame(frame))
                return;
            if (blockOf(frame) == 1) { // lost on the way; a late copy of the answer before
                device.answer(QByteArray("OK\0\0", 4));
                return;
            }
            device.program(frame);
            device.answer(acknowledgementOf(frame));
        };
        SerialRun run(device.path(), kBlocks);
        replyCountdownOf(run.session)->SetInterval(kFastTickMs);
        QVERIFY(run.start());
        QVERIFY(run.ended());
        QCOMPARE(run.log.events.last(), "failed not acknowledged: Flash programming Error | " +
                                            kBlockNotAcknowledgedText.arg(1));
        QVERIFY(!run.log.events.contains(QStringLiteral("done")));
    }

    // With resends on, a frame lost on the way is sent again and the flash goes through; the
    // same network without resends ends at that block's time-out.
    void resendCarriesALostFrame_data() {
        QTest::addColumn<bool>("resend");
        QTest::newRow("resend") << true;
        QTest::newRow("no resend") << false;
    }
    void resendCarriesALostFrame() {
        QFETCH(bool, resend);
        constexpr int kBlocks = 12;
        DatagramFaults lossy;
        lossy.dropEvery = 7; // datagrams 5, 12, 19 … of each direction
        lossy.dropFrom = 5;
        RelayedRun relayed(3, lossy, kBlocks);
        QVERIFY2(relayed.printer.ready, qPrintable(relayed.printer.why()));
        RelayedPrinter& printer = relayed.printer;
        EthernetRun& run = relayed.ethernet;
        run.session.SetResend(resend);
        replyCountdownOf(run.session)->SetInterval(kFastTickMs);
        QVERIFY(run.start());
        QVERIFY(run.ended());
        if (resend) {
            QCOMPARE(run.log.events.last(), QStringLiteral("done"));
            QTRY_COMPARE_WITH_TIMEOUT(printer.flash(), testBlocks(kBlocks), 5000);
        } else {
            QCOMPARE(run.log.events.last(), "failed timed out: " + kFlashTimeOutText);
            QCOMPARE(int(run.session.CurrentBlock()), 3); // its acknowledgement was datagram 5
        }
    }

    // ---- advice and outcomes ---------------------------------------------------------------

    // A boot connection that is refused: the boot request never left, so nothing reached the
    // printer and it is not in its bootloader, whether the procedure ends at once (krvctl) or
    // at the greeting's time-out (the window).
    void refusedBootConnectionReachedNothing_data() {
        QTest::addColumn<bool>("failAtOnce");
        QTest::newRow("ends at once") << true;
        QTest::newRow("greeting's time-out") << false;
    }
    void refusedBootConnectionReachedNothing() {
        QFETCH(bool, failAtOnce);
        const std::uint16_t replyPort = freeUdpPort();
        TBootChannel channel(replyPort, freeUdpPort());
        EthernetRun run(channel, loopbackAddress(1), freeLoopbackPort(), kImageBlocks);
        run.link->FailOnBootConnectionError = failAtOnce;
        QVERIFY(run.start());
        if (!failAtOnce) {
            QTRY_VERIFY(bootSocketClosed(run.session));
            for (std::uint32_t tick = 0; tick < kGreetingCountdownTicks && !run.log.ended(); ++tick)
                run.session.Tick();
        }
        QVERIFY(run.ended(10000));
        QVERIFY2(run.log.events.last().startsWith(failAtOnce ? "failed link failed: "
                                                             : "failed timed out: "),
                 qPrintable(run.log.events.last()));
        QVERIFY(!run.session.BootRequestSent());
        QVERIFY(!run.session.MayBeWaitingInBootloader());
        QCOMPARE(run.session.AdviceAfterEnd(), kNothingReachedText);
    }

    // The boot request went and the greeting came from another address (a printer behind NAT,
    // on a second interface): the datagram is dropped, --verbose traces it, and the time-out
    // names the address it came from.
    void greetingFromAnotherAddressIsNamed() {
        const std::uint16_t replyPort = freeUdpPort();
        krvsim::SimOptions options;
        options.tcp = true;
        options.tcpHost = "127.0.0.7";
        options.tcpPort = 0;
        options.bootPort = 0;
        options.bootReplyPort = replyPort;
        options.faults.udpFrom = "127.0.0.8";
        Printer printer(options);
        QVERIFY2(printer.started, qPrintable(printer.error));
        const CategoryWatch trace("krv.loader");
        TBootChannel channel(replyPort, printer.sim->BootPort());
        EthernetRun run(channel, loopbackAddress(7), printer.sim->TcpPort(), kImageBlocks);
        QVERIFY(run.start());
        QTRY_VERIFY(trace.contains(QStringLiteral("datagram from 127.0.0.8")));
        QVERIFY(trace.contains(QStringLiteral("dropped: no printer at that address")));
        QVERIFY(run.session.BootRequestSent());
        for (std::uint32_t tick = 0; tick < kGreetingCountdownTicks && !run.log.ended(); ++tick)
            run.session.Tick();
        QVERIFY(run.ended(5000));
        QCOMPARE(run.log.events.last(),
                 "failed timed out: " + kFlashTimeOutText + " | " +
                     kGreetingFromElsewhereText.arg("127.0.0.8", "127.0.0.7"));
        QCOMPARE(run.session.AdviceAfterEnd(), kSwitchOffAndOnText);
    }
};

KRV_TEST_MAIN(TestFlashSession)
#include "test_flash_session.moc"
