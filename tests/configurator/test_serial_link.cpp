// The configurator over RS-232, end to end: the real window on the offscreen platform, the real
// serial component on a pseudo-terminal, and the printer emulator on the other side of it.

#include <QComboBox>
#include <QGroupBox>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "toolkit/core/Messages.h"
#include "configurator/Main.h"
#include "SimFixture.h"
#include "TestMain.h"
#include "zcomm/Zcomm.h"

namespace {

const QString kConnected = QStringLiteral("Разорвать соединение");
const QString kNotConnected = QStringLiteral("Установить соединение");
const QString kPrinterSilent = QStringLiteral("Принтер не отвечает!!!!");
const QString kCannotConnect = QStringLiteral("Невозможно установить соединение!!!!");

const QByteArray kReadAllCommands = QByteArray::fromHex("1d4943"   "1d4942" "1d4941" "1d4944"
                                                         "100401"   "100402" "100404");
const QByteArray kReadInfoCommands = QByteArray::fromHex("1d4942"  "1d4943" "1d4941" "1d4944"
                                                          "100401"  "100402" "100404");

} // namespace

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
        status.drawer = true;   // bit 2 of DLE EOT 1 set: the drawer reads "Закрыт"
        status.coverOpen = true; // bit 2 of DLE EOT 2 set: the cover reads "Открыт"
        status.paperNearEnd = true;
        printer.sim->SetStatus(status);

        BoxRecorder boxes;
        TForm1 form;
        QVERIFY(connectTo(form, printer.name));
        QCOMPARE(form.HeaderControl1->text(), kConnected);
        QVERIFY(form.ZComm1->Connected());
        QVERIFY(form.SerialPortHeld());
        QVERIFY(waitForReadDone(form));

        QVERIFY(printer.received().startsWith(kReadAllCommands));
        QCOMPARE(form.GridCell(1, 0), QString("KRV-310"));
        QCOMPARE(form.GridCell(1, 1), QString("КРВ"));
        QCOMPARE(form.GridCell(1, 2), QString("1.01"));
        QCOMPARE(form.GridCell(1, 3), QString("31000001"));
        const QStringList status8to12 = {"Денежный ящик", "Закрыт", "Крышка бумажного отсека", "Открыт",
                                         "Состояние принтера", "Норма", "Датчик близкого конца бумаги",
                                         "Скоро конец", "Датчик наличия бумаги", "Норма"};
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(form.GridCell(0, 8 + i), status8to12[2 * i]);
            QCOMPARE(form.GridCell(1, 8 + i), status8to12[2 * i + 1]);
        }
        QVERIFY(form.GroupBox2->isEnabled());
        QVERIFY(form.Panel2->isEnabled());
        QVERIFY(!form.Timer1->Enabled());
        QVERIFY(boxes.boxes.empty());

        // Disconnect with the button.
        QTest::mouseClick(form.HeaderControl1, Qt::LeftButton);
        QVERIFY(!form.ZComm1->Connected());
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
        QVERIFY(!form.ZComm1->Connected());
        QVERIFY(!form.SerialPortHeld());
        QVERIFY(!form.GroupBox8->isEnabled());
        QCOMPARE(form.HeaderControl1->text(), kNotConnected);
        QVERIFY(form.HeaderControl1->isVisible() || !form.isVisible());
        QCOMPARE(form.GridCell(1, 1), QString("KRV"));   // answered before the silence
        QCOMPARE(form.GridCell(1, 2), QString(""));      // never answered
    }

    void chunkWithNoExchangeIsDroppedAndStopsTheCountdown() {
        SimOnPty printer;
        QVERIFY(printer.started);
        TForm1 form;
        QVERIFY(connectTo(form, printer.name));
        QVERIFY(waitForReadDone(form));
        // As after a write of set 1: the countdown runs with no step current.
        form.Exchange().ArmCountdown();
        const quint8 askModel[] = {0x1D, 0x49, 0x43};
        form.WriteToLink(askModel, 3);
        QVERIFY(QTest::qWaitFor([&] { return !form.Timer1->Enabled(); }, 3000));
        QCOMPARE(form.Exchange().ReplyLength(), 0u);
        QVERIFY(form.Exchange().Idle());
        QVERIFY(form.ZComm1->Connected());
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
        QVERIFY(!form.ZComm1->Connected());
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
        QVERIFY(!form.ZComm1->Connected());
        QVERIFY(!form.SerialPortHeld());
        QCOMPARE(form.HeaderControl1->text(), QString("Установить Соединение")); // unchanged
        QVERIFY(!form.Timer1->Enabled());
        QVERIFY(form.Exchange().Idle());
    }

    void interfaceSwitchWhileConnectedOnlyChangesLayout() {
        SimOnPty printer;
        QVERIFY(printer.started);
        TForm1 form;
        QVERIFY(connectTo(form, printer.name));
        QVERIFY(waitForReadDone(form));
        form.ComboBox1->setCurrentIndex(TForm1::kEthernetInterface);
        form.ComboBox1Change();
        QVERIFY(form.ZComm1->Connected());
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
};

KRV_TEST_MAIN(TestSerialLink)
#include "test_serial_link.moc"
