// The emulated printer without any link: command parsing, the exact reply to each command, the
// setup records, the ESC B rules, the bootloader and the faults that live in the protocol, the
// state file and the command line. Everything here is pure and byte-exact.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <random>
#include <unistd.h>

#include "SimTestSupport.h"
#include "TestMain.h"
#include "sim/CommandLine.h"
#include "sim/Printer.h"
#include "sim/StateFile.h"

using namespace krvsim;
using namespace simtest;

// Test data columns travel through Qt's meta-type system, so Bytes and CommandKind are declared to
// it here. The macro has to stand at global scope and before the first addColumn or QFETCH that
// uses the type.
Q_DECLARE_METATYPE(krvsim::Bytes)
Q_DECLARE_METATYPE(krvsim::CommandKind)

namespace {

// No terminator is added. Rows that expect a text reply put the 5F in front and the 00 behind
// themselves.
Bytes textBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// All reply bytes of one outcome on one link, back to back.
Bytes replyBytes(const Outcome& out, LinkKind link = LinkKind::Serial) {
    Bytes all;
    // Replies on other links are left out, so a reply that went to the wrong link shows up in a
    // comparison as missing bytes.
    for (const Reply& r : out.replies)
        if (r.link == link)
            all = all + r.bytes;
    return all;
}

// Keeps only the reply bytes for the link the input came in on. The restart, firmware,
// recordsChanged and log parts of the outcome are lost here, so tests that check those call
// core.Feed directly.
Bytes feed(PrinterCore& core, const Bytes& bytes, LinkKind link = LinkKind::Serial) {
    return replyBytes(core.Feed(link, bytes), link);
}

// Byte i of block b is (b * 31 + i) modulo 256: block 0 starts 0, 1, 2 and block 1 starts 31, 32,
// 33. Neighbouring blocks therefore differ at every position, and an image with blocks swapped or
// repeated can't compare equal. A block depends only on its number, so blocksOf(2)[1] equals
// blocksOf(3)[1].
std::vector<Bytes> blocksOf(int count) {
    std::vector<Bytes> blocks;
    for (int b = 0; b < count; ++b) {
        Bytes block(kBlockSize);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<std::uint8_t>(b * 31 + i);
        blocks.push_back(block);
    }
    return blocks;
}

} // namespace

// Qt Test runs each private slot as a test and takes its rows from the slot of the same name
// ending in _data. The class has no data members and each printer is a local of its test, so no
// test depends on what another left behind.
class TestSimProtocol : public QObject {
    Q_OBJECT
private slots:
    // The length column is the number of bytes the caller may drop from the front of the stream.
    // It is 0 for NeedMore, where the caller has to keep everything until more arrives, and 1 for
    // Skip, so that the very next byte is tried as the start of a command.
    void parseCommand_data() {
        QTest::addColumn<Bytes>("stream");
        QTest::addColumn<CommandKind>("kind");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("arg");
        // The fourth byte belongs to whatever comes next: the length stays 3 although the stream
        // holds 4 bytes.
        QTest::newRow("GS I C") << hex("1D 49 43 10") << CommandKind::Identify << 3 << 0x43;
        QTest::newRow("GS I D") << hex("1D 49 44") << CommandKind::Identify << 3 << 0x44;
        QTest::newRow("GS I 45") << hex("1D 49 45") << CommandKind::Ignored << 3 << 0x45;
        QTest::newRow("GS I incomplete") << hex("1D 49") << CommandKind::NeedMore << 0 << 0;
        QTest::newRow("GS alone") << hex("1D") << CommandKind::NeedMore << 0 << 0;
        // Only the GS is given up, not the 56 after it. Dropping more could swallow the first byte
        // of a real command.
        QTest::newRow("GS other") << hex("1D 56 00") << CommandKind::Skip << 1 << 0;
        QTest::newRow("DLE EOT 1") << hex("10 04 01") << CommandKind::Status << 3 << 1;
        QTest::newRow("DLE EOT 4") << hex("10 04 04") << CommandKind::Status << 3 << 4;
        // A well-formed request for a status the printer doesn't answer is still taken whole, all
        // 3 bytes, unlike an unknown DLE sequence, which gives up one byte at a time.
        QTest::newRow("DLE EOT 3") << hex("10 04 03") << CommandKind::Ignored << 3 << 3;
        QTest::newRow("DLE other") << hex("10 05 01") << CommandKind::Skip << 1 << 0;
        QTest::newRow("ESC @") << hex("1B 40 1D") << CommandKind::Initialize << 2 << 0;
        QTest::newRow("ESC B") << hex("1B 42") << CommandKind::BootRequest << 2 << 0;
        QTest::newRow("ESC other") << hex("1B 61 01") << CommandKind::Skip << 1 << 0;
        QTest::newRow("send t") << sendCommand('t') << CommandKind::SendRecord << 7 << int('t');
        QTest::newRow("send x") << sendCommand('x') << CommandKind::SendRecord << 7 << int('x');
        QTest::newRow("send y") << sendCommand('y') << CommandKind::Ignored << 7 << int('y');
        // 263 is the 7-byte header plus the 256-byte record.
        QTest::newRow("store u whole")
            << storeCommand('u', patternRecord(1)) << CommandKind::StoreRecord << 263 << int('u');
        // The header is complete but only 2 of the record's 256 bytes are there. The parser must
        // not report the store yet, or a partial record would be taken.
        QTest::newRow("store u short")
            << hex("1D 28 45 02 00 05 75 01 02") << CommandKind::NeedMore << 0 << 0;
        // Same header as a store but no record follows: the command ends after 7 bytes, and the 1B
        // 40 behind it is a command of its own.
        QTest::newRow("factory v")
            << hex("1D 28 45 02 00 05 76 1B 40") << CommandKind::FactorySet1 << 7 << int('v');
        QTest::newRow("factory w")
            << hex("1D 28 45 02 00 05 77 1B 42") << CommandKind::FactorySet2 << 7 << int('w');
        QTest::newRow("function 07")
            << hex("1D 28 45 02 00 07 74") << CommandKind::Ignored << 7 << int('t');
        // With 03 00 in the length field the sequence isn't recognised at all, so it is Skip with
        // 1 byte. An unknown function with the right length, as in the row above, is consumed
        // whole.
        QTest::newRow("other length") << hex("1D 28 45 03 00 06 74") << CommandKind::Skip << 1 << 0;
        QTest::newRow("plain text") << textBytes("A") << CommandKind::Skip << 1 << 0;
        QTest::newRow("empty") << Bytes{} << CommandKind::NeedMore << 0 << 0;
    }
    void parseCommand() {
        QFETCH(Bytes, stream);
        QFETCH(CommandKind, kind);
        QFETCH(int, length);
        QFETCH(int, arg);
        // The namespace is needed here: inside the class the plain name finds this test slot,
        // which takes no arguments, and the call would not compile.
        const ParsedCommand c = krvsim::parseCommand(stream);
        QCOMPARE(c.kind, kind);
        QCOMPARE(int(c.length), length);
        // The argument is compared only for kinds that carry one. For the four kinds left out, the
        // 0 in the rows is a filler and says nothing about what the parser returns.
        if (kind != CommandKind::NeedMore && kind != CommandKind::Skip &&
            kind != CommandKind::Initialize && kind != CommandKind::BootRequest)
            QCOMPARE(int(c.arg), arg);
    }

    // Each command of the printer's protocol and its exact reply.
    void replies_data() {
        QTest::addColumn<Bytes>("command");
        QTest::addColumn<Bytes>("reply");
        const Record set1 = factorySet1();
        const Record set2 = factorySet2Printer();
        const Record network = factorySet2Network(0x7F000001, kFactoryTcpPort);
        QTest::newRow("GS I 41 firmware")
            << hex("1D 49 41") << hex("5F") + textBytes("1.01") + hex("00");
        QTest::newRow("GS I 42 maker") << hex("1D 49 42") << hex("5F 4B 52 56 00");
        QTest::newRow("GS I 43 model") << hex("1D 49 43") << hex("5F 4B 52 56 2D 33 31 30 00");
        QTest::newRow("GS I 44 serial")
            << hex("1D 49 44") << hex("5F") + textBytes("31000001") + hex("00");
        QTest::newRow("DLE EOT 1") << hex("10 04 01") << hex("16");
        QTest::newRow("DLE EOT 2") << hex("10 04 02") << hex("12");
        QTest::newRow("DLE EOT 4") << hex("10 04 04") << hex("12");
        QTest::newRow("send t") << sendCommand('t') << Bytes(set1.begin(), set1.end());
        QTest::newRow("send u") << sendCommand('u') << Bytes(set2.begin(), set2.end());
        QTest::newRow("send x") << sendCommand('x') << Bytes(network.begin(), network.end());
        QTest::newRow("ESC @") << hex("1B 40") << Bytes{};
        QTest::newRow("factory v") << hex("1D 28 45 02 00 05 76 1B 40") << Bytes{};
        // A store is silent, and so is the ESC @ behind it. If the parser took the wrong length
        // for the record, leftover record bytes could be read as commands here.
        QTest::newRow("store t") << storeCommand('t', patternRecord(3)) + hex("1B 40") << Bytes{};
        QTest::newRow("unknown bytes") << hex("00 FF 1B 61 1D 56 41 10 05") << Bytes{};
        // Replies come back in the order of the commands, joined without anything between them.
        QTest::newRow("two in one chunk") << hex("10 04 01 1D 49 42") << hex("16 5F 4B 52 56 00");
        QTest::newRow("after garbage") << hex("FF 00 1D 49 42") << hex("5F 4B 52 56 00");
    }
    void replies() {
        QFETCH(Bytes, command);
        QFETCH(Bytes, reply);
        PrinterCore whole;
        QCOMPARE(feed(whole, command), reply);
        // The same bytes one at a time give the same reply.
        PrinterCore bytewise;
        // This only works if the core keeps an unfinished command from one Feed call to the next.
        // The second core starts fresh, so nothing the first run stored or changed can help it.
        Bytes pieces;
        for (std::uint8_t byte : command)
            pieces = pieces + feed(bytewise, Bytes{byte});
        QCOMPARE(pieces, reply);
    }

    void statusBits_data() {
        QTest::addColumn<QString>("bit");
        QTest::addColumn<Bytes>("status124");
        // The drawer bit is the reverse of the others: 04 is set in the first reply while the
        // drawer is closed, giving 16, and opening it clears the bit, giving 12. The remaining
        // conditions add bits to the resting value 12.
        QTest::newRow("all well, drawer closed") << "" << hex("16 12 12");
        QTest::newRow("drawer open") << "drawer-open" << hex("12 12 12");
        QTest::newRow("cover open") << "cover-open" << hex("16 16 12");
        // Worked out from 12: an error adds 40 to the second reply, giving 52, where an open cover
        // adds 04, giving 16.
        QTest::newRow("error") << "error" << hex("16 52 12");
        QTest::newRow("paper near end") << "paper-near-end" << hex("16 12 1E");
        // Paper out adds 60 to the third reply (12 + 60 = 72), while near end adds 0C (12 + 0C =
        // 1E). The two don't combine: paper out alone leaves the near-end bits clear.
        QTest::newRow("paper out") << "paper-out" << hex("16 12 72");
    }
    void statusBits() {
        QFETCH(QString, bit);
        QFETCH(Bytes, status124);
        // The status comes from the real option parser, so a row checks the spelling of the
        // --status value as well as the reply bits it leads to.
        const CommandLine c = parseCommandLine({"--status", bit.toStdString()});
        QVERIFY(c.error.empty());
        PrinterCore core;
        core.State().status = c.status;
        // All three queries go in at once, which shows that a condition changes its own reply and
        // leaves the other two as they were.
        QCOMPARE(feed(core, hex("10 04 01 10 04 02 10 04 04")), status124);
    }

    void storeThenRead_data() {
        QTest::addColumn<int>("letter");
        QTest::newRow("set 1") << int('t');
        QTest::newRow("set 2 printer") << int('u');
        QTest::newRow("set 2 network") << int('x');
    }
    void storeThenRead() {
        QFETCH(int, letter);
        PrinterCore core;
        // The letter is the seed of the pattern, so each of the three records has contents of its
        // own.
        const Record record = patternRecord(static_cast<std::uint8_t>(letter));
        const Outcome stored = core.Feed(LinkKind::Tcp, storeCommand(letter, record));
        QVERIFY(stored.replies.empty());
        QVERIFY(stored.recordsChanged);
        // The record is read back on the link that stored it, because the helper counts only
        // replies on the link it is given.
        QCOMPARE(feed(core, sendCommand(letter), LinkKind::Tcp),
                 Bytes(record.begin(), record.end()));
        const PrinterState& s = core.State();
        // Reading back is not proof enough: a store and a send that both used the same wrong
        // record would agree with each other. Looking into the state shows that the letter reached
        // the record it names.
        const Record& held = letter == 't' ? s.set1 : letter == 'u' ? s.set2Printer : s.set2Network;
        QCOMPARE(held, record);
    }

    void factoryRecords() {
        const Record set1 = factorySet1();
        QVERIFY(isFactoryRecord(set1));
        QCOMPARE(readField(set1, 12), 1u); // height: Normal
        QCOMPARE(readField(set1, 36), 24u);
        QCOMPARE(readField(set1, 48), 576u);
        QCOMPARE(Bytes(set1.begin() + 64, set1.begin() + 71), hex("08 10 18 20 28 30 00"));
        QCOMPARE(readField(set1, 104), 160u);
        QCOMPARE(readField(set1, 108), 1u);
        const Record set2 = factorySet2Printer();
        QVERIFY(isFactoryRecord(set2));
        QCOMPARE(readField(set2, kSet2SpeedCodeOffset), 1u);
        // Code 11 still has a speed and code 12 has none. The lookup answers an unknown code with
        // an empty optional, not with a default speed, and the restart relies on telling the two
        // apart.
        QCOMPARE(speedOfCode(1), std::optional<std::uint32_t>(115200));
        QCOMPARE(speedOfCode(11), std::optional<std::uint32_t>(600));
        QVERIFY(!speedOfCode(12));
        const Record network = factorySet2Network(0x7F000001, 62002);
        // Numbers are stored low byte first. The address 7F000001 stands at offset 8 as 01 00 00
        // 7F, and port 62002, which is F232 in hex, at offset 12 as 32 F2 00 00. The same address
        // appears again at offset 16.
        QCOMPARE(Bytes(network.begin(), network.begin() + 24),
                 hex("52 4B 00 00 00 00 00 56 01 00 00 7F 32 F2 00 00 01 00 00 7F 00 FF FF FF"));
    }

    void factoryRestore() {
        PrinterCore core;
        // Port 4000 is chosen to differ from the default. The check at the end can then tell a
        // restore to the network record set here from a restore to a built-in one.
        core.SetFactoryNetwork(factorySet2Network(0x7F000001, 4000));
        for (std::uint8_t letter : {'t', 'u', 'x'})
            core.Feed(LinkKind::Serial, storeCommand(letter, patternRecord(letter)));
        // The restore has to report recordsChanged just as a store does. The 1B 40 behind it is a
        // separate command and doesn't touch the records.
        QVERIFY(core.Feed(LinkKind::Serial, hex("1D 28 45 02 00 05 76 1B 40")).recordsChanged);
        QCOMPARE(core.State().set1, factorySet1());
        QCOMPARE(core.State().set2Printer, patternRecord('u')); // set 2 untouched by v
        // This time nothing follows the 7 bytes, so the restore has to take effect by itself
        // without waiting for an ESC @.
        core.Feed(LinkKind::Serial, hex("1D 28 45 02 00 05 77"));
        QCOMPARE(core.State().set2Printer, factorySet2Printer());
        QCOMPARE(core.State().set2Network, factorySet2Network(0x7F000001, 4000));
        const Record set2 = factorySet2Printer();
        QCOMPARE(feed(core, sendCommand('u')), Bytes(set2.begin(), set2.end()));
    }

    // ESC B right after a store or restore of parameter set 2 answers 1B 42 and restarts; any
    // other ESC B starts the bootloader.
    void escB_data() {
        QTest::addColumn<Bytes>("stream");
        QTest::addColumn<Bytes>("reply");
        QTest::addColumn<bool>("restart");
        // The port is changed so that the stored record differs from the factory one and the store
        // is a real change.
        Record network = factorySet2Network(0x7F000001, 62002);
        writeField(network, kNetworkPortOffset, 5123);
        const Bytes storeU = storeCommand('u', patternRecord(9));
        QTest::newRow("store x, ESC B")
            << storeCommand('x', network) + hex("1B 42") << hex("1B 42") << true;
        QTest::newRow("store u, ESC B") << storeU + hex("1B 42") << hex("1B 42") << true;
        QTest::newRow("restore w, ESC B")
            << hex("1D 28 45 02 00 05 77 1B 42") << hex("1B 42") << true;
        // Bytes that form no command don't count as something in between, so the ESC B still
        // belongs to the store.
        QTest::newRow("store u, junk, ESC B")
            << storeU + hex("FF 00 1B 42") << hex("1B 42") << true;
        QTest::newRow("lone ESC B") << hex("1B 42") << greeting() << false;
        // Set 1 doesn't prepare a restart; only u, x and the restore w of set 2 do.
        QTest::newRow("store t, ESC B")
            << storeCommand('t', patternRecord(1)) + hex("1B 42") << greeting() << false;
        // A real command in between, even one without a reply, ends the effect of the store. The
        // next row shows the same with a command that does answer.
        QTest::newRow("store u, ESC @, ESC B")
            << storeU + hex("1B 40 1B 42") << greeting() << false;
        QTest::newRow("store u, GS I C, ESC B")
            << storeU + hex("1D 49 43 1B 42") << hex("5F 4B 52 56 2D 33 31 30 00") + greeting()
            << false;
        QTest::newRow("restore v, ESC B")
            << hex("1D 28 45 02 00 05 76 1B 42") << greeting() << false;
    }
    void escB() {
        QFETCH(Bytes, stream);
        QFETCH(Bytes, reply);
        QFETCH(bool, restart);
        PrinterCore core;
        const Outcome out = core.Feed(LinkKind::Serial, stream);
        QCOMPARE(replyBytes(out), reply);
        QCOMPARE(out.restart.has_value(), restart);
        // Exactly one of two things happens. A restart leaves the printer in firmware mode and
        // counts once; otherwise the bootloader runs and the restart count stays 0, so entering
        // the bootloader is not counted as a restart.
        QCOMPARE(core.State().mode, restart ? PrinterMode::Firmware : PrinterMode::Bootloader);
        QCOMPARE(core.State().restarts, restart ? 1 : 0);
    }

    // The faults: a restart that does not answer 1B 42, and factory commands that change
    // nothing (ESC B after the set-2 one still restarts: the printer took the command).
    void restartAndFactoryFaults() {
        PrinterCore core;
        Faults faults;
        // Both faults are on together, and each must change only its own part: the first removes
        // the 1B 42 but not the restart, the second keeps the records but not the readiness to
        // restart.
        faults.noRestartAnswer = true;
        faults.ignoreFactory = true;
        core.SetFaults(faults);
        // Patterns differ from the factory records, so a restore that was carried out in spite of
        // the fault would show.
        const Record set1 = patternRecord('t');
        const Record printer = patternRecord('u');
        core.Feed(LinkKind::Serial, storeCommand('t', set1));
        core.Feed(LinkKind::Serial, storeCommand('u', printer));
        Outcome out = core.Feed(LinkKind::Serial, hex("1B 42"));
        QVERIFY(out.replies.empty());
        QVERIFY(out.restart);
        QCOMPARE(core.State().mode, PrinterMode::Firmware);
        core.Feed(LinkKind::Serial, hex("1D 28 45 02 00 05 76"));
        QCOMPARE(core.State().set1, set1);
        // The count of 2 below comes from the ESC B after the store of u and the one after this
        // ignored restore.
        out = core.Feed(LinkKind::Serial, hex("1D 28 45 02 00 05 77 1B 42"));
        QVERIFY(out.replies.empty());
        QVERIFY(out.restart);
        QCOMPARE(core.State().set2Printer, printer);
        QCOMPARE(core.State().restarts, 2);
    }

    void restartTakesStoredValues() {
        PrinterCore core;
        Record printer = factorySet2Printer();
        writeField(printer, kOriginOffset, kOriginUser);
        // The code differs from the factory's 1, so the restart can only report 7 if it read the
        // stored record.
        writeField(printer, kSet2SpeedCodeOffset, 7); // 9600
        Record network = factorySet2Network(0x7F000001, 62002);
        writeField(network, kNetworkIpOffset, 0x7F000005);
        writeField(network, kNetworkPortOffset, 6000);
        // The two records are stored in separate calls and only the second is followed by ESC B.
        // The restart still has to take the speed from this one and the address and port from the
        // other.
        core.Feed(LinkKind::Tcp, storeCommand('u', printer));
        // What the firmware had not taken when it restarts is lost.
        const Outcome out =
            core.Feed(LinkKind::Tcp, storeCommand('x', network) + hex("1B 42 1D 49 43"));
        QCOMPARE(replyBytes(out, LinkKind::Tcp), hex("1B 42"));
        QVERIFY(out.restart);
        QCOMPARE(out.restart->speedCode, 7u);
        QCOMPARE(out.restart->ipAddress, 0x7F000005u);
        QCOMPARE(out.restart->tcpPort, 6000u);
        // The running line speed is part of the state and changes with the restart, even when the
        // commands came over TCP.
        QCOMPARE(core.State().speedCode, 7u);
        // An unknown speed code leaves the line speed alone.
        writeField(printer, kSet2SpeedCodeOffset, 40);
        core.Feed(LinkKind::Tcp, storeCommand('u', printer));
        // Code 40 has no speed, so the restart reports the 7 that was already in use, neither 40
        // nor the factory code 1.
        QCOMPARE(core.Feed(LinkKind::Tcp, hex("1B 42")).restart->speedCode, 7u);
    }

    void bootloaderSerial() {
        PrinterCore core;
        QCOMPARE(feed(core, hex("1B 42")), greeting());
        const std::vector<Bytes> blocks = blocksOf(3);
        Bytes image;
        for (int b = 0; b < 3; ++b) {
            // The frames carry the block number, counted from 0, and the acknowledgement must name
            // the same number.
            const Bytes frame = blockFrame(static_cast<std::uint16_t>(b), blocks[b]);
            // A frame arriving in two pieces is answered once, after its last byte.
            QCOMPARE(feed(core, Bytes(frame.begin(), frame.begin() + 100)), Bytes{});
            QCOMPARE(feed(core, Bytes(frame.begin() + 100, frame.end())),
                     acknowledgement(static_cast<std::uint16_t>(b)));
            image = image + blocks[b];
        }
        // Spells the bytes out once: 4F 4B, then the block number low byte first. The other checks
        // use the helper on the expected side, so a mistake in it could otherwise go unnoticed.
        QCOMPARE(hex("4F 4B 02 00"), acknowledgement(2));
        // The end frame gets no reply when it is accepted. The outcome hands over the finished
        // image instead, which is the blocks joined in number order.
        const Outcome end = core.Feed(LinkKind::Serial, endFrame());
        QVERIFY(end.replies.empty());
        QVERIFY(end.firmware);
        QCOMPARE(*end.firmware, image);
        QCOMPARE(core.State().mode, PrinterMode::Firmware);
        QCOMPARE(core.State().firmwareUpdates, 1);
        // It restarts as after switching on, with a version of its own that the image decides.
        QVERIFY(end.restart);
        // One restart in all: the ESC B that started the bootloader added none.
        QCOMPARE(core.State().restarts, 1);
        QVERIFY(firmwareVersionOf(image) != "1.01");
        // The second image has the same size but holds only FF, so the version has to come from
        // the contents and not just from the length.
        QVERIFY(firmwareVersionOf(image) != firmwareVersionOf(Bytes(image.size(), 0xFF)));
        QCOMPARE(feed(core, hex("1D 49 41")), identificationReply(firmwareVersionOf(image)));
        // The restarted firmware answers commands again.
        QCOMPARE(feed(core, hex("10 04 02")), hex("12"));
    }

    // The bootloader greets when it starts, and only then: ESC B while it runs starts no frame
    // and is ignored; the blocks it has programmed stay. The fault option brings back a
    // bootloader that greets again and starts over.
    void bootRequestWhileTheBootloaderRuns_data() {
        QTest::addColumn<bool>("greetOnBootRequest");
        QTest::newRow("ignored") << false;
        QTest::newRow("fault: greets again") << true;
    }
    void bootRequestWhileTheBootloaderRuns() {
        QFETCH(bool, greetOnBootRequest);
        PrinterCore core;
        Faults faults;
        faults.greetOnBootRequest = greetOnBootRequest;
        core.SetFaults(faults);
        feed(core, hex("1B 42"));
        // Block 0 is programmed first so that there is something to lose: the count further down
        // is 1 if it was kept and 0 if the bootloader started over.
        feed(core, blockFrame(0, blocksOf(1)[0]));
        // Junk between frames is skipped.
        QCOMPARE(feed(core, hex("00 57 00 1B 42")), greetOnBootRequest ? greeting() : Bytes{});
        // In the junk above, 57 is the W that opens a frame, but 00 follows instead of R. The
        // bootloader has to drop it and go on looking, or the ESC B behind it would not be seen in
        // the fault case.
        QCOMPARE(core.State().programmedBlocks.size(), greetOnBootRequest ? 0u : 1u);
        QCOMPARE(core.State().mode, PrinterMode::Bootloader);
        // Commands of the firmware mean nothing to the bootloader.
        QCOMPARE(feed(core, hex("1D 49 43")), Bytes{});
        // Bytes on another link while the bootloader runs are dropped.
        QCOMPARE(feed(core, hex("1D 49 43"), LinkKind::Tcp), Bytes{});
    }

    void bootloaderDatagrams() {
        PrinterCore core;
        QVERIFY(core.FeedDatagram(blockFrame(0, {})).replies.empty()); // firmware runs: dropped
        // The request comes over TCP but the bootloader talks over UDP, so the greeting is looked
        // for there. From then on only datagrams reach it.
        const Outcome boot = core.Feed(LinkKind::Tcp, hex("1B 42"));
        QCOMPARE(replyBytes(boot, LinkKind::Udp), greeting());
        QCOMPARE(core.State().bootLink, LinkKind::Udp);
        const std::vector<Bytes> blocks = blocksOf(2);
        QCOMPARE(replyBytes(core.FeedDatagram(blockFrame(0, blocks[0])), LinkKind::Udp),
                 acknowledgement(0));
        // A datagram must hold a whole frame. A short one is dropped and not kept for joining with
        // the next, unlike on the serial line, where a frame may come in pieces. Sending block 1
        // again in full therefore works at once.
        Bytes shortFrame = blockFrame(1, blocks[1]);
        shortFrame.pop_back();
        QVERIFY(core.FeedDatagram(shortFrame).replies.empty()); // no frame: ignored
        QCOMPARE(replyBytes(core.FeedDatagram(blockFrame(1, blocks[1])), LinkKind::Udp),
                 acknowledgement(1));
        // The serial line is not the bootloader's link now.
        QCOMPARE(feed(core, hex("1D 49 43")), Bytes{});
        const Outcome end = core.FeedDatagram(endFrame());
        // The refused short frame must leave no trace: the image is exactly the two acknowledged
        // blocks.
        QCOMPARE(*end.firmware, blocks[0] + blocks[1]);
    }

    // The end frame's data field is 274 x FF: a frame "WR" FF FF with anything else there (its
    // data zeroed, a byte changed) is refused with an error reply, over the line and over UDP,
    // and the bootloader goes on waiting for the end frame; the true one then ends the run.
    void endFrameMustBeFilledWithFF_data() {
        QTest::addColumn<int>("at");    // the data byte that differs (-1: all of them)
        QTest::addColumn<int>("value"); // what it holds
        QTest::addColumn<bool>("overUdp");
        for (const bool overUdp : {false, true}) {
            // The link goes into the row name because the outer loop produces the same three cases
            // twice.
            const char* link = overUdp ? "udp" : "serial";
            QTest::addRow("%s, filled with 00", link) << -1 << 0x00 << overUdp;
            QTest::addRow("%s, first byte 00", link) << 0 << 0x00 << overUdp;
            // The last data byte is at index 273. Together with index 0 it shows that the check
            // covers the field from end to end, and FE differs from FF in a single bit.
            QTest::addRow("%s, last byte FE", link) << int(kBlockSize) - 1 << 0xFE << overUdp;
        }
    }
    void endFrameMustBeFilledWithFF() {
        QFETCH(int, at);
        QFETCH(int, value);
        QFETCH(bool, overUdp);
        PrinterCore core;
        // One call for both links, so that the steps below stay the same. Datagrams have an entry
        // point of their own.
        const auto send = [&](const Bytes& frame) {
            return overUdp ? core.FeedDatagram(frame) : core.Feed(LinkKind::Serial, frame);
        };
        const LinkKind link = overUdp ? LinkKind::Udp : LinkKind::Serial;
        // For the UDP rows the bootloader is started over TCP, since that is what makes UDP its
        // link.
        core.Feed(overUdp ? LinkKind::Tcp : LinkKind::Serial, hex("1B 42"));
        const Bytes block = blocksOf(1)[0];
        QCOMPARE(replyBytes(send(blockFrame(0, block)), link), acknowledgement(0));
        // Starting from a true end frame keeps the header right, so the data field is the only
        // reason to refuse it.
        Bytes wrong = endFrame();
        if (at < 0)
            std::fill(wrong.begin() + kFrameHeaderSize, wrong.end(), std::uint8_t(value));
        else
            wrong[kFrameHeaderSize + std::size_t(at)] = std::uint8_t(value);
        const Outcome refused = send(wrong);
        QVERIFY(!refused.firmware);
        // An error reply is 45 52 and the number from the frame's header, here FF FF. A refused
        // block 1 gives 45 52 01 00 in the same way.
        QCOMPARE(replyBytes(refused, link), hex("45 52 FF FF"));
        QCOMPARE(core.State().mode, PrinterMode::Bootloader);
        QCOMPARE(core.State().firmwareUpdates, 0);
        const Outcome end = send(endFrame());
        QVERIFY(end.firmware);
        // The block acknowledged before the refusal must survive it, and nothing of the wrong
        // frame may end up in the image.
        QCOMPARE(*end.firmware, block);
    }

    void missingBlockReadsErased() {
        PrinterCore core;
        feed(core, hex("1B 42"));
        // Block 1 is sent and block 0 never is. The image still starts at block 0, and the gap is
        // filled with 274 bytes of FF, as in erased memory.
        feed(core, blockFrame(1, blocksOf(2)[1]));
        const Outcome end = core.Feed(LinkKind::Serial, endFrame());
        QCOMPARE(*end.firmware, Bytes(kBlockSize, 0xFF) + blocksOf(2)[1]);
    }

    void faultSilenceAfterCommands() {
        PrinterCore core;
        Faults f;
        // The limit counts answered commands: the two queries in the first chunk are answered, the
        // two in the second are not.
        f.silenceAfterCommands = 2;
        core.SetFaults(f);
        QCOMPARE(feed(core, hex("10 04 01 10 04 02")), hex("16 12"));
        QCOMPARE(feed(core, hex("10 04 04 1D 49 43")), Bytes{});
        // It still takes what it is sent.
        core.Feed(LinkKind::Serial, storeCommand('t', patternRecord(5)));
        // The silence affects only the replies; the store is carried out all the same.
        QCOMPARE(core.State().set1, patternRecord(5));
    }

    void faultSilenceAfterBlocks() {
        PrinterCore core;
        Faults f;
        // One block is acknowledged, then the bootloader is silent. Here the silence goes further
        // than a missing reply: the end frame produces no firmware either.
        f.silenceAfterBlocks = 1;
        core.SetFaults(f);
        feed(core, hex("1B 42"));
        QCOMPARE(feed(core, blockFrame(0, {})), acknowledgement(0));
        QCOMPARE(feed(core, blockFrame(1, {})), Bytes{});
        QVERIFY(!core.Feed(LinkKind::Serial, endFrame()).firmware);
    }

    void faultErrorAtBlock() {
        PrinterCore core;
        Faults f;
        // The fault strikes at block number 1, which is the second frame because numbers start at
        // 0. The refused block must not be kept, or it would end up in the image although the
        // sender was told it failed.
        f.errorAtBlock = 1;
        core.SetFaults(f);
        feed(core, hex("1B 42"));
        QCOMPARE(feed(core, blockFrame(0, {})), acknowledgement(0));
        QCOMPARE(feed(core, blockFrame(1, {})), hex("45 52 01 00"));
        QCOMPARE(core.State().programmedBlocks.count(1), std::size_t{0});
    }

    void faultGreetingAtBlock() {
        PrinterCore core;
        Faults f;
        f.greetingAtBlock = 1;
        core.SetFaults(f);
        feed(core, hex("1B 42"));
        const std::vector<Bytes> blocks = blocksOf(2);
        QCOMPARE(feed(core, blockFrame(0, blocks[0])), acknowledgement(0));
        QCOMPARE(feed(core, blockFrame(1, blocks[1])), greeting());
        // The greeting means starting over, so block 0, already acknowledged, is gone too. The
        // sender has to begin again from block 0.
        QVERIFY(core.State().programmedBlocks.empty());
        // Once only: the loader's second pass goes through.
        QCOMPARE(feed(core, blockFrame(0, blocks[0])), acknowledgement(0));
        QCOMPARE(feed(core, blockFrame(1, blocks[1])), acknowledgement(1));
        QCOMPARE(*core.Feed(LinkKind::Serial, endFrame()).firmware, blocks[0] + blocks[1]);
    }

    void faultGarbageReply() {
        PrinterCore core;
        Faults f;
        // The second reply is spoilt and the third is normal again. The garbage keeps the length
        // of the true reply, 5 bytes here, so a receiver can't notice it by counting bytes.
        f.garbageReply = 2;
        core.SetFaults(f);
        QCOMPARE(feed(core, hex("1D 49 42")), hex("5F 4B 52 56 00"));
        QCOMPARE(feed(core, hex("1D 49 42")), hex("3F 3F 3F 3F 3F"));
        QCOMPARE(feed(core, hex("1D 49 42")), hex("5F 4B 52 56 00"));
    }

    void logsOneLinePerCommandAndAnswer() {
        PrinterCore core;
        const Outcome out = core.Feed(LinkKind::Tcp, hex("1D 49 43 1B 40"));
        // Two commands but three lines: ESC @ has no answer and so no line with an outgoing arrow.
        QCOMPARE(out.log.size(), std::size_t{3});
        QCOMPARE(out.log[0], std::string("tcp <- GS I 43"));
        QCOMPARE(out.log[1], std::string("tcp -> 5F 4B 52 56 2D 33 31 30 00"));
        QCOMPARE(out.log[2], std::string("tcp <- ESC @"));
    }

    // Bad input never crashes the printer (run under AddressSanitizer): random bytes in random
    // pieces on every link, random datagrams, and streams built from the protocol's own bytes
    // so that the parsers go deep.
    void randomBytes() {
        // The seed is fixed and the generator's output is laid down by the C++ standard, so every
        // run feeds the same bytes and a failure can be repeated. The values are used directly
        // because the standard distributions may differ between libraries.
        std::mt19937 random(310);
        const Bytes alphabet =
            hex("1B 42 40 1D 49 28 45 02 00 05 06 74 75 76 77 78 10 04 01 57 46 52 FF 4F");
        for (int round = 0; round < 40; ++round) {
            // One core lives through all 200 pieces of a round, so half-finished commands and mode
            // changes carry over from piece to piece.
            PrinterCore core;
            Faults f;
            // The remainders by 5, 3 and 2 (the last picks the byte source below) repeat together
            // only after 30 rounds, so 40 rounds cover every combination.
            f.garbageReply = round % 5;
            f.greetingAtBlock = round % 3;
            core.SetFaults(f);
            for (int piece = 0; piece < 200; ++piece) {
                // Lengths run from 0 to 399. Empty pieces are included, and a piece can be longer
                // than a complete store command of 263 bytes.
                Bytes bytes(random() % 400);
                for (std::uint8_t& b : bytes)
                    b = round % 2 ? alphabet[random() % alphabet.size()]
                                  : static_cast<std::uint8_t>(random());
                // Relies on the link kinds having the values 0 to 2. A further kind would not be
                // reached until the 3 is raised.
                const LinkKind link = static_cast<LinkKind>(random() % 3);
                const Outcome out =
                    link == LinkKind::Udp ? core.FeedDatagram(bytes) : core.Feed(link, bytes);
                // No single reply may be longer than a record, whatever the input was.
                for (const Reply& r : out.replies)
                    QVERIFY(r.bytes.size() <= kRecordSize);
            }
        }
        // A new core must answer as usual afterwards, which would show up any damage to state
        // shared between cores.
        PrinterCore core;
        QCOMPARE(feed(core, hex("10 04 01")), hex("16"));
    }

    void stateFileRoundTrip() {
        StoredRecords records{patternRecord(1), patternRecord(2), patternRecord(3)};
        // The process id keeps test runs that go on at the same time from using the same file.
        const QString path = QDir::tempPath() + "/krvsim-state-" + QString::number(::getpid());
        std::string error;
        QVERIFY(saveStateFile(path.toStdString(), records, error));
        // Starts from factory records, which differ from the patterns, so a load that reports
        // success without filling them in would fail the comparisons.
        StoredRecords loaded{factorySet1(), factorySet2Printer(), factorySet2Network(0, 0)};
        QCOMPARE(loadStateFile(path.toStdString(), loaded, error), StateLoad::Loaded);
        QCOMPARE(loaded.set1, records.set1);
        QCOMPARE(loaded.set2Printer, records.set2Printer);
        QCOMPARE(loaded.set2Network, records.set2Network);
        // The temporary file, named after the target and the process id, must be gone once the
        // save has succeeded.
        QVERIFY(!QFile::exists(path + ".tmp." + QString::number(::getpid())));
        QFile::remove(path);
        // A file that isn't there is reported as Missing and not as Failed, so a caller can tell a
        // first start from a file it can't use.
        QCOMPARE(loadStateFile(path.toStdString(), loaded, error), StateLoad::Missing);
    }

    // A state file is about 1.6 kB: one over 1 MB is refused unread, and says so.
    void stateFileOverTheLimitIsRefused() {
        QTemporaryDir dir;
        const std::string path = dir.filePath("state").toStdString();
        StoredRecords records{patternRecord(1), patternRecord(2), patternRecord(3)};
        std::string error;
        // The file begins as a good state file and is then only made longer, so its size is what
        // the load has to object to.
        QVERIFY(saveStateFile(path, records, error));
        {
            std::FILE* file = std::fopen(path.c_str(), "ab");
            QVERIFY(file);
            // The padding alone is exactly 1048576 bytes, the limit itself. The records in front
            // of it push the file over. The file has to be closed before the load, because
            // buffered bytes would not be counted yet.
            const std::string padding(1024 * 1024, '\n');
            QCOMPARE(std::fwrite(padding.data(), 1, padding.size(), file), padding.size());
            std::fclose(file);
        }
        StoredRecords loaded{};
        QCOMPARE(loadStateFile(path, loaded, error), StateLoad::Failed);
        QVERIFY2(error.find("larger than 1048576 bytes") != std::string::npos, error.c_str());
    }

    void stateFileCorrupt_data() {
        QTest::addColumn<QString>("mutation");
        QTest::newRow("no header") << "header";
        QTest::newRow("short record") << "short";
        QTest::newRow("not hex") << "nothex";
        QTest::newRow("missing record") << "missing";
        QTest::newRow("unknown record") << "unknown";
    }
    void stateFileCorrupt() {
        QFETCH(QString, mutation);
        StoredRecords records{patternRecord(1), patternRecord(2), patternRecord(3)};
        std::string text = formatState(records);
        // Each change breaks one rule of a valid text. "short" removes the last two digits before
        // the line break ahead of set2printer, so set 1 is one byte short with an even number of
        // digits. "nothex" skips the 5 characters of "set1 " and two digits, and spoils the first
        // digit of the second byte. "missing" cuts from set2network to the end, and the last case
        // adds a record name that doesn't exist to an otherwise complete text.
        if (mutation == "header")
            text = text.substr(text.find('\n') + 1);
        else if (mutation == "short")
            text.erase(text.find("set2printer") - 3, 2);
        else if (mutation == "nothex")
            text[text.find("set1 ") + 7] = 'G';
        else if (mutation == "missing")
            text.erase(text.find("set2network"));
        else
            text += "set3 00\n";
        // With a missing or unknown record, the set 1 line is itself good. The records held must
        // still be unchanged, so the parser may hand over its results only after the whole text
        // has passed.
        StoredRecords held{factorySet1(), factorySet2Printer(), factorySet2Network(0, 0)};
        std::string error;
        QVERIFY(!parseState(text, held, error));
        QVERIFY(!error.empty());
        QCOMPARE(held.set1, factorySet1()); // nothing taken from a corrupt file
    }

    void commandLine_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");
        QTest::newRow("none: both links") << QStringList{} << "";
        // Port 0 is a valid value and is kept as 0.
        QTest::newRow("tcp only") << QStringList{"--tcp", "127.0.0.1:0"} << "";
        // The number options take different values, 3 to 8 for the first six, so an option written
        // to its neighbour's field is caught.
        QTest::newRow("everything") << QStringList{"--serial",
                                                   "/tmp/x",
                                                   "--tcp",
                                                   "127.0.0.2:7000",
                                                   "--state",
                                                   "s",
                                                   "--firmware-out",
                                                   "f",
                                                   "--silence-after-commands",
                                                   "3",
                                                   "--silence-after-blocks",
                                                   "4",
                                                   "--error-at-block",
                                                   "5",
                                                   "--greeting-at-block",
                                                   "6",
                                                   "--garbage-reply",
                                                   "7",
                                                   "--reply-delay",
                                                   "8",
                                                   "--split-replies",
                                                   "--greet-on-esc-b",
                                                   "--pace-receive",
                                                   "--stall-at-byte",
                                                   "300",
                                                   "--stall-ms",
                                                   "3000",
                                                   "--hang-up-after-blocks",
                                                   "2",
                                                   "--udp-from",
                                                   "127.0.0.2",
                                                   "--pace",
                                                   "9600",
                                                   "--boot-port",
                                                   "0",
                                                   "--boot-reply-port",
                                                   "7001",
                                                   "--check-speed",
                                                   "--model",
                                                   "M",
                                                   "-v"}
                                    << "";
        // 70000 is above 65535, the highest port number. The message repeats the whole value, not
        // just the port.
        QTest::newRow("bad port") << QStringList{"--tcp", "127.0.0.1:70000"}
                                  << "bad value for --tcp: \"127.0.0.1:70000\"";
        // The port is good here; the host is what is refused, because a name is not accepted in
        // place of a numeric address.
        QTest::newRow("bad host") << QStringList{"--tcp", "printer:62002"}
                                  << "bad value for --tcp: \"printer:62002\"";
        QTest::newRow("missing value") << QStringList{"--state"} << "--state needs a value";
        QTest::newRow("unknown") << QStringList{"--colour"} << "unknown option \"--colour\"";
        QTest::newRow("bad number")
            << QStringList{"--pace", "fast"} << "bad value for --pace: \"fast\"";
        QTest::newRow("bad status")
            << QStringList{"--status", "on-fire"} << "bad value for --status: \"on-fire\"";
    }
    void commandLine() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        std::vector<std::string> args;
        // The list holds only the options, without the program name in front.
        for (const QString& a : arguments)
            args.push_back(a.toStdString());
        const CommandLine c = parseCommandLine(args);
        QCOMPARE(QString::fromStdString(c.error), error);
        // Rows that expect an error stop here, so nothing is promised about the options of a
        // command line that was refused.
        if (!error.isEmpty())
            return;
        // The number of arguments decides which checks apply. A new row without an error and with
        // two arguments is checked as TCP only, and one with more as the row that sets everything,
        // so it needs a branch of its own here.
        if (arguments.isEmpty()) {
            QVERIFY(c.options.serial && c.options.tcp);
            QCOMPARE(c.options.serialLink, std::string("/dev/ttyKRV0"));
            QCOMPARE(c.options.tcpHost, std::string("127.0.0.1"));
            QCOMPARE(int(c.options.tcpPort), 62002);
        } else if (arguments.size() == 2) {
            // Naming one link turns the other off, while naming neither, as in the branch above,
            // turns on both.
            QVERIFY(!c.options.serial && c.options.tcp);
            QCOMPARE(int(c.options.tcpPort), 0);
        } else {
            const Faults& f = c.options.faults;
            QVERIFY(c.options.serial && c.options.tcp && c.verbose && c.options.checkLineSpeed);
            QCOMPARE(c.options.tcpHost, std::string("127.0.0.2"));
            QCOMPARE(int(c.options.tcpPort), 7000);
            QCOMPARE(c.options.stateFile, std::string("s"));
            QCOMPARE(c.options.firmwareOut, std::string("f"));
            QCOMPARE(f.silenceAfterCommands, 3);
            QCOMPARE(f.silenceAfterBlocks, 4);
            QCOMPARE(f.errorAtBlock, 5);
            QCOMPARE(f.greetingAtBlock, 6);
            QCOMPARE(f.garbageReply, 7);
            QCOMPARE(f.replyDelayMs, 8);
            QVERIFY(f.splitReplies);
            QCOMPARE(f.udpFrom, std::string("127.0.0.2"));
            QCOMPARE(f.paceBitsPerSecond, 9600);
            // The option --greet-on-esc-b sets greetOnBootRequest, the fault that makes a running
            // bootloader greet again.
            QVERIFY(f.greetOnBootRequest && f.paceReceive);
            QCOMPARE(f.stallAtByte, 300);
            QCOMPARE(f.stallMs, 3000);
            QCOMPARE(f.hangUpAfterBlocks, 2);
            QCOMPARE(int(c.options.bootPort), 0);
            QCOMPARE(int(c.options.bootReplyPort), 7001);
            QCOMPARE(c.model, std::string("M"));
        }
    }
};

// The moc file is included below because the Q_OBJECT class is defined in this source file and not
// in a header. Without it the class's meta-object code would be missing and the test would not
// link.
KRV_TEST_MAIN(TestSimProtocol)
#include "test_sim_protocol.moc"
