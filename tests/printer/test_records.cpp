// The parameter-set records and commands, byte for byte: what the configurator sends must be
// exactly what the printer's GS ( E setup command expects, and what it reads back must come from
// the right offsets.

#include <QSet>
#include <QTest>
#include <vector>

#include "Bytes.h"
#include "ConversionError.h"
#include "SampleRecords.h"
#include "TestMain.h"
#include "printer/Fields.h"
#include "printer/FlowControl.h"
#include "printer/Records.h"

// Pins down the 256-byte parameter records, the commands that carry them and the text forms of
// their fields. Most tests fill a record struct, encode it and compare with bytes placed by hand,
// or decode prepared bytes and compare the members. The first 32-bit field of set 1 and of the
// printer block tells whether the set is user-defined: with any tested value but 1, decoding gives
// fixed factory values, while the stored-value functions still read the bytes. The network block
// has no such field. Further tests cover tab lists, speeds, flow control names, the field table,
// pauses and the check of the fill bytes.
Q_DECLARE_METATYPE(TabPositions)
Q_DECLARE_METATYPE(FlowControl)

namespace {

// The expected bytes are written out with the offsets as plain numbers, independent of the
// constants the code under test uses.
void putLe32(RecordBytes& record, std::size_t offset, std::uint32_t value) {
    // The low byte goes first: 0x1234 at offset 36 becomes 34 12 00 00.
    record[offset] = std::uint8_t(value);
    record[offset + 1] = std::uint8_t(value >> 8);
    record[offset + 2] = std::uint8_t(value >> 16);
    record[offset + 3] = std::uint8_t(value >> 24);
}

// A record with every byte set, so that decoding shows which bytes it did not read.
RecordBytes filledRecord(std::uint8_t fill) {
    RecordBytes record;
    record.fill(fill);
    return record;
}

TabPositions thirtyTwoTabs() {
    TabPositions tabs;
    for (std::size_t i = 0; i < tabs.size(); ++i)
        tabs[i] = std::uint8_t(250 - i * 7);
    return tabs;
}

} // namespace

class TestRecords : public QObject {
    Q_OBJECT
private slots:
    // ---- parameter set 1 -----------------------------------------------------------------------

    void set1RecordLayout() {
        // Starts from all zeros, so the comparison also proves that unused tab positions and the
        // bytes from 112 on are written as zero.
        RecordBytes expected{};
        putLe32(expected, 0, 1);
        putLe32(expected, 4, 7);
        putLe32(expected, 8, 2);
        putLe32(expected, 12, 3);
        putLe32(expected, 16, 8);
        putLe32(expected, 20, 1);
        putLe32(expected, 24, 0);
        // This field and those at 56 and 60 are written as constants and not read back;
        // set1DecodeReadsOnlyItsFields overwrites bytes in them without changing the result.
        putLe32(expected, 28, 0);
        putLe32(expected, 32, 1);
        putLe32(expected, 36, 0x1234);
        putLe32(expected, 40, 1);
        putLe32(expected, 44, 65535);
        putLe32(expected, 48, 576);
        putLe32(expected, 52, 1);
        putLe32(expected, 56, 1);
        putLe32(expected, 60, 1);
        // Tab positions take one byte each instead of four. The 32 of them fill 64..95, and the
        // unused ones stay 0, which marks the end of the list.
        expected[64] = 8;
        expected[65] = 16;
        expected[66] = 200;
        // The 32-bit fields resume after the tab bytes. The last one starts at 108 and ends at
        // 111, so the fill begins at 112.
        putLe32(expected, 96, 3);
        putLe32(expected, 100, 1);
        putLe32(expected, 104, 255);
        putLe32(expected, 108, 5);
        QCOMPARE(encodeSet1Record(sampleSet1()), expected);
    }

    void set1OriginIsAlwaysWrittenAsOne() {
        Set1Record v = sampleSet1();
        v.userDefined = false;
        // Writing a record makes the set user-defined, whatever the struct says. A set that was
        // read as factory and is written back therefore becomes a user set.
        QCOMPARE(encodeSet1Record(v)[0], std::uint8_t(1));
    }

    void set1RoundTrip() {
        const Set1Record v = sampleSet1();
        // This needs a sample with userDefined true: encoding writes origin 1 in any case, so a
        // false would come back as true.
        QCOMPARE(decodeSet1Record(encodeSet1Record(v)), v);
    }

    void set1DecodeReadsOnlyItsFields() {
        // Fixed fields and the fill are not read: garbage there changes nothing.
        RecordBytes record = encodeSet1Record(sampleSet1());
        // Covers the fixed fields at 28, 56 and 60, the first fill byte, one in the middle and the
        // two bytes at the end of the record.
        for (std::size_t i : {28, 29, 56, 60, 112, 200, 254, 255})
            record[i] = 0xEE;
        QCOMPARE(decodeSet1Record(record), sampleSet1());
    }

    void set1FactoryRecord_data() {
        QTest::addColumn<std::uint32_t>("origin");
        QTest::newRow("origin 0") << 0u;
        QTest::newRow("origin 2") << 2u;
        // The low byte alone is 1 here, so a decoder that looked only at the first byte would take
        // this for a user-defined set.
        QTest::newRow("origin 0x0101") << 0x0101u;
        QTest::newRow("origin all ones") << 0xFFFFFFFFu;
    }
    void set1FactoryRecord() {
        QFETCH(std::uint32_t, origin);
        // With 0x5A in the rest of the record, a field taken from the bytes would show as
        // 0x5A5A5A5A instead of its factory value.
        RecordBytes record = filledRecord(0x5A);
        putLe32(record, 0, origin);
        const Set1Record v = decodeSet1Record(record);
        QVERIFY(!v.userDefined);
        QCOMPARE(v.characterSpacing, 0u);
        QCOMPARE(v.font, 0u);
        QCOMPARE(v.characterHeight, 1u); // item 0
        QCOMPARE(v.characterWidth, 1u);
        QCOMPARE(v.bold + v.underline + v.reverse, 0u);
        QCOMPARE(v.lineSpacing, 24u);
        QCOMPARE(v.leftMargin, 0u);
        QCOMPARE(v.printAreaWidth, 576u);
        // The leading :: is needed because the test slot of the same name hides the free function
        // inside this class. The same holds for encodeTabList, octetFromText and recordDoubt.
        QCOMPARE(::decodeTabList(v.tabPositions), QString("8,16,24,32,40,48,0"));
        QCOMPARE(v.barcodeHeight, 160u);
        QCOMPARE(v.barcodeModuleWidth, 1u);
        QCOMPARE(v.alignment + v.upsideDown + v.hriPosition + v.hriFont, 0u);
    }

    // ---- tab list -------------------------------------------------------------------------------

    void encodeTabList_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<TabPositions>("expected");
        // A piece is stored only when a comma follows it. The closing 0 has no comma after it, so
        // it ends the text without taking a position.
        QTest::newRow("stored default")
            << "8,16,24,32,40,48,0" << TabPositions{8, 16, 24, 32, 40, 48};
        // 300 is 0x12C, whose low byte 0x2C is 44; in the next row -8 becomes 0xF8, which is 248.
        // Out-of-range numbers are cut to a byte and not refused.
        QTest::newRow("300 keeps its low 8 bits") << "300,0" << TabPositions{44};
        QTest::newRow("-8 keeps its low 8 bits") << "-8,0" << TabPositions{248};
        QTest::newRow("8,16 stores only 8") << "8,16" << TabPositions{8};
        QTest::newRow("no comma stores none") << "8" << TabPositions{};
        QTest::newRow("empty") << "" << TabPositions{};
        QTest::newRow("trailing comma") << "5," << TabPositions{5};
        // Both the $ and the 0x prefix mark hexadecimal, so the pieces give 16 and 32.
        QTest::newRow("hexadecimal piece") << "$10,0x20,0" << TabPositions{16, 32};
        // What follows the last comma is not converted at all, so "zz" raises no error here,
        // although a bad piece with a comma after it does.
        QTest::newRow("garbage after the last comma") << "1,zz" << TabPositions{1};
        TabPositions first32;
        QString text;
        // Builds 33 pieces, each with its comma, so that the last one would be stored if the limit
        // of 32 did not drop it.
        for (int i = 1; i <= 33; ++i)
            text += QString::number(i) + ",";
        for (std::size_t i = 0; i < first32.size(); ++i)
            first32[i] = std::uint8_t(i + 1);
        QTest::newRow("at most 32 positions") << text << first32;
    }
    void encodeTabList() {
        QFETCH(QString, text);
        QFETCH(TabPositions, expected);
        QCOMPARE(::encodeTabList(text), expected);
    }

    void encodeTabListConversionError_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        QTest::newRow("letter") << "8,a,16,"
                                << "''a'' is not a valid integer value";
        QTest::newRow("empty piece") << "8,,16,"
                                     << "'''' is not a valid integer value";
        // Spaces are not trimmed: " 8" is refused, and the message quotes the piece with its
        // space.
        QTest::newRow("space") << " 8,16,"
                               << "'' 8'' is not a valid integer value";
    }
    void encodeTabListConversionError() {
        QFETCH(QString, text);
        QFETCH(QString, message);
        // One bad piece makes the whole call fail, even after valid ones: "8,a,16," gives an error
        // and not a list holding 8.
        QCOMPARE(conversionError([&] { ::encodeTabList(text); }), message);
    }

    void decodeTabList_data() {
        QTest::addColumn<TabPositions>("positions");
        QTest::addColumn<QString>("text");
        QTest::newRow("default") << TabPositions{8, 16, 24, 32, 40, 48} << "8,16,24,32,40,48,0";
        QTest::newRow("first byte 0") << TabPositions{0, 16, 24} << "0";
        // The 7 behind the 0 is ignored. The text always closes with "0", even when the first byte
        // is already 0 and there is nothing else to show.
        QTest::newRow("stops at the first 0") << TabPositions{255, 0, 7} << "255,0";
    }
    void decodeTabList() {
        QFETCH(TabPositions, positions);
        QFETCH(QString, text);
        QCOMPARE(::decodeTabList(positions), text);
    }

    void thirtyTwoTabsRoundTrip() {
        const TabPositions tabs = thirtyTwoTabs();
        const QString text = ::decodeTabList(tabs);
        // A full list has no 0 byte to stop at, so the decoder must also stop after 32 positions.
        // Each position brings one comma, followed by the closing 0.
        QCOMPARE(text.count(','), 32);
        QVERIFY(text.endsWith(",0"));
        QVERIFY(text.startsWith("250,243,"));
        QCOMPARE(::encodeTabList(text), tabs);
    }

    // ---- parameter set 2, printer block ---------------------------------------------------------

    void set2PrinterLayout() {
        Set2PrinterRecord v;
        v.speedCode = 7;
        v.flowControl = 2;
        v.contrast = 55;
        v.autoLineFeed = 1;
        v.powerOnMessage = 1;
        v.autoCutter = 0;
        v.maxPrintSpeed = 101;
        v.noPreload = 1;
        // 17 is 16 for "on" plus 1 for the channel, as buzzerEncode shows.
        v.buzzer = 17;
        v.paperNearEndOff = 1;
        RecordBytes expected{};
        putLe32(expected, 0, 1);
        putLe32(expected, 4, 7);
        putLe32(expected, 8, 2);
        putLe32(expected, 12, 55);
        putLe32(expected, 16, 1);
        putLe32(expected, 20, 1);
        // The cutter's 0 stands between fields that are not zero, so a shift by one field would
        // show.
        putLe32(expected, 24, 0);
        putLe32(expected, 28, 101);
        putLe32(expected, 32, 1);
        putLe32(expected, 36, 17);
        putLe32(expected, 40, 1);
        QCOMPARE(encodeSet2PrinterRecord(v), expected);
        QCOMPARE(decodeSet2PrinterRecord(expected), v);
    }

    void set2PrinterDecodeReadsOnlyItsFields() {
        Set2PrinterRecord v;
        v.speedCode = 12; // outside the table: still read as it is
        const RecordBytes clean = encodeSet2PrinterRecord(v);
        RecordBytes dirty = clean;
        // The last field starts at 40 and takes four bytes, so 44 is the first byte that decoding
        // must ignore.
        for (std::size_t i = 44; i < kRecordSize; ++i)
            dirty[i] = 0xA5;
        QCOMPARE(decodeSet2PrinterRecord(dirty), decodeSet2PrinterRecord(clean));
        QCOMPARE(decodeSet2PrinterRecord(dirty).speedCode, 12u);
    }

    void set2PrinterFactoryRecord() {
        RecordBytes record = filledRecord(0x33);
        // Only the origin is set; the other fields keep 0x33333333, so each value checked below
        // must come from the factory set and not from the record.
        putLe32(record, 0, 0);
        const Set2PrinterRecord v = decodeSet2PrinterRecord(record);
        QVERIFY(!v.userDefined);
        QCOMPARE(v.speedCode, 1u);   // item 0, 115200
        QCOMPARE(v.flowControl, 1u); // RTS/CTS
        QCOMPARE(v.contrast, 100u);
        QCOMPARE(v.autoLineFeed, 1u);
        QCOMPARE(v.autoCutter, 1u);
        QCOMPARE(v.powerOnMessage + v.noPreload + v.paperNearEndOff + v.buzzer, 0u);
        QCOMPARE(v.maxPrintSpeed, 125u);
    }

    void buzzerDecode_data() {
        QTest::addColumn<std::uint32_t>("field");
        QTest::addColumn<bool>("on");
        QTest::addColumn<int>("channel");
        QTest::newRow("17") << 17u << true << 1;
        QTest::newRow("16") << 16u << true << 0;
        QTest::newRow("1") << 1u << false << 1;
        QTest::newRow("0") << 0u << false << 0;
        // Bits 0 to 3 do not switch the buzzer on. The rows show that a bit from 4 upwards does,
        // even bit 31, so the test for "on" must cover the whole field and not just bit 4.
        QTest::newRow("15: bits below 4 only") << 15u << false << 1;
        QTest::newRow("32: a higher bit") << 32u << true << 0;
        QTest::newRow("bit 31") << 0x80000001u << true << 1;
    }
    void buzzerDecode() {
        QFETCH(std::uint32_t, field);
        QFETCH(bool, on);
        QFETCH(int, channel);
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(decodeBuzzer(field), (BuzzerSetting{on, channel}));
    }

    void buzzerEncode() {
        QCOMPARE(encodeBuzzer(true, 1), 17u);
        QCOMPARE(encodeBuzzer(true, 0), 16u);
        QCOMPARE(encodeBuzzer(false, 1), 1u);
        QCOMPARE(encodeBuzzer(false, 0), 0u);
    }

    // ---- parameter set 2, network block ---------------------------------------------------------

    void networkLayout() {
        Set2NetworkRecord v;
        v.mac = {0x00, 0x11, 0x22, 0x12, 0x34, 0xAB}; // the first three are not written
        v.ipAddress = addressFromOctets({192, 168, 0, 100});
        v.port = 62002;
        v.gateway = addressFromOctets({10, 0, 0, 1});
        v.subnetMask = addressFromOctets({255, 255, 254, 0});
        RecordBytes expected{};
        // Each group of four bytes is one little-endian value, so the octets of an address stand
        // in reverse. The MAC is split into two: its first two bytes, then its last four. Port
        // 62002 is 0xF232, stored as 32 F2 00 00.
        const std::uint8_t head[] = {0x52, 0x4B, 0x00, 0x00, // MAC 4B 52
                                     0xAB, 0x34, 0x12, 0x56, // MAC 56 12 34 AB
                                     100,  0,    168,  192,  // 192.168.0.100
                                     0x32, 0xF2, 0x00, 0x00, // 62002
                                     1,    0,    0,    10,   // 10.0.0.1
                                     0,    254,  255,  255}; // 255.255.254.0
        // Fills the first 24 bytes; the other 232 stay zero and are compared too.
        std::copy(std::begin(head), std::end(head), expected.begin());
        QCOMPARE(encodeSet2NetworkRecord(v), expected);
    }

    void networkDecodeShowsWhatTheRecordHolds() {
        RecordBytes record = filledRecord(0x77); // the fill is not read
        // The first byte is 2, yet the fields are read as stored: this block starts with the MAC
        // and has no origin that could switch decoding to factory values.
        const std::uint8_t head[] = {0x02, 0x01, 0x00, 0x00, 0x06, 0x05, 0x04, 0x03, 4, 3, 2, 1,
                                     0xFF, 0xFF, 0xFF, 0xFF, 1,    1,    168,  192,  0, 0, 0, 255};
        std::copy(std::begin(head), std::end(head), record.begin());
        const Set2NetworkRecord v = decodeSet2NetworkRecord(record);
        QCOMPARE(v.mac, (std::array<std::uint8_t, 6>{1, 2, 3, 4, 5, 6}));
        QCOMPARE(octetsOfAddress(v.ipAddress), (Octets{1, 2, 3, 4}));
        // Four FF bytes come back as -1 because the port is read as a signed number. It is shown
        // as it is, not cut to 16 bits.
        QCOMPARE(v.port, -1);
        QCOMPARE(octetsOfAddress(v.gateway), (Octets{192, 168, 1, 1}));
        QCOMPARE(octetsOfAddress(v.subnetMask), (Octets{255, 0, 0, 0}));
        // Written back, the MAC prefix is the maker's again.
        const RecordBytes back = encodeSet2NetworkRecord(v);
        // The stored 1, 2, 3 are replaced by 4B 52 56, while the last three MAC bytes 4, 5, 6 are
        // kept.
        QCOMPARE(bytesOf(back).left(8), QByteArray::fromHex("524b000006050456"));
    }

    void networkDefaults() {
        const RecordBytes bytes = encodeSet2NetworkRecord(set2NetworkDefaults());
        QCOMPARE(decodeSet2NetworkRecord(bytes), set2NetworkDefaults());
        QCOMPARE(octetsOfAddress(set2NetworkDefaults().ipAddress), (Octets{192, 168, 0, 100}));
        QCOMPARE(set2NetworkDefaults().port, 62002);
    }

    void octetFromText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("octet");
        QTest::newRow("192") << "192" << 192;
        QTest::newRow("256 is sent as 0") << "256" << 0;
        QTest::newRow("300 is sent as 44") << "300" << 44;
        // 99999 is 390 * 256 + 159, so only 159 is left in the octet.
        QTest::newRow("99999") << "99999" << 159;
        // Leading zeros do not make the number octal or invalid.
        QTest::newRow("leading zeros") << "007" << 7;
    }
    void octetFromText() {
        QFETCH(QString, text);
        QFETCH(int, octet);
        QCOMPARE(int(::octetFromText(text)), octet);
    }

    void fieldConversionErrors_data() {
        QTest::addColumn<int>("kind"); // 0 octet, 1 MAC byte, 2 port
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty octet") << 0 << ""
                                     << "'''' is not a valid integer value";
        // The 0x prefix is put in front of the text before conversion, so the message quotes "0x"
        // even for an empty field.
        QTest::newRow("empty MAC byte") << 1 << ""
                                        << "''0x'' is not a valid integer value";
        QTest::newRow("MAC byte not hex") << 1 << "G1"
                                          << "''0xG1'' is not a valid integer value";
        QTest::newRow("empty port") << 2 << ""
                                    << "'''' is not a valid integer value";
    }
    void fieldConversionErrors() {
        QFETCH(int, kind);
        QFETCH(QString, text);
        QFETCH(QString, message);
        // One lambda serves the three converters; their results are dropped because only the error
        // message matters.
        QCOMPARE(conversionError([&] {
                     if (kind == 0)
                         ::octetFromText(text);
                     else if (kind == 1)
                         macByteFromText(text);
                     else
                         portFromText(text);
                 }),
                 message);
    }

    void macAndPortTexts() {
        QCOMPARE(int(macByteFromText("ab")), 0xAB);
        QCOMPARE(int(macByteFromText("0F")), 0x0F);
        QCOMPARE(int(macByteFromText("7")), 7);
        // Input may be in either case and have a single digit, but the text written is always two
        // upper-case digits.
        QCOMPARE(macByteText(0x0B), QString("0B"));
        QCOMPARE(macByteText(0xFE), QString("FE"));
        QCOMPARE(macByteText(0), QString("00"));
        QCOMPARE(portFromText("99999"), 99999); // above 65535: sent as typed
        // A negative port is accepted too, which matches networkDecodeShowsWhatTheRecordHolds,
        // where a stored FFFFFFFF reads as -1.
        QCOMPARE(portFromText("-1"), -1);
    }

    // ---- speeds ---------------------------------------------------------------------------------

    void speedCaps_data() {
        QTest::addColumn<std::uint32_t>("code");
        QTest::addColumn<int>("cap");
        const int caps[] = {125, 125, 101, 79, 53, 53, 25, 30, 30, 18, 18};
        // Speed codes count from 1 while both arrays count from 0, hence code - 1: code 3 has the
        // cap caps[2], 101.
        for (std::uint32_t code = 1; code <= 11; ++code)
            QTest::newRow(kSpeedItems[code - 1]) << code << caps[code - 1];
        // Codes outside 1..11 get 125, the same cap as codes 1 and 2, and must not index the
        // table.
        QTest::newRow("speed code 0") << 0u << 125;
        QTest::newRow("speed code 12") << 12u << 125;
        QTest::newRow("far outside") << 1000000u << 125;
        // Codes that turn negative as a signed int: no entry before the table is read.
        QTest::newRow("top bit") << 0x80000000u << 125;
        QTest::newRow("top bit + 1") << 0x80000001u << 125;
        QTest::newRow("all ones") << 0xFFFFFFFFu << 125;
    }
    void speedCaps() {
        QFETCH(std::uint32_t, code);
        QFETCH(int, cap);
        QCOMPARE(printSpeedCap(code), cap);
    }

    // ---- the field table ------------------------------------------------------------------------

    // Each 32-bit field of the table lies where the codec puts its member, and each key is one
    // field's; the rows keep record order.
    void fieldTablePlacesEachMember() {
        QSet<QString> keys;
        // Both arrays are indexed by the record a field belongs to, since offsets start again in
        // each of the three records.
        std::size_t lastOffset[3] = {};
        bool first[3] = {true, true, true};
        for (const ParameterField& field : parameterFields()) {
            const QString key = QString::fromLatin1(field.key);
            QVERIFY2(!keys.contains(key), qPrintable(key));
            keys.insert(key);
            const int record = int(field.record);
            // The first field of a record is exempt: if it lies at offset 0, it could not be
            // greater than the initial 0. After that, each offset must be greater than the one
            // before, which also rules out two rows at the same place.
            QVERIFY2(first[record] || field.offset > lastOffset[record], qPrintable(key));
            first[record] = false;
            lastOffset[record] = field.offset;
            // The marker contains the offset, so each field of a record gets its own: offset 12
            // gives 0xA500000C. A member written to another field's place would not be found at
            // its own.
            const std::uint32_t marker = 0xA5000000u + std::uint32_t(field.offset);
            // A row carries at most one of the three member pointers in use here. A row with none
            // set gets only the key and order checks.
            if (field.set1) {
                Set1Record values;
                values.*field.set1 = marker;
                QCOMPARE(recordField(encodeSet1Record(values), field.offset), marker);
                // Compares addresses: looking up by member must return this very row of the table,
                // not an equal copy.
                QCOMPARE(&parameterField(field.set1), &field);
            } else if (field.printer) {
                Set2PrinterRecord values;
                values.*field.printer = marker;
                QCOMPARE(recordField(encodeSet2PrinterRecord(values), field.offset), marker);
                QCOMPARE(&parameterField(field.printer), &field);
            } else if (field.network) {
                Set2NetworkRecord values;
                values.*field.network = marker;
                QCOMPARE(recordField(encodeSet2NetworkRecord(values), field.offset), marker);
            }
        }
        // Adding or removing a field in the table means changing this count.
        QCOMPARE(keys.size(), 32);
    }

    // A list's items stand in code order; a code no choice has is no item.
    void choicesOfAList() {
        const ParameterField& speed = parameterField(&Set2PrinterRecord::speedCode);
        QCOMPARE(choiceItems(speed).size(), kSpeedItemCount);
        QCOMPARE(choiceItems(speed).first(), QString("115200"));
        // The index is the position in the list, not the code: speed code 1 is item 0 and code 11
        // is item 10. -1 means that no choice has the code.
        QCOMPARE(choiceIndexOfCode(speed, 1), 0);
        QCOMPARE(choiceIndexOfCode(speed, 11), 10);
        QCOMPARE(choiceIndexOfCode(speed, 0), -1);
        QCOMPARE(choiceIndexOfCode(speed, 12), -1);
        const ParameterField& height = parameterField(&Set1Record::characterHeight);
        QCOMPARE(choiceItems(height),
                 QStringList({"Normal", "Double", "x3", "x4", "x5", "x6", "x7", "x8"}));
        QCOMPARE(choiceIndexOfCode(height, 1), 0);
        QCOMPARE(choiceIndexOfCode(height, 0), -1);
        QCOMPARE(choiceItems(parameterField(&Set2PrinterRecord::flowControl)),
                 QStringList({"None", "RTS/CTS", "Xon/Xoff"}));
    }

    // The flow control's one table: the record's code, the lists' item, the word written; the
    // field's choices are these.
    void flowControls_data() {
        QTest::addColumn<FlowControl>("flow");
        QTest::addColumn<quint32>("code");
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("word");
        QTest::newRow("none") << FlowControl::none << 0u << "None"
                              << "none";
        QTest::newRow("rts-cts") << FlowControl::rts_cts << 1u << "RTS/CTS"
                                 << "rts-cts";
        QTest::newRow("xon-xoff") << FlowControl::xon_xoff << 2u << "Xon/Xoff"
                                  << "xon-xoff";
    }
    void flowControls() {
        QFETCH(FlowControl, flow);
        QFETCH(quint32, code);
        QFETCH(QString, item);
        QFETCH(QString, word);
        QCOMPARE(flowControlCode(flow), code);
        QCOMPARE(flowControlOfCode(code), std::optional<FlowControl>(flow));
        QCOMPARE(QString::fromLatin1(flowControlItem(flow)), item);
        QCOMPARE(QString::fromLatin1(flowControlWord(flow)), word);
        const ParameterField& field = parameterField(&Set2PrinterRecord::flowControl);
        const int index = choiceIndexOfCode(field, code);
        // -1 must be ruled out before the index is cast to size_t, where it would become a huge
        // position in choices.
        QVERIFY(index >= 0);
        QCOMPARE(QString::fromUtf8(field.choices[std::size_t(index)].item), item);
        QCOMPARE(QString::fromLatin1(field.choices[std::size_t(index)].token), word);
        // Every spelling names it: the word, the item, either without its separator, any case.
        QString joined = word;
        // Gives "rtscts" and "xonxoff"; "none" has no separator and stays the same.
        joined.remove(u'-');
        for (const QString& spelling : {word, item, joined, word.toUpper(), item.toLower()})
            QCOMPARE(flowControlNamed(spelling), std::optional<FlowControl>(flow));
        QCOMPARE(field.codeNamed(item), std::optional<std::uint32_t>(code));
    }

    void flowControlSpellingsRefused() {
        // Just one separator, '-' or '/', is accepted, and only in its place. An underscore, a
        // space, a doubled or leading separator, a trailing space and half a name are refused.
        for (const char* text : {"", "rts_cts", "rts cts", "xon--xoff", "rts-/cts", "-none",
                                 "xonxoff ", "dtr-dsr", "cts"})
            QVERIFY2(!flowControlNamed(QString::fromLatin1(text)), text);
        QCOMPARE(flowControlOfCode(3), std::nullopt);
        QCOMPARE(kFactoryFlowControl, FlowControl::rts_cts);
        // The factory flow control is held both as a constant and in the factory display values;
        // the two must be changed together.
        QCOMPARE(set2PrinterFactoryDisplay().flowControl, flowControlCode(FlowControl::rts_cts));
    }

    // ---- commands -------------------------------------------------------------------------------

    void readCommands() {
        // The three read commands differ only in the last byte: 74 for set 1, 75 for the printer
        // block and 78 for the network block. The write commands end their headers with the same
        // bytes, but have 05 instead of 06 before them.
        QCOMPARE(bytesOf(readSet1Command()), QByteArray::fromHex("1d284502000674"));
        QCOMPARE(bytesOf(readSet2PrinterCommand()), QByteArray::fromHex("1d284502000675"));
        QCOMPARE(bytesOf(readSet2NetworkCommand()), QByteArray::fromHex("1d284502000678"));
    }

    void factoryCommands() {
        // The factory commands carry no record. Their selectors are 76 and 77, and each ends with
        // the two bytes that also close a write: 1B 40 for set 1, 1B 42 for set 2.
        QCOMPARE(bytesOf(factorySet1Command()), QByteArray::fromHex("1d2845020005761b40"));
        QCOMPARE(bytesOf(factorySet2Command()), QByteArray::fromHex("1d2845020005771b42"));
    }

    void writeCommands() {
        // The same set 1 record goes into all three write commands, since they wrap the 256 bytes
        // without looking at them.
        const RecordBytes record = encodeSet1Record(sampleSet1());
        const QByteArray body = bytesOf(record);
        const QByteArray set1 = bytesOf(writeSet1Command(record));
        // 7 header bytes, 256 record bytes and the closing 1B 40 make 265.
        QCOMPARE(set1.size(), qsizetype(265));
        QCOMPARE(set1, QByteArray::fromHex("1d284502000574") + body + QByteArray::fromHex("1b40"));
        const QByteArray printer = bytesOf(writeSet2PrinterCommand(record));
        // The printer block is sent without a closing command, so it is two bytes shorter: 7 +
        // 256. In set 2, the 1B 42 follows the network block.
        QCOMPARE(printer.size(), qsizetype(263));
        QCOMPARE(printer, QByteArray::fromHex("1d284502000575") + body);
        const QByteArray network = bytesOf(writeSet2NetworkCommand(record));
        QCOMPARE(network.size(), qsizetype(265));
        QCOMPARE(network,
                 QByteArray::fromHex("1d284502000578") + body + QByteArray::fromHex("1b42"));
    }

    void restartAnswer_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("answer");
        QTest::newRow("1B 42") << QByteArray("\x1B\x42", 2) << true;
        QTest::newRow("1B 42 and more") << QByteArray("\x1B\x42\x00\x10", 4) << true;
        // The length must be checked before the second byte is read; a reply of one byte is not
        // yet an answer.
        QTest::newRow("1B alone") << QByteArray("\x1B", 1) << false;
        QTest::newRow("empty") << QByteArray() << false;
        // The two bytes must stand at the very start. Extra bytes may follow them, but none may
        // come before.
        QTest::newRow("other bytes first") << QByteArray("\x00\x1B\x42", 3) << false;
        QTest::newRow("1B 40") << QByteArray("\x1B\x40", 2) << false;
        QTest::newRow("42 1B") << QByteArray("\x42\x1B", 2) << false;
    }
    void restartAnswer() {
        QFETCH(QByteArray, reply);
        QFETCH(bool, answer);
        QCOMPARE(isRestartAnswer(reinterpret_cast<const std::uint8_t*>(reply.constData()),
                                 std::size_t(reply.size())),
                 answer);
    }

    // ---- reconnect pause ------------------------------------------------------------------------

    void reconnectPause_data() {
        QTest::addColumn<int>("interfaceIndex");
        QTest::addColumn<int>("speed");
        QTest::addColumn<int>("writeMs");
        QTest::addColumn<int>("factoryMs");
        // The pause is 7000 ms plus the sending time at ten bits per byte, rounded down. The write
        // figures fit 274 bytes: 2740 bits at 9600 take 285 ms. The factory figures fit the nine
        // bytes of the factory command: 90 bits at 9600 take 9 ms.
        QTest::newRow("RS-232 115200") << 0 << 115200 << 7023 << 7000;
        QTest::newRow("RS-232 9600") << 0 << 9600 << 7285 << 7009;
        QTest::newRow("RS-232 600") << 0 << 600 << 11566 << 7150;
        QTest::newRow("RS-232 57600") << 0 << 57600 << 7047 << 7001;
        // Over Ethernet the speed is ignored: even 600 adds nothing to the 7000 ms.
        QTest::newRow("Ethernet") << 1 << 600 << 7000 << 7000;
        // A speed of 0 must not reach a division; it gives the same pauses as 600.
        QTest::newRow("no speed: as the slowest") << 0 << 0 << 11566 << 7150;
    }
    void reconnectPause() {
        QFETCH(int, interfaceIndex);
        QFETCH(int, speed);
        QFETCH(int, writeMs);
        QFETCH(int, factoryMs);
        QCOMPARE(set2WritePauseMs(LinkKind(interfaceIndex), speed), writeMs);
        QCOMPARE(set2FactoryPauseMs(LinkKind(interfaceIndex), speed), factoryMs);
    }

    // ---- records that are no record ------------------------------------------------------------

    // The fill of every kind of record (the bytes past its fields, up to the 16-bit field at
    // 254) must be zero; the first byte and the last byte of the fill count, the field at 254
    // and the fields do not.
    void recordDoubt_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("offset");
        QTest::addColumn<bool>("doubtful");
        // The number is the first fill offset of each kind, right after its last field: 108 + 4
        // for set 1, 40 + 4 for the printer block and 20 + 4 for the network block.
        const std::pair<const char*, std::pair<RecordKind, int>> kinds[] = {
            {"set1", {RecordKind::set1, 112}},
            {"printer block", {RecordKind::set2_printer, 44}},
            {"network block", {RecordKind::set2_network, 24}}};
        for (const auto& [name, kind] : kinds) {
            QTest::addRow("%s, last field byte", name)
                << int(kind.first) << kind.second - 1 << false;
            QTest::addRow("%s, first fill byte", name) << int(kind.first) << kind.second << true;
            QTest::addRow("%s, last fill byte", name) << int(kind.first) << 253 << true;
            QTest::addRow("%s, field at 254", name) << int(kind.first) << 254 << false;
            QTest::addRow("%s, byte 255", name) << int(kind.first) << 255 << false;
        }
    }
    void recordDoubt() {
        QFETCH(int, kind);
        QFETCH(int, offset);
        QFETCH(bool, doubtful);
        RecordBytes record{};
        // An all-zero record raises no doubt, so a doubt found below comes from the single byte
        // changed next.
        QVERIFY(::recordDoubt(RecordKind(kind), record).isEmpty());
        record[std::size_t(offset)] = 0x3F;
        QCOMPARE(!::recordDoubt(RecordKind(kind), record).isEmpty(), doubtful);
    }

    void recordDoubtNamesTheBytes() {
        RecordBytes record{};
        record[200] = 1;
        // The message names the whole range that must be zero, not the byte at 200 that broke the
        // rule.
        QCOMPARE(::recordDoubt(RecordKind::set1, record),
                 QString("bytes 112..253 are not all zero"));
    }

    // A factory set reads as the fixed factory values; what it stores is read as it is.
    void storedValuesWhateverTheOrigin() {
        RecordBytes record = encodeSet1Record(sampleSet1());
        // Changes only the origin; the sample's values stay in the bytes. The same record is then
        // read in both ways: the stored reading gives the sample, decoding gives the factory
        // values.
        putLe32(record, 0, 0);
        const Set1Record stored = storedSet1Values(record);
        QVERIFY(!stored.userDefined);
        Set1Record expected = sampleSet1();
        expected.userDefined = false;
        QCOMPARE(stored, expected);
        QCOMPARE(decodeSet1Record(record), set1FactoryDisplay());
        RecordBytes printer = encodeSet2PrinterRecord(set2PrinterWindowDefaults());
        putLe32(printer, 0, 2);
        // Offset 12 holds the contrast. 61 differs from the factory's 100, so the two readings
        // below can be told apart.
        putLe32(printer, 12, 61);
        QCOMPARE(storedSet2PrinterValues(printer).contrast, 61u);
        QVERIFY(!storedSet2PrinterValues(printer).userDefined);
        QCOMPARE(decodeSet2PrinterRecord(printer).contrast, 100u);
    }
};

KRV_TEST_MAIN(TestRecords)
#include "test_records.moc"
