// The configurator over RS-232, end to end: the real window on the offscreen platform, the real
// serial component on a pseudo-terminal, and the printer emulator on the other side of it.

#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QTableWidget>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "ProcessCounts.h"
#include "PtyPair.h"
#include "SimFixture.h"
#include "WindowTestMain.h"
#include "configurator/Main.h"
#include "toolkit/core/Messages.h"
#include "zcomm/Zcomm.h"
#include "zsocket/Zsocket.h"

namespace {

const QString kConnected = QStringLiteral("Разорвать соединение");
const QString kNotConnected = QStringLiteral("Установить соединение");
const QString kPrinterSilent = QStringLiteral("Принтер не отвечает!!!!");
const QString kCannotConnect = QStringLiteral("Невозможно установить соединение!!!!");

const QByteArray kReadAllCommands = QByteArray::fromHex("1d4943"
                                                        "1d4942"
                                                        "1d4941"
                                                        "1d4944"
                                                        "100401"
                                                        "100402"
                                                        "100404");
const QByteArray kReadInfoCommands = QByteArray::fromHex("1d4942"
                                                         "1d4943"
                                                         "1d4941"
                                                         "1d4944"
                                                         "100401"
                                                         "100402"
                                                         "100404");

// Whether another program could open the port now (the configurator has let it go).
bool portIsFree(const QString& name) {
    TZComm other;
    other.Port = ("/dev/" + name).toLocal8Bit();
    if (other.OpenConnection() != 1)
        return false;
    other.CloseConnection();
    return true;
}

// The printer takes commands from now on but answers none of them.
void silence(SimOnPty& printer) {
    krvsim::Faults silent;
    silent.silenceAfterCommands = 0;
    printer.sim->SetFaults(silent);
}

// The bytes the serial line at `slavePath` holds that nobody has read yet (-1 when it cannot
// be looked at).
int unreadOn(const QByteArray& slavePath) {
    const int probe = ::open(slavePath.constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (probe < 0)
        return -1;
    int waiting = -1;
    if (::ioctl(probe, FIONREAD, &waiting) != 0)
        waiting = -1;
    ::close(probe);
    return waiting;
}

// A TCP port on 127.0.0.1 where nobody listens.
quint16 closedLocalPort() {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost))
        return 0;
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// Connects to the printer and reads it, then switches the selector to Ethernet, aimed at a closed
// port on 127.0.0.1 so that a click that went the wrong way could reach nothing.
bool connectThenSelectEthernet(TForm1& form, const SimOnPty& printer) {
    if (!connectTo(form, printer.name) || !waitForReadDone(form))
        return false;
    form.ComboBox1->setCurrentIndex(TForm1::kEthernetInterface);
    form.ComboBox1Change();
    form.Edit8->setText("127.0.0.1");
    form.Edit9->setText(QString::number(closedLocalPort()));
    return true;
}

enum class Disconnect { Button, LostLink, CloseWindow };
enum class Activity { ReadRunning, Set2BlockPause, Set2RestartPause };

} // namespace

Q_DECLARE_METATYPE(Disconnect)
Q_DECLARE_METATYPE(Activity)

class TestSerialLink : public QObject {
    Q_OBJECT
private slots:
    void portListShowsPseudoTerminalLinks() {
        if (!canOfferUnderDev())
            QSKIP("needs root to offer the emulator's port under /dev");
        SimOnPty printer;
        QVERIFY(printer.started);
        TForm1 form;
        QVERIFY(form.ComboBox2->findText(printer.name) >= 0);
        for (int i = 1; i < form.ComboBox2->count(); ++i)
            QVERIFY(QString::compare(form.ComboBox2->itemText(i - 1), form.ComboBox2->itemText(i),
                                     Qt::CaseInsensitive) <= 0);
        selectPort(form, printer.name);
        QCOMPARE(form.SerialDevicePath(), "/dev/" + printer.name);
    }

    void connectReadsIdentificationAndStatus() {
        SimOnPty printer;
        QVERIFY(printer.started);
        // The maker's name in the printer's Cyrillic code page: "КРВ".
        printer.sim->SetTexts("KRV-310", "\xCA\xD0\xC2", "1.01", "31000001");
        krvsim::StatusBits status;
        status.drawer = true;    // bit 2 of DLE EOT 1 set: the drawer reads "Закрыт"
        status.coverOpen = true; // bit 2 of DLE EOT 2 set: the cover reads "Открыт"
        status.paperNearEnd = true;
        printer.sim->SetStatus(status);

        BoxRecorder boxes;
        TForm1 form;
        QVERIFY(connectTo(form, printer.name));
        QCOMPARE(form.HeaderControl1->text(), kConnected);
        QVERIFY(form.TransportIsOpen());
        QVERIFY(form.SerialPortHeld());
        QVERIFY(waitForReadDone(form));

        QVERIFY(printer.received().startsWith(kReadAllCommands));
        QCOMPARE(form.GridCell(1, 0), QString("KRV-310"));
        QCOMPARE(form.GridCell(1, 1), QString("КРВ"));
        QCOMPARE(form.GridCell(1, 2), QString("1.01"));
        QCOMPARE(form.GridCell(1, 3), QString("31000001"));
        const QStringList status8to12 = {
            "Денежный ящик",         "Закрыт", "Крышка бумажного отсека",      "Открыт",
            "Состояние принтера",    "Норма",  "Датчик близкого конца бумаги", "Скоро конец",
            "Датчик наличия бумаги", "Норма"};
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(form.GridCell(0, 8 + i), status8to12[2 * i]);
            QCOMPARE(form.GridCell(1, 8 + i), status8to12[2 * i + 1]);
        }
        QVERIFY(form.GroupBox2->isEnabled());
        QVERIFY(form.Panel2->isEnabled());
        QVERIFY(form.Session->Idle());
        QVERIFY(boxes.boxes.empty());

        // Disconnect with the button.
        QTest::mouseClick(form.HeaderControl1, Qt::LeftButton);
        QVERIFY(!form.TransportIsOpen());
        QVERIFY(!form.SerialPortHeld());
        QVERIFY(!form.GroupBox8->isEnabled());
        QCOMPARE(form.HeaderControl1->text(), kNotConnected);
        QCOMPARE(form.GridCell(1, 0), QString("KRV-310")); // the grid keeps what it showed
    }

    void serviceButtonAsksMakerBeforeModel() {
        SimOnPty printer;
        QVERIFY(printer.started);
        TForm1 form;
        QVERIFY(connectTo(form, printer.name));
        QVERIFY(waitForReadDone(form));
        printer.sim->ClearReceived();
        printer.sim->SetTexts("KRV-310B", "KRV", "1.02", "31000002");
        QTest::mouseClick(form.SpeedButton2, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return form.GridCell(1, 3) == "31000002"; }, 10000));
        QVERIFY(waitForReadDone(form));
        QCOMPARE(printer.received(), kReadInfoCommands);
        QCOMPARE(form.GridCell(1, 0), QString("KRV-310B"));
        QCOMPARE(form.GridCell(1, 2), QString("1.02"));
    }

    void replySplitIntoSingleBytesIsShownOnce() {
        krvsim::Faults faults;
        faults.splitReplies = true;
        SimOnPty printer(faults);
        QVERIFY(printer.started);
        TForm1 form;
        int modelWrites = 0;
        QObject::connect(form.StringGrid1, &QTableWidget::itemChanged, [&](QTableWidgetItem* item) {
            if (item->row() == 0 && item->column() == 1)
                ++modelWrites;
        });
        QVERIFY(connectTo(form, printer.name));
        QVERIFY(waitForReadDone(form));
        QCOMPARE(form.GridCell(1, 0), QString("KRV-310"));
        QCOMPARE(modelWrites, 1);
        QCOMPARE(form.GridCell(1, 3), QString("31000001"));
    }

    void silentPrinterReleasesThePort() {
        krvsim::Faults faults;
        faults.silenceAfterCommands = 2; // model and maker, then nothing
        SimOnPty printer(faults);
        QVERIFY(printer.started);
        BoxRecorder boxes;
        TForm1 form;
        QVERIFY(connectTo(form, printer.name));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(QTest::qWaitFor([&] { return !boxes.boxes.empty(); }, 10000));
        QVERIFY2(clock.elapsed() >= 1000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(boxes.texts(), QStringList{kPrinterSilent});
        QCOMPARE(boxes.boxes[0].kind, BoxKind::Plain);
        QVERIFY(!form.TransportIsOpen());
        QVERIFY(!form.SerialPortHeld());
        QVERIFY(!form.GroupBox8->isEnabled());
        QCOMPARE(form.HeaderControl1->text(), kNotConnected);
        QVERIFY(form.HeaderControl1->isVisible() || !form.isVisible());
        QCOMPARE(form.GridCell(1, 1), QString("KRV")); // answered before the silence
        QCOMPARE(form.GridCell(1, 2), QString(""));    // never answered
    }

    void chunkWithNoExchangeIsDroppedAndStopsTheCountdown() {
        SimOnPty printer;
        QVERIFY(printer.started);
        TForm1 form;
        QVERIFY(connectTo(form, printer.name));
        QVERIFY(waitForReadDone(form));
        // After a write of set 1 the countdown runs with no step current; a reply nobody of ours
        // asked for arrives then, and must not be taken for the first reply of the re-read.
        BoxRecorder boxes;
        printer.sim->ClearReceived();
        QTest::mouseClick(form.SpeedButton3, Qt::LeftButton);
        QVERIFY(writeFromAnotherProgram(printer.name, QByteArray::fromHex("1d4943")));
        const QByteArray askSet1 = QByteArray::fromHex("1d284502000674");
        QVERIFY(QTest::qWaitFor([&] { return printer.received().contains(askSet1); }, 5000));
        QVERIFY(QTest::qWaitFor([&] { return form.Session->Idle(); }, 10000));
        QCOMPARE(form.GridCell(1, 0), QString("KRV-310"));
        QCOMPARE(form.GridCell(1, 1), QString("KRV")); // not the model's reply a step late
        QVERIFY(!boxes.texts().contains(kPrinterSilent));
        QVERIFY(form.TransportIsOpen());
    }

    void closingTheWindowLetsThePortGo() {
        SimOnPty printer;
        QVERIFY(printer.started);
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(connectTo(form, printer.name));
        QVERIFY(waitForReadDone(form));
        form.close();
        QVERIFY(!form.TransportIsOpen());
        QVERIFY(!form.SerialPortHeld());
        // The port is free again: another program can open it.
        TZComm other;
        other.Port = ("/dev/" + printer.name).toLocal8Bit();
        QCOMPARE(other.OpenConnection(), 1);
        other.CloseConnection();
    }

    void missingPortShowsCannotConnect() {
        BoxRecorder boxes;
        TForm1 form;
        form.ComboBox2->addItem(QStringLiteral("ttyKRVmissing%1").arg(getpid()));
        form.ComboBox2->setCurrentIndex(form.ComboBox2->count() - 1);
        QTest::mouseClick(form.HeaderControl1, Qt::LeftButton);
        QCOMPARE(boxes.texts(), QStringList{kCannotConnect});
        QVERIFY(!form.TransportIsOpen());
        QVERIFY(!form.SerialPortHeld());
        QCOMPARE(form.HeaderControl1->text(), QString("Установить Соединение")); // unchanged
        QVERIFY(form.Session->Idle());
    }

    void interfaceSwitchWhileConnectedOnlyChangesLayout() {
        SimOnPty printer;
        QVERIFY(printer.started);
        TForm1 form;
        QVERIFY(connectThenSelectEthernet(form, printer));
        QVERIFY(form.TransportIsOpen());
        QCOMPARE(form.HeaderControl1->text(), kConnected);
        QVERIFY(form.GroupBox8->isEnabled());
        // The open link is still the serial one: the service button talks over it.
        QVERIFY(form.TransportIsOpen());
        printer.sim->ClearReceived();
        printer.sim->SetTexts("KRV-310C", "KRV", "1.03", "31000003");
        QTest::mouseClick(form.SpeedButton2, Qt::LeftButton);
        QVERIFY(waitForReadDone(form));
        QCOMPARE(form.GridCell(1, 3), QString("31000003"));
        QCOMPARE(printer.received(), kReadInfoCommands);
    }

    // The selector is switched to Ethernet while the serial link is open; the link is still let
    // go by the button or by a silent printer, with its port free again and its queues resumed.
    void selectorSwitchedAwayStillReleasesThePort_data() {
        QTest::addColumn<Disconnect>("way");
        QTest::newRow("button") << Disconnect::Button;
        QTest::newRow("silent printer") << Disconnect::LostLink;
    }
    void selectorSwitchedAwayStillReleasesThePort() {
        QFETCH(Disconnect, way);
        SimOnPty printer;
        QVERIFY(printer.started);
        TForm1 form;
        QVERIFY(connectThenSelectEthernet(form, printer));

        BoxRecorder boxes;
        if (way == Disconnect::Button) {
            QTest::mouseClick(form.HeaderControl1, Qt::LeftButton);
        } else {
            // The printer falls silent while the service page's read waits for it.
            silence(printer);
            QTest::mouseClick(form.SpeedButton2, Qt::LeftButton);
            QVERIFY(QTest::qWaitFor([&] { return !boxes.boxes.empty(); }, 10000));
        }
        QCOMPARE(boxes.texts(),
                 way == Disconnect::LostLink ? QStringList{kPrinterSilent} : QStringList{});
        QVERIFY(!form.SerialPortHeld());
        QVERIFY(!form.TransportIsOpen());
        QVERIFY(form.Session->Idle());
        QCOMPARE(form.HeaderControl1->text(), kNotConnected);
        QVERIFY(portIsFree(printer.name));
        // Nothing was opened in its place: the next click opens the selected (TCP) link.
        QVERIFY(!form.LinkInUse());
    }

    // A device that keeps talking fills the reply buffer, which ends the exchange as a printer
    // that does not answer (it answers, not as a printer does); after it, the printer on another
    // port is still read.
    void chattyDeviceDoesNotJamTheNextConnect() {
        PtyPair chatty;
        QVERIFY(chatty.isOpen());
        int chattered = 0; // bytes the device put on the line
        QTimer chatter;
        QObject::connect(&chatter, &QTimer::timeout, [&] {
            const QByteArray noise(64, 'A'); // never the 00 that ends an identification reply
            const ssize_t written = ::write(chatty.master(), noise.constData(), 64);
            if (written > 0)
                chattered += int(written);
        });
        chatter.start(5);
        SimOnPty printer;
        QVERIFY(printer.started);
        BoxRecorder boxes;
        TForm1 form;
        QVERIFY(connectTo(form, portNameOf(chatty.slavePath())));
        QCOMPARE(form.HeaderControl1->text(), kConnected);
        // The window has taken its reply buffer full from the line, and the exchange ends.
        QVERIFY(QTest::qWaitFor([&] { return !boxes.boxes.empty(); }, 5000));
        QCOMPARE(boxes.texts(), QStringList{kPrinterSilent});
        QVERIFY(chattered > kReplyBufferSize);
        chatter.stop();
        QVERIFY(!form.TransportIsOpen());
        QVERIFY(form.Session->Idle());

        QVERIFY(connectTo(form, printer.name));
        QVERIFY(waitForReadDone(form));
        QCOMPARE(form.GridCell(1, 0), QString("KRV-310"));
        QCOMPARE(form.GridCell(1, 3), QString("31000001"));
        QCOMPARE(boxes.texts(), QStringList{kPrinterSilent});
    }

    // Disconnecting in any way, while an exchange runs or while a set-2 write waits for the
    // printer, ends everything: no countdown box later, no further write, no reconnect.
    void disconnectingStopsTheExchangeAndItsPauses_data() {
        QTest::addColumn<Disconnect>("way");
        QTest::addColumn<Activity>("activity");
        const std::pair<const char*, Disconnect> ways[] = {
            {"button", Disconnect::Button},
            {"lost link", Disconnect::LostLink},
            {"window closed", Disconnect::CloseWindow}};
        const std::pair<const char*, Activity> activities[] = {
            {"read running", Activity::ReadRunning},
            {"pause between set-2 blocks", Activity::Set2BlockPause},
            {"pause for the restart", Activity::Set2RestartPause}};
        for (const auto& [wayName, way] : ways)
            for (const auto& [activityName, activity] : activities)
                QTest::addRow("%s, %s", wayName, activityName) << way << activity;
    }
    void disconnectingStopsTheExchangeAndItsPauses() {
        QFETCH(Disconnect, way);
        QFETCH(Activity, activity);
        // A lost link is the printer falling silent: during the read it stops after three
        // answers; during a set-2 write it takes the blocks but never answers 1B 42, so its
        // silence shows when the restart answer is due.
        krvsim::Faults faults;
        if (way == Disconnect::LostLink && activity == Activity::ReadRunning)
            faults.silenceAfterCommands = 3;
        SimOnPty printer(faults);
        QVERIFY(printer.started);
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(connectTo(form, printer.name));
        BoxRecorder boxes;
        switch (activity) {
        case Activity::ReadRunning:
            QVERIFY(form.Session->ExchangeRunning());
            break;
        case Activity::Set2BlockPause:
            QVERIFY(waitForReadDone(form));
            printer.sim->ClearReceived();
            QTest::mouseClick(form.SpeedButton5, Qt::LeftButton);
            // The printer block has left; the network block waits for the pause.
            QVERIFY(form.Session->ExchangeRunning());
            QVERIFY(QTest::qWaitFor([&] { return printer.received().size() >= 263; }, 5000));
            QCOMPARE(printer.received().size(), 263);
            if (way == Disconnect::LostLink)
                silence(printer);
            break;
        case Activity::Set2RestartPause:
            QVERIFY(waitForReadDone(form));
            if (way == Disconnect::LostLink) {
                silence(printer);
                QTest::mouseClick(form.SpeedButton6, Qt::LeftButton);
                break;
            }
            QTest::mouseClick(form.SpeedButton6, Qt::LeftButton);
            QVERIFY(QTest::qWaitFor(
                [&] {
                    return !form.Session->ExchangeRunning() && form.Session->ReconnectPending();
                },
                10000));
            break;
        }

        switch (way) {
        case Disconnect::Button:
            QTest::mouseClick(form.HeaderControl1, Qt::LeftButton);
            break;
        case Disconnect::LostLink:
            QVERIFY(QTest::qWaitFor([&] { return !boxes.boxes.empty(); }, 10000));
            break;
        case Disconnect::CloseWindow:
            form.close();
            break;
        }
        QCOMPARE(boxes.texts(),
                 way == Disconnect::LostLink ? QStringList{kPrinterSilent} : QStringList{});
        // A printer silent while it restarts after a set-2 change still gets its reconnect: that
        // pause alone outlives the lost link (the port is free meanwhile, its queues still
        // paused); only the user's disconnect or closing the window gives it up.
        const bool reconnectPending =
            way == Disconnect::LostLink && activity != Activity::ReadRunning;
        QCOMPARE(form.Session->ReconnectPending(), reconnectPending);
        QCOMPARE(form.Session->Idle(), !reconnectPending);
        QVERIFY(!form.Session->ExchangeRunning());
        QVERIFY(!form.TransportIsOpen());
        QCOMPARE(form.SerialPortHeld(), reconnectPending);
        QVERIFY(portIsFree(printer.name));
        if (reconnectPending) {
            form.close();
            QVERIFY(form.Session->Idle());
            QVERIFY(!form.SerialPortHeld());
        }
    }

    // The printer's line hangs up half-way through the first read: the exchange ends in the
    // program's message, the port is let go, and no thread or descriptor of the link remains.
    void hangUpDuringTheReadLeavesNothingBehind() {
        BoxRecorder boxes;
        TForm1 form;
        const int descriptorsBefore = openDescriptorCount();
        const int threadsBefore = threadCount();
        {
            PtyPair line;
            QVERIFY(line.isOpen());
            QVERIFY(connectTo(form, portNameOf(line.slavePath())));
            QCOMPARE(line.peerRead(3), QByteArray::fromHex("1d4943"));
            QVERIFY(line.peerWrite(QByteArray("_HANGUP-310\0", 12)));
            QVERIFY(QTest::qWaitFor([&] { return form.GridCell(1, 0) == "HANGUP-310"; }, 10000));
            QCOMPARE(line.peerRead(3), QByteArray::fromHex("1d4942"));
            QVERIFY(line.peerWrite(QByteArray("_KR", 3))); // half the maker's reply
            // The window has read the half reply off the line.
            QVERIFY(QTest::qWaitFor([&] { return unreadOn(line.slavePath()) == 0; }, 10000));
            line.hangUp();
            QVERIFY(QTest::qWaitFor([&] { return !boxes.boxes.empty(); }, 10000));
        }
        QCOMPARE(boxes.texts(), QStringList{kPrinterSilent});
        QVERIFY(!form.TransportIsOpen());
        QVERIFY(!form.SerialPortHeld());
        QVERIFY(form.Session->Idle());
        QTRY_COMPARE_WITH_TIMEOUT(threadCount(), threadsBefore, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(openDescriptorCount(), descriptorsBefore, 10000);
    }
};

KRV_WINDOW_TEST_MAIN(TestSerialLink)
#include "test_serial_link.moc"
