// The flashing session without a window: its events over a pseudo-terminal, and the boot
// channel that serves several Ethernet sessions at once, each with the replies of its own
// printer only.

#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>
#include <arpa/inet.h>
#include <memory>
#include <vector>

#include "LoaderTestSupport.h"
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

TFirmwareImage testImage() {
    TFirmwareImage image;
    image.Blocks = testBlocks(kImageBlocks);
    image.BlockCount = kImageBlocks;
    return image;
}

std::uint16_t freeUdpPort() {
    QUdpSocket probe;
    probe.bind(QHostAddress::AnyIPv4, 0);
    return probe.localPort();
}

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
        QVERIFY(!session.Countdown()->Enabled());
        QCOMPARE(link->Port()->Connected(), 0); // every end closes the port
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
        QCOMPARE(channel.Server()->BoundPort(), replyPort);
    }
};

KRV_TEST_MAIN(TestLoaderSession)
#include "test_loader_session.moc"
