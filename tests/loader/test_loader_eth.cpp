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

#include "loader/BootProtocol.h"
#include "loader/EthMain.h"
#include "LoaderTestSupport.h"
#include "TestMain.h"
#include "zsocket/Zsocket.h"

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

// A printer played by the test on 127.0.0.1: a TCP port that takes the boot request and a UDP
// port that takes the frames. Its replies are handed to the window's read event directly and
// the poll is run by hand, so what one poll sees is exactly what the test gave it.
struct HandPrinter {
    explicit HandPrinter(std::uint16_t replyPort = freeUdpPort())
        : form(nullptr, loadeth::TBootPorts{bindFramePort(), replyPort}) {
        tcp.listen(QHostAddress::LocalHost, 0);
        const QString path = writeFile(dir, "firmware.krvbin", imageFile(3));
        setPrinter(form, {"127", "0", "0", "1"}, QString::number(tcp.serverPort()));
        form.ChooseFileName = [path] { return path; };
        QTest::mouseClick(form.SpeedButton1, Qt::LeftButton);
    }
    std::uint16_t bindFramePort() {
        frames.bind(QHostAddress::LocalHost, 0);
        return frames.localPort();
    }
    void start() { QTest::mouseClick(form.SpeedButton2, Qt::LeftButton); }
    void poll(std::initializer_list<QByteArray> datagrams, std::uint32_t sender = kLoopback) {
        for (const QByteArray& datagram : datagrams)
            form.IdUDPServer1UDPRead(datagram, sender);
        form.Timer2Timer();
    }
    // The next frame the loader sent, or "" when none comes.
    QByteArray nextFrame() {
        if (!QTest::qWaitFor([&] { return frames.hasPendingDatagrams(); }, 500))
            return {};
        QByteArray frame(frames.pendingDatagramSize(), '\0');
        frames.readDatagram(frame.data(), frame.size());
        return frame;
    }

    QTcpServer tcp;
    QUdpSocket frames;
    QTemporaryDir dir;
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

    // Each way a procedure ends, against the emulator on 127.0.0.1: the one box, the boot
    // request over TCP, the frames over UDP, "Загрузить" enabled and the gauge hidden.
    void procedureAgainstTheEmulator_data() {
        addProcedureRows("Flash programming Error ", TReplyTransport::datagrams);
    }
    void procedureAgainstTheEmulator() {
        QFETCH(krvsim::Faults, faults);
        QFETCH(QString, message);
        QFETCH(QString, caption);
        QFETCH(QList<int>, blocksSent);
        QFETCH(bool, endFrame);
        EthBench bench(faults);
        QVERIFY2(bench.ready(), qPrintable(bench.printer.error));
        BoxRecorder rec;
        bench.start();
        QVERIFY(waitForBox(rec, message, 20000));
        QCOMPARE(rec.boxes.size(), size_t(1));
        QCOMPARE(rec.boxes[0].caption, caption);
        QVERIFY(bench.endedIdle());
        QVERIFY(!bench.form.Timer1->Enabled());
        QVERIFY(bench.form.ZSocket1->State() != TZSocket::kStateConnected); // TCP closed
        QCOMPARE(bench.printer.received(LinkKind::Tcp), BootRequest());
        QVERIFY(QTest::qWaitFor([&] { return bench.frames() == framesOf(blocksSent, endFrame); }));
        QTest::qWait(200); // a few polls: nothing more goes out
        QCOMPARE(bench.frames(), framesOf(blocksSent, endFrame));
        QCOMPARE(bench.printer.sim->State().firmwareUpdates, endFrame ? 1 : 0);
        if (endFrame)
            QCOMPARE(bench.printer.firmware(), testBlocks(3));
    }

    // A second procedure in the same run keeps the UDP binding of the first.
    void secondStartKeepsTheBinding() {
        EthBench bench;
        QVERIFY(bench.ready());
        BoxRecorder rec;
        bench.start();
        QVERIFY(waitForBox(rec, "Flash programming complete"));
        QCOMPARE(bench.form.PrinterAddress(), QStringLiteral("127.0.0.1"));
        const std::uint16_t bound = bench.form.IdUDPServer1->BoundPort();
        QCOMPARE(bound, bench.replyPort);
        QVERIFY(QTest::qWaitFor([&] { return bench.printer.sim->State().firmwareUpdates == 1; }));
        rec.clear();
        bench.printer.sim->ClearReceived();
        bench.start();
        QVERIFY(waitForBox(rec, "Flash programming complete"));
        QVERIFY(QTest::qWaitFor([&] { return bench.printer.sim->State().firmwareUpdates == 2; }));
        QCOMPARE(bench.frames(), framesOf({0, 1, 2}, true));
        QCOMPARE(bench.form.IdUDPServer1->BoundPort(), bound);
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
        QVERIFY(QTest::qWaitFor([&] { return bench.printer.logged("-> 53 4B 52 56"); }));
        QTest::qWait(500); // the greeting has left; ten polls have passed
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
        QTest::newRow("first octet 256") << QStringList{"256", "0", "0", "1"} << "62002"
                                         << "Edit2";
        QTest::newRow("fourth octet 999") << QStringList{"127", "0", "0", "999"} << "62002"
                                          << "Edit5";
        QTest::newRow("port 65536") << QStringList{"127", "0", "0", "1"} << "65536"
                                    << "Edit6";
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
        HandPrinter printer;
        BoxRecorder rec;
        printer.start();
        QVERIFY(printer.form.Procedure().Active());
        // The boot request arrives once the connection is up, and the loader then closes it.
        QVERIFY(printer.tcp.waitForNewConnection(5000));
        QTcpSocket* request = printer.tcp.nextPendingConnection();
        QVERIFY(QTest::qWaitFor([&] { return request->bytesAvailable() >= 2; }));
        QCOMPARE(request->readAll(), BootRequest());
        QVERIFY(QTest::qWaitFor([&] {
            return request->state() != QAbstractSocket::ConnectedState ||
                   request->waitForDisconnected(10);
        }));
        loadeth::TForm1& form = printer.form;

        printer.poll({"SKR"}); // three bytes: not a reply
        QCOMPARE(printer.nextFrame(), QByteArray());
        QVERIFY(form.WaitBox->isVisible());
        printer.poll({"SKRV"}, kLoopback + 1); // 127.0.0.2 is not the printer
        QCOMPARE(printer.nextFrame(), QByteArray());
        printer.poll({"SKRV"});
        QCOMPARE(printer.nextFrame(), BlockFrame(0, testBlock(0)));
        QVERIFY(form.WaitBox->isHidden());
        // Two in one poll interval: only the later one counts.
        printer.poll({QByteArray("ER\0\0", 4), QByteArray("OK\0\0", 4)});
        QCOMPARE(printer.nextFrame(), BlockFrame(1, testBlock(1)));
        QCOMPARE(form.CGauge1->value(), 33);
        printer.poll({QByteArray("OK\1\0", 4)});
        QCOMPARE(printer.nextFrame(), BlockFrame(2, testBlock(2)));
        QCOMPARE(form.CGauge1->value(), 66);
        printer.poll({QByteArray("OK\2\0SKRV", 8)});
        QCOMPARE(printer.nextFrame(), EndFrame());
        QCOMPARE(rec.texts(), QStringList{"Flash programming complete"});
        printer.poll({}); // the success is shown once
        QCOMPARE(rec.boxes.size(), size_t(1));
        QVERIFY(form.SpeedButton2->isEnabled());
        QVERIFY(form.CGauge1->isHidden());
    }

    // An error reply before the greeting leaves the wait box open, its countdown stopped,
    // until Cancel.
    void errorReplyBeforeTheGreetingLeavesTheWaitBox() {
        HandPrinter printer;
        BoxRecorder rec;
        printer.start();
        printer.poll({QByteArray("ER\0\0", 4)});
        QCOMPARE(rec.texts(), QStringList{"Flash programming Error "});
        QVERIFY(printer.form.WaitBox->isVisible());
        QVERIFY(!printer.form.Timer1->Enabled());
        QVERIFY(printer.form.SpeedButton2->isEnabled());
        QTest::mouseClick(printer.form.WaitBox->Button1, Qt::LeftButton);
        QVERIFY(printer.form.WaitBox->isHidden());
        QCOMPARE(rec.boxes.size(), size_t(1));
    }

    // Nobody listens on the printer's TCP port: nothing is shown, the procedure waits for the
    // greeting as usual (and its countdown would end it).
    void refusedBootConnectionShowsNothing() {
        HandPrinter printer;
        printer.tcp.close();
        BoxRecorder rec;
        printer.start();
        QVERIFY(QTest::qWaitFor(
            [&] { return printer.form.ZSocket1->State() != TZSocket::kStateConnected; }));
        QVERIFY(rec.boxes.empty());
        QVERIFY(printer.form.Procedure().Active());
        QVERIFY(printer.form.Timer1->Enabled());
        QVERIFY(printer.form.WaitBox->isVisible());
        QTest::mouseClick(printer.form.WaitBox->Button1, Qt::LeftButton);
    }

    void replyPortInUseIsReportedBeforeAnythingStarts() {
        QUdpSocket holder;
        QVERIFY(holder.bind(QHostAddress::AnyIPv4, 0));
        HandPrinter printer(holder.localPort());
        BoxRecorder rec;
        printer.start();
        QCOMPARE(rec.texts(),
                 QStringList{QStringLiteral("Cannot open UDP port %1").arg(holder.localPort())});
        QCOMPARE(rec.boxes[0].caption, QStringLiteral("ERROR"));
        QVERIFY(!printer.form.Procedure().Active());
        QVERIFY(printer.form.WaitBox->isHidden());
        QVERIFY(printer.form.SpeedButton2->isEnabled());
        QVERIFY(!printer.tcp.waitForNewConnection(100)); // no boot request
    }
};

KRV_TEST_MAIN(TestLoaderEth)
#include "test_loader_eth.moc"
