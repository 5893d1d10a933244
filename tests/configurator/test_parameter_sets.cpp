// Parameter sets 1 and 2 end to end: the real window, the serial component on a
// pseudo-terminal and the emulator storing what the configurator writes. Nothing here needs
// root: the pseudo-terminal is chosen by its own name, not through a link under /dev.

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QSet>
#include <QTableWidget>
#include <QTemporaryDir>
#include <cstring>
#include <optional>

#include "SampleRecords.h"
#include "SimFixture.h"
#include "WindowTestMain.h"
#include "configurator/settings/SettingsPages.h"
#include "printer/Requests.h"
#include "sim/StateFile.h"
#include "toolkit/core/Messages.h"
#include "zcomm/Zcomm.h"

namespace {

const QString kUserDefined = QStringLiteral("пользовательский");
const QString kFactory = QStringLiteral("по-умолчанию");
const QString kSet2NotSent =
    QStringLiteral("Набор параметров 2 передан в принтер не полностью: принтер мог принять его "
                   "часть. Выключите и включите принтер, затем примените набор снова");

quint32 field(const krvsim::Record& record, int offset) {
    return quint32(record[offset]) | quint32(record[offset + 1]) << 8 |
           quint32(record[offset + 2]) << 16 | quint32(record[offset + 3]) << 24;
}

// Chooses the port and clicks the connect button.
bool openPort(TForm1& form, const QString& name) {
    if (form.ComboBox2->findText(name) < 0)
        form.ComboBox2->addItem(name);
    form.ComboBox2->setCurrentIndex(form.ComboBox2->findText(name));
    QTest::mouseClick(form.HeaderControl1, Qt::LeftButton);
    return true;
}

// Waits until the emulator has received at least `count` bytes since it was last cleared.
bool waitForBytes(const PrinterOnPty& printer, int count, int timeoutMs = 5000) {
    return QTest::qWaitFor([&] { return printer.received().size() >= count; }, timeoutMs);
}

// The emulator's records holding values the pages cannot hold as they are.
krvsim::StoredRecords unusualRecords() {
    return {encodeSet1Record(unusualSet1()), encodeSet2PrinterRecord(unusualSet2Printer()),
            encodeSet2NetworkRecord(unusualSet2Network())};
}

// The threads of this process, and its open descriptors with what they lead to.
QSet<QString> threadIds() {
    const QStringList ids = QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return QSet<QString>(ids.begin(), ids.end());
}
QSet<QString> openDescriptors() {
    QSet<QString> open;
    const QDir fds("/proc/self/fd");
    for (const QString& fd :
         fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        // The listing's own descriptor is closed by the time it is looked at: it leads nowhere.
        const QString target = QFileInfo(fds.filePath(fd)).symLinkTarget();
        if (!target.isEmpty())
            open.insert(fd + " " + target);
    }
    return open;
}
// What b holds that a does not.
QStringList added(const QSet<QString>& a, const QSet<QString>& b) {
    QStringList more = QSet<QString>(b).subtract(a).values();
    more.sort();
    return more;
}

struct Connected {
    Connected(krvsim::Faults faults = {}) : printer(faults) {}
    bool open() {
        if (!printer.started || !openPort(form, printer.name))
            return false;
        return waitForReadDone(form);
    }
    PrinterOnPty printer;
    TForm1 form;
};

} // namespace

class TestParameterSets : public QObject {
    Q_OBJECT
private slots:
    // When a read request's reply is complete, by its kind.
    void replyCompleteByRule_data() {
        QTest::addColumn<int>("rule");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("complete");
        const int text = int(ReplyRule::text), status = int(ReplyRule::status),
                  record = int(ReplyRule::record);
        QTest::newRow("text, nothing yet") << text << QByteArray() << false;
        QTest::newRow("text without its 00") << text << QByteArray::fromHex("5f4b5256") << false;
        QTest::newRow("text with its 00") << text << QByteArray::fromHex("5f4b525600") << true;
        QTest::newRow("text, lone 00") << text << QByteArray::fromHex("00") << true;
        QTest::newRow("status, nothing yet") << status << QByteArray() << false;
        QTest::newRow("status byte") << status << QByteArray::fromHex("12") << true;
        QTest::newRow("record, 255 bytes") << record << QByteArray(255, '\0') << false;
        QTest::newRow("record, 256 bytes") << record << QByteArray(256, '\1') << true;
        QTest::newRow("record, 300 bytes") << record << QByteArray(300, '\1') << true;
    }
    void replyCompleteByRule() {
        QFETCH(int, rule);
        QFETCH(QByteArray, reply);
        QFETCH(bool, complete);
        QCOMPARE(replyComplete(ReplyRule(rule), reinterpret_cast<const quint8*>(reply.constData()),
                               quint32(reply.size())),
                 complete);
    }

    void connectShowsTheFactorySets() {
        Connected link;
        QVERIFY(link.open());
        const QByteArray sent = link.printer.received();
        QVERIFY(sent.endsWith(QByteArray::fromHex("1d28450200067 4") +
                              QByteArray::fromHex("1d2845020006751d284502000678")));
        QCOMPARE(link.form.GridCell(1, 4), kFactory);
        QCOMPARE(link.form.GridCell(1, 5), kFactory);
        TSettingsPages& pages = *link.form.Pages;
        QCOMPARE(pages.Edit6->text(), QString("24")); // factory display values of set 1
        QCOMPARE(pages.Edit2->text(), QString("576"));
        QCOMPARE(pages.Edit4->text(), QString("160"));
        // The network block is always shown as received: the emulator's own address and port.
        QCOMPARE(pages.Edit11->text() + "." + pages.Edit12->text() + "." + pages.Edit13->text() +
                     "." + pages.Edit14->text(),
                 QString("127.0.0.1"));
        QCOMPARE(pages.Edit23->text(), QString("62002"));
        QCOMPARE(pages.Edit10->text(), QString("4B"));
    }

    void set1ApplyWritesAndRereads() {
        Connected link;
        QVERIFY(link.open());
        TSettingsPages& pages = *link.form.Pages;
        pages.Edit7->setText("5");
        pages.Edit2->setText("500");
        pages.Edit3->setText("8,16,300,0");
        pages.CheckBox1->setChecked(true);
        link.printer.sim->ClearReceived();
        QTest::mouseClick(link.form.SpeedButton3, Qt::LeftButton);
        QVERIFY(!link.form.GroupBox4->isEnabled()); // pages disabled until the re-read
        QVERIFY(waitForBytes(link.printer, 265));
        const QByteArray write = link.printer.received().left(265);
        QVERIFY(write.startsWith(QByteArray::fromHex("1d28450200 0574")));
        QVERIFY(write.endsWith(QByteArray::fromHex("1b40")));

        const krvsim::Record stored = link.printer.sim->State().set1;
        QCOMPARE(field(stored, 0), 1u);
        QCOMPARE(field(stored, 4), 5u);
        QCOMPARE(field(stored, 20), 1u);
        QCOMPARE(field(stored, 48), 500u);
        QCOMPARE(int(stored[64]), 8);
        QCOMPARE(int(stored[65]), 16);
        QCOMPARE(int(stored[66]), 44); // "300" keeps its low 8 bits
        QCOMPARE(int(stored[67]), 0);
        QCOMPARE(bytesOf(stored), write.mid(7, 256));

        // About a second later the set is read back and the pages come back.
        pages.Edit7->setText("99"); // overwritten by what the printer holds
        QVERIFY(QTest::qWaitFor([&] { return link.form.GroupBox4->isEnabled(); }, 5000));
        QVERIFY(waitForReadDone(link.form));
        QCOMPARE(pages.Edit7->text(), QString("5"));
        QCOMPARE(pages.Edit3->text(), QString("8,16,44,0"));
        QCOMPARE(link.form.GridCell(1, 4), kUserDefined);
    }

    void set1FactoryResetRestoresAndRereads() {
        Connected link;
        QVERIFY(link.open());
        link.form.Pages->Edit7->setText("7");
        QTest::mouseClick(link.form.SpeedButton3, Qt::LeftButton);
        QVERIFY(
            QTest::qWaitFor([&] { return field(link.printer.sim->State().set1, 0) == 1; }, 5000));
        QVERIFY(QTest::qWaitFor([&] { return link.form.GridCell(1, 4) == kUserDefined; }, 5000));
        QVERIFY(waitForReadDone(link.form));

        link.printer.sim->ClearReceived();
        QTest::mouseClick(link.form.SpeedButton4, Qt::LeftButton);
        QVERIFY(waitForBytes(link.printer, 9));
        QCOMPARE(link.printer.received().left(9), QByteArray::fromHex("1d28450200057 61b40"));
        QVERIFY(QTest::qWaitFor([&] { return link.form.GridCell(1, 4) == kFactory; }, 5000));
        QVERIFY(field(link.printer.sim->State().set1, 0) != 1);
        QCOMPARE(link.form.Pages->Edit7->text(), QString("0"));
        // The set-1 re-read follows a second after the click.
        QVERIFY(QTest::qWaitFor(
            [&] {
                return link.printer.received().count(QByteArray::fromHex("1d2845020006 74")) >= 2;
            },
            5000));
    }

    void rangeFailuresSendNothing_data() {
        QTest::addColumn<QString>("edit");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("page");
        QTest::newRow("Edit2 577") << "Edit2"
                                   << "577"
                                   << "Значение должно находиться в пределах от 0 до 576"
                                   << "GroupBox5";
        QTest::newRow("Edit4 0") << "Edit4"
                                 << "0"
                                 << "Значение должно находиться в пределах от 1 до 255"
                                 << "GroupBox6";
        QTest::newRow("Edit5 0") << "Edit5"
                                 << "0"
                                 << "Значение должно находиться в пределах от 1 до 5"
                                 << "GroupBox6";
        QTest::newRow("Edit5 6") << "Edit5"
                                 << "6"
                                 << "Значение должно находиться в пределах от 1 до 5"
                                 << "GroupBox6";
        QTest::newRow("Edit7 empty") << "Edit7"
                                     << ""
                                     << "Значение должно находиться в пределах от 0 до 255"
                                     << "GroupBox4";
    }
    void rangeFailuresSendNothing() {
        QFETCH(QString, edit);
        QFETCH(QString, text);
        QFETCH(QString, message);
        QFETCH(QString, page);
        Connected link;
        QVERIFY(link.open());
        link.form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&link.form));
        auto* field = link.form.findChild<QLineEdit*>(edit);
        QVERIFY(field);
        field->setText(text);
        link.printer.sim->ClearReceived();
        BoxRecorder boxes;
        QTest::mouseClick(link.form.SpeedButton3, Qt::LeftButton);
        QCOMPARE(boxes.texts(), QStringList{message});
        QCOMPARE(boxes.boxes[0].kind, BoxKind::Error);
        QVERIFY(!link.form.findChild<QGroupBox*>(page)->isHidden());
        QVERIFY(field->hasFocus());
        QVERIFY(link.form.GroupBox4->isEnabled()); // the pages stay enabled
        QVERIFY(link.form.Session->Idle());        // no write, no re-read pause
        QTest::qWait(200);
        QVERIFY(link.printer.received().isEmpty());
    }

    void set1BorderValuePasses() {
        Connected link;
        QVERIFY(link.open());
        link.form.Pages->Edit2->setText("576");
        link.printer.sim->ClearReceived();
        BoxRecorder boxes;
        QTest::mouseClick(link.form.SpeedButton3, Qt::LeftButton);
        QVERIFY(waitForBytes(link.printer, 265));
        QVERIFY(boxes.boxes.empty());
        QCOMPARE(field(link.printer.sim->State().set1, 48), 576u);
    }

    void conversionErrorStopsTheApply() {
        Connected link;
        QVERIFY(link.open());
        link.form.Pages->Edit3->setText("8,x,16,");
        link.printer.sim->ClearReceived();
        BoxRecorder boxes;
        QTest::mouseClick(link.form.SpeedButton3, Qt::LeftButton);
        QCOMPARE(boxes.texts(), QStringList{"''x'' is not a valid integer value"});
        QVERIFY(link.form.GroupBox4->isEnabled());
        QTest::qWait(200);
        QVERIFY(link.printer.received().isEmpty());
    }

    // The whole set-2 write: printer block, a second's pause, network block with ESC B, the
    // printer's 1B 42 answer and restart, and the connection toggled with the new values.
    void set2ApplyWritesBothBlocksAndMovesTheConnection() {
        Connected link;
        QVERIFY(link.open());
        TSettingsPages& pages = *link.form.Pages;
        pages.ComboBox14->setCurrentIndex(1); // 57600
        pages.ComboBox17->setCurrentIndex(2); // Xon/Xoff
        pages.Edit11->setText("127");
        pages.Edit12->setText("0");
        pages.Edit13->setText("0");
        pages.Edit14->setText("9");
        pages.Edit23->setText("62012");
        pages.Edit28->setText("5a");
        link.printer.sim->ClearReceived();
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(link.form.SpeedButton5, Qt::LeftButton);

        QVERIFY(waitForBytes(link.printer, 263));
        QCOMPARE(link.printer.received().size(), 263); // the network block waits for the pause
        QVERIFY(waitForBytes(link.printer, 263 + 265));
        QVERIFY2(clock.elapsed() >= 900, qPrintable(QString::number(clock.elapsed())));
        const QByteArray sent = link.printer.received();
        QVERIFY(sent.startsWith(QByteArray::fromHex("1d2845020005 75")));
        const QByteArray network = sent.mid(263, 265);
        QVERIFY(network.startsWith(QByteArray::fromHex("1d2845020005 78")));
        QVERIFY(network.endsWith(QByteArray::fromHex("1b42")));
        QCOMPARE(network.mid(7, 8),
                 QByteArray::fromHex("524b00005a000056")); // MAC 4B 52 56 00 00 5A
        const krvsim::PrinterState state = link.printer.sim->State();
        QCOMPARE(field(state.set2Printer, 4), 2u); // speed code of 57600
        QCOMPARE(field(state.set2Printer, 8), 2u);
        QCOMPARE(field(state.set2Network, 8), 0x7F000009u);
        QCOMPARE(field(state.set2Network, 12), 62012u);

        // The answer 1B 42 ends the exchange; the pause then runs 7 s from the answer.
        QVERIFY(QTest::qWaitFor([&] { return !link.form.Session->ExchangeRunning(); }, 3000));
        QVERIFY(link.form.Session->ReconnectPending());
        QVERIFY(link.form.TransportIsOpen());

        // When the reconnect pause ends the link moves to the new values, flow control included,
        // and set 2 is read back.
        link.printer.sim->ClearReceived();
        QVERIFY(QTest::qWaitFor([&] { return !link.form.Session->ReconnectPending(); }, 10000));
        QCOMPARE(link.form.ComboBox3->currentText(), QString("57600"));
        QCOMPARE(link.form.ComboBox6->currentText(), QString("Xon/Xoff"));
        QCOMPARE(link.form.Edit8->text(), QString("127.0.0.9"));
        QCOMPARE(link.form.Edit9->text(), QString("62012"));
        QVERIFY(link.form.TransportIsOpen());
        QVERIFY(link.form.SerialPortHeld());
        QCOMPARE(link.form.LinkInUse()->serial.lineSpeed, 57600);
        QCOMPARE(link.form.LinkInUse()->serial.flow, FlowControl::xon_xoff);
        QCOMPARE(link.form.Session->SerialFlow(), FlowControl::xon_xoff);
        QVERIFY(waitForReadDone(link.form));
        QVERIFY(link.form.GroupBox7->isEnabled());
        const QByteArray reread = link.printer.received();
        QVERIFY(!reread.contains(QByteArray::fromHex("1d28450200 0674")));
        QVERIFY(reread.endsWith(QByteArray::fromHex("1d2845020006751d284502000678")));
        QCOMPARE(link.form.GridCell(1, 5), kUserDefined);
        QCOMPARE(pages.ComboBox14->currentIndex(), 1);
    }

    // At a slow pace set 1 is shown long before set 2 arrives: the apply and factory buttons and
    // "Запросить информацию" stay disabled until the read that fills the pages has ended, so an
    // apply cannot write what the pages still hold from before.
    void buttonsWaitForTheWholeRead() {
        krvsim::Faults faults;
        faults.paceBitsPerSecond = 4800; // a record takes half a second
        Connected link(faults);
        QVERIFY(link.printer.started);
        TForm1& form = link.form;
        QVERIFY(openPort(form, link.printer.name));
        QVERIFY(QTest::qWaitFor([&] { return !form.GridCell(1, 4).isEmpty(); }, 20000));
        QVERIFY(form.GridCell(1, 5).isEmpty()); // set 2 is still on its way
        for (QToolButton* button : {form.SpeedButton2, form.SpeedButton3, form.SpeedButton4,
                                    form.SpeedButton5, form.SpeedButton6})
            QVERIFY2(!button->isEnabled(), qPrintable(button->objectName()));
        QVERIFY(waitForReadDone(form));
        QVERIFY(!form.GridCell(1, 5).isEmpty());
        for (QToolButton* button : {form.SpeedButton2, form.SpeedButton3, form.SpeedButton4,
                                    form.SpeedButton5, form.SpeedButton6})
            QVERIFY2(button->isEnabled(), qPrintable(button->objectName()));
    }

    // The printer is gone when the reconnect after a set-2 change comes: the box says the link
    // cannot be made, and its detail where the printer now listens.
    void failedReconnectShowsWhereThePrinterIs() {
        Connected link;
        QVERIFY(link.open());
        link.form.Pages->ComboBox14->setCurrentIndex(6); // 9600
        link.form.Pages->ComboBox17->setCurrentIndex(1); // RTS/CTS
        link.form.Pages->Edit23->setText("62013");
        BoxRecorder boxes;
        QTest::mouseClick(link.form.SpeedButton5, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return link.printer.sim->State().restarts == 1; }, 10000));
        link.printer.sim.reset(); // its pseudo-terminal goes with it
        QVERIFY(QTest::qWaitFor([&] { return !boxes.boxes.empty(); }, 20000));
        QCOMPARE(boxes.texts(), QStringList{"Невозможно установить соединение!!!!"});
        const QString detail = boxes.boxes.front().detail;
        // Why, in Russian with the system's words, then where the printer now listens.
        QVERIFY2(detail.startsWith("Порт /dev/"), qPrintable(detail));
        QVERIFY2(detail.contains("\nПараметры соединения принтера: 9600 бит/с, RTS/CTS; "),
                 qPrintable(detail));
        QVERIFY2(detail.endsWith(":62013"), qPrintable(detail));
        QVERIFY(!link.form.SerialPortHeld());
    }

    void set2FactoryResetSendsRestoreAndAwaitsRestart() {
        Connected link;
        QVERIFY(link.open());
        link.printer.sim->ClearReceived();
        QTest::mouseClick(link.form.SpeedButton6, Qt::LeftButton);
        QVERIFY(!link.form.GroupBox7->isEnabled());
        QVERIFY(waitForBytes(link.printer, 9));
        QCOMPARE(link.printer.received().left(9), QByteArray::fromHex("1d284502000577 1b42"));
        QVERIFY(QTest::qWaitFor([&] { return !link.form.Session->ExchangeRunning(); }, 3000));
        QVERIFY(link.form.Session->ReconnectPending());
        QVERIFY(link.printer.sim->State().restarts >= 1);
        link.form.Session->Close();
    }

    // "Применить" on what the printer holds, unchanged, stores the very same records, also
    // where a list has no item for a code or a number is longer than its edit's typing limit.
    void applyingUnchangedWritesBackWhatThePrinterHolds() {
        const krvsim::StoredRecords records = unusualRecords();
        PrinterOnPty printer({}, records);
        QVERIFY(printer.started);
        TForm1 form;
        QVERIFY(openPort(form, printer.name));
        QVERIFY(waitForReadDone(form));
        QCOMPARE(form.Pages->ComboBox14->currentIndex(), -1);
        QCOMPARE(form.Pages->Edit1->text(), QString("40000"));

        QTest::mouseClick(form.SpeedButton3, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return printer.sim->State().set1[0] == 1; }, 5000));
        QVERIFY(QTest::qWaitFor(
            [&] { return !form.Session->ExchangeRunning() && form.GroupBox4->isEnabled(); },
            10000));
        QCOMPARE(bytesOf(printer.sim->State().set1), bytesOf(records.set1));

        const int restarts = printer.sim->State().restarts;
        QTest::mouseClick(form.SpeedButton5, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return printer.sim->State().restarts > restarts; }, 10000));
        const krvsim::PrinterState state = printer.sim->State();
        QCOMPARE(bytesOf(state.set2Printer), bytesOf(records.set2Printer));
        QCOMPARE(bytesOf(state.set2Network), bytesOf(records.set2Network));

        // The speed code has no item: the reconnect keeps the speed in use.
        QVERIFY(QTest::qWaitFor([&] { return !form.Session->ReconnectPending(); }, 15000));
        QVERIFY(form.TransportIsOpen());
        QCOMPARE(form.LinkInUse()->serial.lineSpeed, 115200);
        QCOMPARE(form.ComboBox3->currentText(), QString("115200"));
        QVERIFY(waitForReadDone(form));
        QCOMPARE(form.Pages->Edit23->text(), QString("100000"));
    }

    // The line hangs up between the two set-2 blocks: the printer falls silent, the program says
    // so, lets the port go with its printer queues resumed, and leaves nothing behind: no thread,
    // no descriptor, and no reconnect that would take the port again behind the user's back.
    void hangUpDuringTheSet2Write() {
        TForm1 form;
        const QSet<QString> threadsBefore = threadIds();
        {
            PrinterOnPty printer;
            QVERIFY(printer.started);
            // Taken with the emulator's own descriptors open: it closes them when it stops.
            const QSet<QString> descriptorsBefore = openDescriptors();
            QVERIFY(openPort(form, printer.name));
            QVERIFY(waitForReadDone(form));
            QVERIFY(form.SerialPortHeld());
            printer.sim->ClearReceived();
            BoxRecorder boxes;
            QTest::mouseClick(form.SpeedButton5, Qt::LeftButton);
            QVERIFY(waitForBytes(printer, 263));
            printer.sim->Stop(); // the line goes dead in the pause between the blocks
            QVERIFY(QTest::qWaitFor([&] { return !boxes.boxes.empty(); }, 10000));
            // The network block cannot leave on a dead line: the write ends there.
            QCOMPARE(boxes.texts().first(), kSet2NotSent);
            QVERIFY(!form.TransportIsOpen());
            QVERIFY(!form.SerialPortHeld());
            QVERIFY(!form.GroupBox7->isEnabled());
            QVERIFY(!form.Session->ReconnectPending());
            QTest::qWait(500); // a reconnect would show its own box here
            QCOMPARE(boxes.texts(), QStringList({kSet2NotSent}));
            QVERIFY(!form.TransportIsOpen());
            QVERIFY(!form.SerialPortHeld());
            // Nothing the program opened is left: what is open now but was not before is the
            // emulator's own, gone with it below.
            const QStringList left = added(descriptorsBefore, openDescriptors());
            QVERIFY2(left.isEmpty(), qPrintable(left.join(", ")));
        }
        // No thread started since (the serial event thread, the emulator's) is still running.
        QVERIFY(QTest::qWaitFor([&] { return added(threadsBefore, threadIds()).isEmpty(); }, 5000));
    }

    // The printer runs set 2 at 9600 bit/s; "Установить заводские" of set 2 puts it back at
    // 115200 bit/s with RTS/CTS. The reconnect at the values shown finds silence (the emulator
    // drops bytes at another speed), the one at the factory values on the same port finds the
    // printer: no box, and the connection page shows the values it was reached with.
    void set2FactoryResetFindsThePrinterAtItsFactoryValues() {
        krvsim::SimOptions options;
        options.serial = true;
        options.checkLineSpeed = true;
        krvsim::Emulator sim(options);
        QVERIFY(startEmulator(sim));
        TForm1 form;
        QVERIFY(
            openPort(form, QString::fromStdString(sim.SlavePath()).mid(int(std::strlen("/dev/")))));
        QVERIFY(waitForReadDone(form));
        BoxRecorder boxes;
        form.Pages->ComboBox14->setCurrentIndex(6); // 9600
        form.Pages->ComboBox14Change();
        QTest::mouseClick(form.SpeedButton5, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return form.ComboBox3->currentText() == "9600"; }, 15000));
        QVERIFY(waitForReadDone(form));
        QCOMPARE(form.LinkInUse()->serial.lineSpeed, 9600);

        QTest::mouseClick(form.SpeedButton6, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return form.ComboBox3->currentText() == "115200"; }, 20000));
        QVERIFY(waitForReadDone(form));
        QCOMPARE(form.ComboBox6->currentText(), QString("RTS/CTS"));
        QVERIFY(form.TransportIsOpen());
        QCOMPARE(form.LinkInUse()->serial.lineSpeed, 115200);
        QCOMPARE(form.GridCell(1, 5), kFactory);
        QVERIFY2(boxes.boxes.empty(), qPrintable(boxes.texts().join(", ")));
    }
};

KRV_WINDOW_TEST_MAIN(TestParameterSets)
#include "test_parameter_sets.moc"
