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
#include "session/PrinterSession.h"
#include "sim/Sim.h"

namespace {

constexpr int kReadLimitMs = 20000;
// Two pauses of the set-2 write, the printer's restart and the read back, with room to spare on
// a loaded machine.
constexpr int kReconnectLimitMs = 60000;

using Flow = PrinterSession::FlowControl;

constexpr std::uint8_t kXon = 0x11;
constexpr std::uint8_t kXoff = 0x13;
constexpr std::uint32_t kXoffXon = std::uint32_t(kXoff) << 8 | kXon; // 19 * 256 + 17

RecordBytes recordOf(const krvsim::Record& record) {
    RecordBytes bytes;
    std::copy(record.begin(), record.end(), bytes.begin());
    return bytes;
}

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
    Rig() {
        krvsim::SimOptions options;
        options.serial = true;
        options.checkLineSpeed = true;
        sim = std::make_unique<krvsim::Emulator>(options);
        started = startEmulator(*sim);
        session.OnSet1 = [this](const RecordBytes& record) { set1.push_back(record); };
        session.OnSet2Printer = [this](const RecordBytes& record) {
            set2Printer.push_back(record);
        };
        session.OnSet2Network = [this](const RecordBytes& record) {
            set2Network.push_back(record);
        };
        session.OnReadDone = [this] { ++readsDone; };
        session.OnLinkLost = [this] { ++linksLost; };
        session.OnReconnecting = [this](const PrinterSession::SerialLink& serial,
                                        const PrinterSession::TcpLink&) {
            reconnectFlows.push_back(serial.flow);
        };
        session.OnReconnectFailed = [this](const QString& reason, const PrinterSession::SerialLink&,
                                           const PrinterSession::TcpLink&) {
            reconnectFailures << reason;
        };
    }
    bool open(Flow flow) {
        return started &&
               session.OpenSerial({QString::fromStdString(sim->SlavePath()), 115200, flow},
                                  PrinterSession::FirstRead::nothing);
    }

    std::unique_ptr<krvsim::Emulator> sim;
    bool started = false;
    PrinterSession session;
    std::vector<RecordBytes> set1, set2Printer, set2Network;
    int readsDone = 0;
    int linksLost = 0;
    std::vector<Flow> reconnectFlows;
    QStringList reconnectFailures;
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
        QTRY_VERIFY_WITH_TIMEOUT(rig.readsDone == 1 || rig.linksLost > 0, kReadLimitMs);
        QCOMPARE(rig.linksLost, 0);
        QVERIFY(recordOf(rig.sim->State().set1) == set1);
        QCOMPARE(rig.set1.size(), std::size_t(1));
        QVERIFY(rig.set1.back() == set1);

        rig.session.WriteSet2(set2);
        QTRY_VERIFY_WITH_TIMEOUT(rig.readsDone == 2 || rig.linksLost > 0 ||
                                     !rig.reconnectFailures.isEmpty(),
                                 kReconnectLimitMs);
        QCOMPARE(rig.linksLost, 0);
        QVERIFY(rig.reconnectFailures.isEmpty());
        QCOMPARE(rig.reconnectFlows, std::vector<Flow>{flow});
        const krvsim::PrinterState state = rig.sim->State();
        QVERIFY(recordOf(state.set2Printer) == set2.printer);
        QVERIFY(recordOf(state.set2Network) == set2.network);
        QCOMPARE(rig.set2Printer.size(), std::size_t(1));
        QVERIFY(rig.set2Printer.back() == set2.printer);
        QVERIFY(rig.set2Network.back() == set2.network);

        rig.session.ReadAll();
        QTRY_VERIFY_WITH_TIMEOUT(rig.readsDone == 3 || rig.linksLost > 0, kReadLimitMs);
        QCOMPARE(rig.linksLost, 0);
        QCOMPARE(rig.set1.size(), std::size_t(2));
        QVERIFY(rig.set1.back() == set1);
        QCOMPARE(rig.set2Printer.size(), std::size_t(2));
        QVERIFY(rig.set2Printer.back() == set2.printer);
        QVERIFY(rig.set2Network.back() == set2.network);
    }
};

QTEST_GUILESS_MAIN(TestXonXoffRecords)
#include "test_xonxoff_records.moc"
