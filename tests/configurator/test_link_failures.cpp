// The configurator's connection failures, through the real window on the offscreen platform:
// a serial port that cannot be opened says why in the box's detail, in Russian from the string
// table with the system's words after it, and traces it through its logging category (nothing
// goes to stderr); a TCP connect that fails or goes unanswered gives the button back, and
// retrying leaves no sockets behind.

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CategoryWatch.h"
#include "LineHold.h"
#include "LoopbackPorts.h"
#include "ProcessCounts.h"
#include "PtyPair.h"
#include "SimFixture.h"
#include "SocketTestSupport.h"
#include "TalkingDevice.h"
#include "WindowTestMain.h"
#include "configurator/Main.h"
#include "printer/StringTable.h"
#include "toolkit/core/Messages.h"
#include "toolkit/widgets/MessageBox.h"
#include "zcomm/Zcomm.h"

namespace {

const QString kCannotConnect = QStringLiteral("Невозможно установить соединение!!!!");
const QString kPrinterSilent = QStringLiteral("Принтер не отвечает!!!!");
constexpr uid_t kNobodyUid = 65534;

// A pseudo-terminal offered as /dev/<name>, so that the connection page can pick it.
struct PtyUnderDev {
    PtyUnderDev() : name(QStringLiteral("ttyKRVf%1").arg(getpid())) {
        linked = pty.isOpen() && ::symlink(pty.slavePath().constData(), path().constData()) == 0;
    }
    ~PtyUnderDev() {
        if (linked)
            ::unlink(path().constData());
    }
    QByteArray path() const { return ("/dev/" + name).toLocal8Bit(); }
    PtyPair pty;
    QString name;
    bool linked = false;
};

// Everything written to stderr during its lifetime, for the text a failure leaves there.
class StderrCapture {
public:
    StderrCapture() {
        file_.open();
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(file_.handle(), STDERR_FILENO);
    }
    ~StderrCapture() { restore(); }
    QString text() {
        restore();
        QFile read(file_.fileName());
        read.open(QIODevice::ReadOnly);
        return QString::fromLocal8Bit(read.readAll());
    }

private:
    void restore() {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    QTemporaryFile file_;
    int saved_ = -1;
};

QString systemWords(int error) {
    return QString::fromLocal8Bit(strerror(error));
}

void chooseEthernet(TForm1& form, std::uint16_t port) {
    form.ComboBox1->setCurrentIndex(TForm1::kEthernetInterface);
    form.ComboBox1Change();
    form.Edit8->setText("127.0.0.1");
    form.Edit9->setText(QString::number(port));
}

// Clicks connect and waits until the attempt's outcome gave the button back.
bool connectAndWaitForOutcome(TForm1& form, int waitMs) {
    QTest::mouseClick(form.HeaderControl1, Qt::LeftButton);
    return QTest::qWaitFor([&] { return form.HeaderControl1->isVisible(); }, waitMs);
}

void pickPort(TForm1& form, const QString& name) {
    form.ComboBox2->addItem(name);
    form.ComboBox2->setCurrentIndex(form.ComboBox2->count() - 1);
}

} // namespace

class TestLinkFailures : public QObject {
    Q_OBJECT

private slots:
    // The box keeps its text; the cause goes with it as detail, in Russian (%1 the port), the
    // system's words for the error on the line after it; the detail is traced, not printed.
    void serialOpenFailureSaysWhy_data() {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("systemError");
        QTest::newRow("missing") << "missing"
                                 << "Порт %1 не найден. Проверьте имя порта и подключение адаптера."
                                 << ENOENT;
        QTest::newRow("busy") << "busy"
                              << "Порт %1 занят другой программой. Закройте её и повторите попытку."
                              << EBUSY;
        // The advice fits the device: joining dialout helps only where the device is dialout's.
        QTest::newRow("permission")
            << "permission"
            << "Нет доступа к порту %1. Добавьте пользователя в группу dialout (sudo usermod -aG "
               "dialout $USER) и войдите в систему заново."
            << EACCES;
        QTest::newRow("permission, a device not dialout's")
            << "permission, not dialout"
            << "Нет доступа к порту %1. Устройство принадлежит пользователю root, группе "
            << EACCES;
    }
    void serialOpenFailureSaysWhy() {
        QFETCH(QString, cause);
        QFETCH(QString, expected);
        QFETCH(int, systemError);
        PtyUnderDev port;
        QVERIFY(port.linked);
        TZComm holder;
        holder.Port = port.path();
        BoxRecorder boxes;
        TForm1 form;
        if (cause == "missing") {
            pickPort(form, QStringLiteral("ttyKRVmissing%1").arg(getpid()));
        } else {
            pickPort(form, port.name);
        }
        if (cause == "busy")
            QCOMPARE(holder.OpenConnection(), 1);
        const bool permission = cause.startsWith("permission");
        if (permission) {
            if (::getuid() != 0)
                QSKIP("needs root to click as another user");
            const group* dialout = ::getgrnam("dialout");
            QVERIFY(dialout);
            const gid_t owner = cause == "permission" ? dialout->gr_gid : gid_t(-1);
            QCOMPARE(::chown(port.pty.slavePath().constData(), uid_t(-1), owner), 0);
            QCOMPARE(::chmod(port.pty.slavePath().constData(), 0600), 0);
        }
        const CategoryWatch trace("krv.config");
        StderrCapture stderrText;
        if (permission)
            QCOMPARE(::setresuid(uid_t(-1), kNobodyUid, uid_t(-1)), 0);
        QTest::mouseClick(form.HeaderControl1, Qt::LeftButton);
        if (permission)
            QCOMPARE(::setresuid(uid_t(-1), 0, uid_t(-1)), 0);
        const QString written = stderrText.text();

        QVERIFY(!form.TransportIsOpen());
        QCOMPARE(boxes.texts(), QStringList{kCannotConnect});
        const QString detail = boxes.boxes.front().detail;
        const QStringList lines = detail.split(u'\n');
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].startsWith(expected.arg(form.SerialDevicePath())), qPrintable(detail));
        if (cause == "permission, not dialout")
            QVERIFY2(lines[0].endsWith(", права доступа crw-------.") &&
                         !lines[0].contains("dialout"),
                     qPrintable(detail));
        QCOMPARE(lines[1], systemWords(systemError));
        // Traced through the window's category, never written to stderr by the window itself.
        QVERIFY2(trace.lines().join(u'\n').contains(detail), qPrintable(trace.lines().join(u'\n')));
        QVERIFY2(!written.contains(lines[1]), qPrintable(written));
    }

    // Every refused connect closes its socket: a hundred of them leave as many descriptors open
    // as there were before.
    void refusedConnectsLeaveNoDescriptor() {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        chooseEthernet(form, freeLoopbackPort());
        QVERIFY(connectAndWaitForOutcome(form, zsocket_test::kWaitMs)); // warms up Qt's own
        const int before = openDescriptorCount(Descriptors::notFolders);
        for (int attempt = 0; attempt < 100; ++attempt)
            QVERIFY(connectAndWaitForOutcome(form, zsocket_test::kWaitMs));
        QCOMPARE(openDescriptorCount(Descriptors::notFolders), before);
        QVERIFY(!form.TransportIsOpen());
    }

    // A printer that never answers the connect: after the connect limit the button comes back
    // and the pages stay locked.
    void unansweredConnectGivesTheButtonBack() {
        zsocket_test::Listener silent(0, 0);
        QVERIFY(silent.ok());
        const zsocket_test::Fd queueFiller = zsocket_test::connectTo(silent.port());
        QVERIFY(queueFiller.get() >= 0);
        BoxRecorder boxes;
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        chooseEthernet(form, silent.port());
        QVERIFY(connectAndWaitForOutcome(form, 30000));
        QCOMPARE(form.HeaderControl1->text(), QString("Установить соединение"));
        QVERIFY(!form.TransportIsOpen());
        QVERIFY(!form.GroupBox8->isEnabled());
        QVERIFY(boxes.boxes.empty()); // a failed TCP connect shows no message
    }

    // A printer that says nothing, a line that hung up (the pseudo-terminal's far end closed, as
    // an adapter pulled out) and a line held off by flow control, met in a read (the service
    // page's request) and in a write (set 2): the box's detail tells which, in Russian, with the
    // system's words after it where it has them.
    void lineCausesAreToldApart_data() {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<bool>("writing");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("detail");
        const QString hungUp = LoadStr(text::kHungUpText) + u'\n' + systemWords(EIO);
        const QString heldOff = LoadStr(text::kHeldOffText);
        const QString nothingMore = u'\n' + LoadStr(text::kNothingMoreSentText);
        QTest::newRow("silent, read") << "silent" << false << kPrinterSilent << QString();
        QTest::newRow("hung up, read") << "hung up" << false << kPrinterSilent << hungUp;
        QTest::newRow("held off, read") << "held off" << false << kPrinterSilent << heldOff;
        const QString set2CutOff = LoadStr(text::kSetCutOffText).arg(2);
        QTest::newRow("hung up, write") << "hung up" << true << set2CutOff << hungUp + nothingMore;
        QTest::newRow("held off, write")
            << "held off" << true << set2CutOff << heldOff + nothingMore;
    }
    void lineCausesAreToldApart() {
        QFETCH(QString, cause);
        QFETCH(bool, writing);
        QFETCH(QString, text);
        QFETCH(QString, detail);
        if (cause == "held off" && ::geteuid() != 0)
            QSKIP("needs root: the line is held through a second descriptor of the held port");
        SimOnPty printer;
        QVERIFY(printer.started);
        TForm1 form;
        QVERIFY(connectTo(form, printer.name));
        QVERIFY(waitForReadDone(form));
        const QByteArray device = QByteArray::fromStdString(printer.sim->SlavePath());
        std::unique_ptr<LineHold> hold;
        if (cause == "silent") {
            krvsim::Faults silent;
            silent.silenceAfterCommands = 0;
            printer.sim->SetFaults(silent);
        } else if (cause == "hung up") {
            printer.sim.reset(); // the far end closes: the line hangs up
        } else {
            hold = std::make_unique<LineHold>(device.toStdString());
            QVERIFY(hold->held());
        }
        BoxRecorder boxes;
        QTest::mouseClick(writing ? form.SpeedButton5 : form.SpeedButton2, Qt::LeftButton);
        // A held write ends at its limit (about 2 s), then a read waits out its countdown.
        QVERIFY(QTest::qWaitFor([&] { return !boxes.boxes.empty(); }, 8000));
        QCOMPARE(boxes.texts(), QStringList{text});
        QCOMPARE(boxes.boxes.front().detail, detail);
        QVERIFY(!form.TransportIsOpen());
        QVERIFY(!form.SerialPortHeld());
    }

    // The windowed presenter puts a box's detail behind the box's details button.
    void presenterShowsDetail_data() {
        QTest::addColumn<QString>("detail");
        QTest::newRow("with detail") << "/dev/ttyS0: permission denied";
        QTest::newRow("without") << "";
    }
    void presenterShowsDetail() {
        QFETCH(QString, detail);
        QString shownText, shownDetail;
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            shownText = box->text();
            shownDetail = box->detailedText();
            box->accept();
        });
        closer.start(10);
        ShowBoxInWindow({BoxKind::Plain, kCannotConnect, QStringLiteral("krvconfig"), detail});
        QCOMPARE(shownText, kCannotConnect);
        QCOMPARE(shownDetail, detail);
    }

    // A device that talks, but never as the printer does (a GPS or a modem on the port, a
    // printer of another make): the window ends the exchange as it does for a printer that does
    // not answer, within a few seconds however much the device sends, over RS-232 and TCP.
    void talkingDeviceShowsThePrinterSilent_data() { addTalkingDeviceRows(); }
    void talkingDeviceShowsThePrinterSilent() {
        QFETCH(Talk, talk);
        QFETCH(TalkOn, on);
        TalkingDevice device(talk, on);
        QVERIFY(device.ready());
        TForm1 form;
        if (on == TalkOn::pty) {
            const QString name = portNameOf(device.devicePath().toLocal8Bit()); // pts/N
            form.ComboBox2->addItem(name);
            form.ComboBox2->setCurrentIndex(form.ComboBox2->findText(name));
        } else {
            form.ComboBox1->setCurrentIndex(TForm1::kEthernetInterface);
            form.ComboBox1Change();
            form.Edit8->setText("127.0.0.1");
            form.Edit9->setText(QString::number(device.tcpPort()));
        }
        BoxRecorder boxes;
        QTest::mouseClick(form.HeaderControl1, Qt::LeftButton);
        // The reply limit: 2.2 s at 115200 bit/s, 6.4 s over TCP, and room for a loaded machine.
        QVERIFY(QTest::qWaitFor([&] { return !boxes.boxes.empty(); }, 12000));
        QCOMPARE(boxes.texts(), QStringList{"Принтер не отвечает!!!!"});
        // The detail tells it from silence: something answers, but not as the printer does.
        QCOMPARE(boxes.boxes.front().detail, LoadStr(text::kNoReplyText));
        QVERIFY(device.talked() > 0);
        QVERIFY(!form.TransportIsOpen());
        QVERIFY(form.Session->Idle());
        QVERIFY(!form.GroupBox8->isEnabled());
        QVERIFY(!form.HeaderControl1->isHidden());
        QCOMPARE(form.HeaderControl1->text(), QString("Установить соединение"));
    }
};

KRV_WINDOW_TEST_MAIN(TestLinkFailures)
#include "test_link_failures.moc"
