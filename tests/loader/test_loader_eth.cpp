// krvload-eth end to end: the real window, the boot request over TCP and the bootloader exchange
// over UDP on 127.0.0.1, against the printer emulator and against a printer played by the test.

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QToolButton>
#include <QUdpSocket>

#include "BootProtocol.h"
#include "EthMain.h"
#include "LoaderTestSupport.h"
#include "TestMain.h"
#include "Zsocket.h"

using namespace krvload;
using krvsim::LinkKind;

namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;

// A UDP port free right now on the loopback interface.
std::uint16_t freeUdpPort() {
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    return probe.localPort();
}

void setPrinter(loadeth::TForm1& form, const QStringList& octets, const QString& port) {
    QLineEdit* const edits[] = {form.Edit2, form.Edit3, form.Edit4, form.Edit5};
    for (int i = 0; i < 4; ++i)
        edits[i]->setText(octets[i]);
    form.Edit6->setText(port);
}

QByteArray framesOf(std::initializer_list<int> blocks) {
    QByteArray frames;
    for (int k : blocks)
        frames += BlockFrame(std::uint16_t(k), testBlock(k));
    return frames;
}

// The emulator on 127.0.0.1 (free TCP and UDP ports), a 3-block image and the window pointed at
// both.
struct EthBench {
    explicit EthBench(krvsim::Faults faults = {})
        : replyPort(freeUdpPort()), printer([&] {
              krvsim::SimOptions options;
              options.tcp = true;
              options.tcpPort = 0;
              options.bootPort = 0;
              options.bootReplyPort = replyPort;
              options.faults = faults;
              return options;
          }()),
          form(nullptr, loadeth::TBootPorts{printer.sim->BootPort(), replyPort}) {
        imagePath = writeFile(dir, "firmware.krvbin", imageFile(3));
        setPrinter(form, {"127", "0", "0", "1"}, QString::number(printer.sim->TcpPort()));
        form.ChooseFileName = [this] { return imagePath; };
        QTest::mouseClick(form.SpeedButton1, Qt::LeftButton);
    }
    bool ready() const { return printer.started && form.SpeedButton2->isEnabled(); }
    void start() { QTest::mouseClick(form.SpeedButton2, Qt::LeftButton); }
    QByteArray frames() const { return printer.received(LinkKind::Udp); }
    bool endedIdle() const {
        return form.SpeedButton2->isEnabled() && form.CGauge1->isHidden() &&
               !form.Procedure().Active();
    }

    std::uint16_t replyPort;
    Printer printer;
    QTemporaryDir dir;
    QString imagePath;
    loadeth::TForm1 form;
};

} // namespace

class TestLoaderEth : public QObject {
    Q_OBJECT
private slots:
    void window_opensWithTheFactoryAddress() {
        loadeth::TForm1 form;
        QCOMPARE(form.windowTitle(), QStringLiteral("KRV-310 Loader (Ethernet)"));
        QCOMPARE(form.Edit2->text(), QStringLiteral("192"));
        QCOMPARE(form.Edit3->text(), QStringLiteral("168"));
        QCOMPARE(form.Edit4->text(), QStringLiteral("0"));
        QCOMPARE(form.Edit5->text(), QStringLiteral("100"));
        QCOMPARE(form.Edit6->text(), QStringLiteral("62002"));
        QCOMPARE(form.Edit2->maxLength(), 3);
        QCOMPARE(form.Edit6->maxLength(), 5);
        QVERIFY(form.Timer2->Enabled());
        QCOMPARE(form.Timer2->Interval(), 50);
        QVERIFY(!form.Timer1->Enabled());
        QVERIFY(!form.IdUDPServer1->Active());
        QVERIFY(!form.SpeedButton2->isEnabled());
        QCOMPARE(form.ZSocket1->ReadNotification(), TReadNotification::peeking);
        for (const char* name : {"Label1", "Label2", "Edit2", "Edit3", "Edit4", "Edit5", "Edit6",
                                 "Label3", "Edit1", "SpeedButton1", "SpeedButton2", "CGauge1",
                                 "OpenDialog1", "ZSocket1", "IdUDPServer1", "Timer1", "Timer2"})
            QVERIFY2(form.findChild<QObject*>(name) != nullptr, name);
    }

    // Two procedures in one run: the second keeps the UDP binding of the first.
    void flashesAThreeBlockImage_twice() {
        EthBench bench;
        QVERIFY2(bench.ready(), qPrintable(bench.printer.error));
        BoxRecorder rec;
        bench.start();
        QVERIFY(waitForBox(rec, "Flash programming complete"));
        QCOMPARE(rec.boxes.size(), size_t(1));
        QCOMPARE(rec.boxes[0].caption, QStringLiteral("SUCCSSES"));
        QVERIFY(QTest::qWaitFor([&] { return bench.printer.sim->State().firmwareUpdates == 1; }));
        QCOMPARE(bench.printer.firmware(), testBlocks(3));
        QCOMPARE(bench.printer.received(LinkKind::Tcp), BootRequest());
        QCOMPARE(bench.frames(), framesOf({0, 1, 2}) + EndFrame());
        QVERIFY(bench.endedIdle());
        QVERIFY(bench.form.WaitBox->isHidden());
        QVERIFY(bench.form.ZSocket1->State() != TZSocket::kStateConnected); // TCP closed
        QCOMPARE(bench.form.PrinterAddress(), QStringLiteral("127.0.0.1"));
        const std::uint16_t bound = bench.form.IdUDPServer1->BoundPort();
        QCOMPARE(bound, bench.replyPort);

        rec.clear();
        bench.printer.sim->ClearReceived();
        bench.start();
        QVERIFY(waitForBox(rec, "Flash programming complete"));
        QVERIFY(QTest::qWaitFor([&] { return bench.printer.sim->State().firmwareUpdates == 2; }));
        QCOMPARE(bench.frames(), framesOf({0, 1, 2}) + EndFrame());
        QCOMPARE(bench.form.IdUDPServer1->BoundPort(), bound);
    }

    void greetingMidTransferStartsOverFromBlockZero() {
        krvsim::Faults faults;
        faults.greetingAtBlock = 1;
        EthBench bench(faults);
        QVERIFY(bench.ready());
        BoxRecorder rec;
        bench.start();
        QVERIFY(waitForBox(rec, "Flash programming complete"));
        QVERIFY(QTest::qWaitFor([&] { return bench.printer.sim->State().firmwareUpdates == 1; }));
        QCOMPARE(bench.frames(), framesOf({0, 1, 0, 1, 2}) + EndFrame());
        QCOMPARE(bench.printer.firmware(), testBlocks(3));
    }

    void errorReplyEndsTheProcedure() {
        krvsim::Faults faults;
        faults.errorAtBlock = 2;
        EthBench bench(faults);
        QVERIFY(bench.ready());
        BoxRecorder rec;
        bench.start();
        QVERIFY(waitForBox(rec, "Flash programming Error ")); // with its trailing space
        QCOMPARE(rec.boxes.size(), size_t(1));
        QCOMPARE(rec.boxes[0].caption, QStringLiteral("ERROR"));
        QVERIFY(bench.endedIdle());
        QVERIFY(!bench.form.Timer1->Enabled());
        QTest::qWait(200); // a few polls: nothing more goes out
        QCOMPARE(bench.frames(), framesOf({0, 1, 2}));
    }

    void silentOrGarbledPrinterEndsInTheTimeOut_data() {
        QTest::addColumn<int>("silenceAfterBlocks");
        QTest::addColumn<int>("garbageReply");
        QTest::newRow("silent after block 1") << 2 << 0;
        QTest::newRow("garbage instead of the greeting") << -1 << 1;
    }
    void silentOrGarbledPrinterEndsInTheTimeOut() {
        QFETCH(int, silenceAfterBlocks);
        QFETCH(int, garbageReply);
        krvsim::Faults faults;
        faults.silenceAfterBlocks = silenceAfterBlocks;
        faults.garbageReply = garbageReply;
        EthBench bench(faults);
        QVERIFY(bench.ready());
        BoxRecorder rec;
        bench.start();
        QVERIFY(waitForBox(rec, "Time Out!!! Connection close", 20000));
        QCOMPARE(rec.boxes.size(), size_t(1));
        QCOMPARE(rec.boxes[0].caption, QStringLiteral("ERROR"));
        QVERIFY(bench.endedIdle());
        QVERIFY(bench.form.WaitBox->isHidden());
    }

    // The bootloader's datagrams come from 127.0.0.2, not from the printer address 127.0.0.1:
    // they are dropped, so no frame goes and the wait box keeps waiting until Cancel.
    void datagramFromAnotherAddressIsIgnored() {
        krvsim::Faults faults;
        faults.udpFrom = "127.0.0.2";
        EthBench bench(faults);
        QVERIFY(bench.ready());
        BoxRecorder rec;
        bench.start();
        QVERIFY(QTest::qWaitFor(
            [&] { return bench.printer.received(LinkKind::Tcp) == BootRequest(); }));
        QTest::qWait(500); // the greeting has left by now; ten polls have passed
        const std::vector<std::string> notices = bench.printer.sim->Notices();
        QVERIFY2(notices.empty(), notices.empty() ? "" : notices.front().c_str());
        QCOMPARE(bench.frames(), QByteArray());
        QVERIFY(bench.form.WaitBox->isVisible());
        QVERIFY(bench.form.Procedure().Active());
        QTest::mouseClick(bench.form.WaitBox->Button1, Qt::LeftButton);
        QVERIFY(bench.endedIdle());
        QVERIFY(bench.form.WaitBox->isHidden());
        QVERIFY(rec.boxes.empty());
    }

    // A greeting that comes after Cancel is dropped; nothing is sent.
    void cancelledProcedureTakesNoLateGreeting() {
        krvsim::Faults faults;
        faults.replyDelayMs = 400;
        EthBench bench(faults);
        QVERIFY(bench.ready());
        BoxRecorder rec;
        bench.start();
        QVERIFY(QTest::qWaitFor(
            [&] { return bench.printer.received(LinkKind::Tcp) == BootRequest(); }));
        QTest::mouseClick(bench.form.WaitBox->Button1, Qt::LeftButton);
        QVERIFY(bench.endedIdle());
        QTest::qWait(900);
        QCOMPARE(bench.frames(), QByteArray());
        QVERIFY(rec.boxes.empty());
        QVERIFY(!bench.form.Timer1->Enabled());
    }

    // ---- the address and port edits ---------------------------------------------------------

    void outOfRangeEditTakesTheFocus_data() {
        QTest::addColumn<QStringList>("octets");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("focused");
        QTest::newRow("first octet 256") << QStringList{"256", "0", "0", "1"} << "62002" << "Edit2";
        QTest::newRow("fourth octet 999") << QStringList{"127", "0", "0", "999"} << "62002"
                                          << "Edit5";
        QTest::newRow("port 65536") << QStringList{"127", "0", "0", "1"} << "65536" << "Edit6";
    }
    void outOfRangeEditTakesTheFocus() {
        QFETCH(QStringList, octets);
        QFETCH(QString, port);
        QFETCH(QString, focused);
        QTemporaryDir dir;
        const QString path = writeFile(dir, "firmware.krvbin", imageFile(1));
        loadeth::TForm1 form;
        form.ChooseFileName = [&] { return path; };
        QTest::mouseClick(form.SpeedButton1, Qt::LeftButton);
        setPrinter(form, octets, port);
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        form.SpeedButton1->setFocus(); // NoFocus: the focus stays where it was
        BoxRecorder rec;
        QTest::mouseClick(form.SpeedButton2, Qt::LeftButton);
        QVERIFY(rec.boxes.empty());
        QCOMPARE(QApplication::focusWidget()->objectName(), focused);
        QVERIFY(form.SpeedButton2->isEnabled());
        QVERIFY(form.Image().Empty()); // nothing else happened: not even the image was loaded
        QVERIFY(!form.IdUDPServer1->Active());
        QVERIFY(form.WaitBox->isHidden());
    }

    void emptyEditEndsTheClickWithTheConversionError() {
        QTemporaryDir dir;
        const QString path = writeFile(dir, "firmware.krvbin", imageFile(1));
        loadeth::TForm1 form;
        form.ChooseFileName = [&] { return path; };
        QTest::mouseClick(form.SpeedButton1, Qt::LeftButton);
        form.Edit4->clear();
        BoxRecorder rec;
        QTest::mouseClick(form.SpeedButton2, Qt::LeftButton);
        QCOMPARE(rec.boxes.size(), size_t(1));
        QCOMPARE(rec.boxes[0].kind, BoxKind::Exception);
        QCOMPARE(rec.boxes[0].text, QStringLiteral("'''' is not a valid integer value"));
        QVERIFY(form.Image().Empty());
        QVERIFY(form.WaitBox->isHidden());
    }

    // ---- the mailbox and the poll, against a printer played by the test -------------------------

    void mailbox_keepsTheLastDatagramWhole() {
        loadeth::TDatagramMailbox mailbox;
        QVERIFY(!mailbox.Take());
        mailbox.Put("SKRV");
        mailbox.Put("OK\1\0");
        QCOMPARE(*mailbox.Take(), QByteArray("OK\1"));
        QVERIFY(!mailbox.Take());
        mailbox.Put(QByteArray(3000, 'E'));
        QCOMPARE(*mailbox.Take(), QByteArray(1024, 'E')); // never more than it holds
        mailbox.Put("SKRV");
        mailbox.Clear();
        QVERIFY(!mailbox.Take());
    }

    void poll_evaluatesWholeDatagramsFromThePrinterOnly() {
        QTcpServer tcp; // the printer's TCP port: takes the boot request
        QVERIFY(tcp.listen(QHostAddress::LocalHost, 0));
        QUdpSocket frames; // the printer's UDP frame port
        QVERIFY(frames.bind(QHostAddress::LocalHost, 0));
        QTemporaryDir dir;
        const QString path = writeFile(dir, "firmware.krvbin", imageFile(3));
        loadeth::TForm1 form(nullptr, loadeth::TBootPorts{frames.localPort(), freeUdpPort()});
        setPrinter(form, {"127", "0", "0", "1"}, QString::number(tcp.serverPort()));
        form.ChooseFileName = [&] { return path; };
        QTest::mouseClick(form.SpeedButton1, Qt::LeftButton);
        BoxRecorder rec;
        QTest::mouseClick(form.SpeedButton2, Qt::LeftButton);
        QVERIFY(form.Procedure().Active());

        // The boot request arrives once the connection is up, and the loader then closes it.
        QVERIFY(tcp.waitForNewConnection(5000));
        QTcpSocket* request = tcp.nextPendingConnection();
        QVERIFY(QTest::qWaitFor([&] { return request->bytesAvailable() >= 2; }));
        QCOMPARE(request->readAll(), BootRequest());
        QVERIFY(QTest::qWaitFor([&] { return request->state() != QAbstractSocket::ConnectedState ||
                                             request->waitForDisconnected(10); }));

        auto pollWith = [&](std::initializer_list<QByteArray> datagrams, std::uint32_t sender) {
            for (const QByteArray& datagram : datagrams)
                form.IdUDPServer1UDPRead(datagram, sender);
            form.Timer2Timer();
        };
        auto nextFrame = [&]() -> QByteArray {
            if (!QTest::qWaitFor([&] { return frames.hasPendingDatagrams(); }, 500))
                return {};
            QByteArray frame(frames.pendingDatagramSize(), '\0');
            frames.readDatagram(frame.data(), frame.size());
            return frame;
        };

        pollWith({"SKR"}, kLoopback); // three bytes: not a reply
        QCOMPARE(nextFrame(), QByteArray());
        QVERIFY(form.WaitBox->isVisible());
        pollWith({"SKRV"}, kLoopback + 1); // 127.0.0.2 is not the printer
        QCOMPARE(nextFrame(), QByteArray());
        pollWith({"SKRV"}, kLoopback);
        QCOMPARE(nextFrame(), BlockFrame(0, testBlock(0)));
        QVERIFY(form.WaitBox->isHidden());
        // Two in one poll interval: only the later one counts.
        pollWith({QByteArray("ER\0\0", 4), QByteArray("OK\0\0", 4)}, kLoopback);
        QCOMPARE(nextFrame(), BlockFrame(1, testBlock(1)));
        QCOMPARE(form.CGauge1->value(), 33);
        pollWith({QByteArray("OK\1\0", 4)}, kLoopback);
        QCOMPARE(nextFrame(), BlockFrame(2, testBlock(2)));
        QCOMPARE(form.CGauge1->value(), 66);
        pollWith({QByteArray("OK\2\0SKRV", 8)}, kLoopback);
        QCOMPARE(nextFrame(), EndFrame());
        QCOMPARE(rec.texts(), QStringList{"Flash programming complete"});
        pollWith({}, kLoopback); // the success is shown once
        QCOMPARE(rec.boxes.size(), size_t(1));
        QVERIFY(form.SpeedButton2->isEnabled());
        QVERIFY(form.CGauge1->isHidden());
    }
};

KRV_TEST_MAIN(TestLoaderEth)
#include "test_loader_eth.moc"
