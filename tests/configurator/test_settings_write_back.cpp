// "Применить" on sets the user left alone, end to end: the real window, its serial link on a
// pseudo-terminal and the emulator holding values the pages' controls cannot show as they are
// (switch fields above 1, a contrast outside 1..100, buzzer bits no control stands for, a print
// speed under the track bar's range, tab positions after a 0). Whatever the controls show, the
// printer must store afterwards the very bytes it held.

#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <memory>

#include "SimFixture.h"
#include "WindowTestMain.h"
#include "printer/Records.h"
#include "sim/StateFile.h"

namespace {

// The three records a printer keeps, in the state file's order.
template <typename Records> QByteArrayList storedBytes(const Records& records) {
    return {bytesOf(records.set1), bytesOf(records.set2Printer), bytesOf(records.set2Network)};
}

struct HeldSets {
    Set1Record set1;
    Set2PrinterRecord printer;
};

} // namespace

Q_DECLARE_METATYPE(HeldSets)

class TestWriteBack : public QObject {
    Q_OBJECT
private slots:
    void unchangedSetsAreStoredAsHeld_data() {
        QTest::addColumn<HeldSets>("held");
        HeldSets switches;
        switches.set1.bold = 2;
        switches.set1.underline = 0xFFFFFFFF;
        switches.set1.reverse = 9;
        switches.printer.autoLineFeed = 5;
        switches.printer.powerOnMessage = 2;
        switches.printer.autoCutter = 0xFFFFFFFF;
        switches.printer.noPreload = 7;
        switches.printer.paperNearEndOff = 3;
        QTest::newRow("switches above 1") << switches;

        HeldSets low;
        low.set1.tabPositions = {8, 0, 16};
        low.printer.contrast = 0;
        low.printer.maxPrintSpeed = 10;
        low.printer.buzzer = 0x22;
        QTest::newRow("under the ranges, buzzer bit 5") << low;

        HeldSets high;
        high.printer.contrast = 150;
        high.printer.maxPrintSpeed = 0;
        high.printer.buzzer = 0xFFFFFFF1;
        QTest::newRow("contrast above, print speed 0, all buzzer bits") << high;
    }
    void unchangedSetsAreStoredAsHeld() {
        QFETCH(HeldSets, held);
        const krvsim::StoredRecords records = {encodeSet1Record(held.set1),
                                               encodeSet2PrinterRecord(held.printer),
                                               encodeSet2NetworkRecord(set2NetworkDefaults())};
        PrinterOnPty printer({}, records);
        QVERIFY(printer.started);
        TForm1 form;
        QVERIFY(connectTo(form, printer.name));
        QVERIFY(waitForReadDone(form));

        // Set 1: the write, then the re-read that enables the pages again.
        const QByteArrayList stored = storedBytes(records);
        printer.sim->ClearReceived();
        QTest::mouseClick(form.SpeedButton3, Qt::LeftButton);
        const QByteArray set1Write = QByteArray::fromHex("1d284502000574");
        QVERIFY(QTest::qWaitFor([&] { return printer.received().contains(set1Write); }, 5000));
        QVERIFY(waitForReadDone(form));
        QCOMPARE(storedBytes(printer.sim->State()), stored);

        // Set 2: both blocks, then the printer restarts with what it stored.
        const int restarts = printer.sim->State().restarts;
        QTest::mouseClick(form.SpeedButton5, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return printer.sim->State().restarts > restarts; }, 10000));
        QCOMPARE(storedBytes(printer.sim->State()), stored);
    }
};

KRV_WINDOW_TEST_MAIN(TestWriteBack)
#include "test_settings_write_back.moc"
