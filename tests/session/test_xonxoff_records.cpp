// Records that hold the byte values 17 and 19 (XON and XOFF) in their fields, written and read
// back by the printer session over a pseudo-terminal against the emulator, at each of the three
// flow controls. On an Xon/Xoff line those bytes are still record bytes: a record that arrives
// one byte short never completes, and the exchange ends as a silent printer.

#include <QCoreApplication>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

#include "EmulatorSupport.h"
#include "SessionEvents.h"
#include "TestMain.h"
#include "session/PrinterSession.h"
#include "sim/Sim.h"

namespace {

constexpr int kReadLimitMs = 20000;
// Two pauses of the set-2 write, the printer's restart and the read back, with room to spare on
// a loaded machine.
constexpr int kReconnectLimitMs = 60000;

using Flow = FlowControl;

constexpr std::uint8_t kXon = 0x11;
constexpr std::uint8_t kXoff = 0x13;
constexpr std::uint32_t kXoffXon = std::uint32_t(kXoff) << 8 | kXon; // 19 * 256 + 17

// Both values must be in a record for the case to mean anything.
bool holdsXonAndXoff(const RecordBytes& record) {
    return std::count(record.begin(), record.end(), kXon) >= 1 &&
           std::count(record.begin(), record.end(), kXoff) >= 1;
}

RecordBytes set1WithFlowBytes() {
    Set1Record values = set1WindowDefaults();
    values.characterSpacing = kXon;
    values.lineSpacing = kXoff;
    values.leftMargin = kXoffXon;
    values.tabPositions = {8, kXon, kXoff, 40};
    values.barcodeHeight = kXoff;
    return encodeSet1Record(values);
}

Set2Records set2WithFlowBytes(Flow flow) {
    Set2PrinterRecord printer = set2PrinterWindowDefaults();
    printer.speedCode = 1; // 115200 bit/s, the line the test opened
    printer.flowControl = std::uint32_t(flow);
    printer.contrast = kXoff;
    printer.buzzer = encodeBuzzer(true, 1); // 17
    printer.maxPrintSpeed = kXoff;
    Set2NetworkRecord network = set2NetworkDefaults();
    network.mac = {0x4B, 0x52, 0x56, kXon, kXoff, kXon};
    network.ipAddress = addressFromOctets({127, kXon, kXoff, 1});
    network.port = std::int32_t(kXoffXon);
    network.gateway = addressFromOctets({127, 0, kXoff, kXon});
    return {encodeSet2PrinterRecord(printer), encodeSet2NetworkRecord(network)};
}

// The emulator on a pseudo-terminal alone, its line speed checked; a session on it with what it
// tells recorded.
struct Rig {
    Rig() : events(session) {
        krvsim::SimOptions options;
        options.serial = true;
        options.checkLineSpeed = true;
        sim = std::make_unique<krvsim::Emulator>(options);
        started = startEmulator(*sim);
    }
    bool open(Flow flow) {
        return started &&
               session.OpenSerial({QString::fromStdString(sim->SlavePath()), 115200, flow},
                                  PrinterSession::FirstRead::nothing);
    }

    std::unique_ptr<krvsim::Emulator> sim;
    bool started = false;
    PrinterSession session;
    SessionEvents events;
};

} // namespace

class TestXonXoffRecords : public QObject {
    Q_OBJECT

private slots:
    void recordsWithXonAndXoffBytes_data() {
        QTest::addColumn<Flow>("flow");
        QTest::newRow("none") << Flow::none;
        QTest::newRow("RTS/CTS") << Flow::rts_cts;
        QTest::newRow("Xon/Xoff") << Flow::xon_xoff;
    }

    // Set 1 is written and read back; set 2 is written, the session reconnects at the same line
    // and reads it back; a full read then brings both sets once more. Every record arrives byte
    // for byte, and the printer holds what was written.
    void recordsWithXonAndXoffBytes() {
        QFETCH(Flow, flow);
        const RecordBytes set1 = set1WithFlowBytes();
        const Set2Records set2 = set2WithFlowBytes(flow);
        QVERIFY(holdsXonAndXoff(set1));
        QVERIFY(holdsXonAndXoff(set2.printer));
        QVERIFY(holdsXonAndXoff(set2.network));
        Rig rig;
        QVERIFY(rig.open(flow));

        rig.session.WriteSet1(set1);
        QTRY_VERIFY_WITH_TIMEOUT(rig.events.readsDone == 1 || rig.events.linksLost > 0,
                                 kReadLimitMs);
        QCOMPARE(rig.events.linksLost, 0);
        QVERIFY(recordOf(rig.sim->State().set1) == set1);
        QCOMPARE(rig.events.set1.size(), std::size_t(1));
        QVERIFY(rig.events.set1.back() == set1);

        rig.session.WriteSet2(set2);
        QTRY_VERIFY_WITH_TIMEOUT(rig.events.readsDone == 2 || rig.events.linksLost > 0 ||
                                     !rig.events.reconnectFailures.empty(),
                                 kReconnectLimitMs);
        QCOMPARE(rig.events.linksLost, 0);
        QVERIFY(rig.events.reconnectFailures.empty());
        QCOMPARE(rig.events.reconnects, 1);
        QCOMPARE(rig.events.reconnectSerial.flow, flow);
        const krvsim::PrinterState state = rig.sim->State();
        QVERIFY(recordOf(state.set2Printer) == set2.printer);
        QVERIFY(recordOf(state.set2Network) == set2.network);
        QCOMPARE(rig.events.set2Printer.size(), std::size_t(1));
        QVERIFY(rig.events.set2Printer.back() == set2.printer);
        QVERIFY(rig.events.set2Network.back() == set2.network);

        rig.session.ReadAll();
        QTRY_VERIFY_WITH_TIMEOUT(rig.events.readsDone == 3 || rig.events.linksLost > 0,
                                 kReadLimitMs);
        QCOMPARE(rig.events.linksLost, 0);
        QCOMPARE(rig.events.set1.size(), std::size_t(2));
        QVERIFY(rig.events.set1.back() == set1);
        QCOMPARE(rig.events.set2Printer.size(), std::size_t(2));
        QVERIFY(rig.events.set2Printer.back() == set2.printer);
        QVERIFY(rig.events.set2Network.back() == set2.network);
    }
};

KRV_TEST_MAIN(TestXonXoffRecords)
#include "test_xonxoff_records.moc"
