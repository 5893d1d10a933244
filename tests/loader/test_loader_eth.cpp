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

#include "LoaderTestSupport.h"
#include "LoopbackPorts.h"
#include "ProcessCounts.h"
#include "WindowTestMain.h"
#include "flash/BootProtocol.h"
#include "loader/EthMain.h"
#include "zsocket/Zsocket.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>

using namespace krvload;
using krvsim::LinkKind;

// ---- failures the system would give, on request ----------------------------------------------
// The loader's own calls of socket(), connect() and sendto() pass through here: a test can make
// one of them fail the way the system makes it fail, with everything else real.
namespace {

// The boot connection, the channel's listener and the mailbox poll belong to the window's
// session and its boot channel; a test finds them by their object names.
TZSocket* bootSocketOf(const loadeth::TForm1& form) {
    return partNamed<TZSocket>(form, "ZSocket1");
}
TUdpServer* listenerOf(const loadeth::TForm1& form) {
    return partNamed<TUdpServer>(form, "IdUDPServer1");
}
TTimer* mailboxPollOf(const loadeth::TForm1& form) {
    return partNamed<TTimer>(form, "Timer2");
}
std::atomic<int> streamSocketErrno{0};  // socket(AF_INET, SOCK_STREAM) fails with it
std::atomic<int> connectErrno{0};       // connect() fails with it
std::atomic<bool> loseEndFrames{false}; // sendto() of an end frame fails (ENOBUFS)

template <typename Fn> Fn nextSymbol(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C" int socket(int domain, int type, int protocol) {
    static const auto real = nextSymbol<int (*)(int, int, int)>("socket");
    if (const int failure = streamSocketErrno.load();
        failure != 0 && domain == AF_INET && (type & 0xF) == SOCK_STREAM) {
        errno = failure;
        return -1;
    }
    return real(domain, type, protocol);
}

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
    static const auto real = nextSymbol<int (*)(int, const sockaddr*, socklen_t)>("connect");
    if (const int failure = connectErrno.load(); failure != 0) {
        errno = failure;
        return -1;
    }
    return real(fd, address, length);
}

extern "C" ssize_t sendto(int fd, const void* bytes, size_t length, int flags,
                          const sockaddr* address, socklen_t addressLength) {
    static const auto real =
        nextSymbol<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>(
            "sendto");
    if (loseEndFrames && length == size_t(kFrameBytes) &&
        QByteArrayView(static_cast<const char*>(bytes), 2) == "WR") {
        errno = ENOBUFS;
        return -1;
    }
    return real(fd, bytes, length, flags, address, addressLength);
}

namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;

// A UDP port free right now on the loopback interface.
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
        return form.SpeedButton2->isEnabled() && form.CGauge1->isHidden() && !form.Flashing();
    }

    std::uint16_t replyPort;
    Printer printer;
    QTemporaryDir dir;
    QString imagePath;
    loadeth::TForm1 form;
};

// Stands between the printer's replies and the loader on 127.0.0.1, as a bad network would:
// it loses one reply, doubles every reply, or doubles every reply and lets the copy arrive only
// after the next reply (a late duplicate, overtaken). Its own thread; frames go past it.
class LossyRelay {
public:
    enum class Fault { lose_third_reply, duplicate, late_duplicate };

    LossyRelay(Fault fault, std::uint16_t loaderPort) : fault_(fault), loaderPort_(loaderPort) {
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local = loopback(0);
        ::bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        socklen_t length = sizeof local;
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { relay(); });
    }
    ~LossyRelay() {
        const std::uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        thread_.join();
        ::close(socket_);
        ::close(stop_);
    }
    std::uint16_t port() const { return port_; }

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(kLoopback);
        address.sin_port = htons(port);
        return address;
    }
    void forward(const QByteArray& datagram) {
        const sockaddr_in to = loopback(loaderPort_);
        ::sendto(socket_, datagram.constData(), size_t(datagram.size()), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    void relay() {
        QByteArray held; // late_duplicate: the copy that waits for the next reply
        for (int replies = 1;; ++replies) {
            pollfd watched[2] = {{socket_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0 || watched[1].revents != 0)
                return;
            char buffer[2048];
            const ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
            if (got < 0)
                return;
            const QByteArray datagram(buffer, got);
            switch (fault_) {
            case Fault::lose_third_reply:
                if (replies != 3)
                    forward(datagram);
                break;
            case Fault::duplicate:
                forward(datagram);
                forward(datagram);
                break;
            case Fault::late_duplicate:
                forward(datagram);
                if (!held.isEmpty())
                    forward(held);
                held = datagram;
                break;
            }
        }
    }

    const Fault fault_;
    const std::uint16_t loaderPort_;
    int socket_ = -1;
    int stop_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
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
        QVERIFY(mailboxPollOf(form)->Enabled());
        QCOMPARE(mailboxPollOf(form)->Interval(), 50);
        QVERIFY(!replyCountdownOf(form)->Enabled());
        QVERIFY(!listenerOf(form)->Active());
        QVERIFY(!form.SpeedButton2->isEnabled());
        QCOMPARE(bootSocketOf(form)->ReadNotification(), TReadNotification::peeking);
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
        QVERIFY(!replyCountdownOf(bench.form)->Enabled());
        QVERIFY(bootSocketOf(bench.form)->State() != TZSocket::kStateConnected); // TCP closed
        QCOMPARE(bench.printer.received(LinkKind::Tcp), BootRequest());
        QVERIFY(QTest::qWaitFor([&] { return bench.frames() == framesOf(blocksSent, endFrame); }));
        QTest::qWait(200); // a few polls: nothing more goes out
        QCOMPARE(bench.frames(), framesOf(blocksSent, endFrame));
        QCOMPARE(bench.printer.sim->State().firmwareUpdates, endFrame ? 1 : 0);
        if (endFrame)
            QCOMPARE(bench.printer.firmware(), testBlocks(3));
    }

    // A file that ends inside a block (cut short while copied) is flashed only when the user
    // says so; "No" opens nothing, "Yes" flashes its whole blocks.
    void imageEndingInsideABlockAsksFirst_data() { addAnswerRows(); }
    void imageEndingInsideABlockAsksFirst() {
        QFETCH(bool, answerYes);
        EthBench bench;
        QVERIFY(bench.ready());
        const QByteArray cut = imageFile(3, 0).left(6 + 2 * 274 + 100); // 100 bytes into block 2
        writeFile(bench.dir, "firmware.krvbin", cut);
        BoxRecorder rec;
        rec.answerYes = answerYes;
        bench.start();
        QVERIFY(!rec.boxes.empty());
        QCOMPARE(rec.boxes[0].kind, BoxKind::Question);
        QCOMPARE(rec.boxes[0].caption, bench.form.windowTitle());
        QCOMPARE(rec.boxes[0].text,
                 QStringLiteral("Файл (654 байт) обрывается внутри блока 2 (98 байт из 274): "
                                "возможно, он скопирован не полностью. Всё равно загрузить "
                                "прошивку?"));
        if (!answerYes) {
            QCOMPARE(rec.boxes.size(), size_t(1));
            QVERIFY(!bench.form.Flashing());
            QTest::qWait(300);
            QCOMPARE(bench.printer.received(LinkKind::Tcp), QByteArray());
            return;
        }
        QVERIFY(waitForBox(rec, kCompleteText, 20000));
        // The end frame has left the window's socket; the emulator takes it on its own thread.
        QTRY_COMPARE_WITH_TIMEOUT(bench.frames(), framesOf({0, 1}, true), 5000);
    }

    // "Загрузить" again in the middle of a flash, with a file cut inside a block whose question
    // stays open while the first flash goes on. "No": the first flash ends as it began. "Yes":
    // it ends before the second image takes its place, and no frame of either image follows.
    // The printer never holds blocks of both.
    void startAgainMidFlashNeverMixesImages_data() { addAnswerRows(); }
    void startAgainMidFlashNeverMixesImages() {
        QFETCH(bool, answerYes);
        EthBench bench(midFlashFaults());
        QVERIFY(bench.ready());
        BoxRecorder rec;
        QVERIFY(pressLoadAgainMidFlash(bench, rec, answerYes));
        if (answerYes)
            expectFirstFlashEndedForTheSecond(bench, rec, [&] { return bench.frames(); });
        else
            expectFirstFlashWhole(bench, rec);
    }

    // A second procedure in the same run keeps the UDP binding of the first.
    void secondStartKeepsTheBinding() {
        EthBench bench;
        QVERIFY(bench.ready());
        BoxRecorder rec;
        bench.start();
        QVERIFY(waitForBox(rec, "Flash programming complete"));
        QCOMPARE(bench.form.PrinterAddress(), QStringLiteral("127.0.0.1"));
        const std::uint16_t bound = listenerOf(bench.form)->BoundPort();
        QCOMPARE(bound, bench.replyPort);
        QVERIFY(QTest::qWaitFor([&] { return bench.printer.sim->State().firmwareUpdates == 1; }));
        rec.clear();
        bench.printer.sim->ClearReceived();
        bench.start();
        QVERIFY(waitForBox(rec, "Flash programming complete"));
        QVERIFY(QTest::qWaitFor([&] { return bench.printer.sim->State().firmwareUpdates == 2; }));
        QCOMPARE(bench.frames(), framesOf({0, 1, 2}, true));
        QCOMPARE(listenerOf(bench.form)->BoundPort(), bound);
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
        QVERIFY(bench.form.Flashing());
        QTest::mouseClick(bench.form.WaitBox->Button1, Qt::LeftButton);
        QVERIFY(bench.endedIdle());
        QVERIFY(bench.form.WaitBox->isHidden());
        QCOMPARE(headlines(rec), QStringList{kSwitchOffAndOnText}); // Cancel's word alone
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
        // Only the word that the printer may sit in its bootloader; no late greeting's box.
        QCOMPARE(headlines(rec), QStringList{krvload::kSwitchOffAndOnText});
        QVERIFY(!replyCountdownOf(bench.form)->Enabled());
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
        QVERIFY(!listenerOf(form)->Active());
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

    // ---- starting over, early connect failures, lost frames ----------------------------------

    // "Загрузить" again in the middle of a transfer: the running one ends first, and the old
    // transfer's answer that comes afterwards does not count for the new image.
    void startAgainMidTransferNeverMixesImages() {
        HandPrinter printer;
        BoxRecorder rec;
        printer.start();
        loadeth::TForm1& form = printer.form;
        printer.poll({"SKRV"});
        QCOMPARE(printer.nextFrame(), BlockFrame(0, testBlock(0)));
        QByteArray blocks = testBlocks(3);
        std::reverse(blocks.begin(), blocks.end()); // other bytes in every block
        const QString second =
            writeFile(printer.dir, "second.krvbin",
                      QByteArray(kImageMagic) + blocks + QByteArray(kTrailerBytes, '\x5A'));
        form.ChooseFileName = [second] { return second; };
        QTest::mouseClick(form.SpeedButton1, Qt::LeftButton);
        printer.start();
        QVERIFY(form.Flashing());
        QVERIFY(form.WaitBox->isVisible());
        printer.poll({QByteArray("OK\0\0", 4)}); // the old transfer's answer to block 0
        QCOMPARE(printer.nextFrame(), QByteArray());
        QCOMPARE(form.CGauge1->value(), 0); // no block counted as acknowledged
        printer.poll({"SKRV"});
        QCOMPARE(printer.nextFrame(), BlockFrame(0, blocks.first(kBlockBytes)));
        QVERIFY(rec.boxes.empty());
        QTest::mouseClick(form.WaitBox->Button1, Qt::LeftButton);
    }

    // ZConnect can fail before a connection attempt exists (no descriptor left, an address
    // the system refuses): "Cannot open connection", and the next start connects anew and
    // flashes.
    void earlyConnectFailureThenTheNextStartWorks_data() {
        QTest::addColumn<int>("socketErrno");
        QTest::addColumn<int>("connectErrno");
        QTest::newRow("EMFILE: no descriptor left") << EMFILE << 0;
        QTest::newRow("EADDRNOTAVAIL") << 0 << EADDRNOTAVAIL;
        QTest::newRow("EPERM: refused by a filter") << 0 << EPERM;
        QTest::newRow("EACCES") << 0 << EACCES;
    }
    void earlyConnectFailureThenTheNextStartWorks() {
        QFETCH(int, socketErrno);
        QFETCH(int, connectErrno);
        EthBench bench;
        QVERIFY(bench.ready());
        BoxRecorder rec;
        streamSocketErrno = socketErrno;
        ::connectErrno = connectErrno;
        bench.start();
        streamSocketErrno = 0;
        ::connectErrno = 0;
        QCOMPARE(headlines(rec), QStringList{"Cannot open connection"});
        QVERIFY(!bench.form.Flashing());
        QVERIFY(bench.form.WaitBox->isHidden());
        QVERIFY(bench.form.SpeedButton2->isEnabled());
        rec.clear();
        bench.start();
        QVERIFY(waitForBox(rec, kCompleteText));
        QCOMPARE(rec.boxes.size(), size_t(1));
        QVERIFY(QTest::qWaitFor([&] { return bench.printer.sim->State().firmwareUpdates == 1; }));
        QCOMPARE(bench.printer.firmware(), testBlocks(3));
    }

    // The end frame does not leave: the printer never got it, so this is no success.
    void lostEndFrameIsAnError() {
        EthBench bench;
        QVERIFY(bench.ready());
        BoxRecorder rec;
        loseEndFrames = true;
        bench.start();
        const bool ended = waitForBox(rec, "Flash programming Error ");
        loseEndFrames = false;
        QVERIFY(ended);
        QCOMPARE(headlines(rec), QStringList{"Flash programming Error "});
        QCOMPARE(rec.boxes[0].caption, QStringLiteral("ERROR"));
        QVERIFY(bench.endedIdle());
        QVERIFY(!replyCountdownOf(bench.form)->Enabled());
        QCOMPARE(bench.frames(), framesOf({0, 1, 2}, false));
        QCOMPARE(bench.printer.sim->State().firmwareUpdates, 0);
    }

    // A datagram is taken when it arrives, not at the next poll: with the poll stopped the
    // flash still runs to its end.
    void datagramIsEvaluatedWhenItArrives() {
        EthBench bench;
        QVERIFY(bench.ready());
        BoxRecorder rec;
        mailboxPollOf(bench.form)->SetEnabled(false);
        bench.start();
        QVERIFY(waitForBox(rec, kCompleteText));
        QVERIFY(QTest::qWaitFor([&] { return bench.printer.sim->State().firmwareUpdates == 1; }));
        QCOMPARE(bench.printer.firmware(), testBlocks(3));
    }

    // A bad network between the printer's replies and the loader: each run ends in its message,
    // leaves no descriptor and no thread behind once the window is gone, and success is shown
    // only over the whole image.
    void badNetworkEndsCleanly_data() {
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("message");
        QTest::newRow("a reply lost") << int(LossyRelay::Fault::lose_third_reply) << kTimeOutText;
        QTest::newRow("every reply twice") << int(LossyRelay::Fault::duplicate) << kCompleteText;
        QTest::newRow("copies overtaken by the next reply")
            << int(LossyRelay::Fault::late_duplicate) << kCompleteText;
    }
    void badNetworkEndsCleanly() {
        QFETCH(int, fault);
        QFETCH(QString, message);
        const std::uint16_t loaderPort = freeUdpPort();
        LossyRelay relay(LossyRelay::Fault(fault), loaderPort);
        krvsim::SimOptions options;
        options.tcp = true;
        options.tcpPort = 0;
        options.bootPort = 0;
        options.bootReplyPort = relay.port();
        Printer printer(options);
        QVERIFY2(printer.started, qPrintable(printer.error));
        QTemporaryDir dir;
        const QString path = writeFile(dir, "firmware.krvbin", imageFile(3));
        const int descriptors = openDescriptorCount(Descriptors::notFiles);
        const int threads = threadCount();
        BoxRecorder rec;
        {
            loadeth::TForm1 form(nullptr, loadeth::TBootPorts{printer.sim->BootPort(), loaderPort});
            setPrinter(form, {"127", "0", "0", "1"}, QString::number(printer.sim->TcpPort()));
            form.ChooseFileName = [&] { return path; };
            QTest::mouseClick(form.SpeedButton1, Qt::LeftButton);
            QTest::mouseClick(form.SpeedButton2, Qt::LeftButton);
            QVERIFY(waitForBox(rec, message, 20000));
            QCOMPARE(rec.boxes.size(), size_t(1));
            QVERIFY(!form.Flashing());
            QVERIFY(bootSocketOf(form)->SocketHandle() == kNoSocket);
        }
        QTRY_COMPARE_WITH_TIMEOUT(openDescriptorCount(Descriptors::notFiles), descriptors, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(threadCount(), threads, 10000);
        if (message == kCompleteText) {
            QVERIFY(QTest::qWaitFor([&] { return printer.sim->State().firmwareUpdates == 1; }));
            QCOMPARE(printer.firmware(), testBlocks(3));
        } else {
            QCOMPARE(printer.sim->State().firmwareUpdates, 0);
        }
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
        QVERIFY(printer.form.Flashing());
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

        printer.poll({QByteArray("OK\0\0", 4)}); // no block frame is outstanding yet
        QCOMPARE(printer.nextFrame(), QByteArray());
        QVERIFY(form.WaitBox->isVisible());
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
        QCOMPARE(headlines(rec), QStringList{"Flash programming complete"});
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
        QCOMPARE(headlines(rec), QStringList{"Flash programming Error "});
        QVERIFY(printer.form.WaitBox->isVisible());
        QVERIFY(!replyCountdownOf(printer.form)->Enabled());
        QVERIFY(printer.form.SpeedButton2->isEnabled());
        QTest::mouseClick(printer.form.WaitBox->Button1, Qt::LeftButton);
        QVERIFY(printer.form.WaitBox->isHidden());
        QCOMPARE(rec.boxes.size(), size_t(1));
    }

    // "Загрузить" again with a file that has gone since "..." chose it: the press fails
    // ("Cannot open input file", the button off) and the procedure already running goes on
    // from its own image, with its wait box and its Cancel.
    void failedLoadLeavesTheRunningProcedure() {
        HandPrinter printer;
        BoxRecorder rec;
        printer.start();
        loadeth::TForm1& form = printer.form;
        const QString gone = writeFile(printer.dir, "gone.krvbin", imageFile(1));
        form.ChooseFileName = [gone] { return gone; };
        QTest::mouseClick(form.SpeedButton1, Qt::LeftButton);
        QVERIFY(QFile::remove(gone));
        QTest::mouseClick(form.SpeedButton2, Qt::LeftButton);
        QCOMPARE(headlines(rec), QStringList{"Cannot open input file"});
        QVERIFY(!form.SpeedButton2->isEnabled());
        QVERIFY(form.Flashing());
        QVERIFY(form.WaitBox->isVisible());
        printer.poll({"SKRV"});
        QCOMPARE(printer.nextFrame(), BlockFrame(0, testBlock(0)));
        QTest::mouseClick(form.WaitBox->Button1, Qt::LeftButton);
        QVERIFY(form.SpeedButton2->isEnabled());
    }

    // Cancel after the boot request went: the wait box is gone before the advice shows, so no
    // countdown that stopped stays on screen behind the box.
    void cancelClosesTheWaitBoxBeforeTheAdvice() {
        HandPrinter printer;
        BoxRecorder rec;
        QList<bool> waitBoxShownUnderBox;
        recordWaitBoxUnderBoxes(rec, printer.form.WaitBox, waitBoxShownUnderBox);
        printer.start();
        QVERIFY(printer.form.WaitBox->isVisible());
        QTest::mouseClick(printer.form.WaitBox->Button1, Qt::LeftButton);
        QCOMPARE(headlines(rec), QStringList{kSwitchOffAndOnText});
        QCOMPARE(waitBoxShownUnderBox, QList<bool>{false});
        QVERIFY(printer.form.WaitBox->isHidden());
    }

    // Nobody listens on the printer's TCP port: nothing is shown, the procedure waits for the
    // greeting as usual, until Cancel or its countdown ends it. The boot request never left,
    // so the box then says that nothing reached the printer, not that it must be switched off
    // and on.
    void refusedBootConnectionShowsNothing_data() {
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QString>("box");
        QTest::newRow("Cancel") << true << kNothingReachedText;
        QTest::newRow("time-out") << false << kTimeOutText + "\n\n" + kNothingReachedText;
    }
    void refusedBootConnectionShowsNothing() {
        QFETCH(bool, cancel);
        QFETCH(QString, box);
        HandPrinter printer;
        printer.tcp.close();
        BoxRecorder rec;
        printer.start();
        QVERIFY(QTest::qWaitFor(
            [&] { return bootSocketOf(printer.form)->State() != TZSocket::kStateConnected; }));
        QVERIFY(rec.boxes.empty());
        QVERIFY(printer.form.Flashing());
        QVERIFY(replyCountdownOf(printer.form)->Enabled());
        QVERIFY(printer.form.WaitBox->isVisible());
        if (cancel)
            QTest::mouseClick(printer.form.WaitBox->Button1, Qt::LeftButton);
        for (std::uint32_t tick = 0; tick < kGreetingCountdownTicks && rec.boxes.empty(); ++tick)
            printer.form.Timer1Timer();
        QCOMPARE(rec.texts(), QStringList{box});
    }

    void replyPortInUseIsReportedBeforeAnythingStarts() {
        QUdpSocket holder;
        QVERIFY(holder.bind(QHostAddress::AnyIPv4, 0));
        HandPrinter printer(holder.localPort());
        BoxRecorder rec;
        printer.start();
        QCOMPARE(headlines(rec),
                 QStringList{QStringLiteral("Cannot open UDP port %1").arg(holder.localPort())});
        QCOMPARE(rec.boxes[0].caption, QStringLiteral("ERROR"));
        QVERIFY(!printer.form.Flashing());
        QVERIFY(printer.form.WaitBox->isHidden());
        QVERIFY(printer.form.SpeedButton2->isEnabled());
        QVERIFY(!printer.tcp.waitForNewConnection(100)); // no boot request
    }

    // A bootloader that keeps starting over: "Flash programming Error " stays the box's first
    // line, the reason follows, then what to do.
    void startingOverTooOftenIsSaid() {
        krvsim::Faults faults;
        faults.greetingEveryBlocks = 2;
        EthBench bench(faults);
        QVERIFY(bench.ready());
        BoxRecorder rec;
        bench.start();
        QVERIFY(QTest::qWaitFor([&] { return !rec.boxes.empty(); }, 20000));
        QCOMPARE(rec.texts(), QStringList{"Flash programming Error \n\n" + kStartedOverText +
                                          "\n\n" + kSwitchOffAndOnText});
    }
};

KRV_WINDOW_TEST_MAIN(TestLoaderEth)
#include "test_loader_eth.moc"
