// The settings profile: record -> text -> record must give the same bytes, a bad profile must be
// refused with the line, key, value and allowed range, and a profile changes exactly the fields
// it names. What a script writes here is what the printer stores, so every comparison is of the
// encoded 256-byte records.

#include <QTest>

#include "TestMain.h"
#include "ctl/Profile.h"

using namespace krvctl;

// Lets ProfileSets travel through the QTest data tables, since addColumn and QFETCH carry values
// of their type as QVariant. Most of the tests work the same way: a table gives a text or a set of
// records, readProfile reads the text over a base printer or writeProfile writes it, and the
// result is judged by its encoded bytes, its exact error text or its list of differences. The base
// matters in every read, because it supplies each field the text does not name.
Q_DECLARE_METATYPE(krvctl::ProfileSets)

namespace {

// The profile of a printer holding both factory sets, written out in full.
const char* const kFactoryProfile =
    "; KRV-310 parameter sets. A key left out keeps the value the printer holds.\n"
    "\n"
    "[set1]\n"
    "; character spacing: 0..255\n"
    "character_spacing = 0\n"
    "; font (A and B Win 1251, C DOS 866): A, B or C\n"
    "font = A\n"
    "; character height, times normal: 1..8\n"
    "character_height = 1\n"
    "; character width, times normal: 1..8\n"
    "character_width = 1\n"
    "; bold: off or on\n"
    "bold = off\n"
    "; underline: off or on\n"
    "underline = off\n"
    "; reverse printing, white on black: off or on\n"
    "reverse = off\n"
    "; line spacing: 0..65535\n"
    "line_spacing = 24\n"
    "; alignment: left, center or right\n"
    "alignment = left\n"
    "; left margin: 0..65535\n"
    "left_margin = 0\n"
    "; print area width: 0..576\n"
    "print_width = 576\n"
    "; upside-down printing: off or on\n"
    "upside_down = off\n"
    "; tab positions in character columns: up to 32 positions 1..255 separated by commas, or none\n"
    "tab_positions = 8, 16, 24, 32, 40, 48\n"
    "; barcode text (HRI) placement: none, above, below or both\n"
    "hri_position = none\n"
    "; barcode text (HRI) font: A, B or C\n"
    "hri_font = A\n"
    "; barcode height in dots: 1..255\n"
    "barcode_height = 160\n"
    "; barcode module width: 1..5\n"
    "barcode_module_width = 1\n"
    "\n"
    "[set2.printer]\n"
    "; RS-232 speed in bit/s: 115200, 57600, 38400, 28800, 19200, 14400, 9600, 4800, 2400, 1200 or "
    "600\n"
    "serial_speed = 115200\n"
    "; RS-232 flow control: none, rts-cts or xon-xoff\n"
    "flow_control = rts-cts\n"
    "; print contrast: 1..100\n"
    "contrast = 100\n"
    "; automatic line feed: off or on\n"
    "auto_line_feed = on\n"
    "; message at power-on: off, as the printer holds it; it cannot be changed\n"
    "power_on_message = off\n"
    "; automatic cutter: off or on\n"
    "auto_cutter = on\n"
    "; maximum print speed: 18..125 at serial_speed 115200\n"
    "max_print_speed = 125\n"
    "; preloading of the buffer: on or off\n"
    "buffer_preload = on\n"
    "; buzzer, sounding on cash-drawer channel 0 or 1: off, drawer-0, drawer-1 or off-drawer-1\n"
    "buzzer = off\n"
    "; paper near-end sensor: on or off\n"
    "paper_near_end_sensor = on\n"
    "\n"
    "[set2.network]\n"
    "; MAC address, the first three bytes the maker's: 4B:52:56:XX:XX:XX, two hexadecimal digits a "
    "byte\n"
    "mac_address = 4B:52:56:00:00:00\n"
    "; IP address: a.b.c.d, each 0..255\n"
    "ip_address = 192.168.0.100\n"
    "; TCP port: 1..65535\n"
    "tcp_port = 62002\n"
    "; gateway: a.b.c.d, each 0..255\n"
    "gateway = 192.168.0.1\n"
    "; subnet mask: a.b.c.d, each 0..255\n"
    "subnet_mask = 255.255.255.0\n";

// The base for the refused profiles: whatever a row leaves out has its factory value, so the held
// serial speed is 115200 and the held print speed 125. Rows that name only one of those two depend
// on this.
ProfileSets factorySets() {
    return {set1FactoryDisplay(), {set2PrinterFactoryDisplay(), set2NetworkDefaults()}};
}

// A printer set up by someone: no field at its factory value where that can be helped.
ProfileSets sampleSets() {
    // Starts from the factory sets, so fields not assigned below, such as underline, alignment and
    // the power-on message, stay as the factory has them. The expected error lines and differences
    // elsewhere are computed from these values; changing one here changes them too.
    ProfileSets sets = factorySets();
    sets.set1.userDefined = true;
    sets.set1.characterSpacing = 3;
    sets.set1.font = 1;
    sets.set1.characterHeight = 2;
    sets.set1.lineSpacing = 30;
    sets.set1.printAreaWidth = 512;
    // The list fills the front of a fixed array and the remaining positions become 0, which ends
    // the list: the profile shows "4, 12".
    sets.set1.tabPositions = {4, 12};
    sets.set1.barcodeHeight = 80;
    sets.set2.printer.userDefined = true;
    sets.set2.printer.speedCode = 7; // 9600
    sets.set2.printer.flowControl = 2;
    sets.set2.printer.contrast = 60;
    // Exactly the cap at 9600, whose range is 18..25. The sample must stay within all limits, or
    // the tests that change one field of it would report a second error or an extra note in the
    // text.
    sets.set2.printer.maxPrintSpeed = 25;
    // The added 1 picks the drawer channel, so this is a sounding buzzer on channel 1. The same
    // channel with the buzzer off is the plain value 1, written off-drawer-1.
    sets.set2.printer.buzzer = kBuzzerOnValue + 1;
    sets.set2.network.mac = {0x4B, 0x52, 0x56, 0x01, 0x02, 0x03};
    // Addresses are held as one number with the first octet in the highest byte: 0x0A, 0x00, 0x01,
    // 0x07 reads 10.0.1.7.
    sets.set2.network.ipAddress = 0x0A000107; // 10.0.1.7
    sets.set2.network.port = 9100;
    sets.set2.network.gateway = 0x0A000101;
    sets.set2.network.subnetMask = 0xFFFF0000;
    return sets;
}

// One of the two extreme printers that the round trip reads over. The initialisers are positional,
// so they must follow the order of the fields in the records; a field inserted in the middle of a
// struct would shift every value after it.
ProfileSets everyFieldAtItsMinimum() {
    ProfileSets sets;
    sets.set1 = {true, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0, 0, 1, 1};
    // Speed codes count from 1 for 115200 down the list of speeds to 11 for 600, so the lowest
    // speed has the highest code. The print speed must then be 18, as the range at 600 is 18..18.
    sets.set2.printer = {true, 11, 0, 1, 0, 0, 0, 18, 0, 0, 0}; // 600 bit/s caps at 18
    sets.set2.network = {{0x4B, 0x52, 0x56, 0, 0, 0}, 0, 1, 0, 0};
    return sets;
}

// The counterpart of the minimum sets. Its power-on message is on, which the factory and the
// sample do not have, so it also serves the test of that comment line.
ProfileSets everyFieldAtItsMaximum() {
    ProfileSets sets;
    TabPositions tabs;
    // All positions are taken, so no zero follows the last one: the list has to end at the size of
    // the array.
    tabs.fill(255);
    sets.set1 = {true, 255, 2, 8, 8, 1, 1, 1, 65535, 2, 65535, 576, 1, tabs, 3, 2, 255, 5};
    // Code 1 is 115200, the speed whose range reaches 125; with a slower speed a print speed of
    // 125 would lie above the cap.
    sets.set2.printer = {true, 1, 2, 100, 1, 1, 1, 125, 1, kBuzzerOnValue + 1, 1};
    sets.set2.network = {
        {0x4B, 0x52, 0x56, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF, 65535, 0xFFFFFFFF, 0xFFFFFFFF};
    return sets;
}

// The sample with another tab list. An empty list makes every position 0, which the profile writes
// as "none".
ProfileSets withTabs(const TabPositions& tabs) {
    ProfileSets sets = sampleSets();
    sets.set1.tabPositions = tabs;
    return sets;
}

// A full list in falling order: 250, 243 and so on down to 250 - 7 * 31 = 33. No value reaches 0,
// which would end the list early, and the falling order shows that the positions are neither
// sorted nor required to rise.
TabPositions thirtyTwoDescendingTabs() {
    TabPositions tabs;
    for (std::size_t i = 0; i < tabs.size(); ++i)
        tabs[i] = std::uint8_t(250 - 7 * i);
    return tabs;
}

// Turns a record into hexadecimal digits, two for each byte, so that a failed comparison prints
// readable text instead of raw bytes.
QByteArray hex(const RecordBytes& record) {
    return QByteArray(reinterpret_cast<const char*>(record.data()), qsizetype(record.size()))
        .toHex();
}

// The three records as the printer would store them, side by side, for one comparison.
QByteArray storedBytes(const ProfileSets& sets) {
    // The bar cannot occur among hexadecimal digits, so in a failure message it marks where one
    // record ends and the next begins.
    return hex(encodeSet1Record(sets.set1)) + '|' +
           hex(encodeSet2PrinterRecord(sets.set2.printer)) + '|' +
           hex(encodeSet2NetworkRecord(sets.set2.network));
}

// The sets as a printer holding these bytes reports them.
ProfileSets asRead(const ProfileSets& sets) {
    // Encodes and decodes each record, so a test starts from values that have passed through the
    // stored form, as those of a real printer have. Anything the encoding changes or drops is
    // already settled before the profile text is written.
    return {decodeSet1Record(encodeSet1Record(sets.set1)),
            {decodeSet2PrinterRecord(encodeSet2PrinterRecord(sets.set2.printer)),
             decodeSet2NetworkRecord(encodeSet2NetworkRecord(sets.set2.network))}};
}

// Reads the text over a printer holding base. The base gives the fields the text leaves out, the
// held values that a raw or out-of-range entry may repeat, and the other half of the check between
// serial speed and print speed.
ProfileRead readOver(const QString& text, const ProfileSets& base) {
    return readProfile(text, base.set1, base.set2);
}

// Accepts either outcome of a read. Errors are joined one to a line, in the order reported; an
// accepted profile gives a fixed marker, so a test that expects errors fails with a plain text
// difference instead of an exception from the variant.
QString errorsOf(const ProfileRead& read) {
    if (const auto* errors = std::get_if<QStringList>(&read))
        return errors->join(u'\n');
    return QStringLiteral("<no errors>");
}

} // namespace

// Qt Test runs each private slot as a test, and a slot whose name ends in _data first fills the
// table for the slot of the same name without that ending. Both names must change together. As the
// class with Q_OBJECT stands in a source file, the moc output has to be included after it.
class TestProfile : public QObject {
    Q_OBJECT
private slots:
    // Compares the whole text, character for character: the order of the keys, the comments with
    // their ranges and the blank lines between sections. Any change to the wording that
    // writeProfile produces must be made in the expected text too.
    void factoryProfileText() {
        const ProfileSets sets = factorySets();
        QCOMPARE(writeProfile(sets.set1, sets.set2), QString::fromUtf8(kFactoryProfile));
    }

    // Record -> profile -> record, read over two printers that differ from each other in every
    // field, so that each byte that comes back came through the text.
    void roundTrip_data() {
        QTest::addColumn<ProfileSets>("printer");
        QTest::newRow("factory sets") << factorySets();
        // A second set of defaults, which need not equal the factory ones; only the network block
        // is the same in both rows.
        QTest::newRow("window defaults") << ProfileSets{
            set1WindowDefaults(), {set2PrinterWindowDefaults(), set2NetworkDefaults()}};
        QTest::newRow("sample") << sampleSets();
        QTest::newRow("every field at its minimum") << everyFieldAtItsMinimum();
        QTest::newRow("every field at its maximum") << everyFieldAtItsMaximum();
        QTest::newRow("32 descending tabs") << withTabs(thirtyTwoDescendingTabs());
        QTest::newRow("one tab") << withTabs({200});
        QTest::newRow("no tabs") << withTabs({});
        // Falls back from 255 to 1 and repeats a position, so neither order nor uniqueness may be
        // enforced on the way through the text.
        QTest::newRow("tabs 1 and 255") << withTabs({1, 255, 1});
    }
    // Writes the text from the held values and reads it over both extreme printers. If a key were
    // missing from the text, the field would keep the value of the base, and that cannot match the
    // printer under test for both bases at once.
    void roundTrip() {
        QFETCH(ProfileSets, printer);
        const ProfileSets held = asRead(printer);
        const QString text = writeProfile(held.set1, held.set2);
        // The loop variable is a copy on purpose: the elements of the braced list are constant,
        // and the next line changes the base.
        for (ProfileSets base : {everyFieldAtItsMinimum(), everyFieldAtItsMaximum()}) {
            // The text names the power-on message too, and the reader refuses any value but the
            // one the base holds. Without this line a printer whose message differs from the base
            // would fail with an error about that key.
            base.set2.printer.powerOnMessage = held.set2.printer.powerOnMessage; // not changeable
            const ProfileRead read = readOver(text, base);
            QVERIFY2(std::holds_alternative<ProfileSets>(read), qPrintable(errorsOf(read)));
            // The comparison is against the printer as first given, not the decoded copy, so it
            // also proves that encoding, decoding and encoding again changes no byte.
            QCOMPARE(storedBytes(std::get<ProfileSets>(read)), storedBytes(printer));
        }
    }

    // Values the pages cannot show are written as held, come back unchanged over the printer
    // that holds them, and are refused over any other printer.
    void heldValues_data() {
        QTest::addColumn<ProfileSets>("printer");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("errorOverFactory");
        // Copies the sample and changes only what the row is about. Everything else stays within
        // its limits, so over the factory printer the changed field alone gives an error, and the
        // expected text can be a single line.
        auto with = [](auto change) {
            ProfileSets sets = sampleSets();
            change(sets);
            return sets;
        };
        QTest::newRow("speed code 12")
            << with([](ProfileSets& s) { s.set2.printer.speedCode = 12; })
            << "serial_speed = raw:12"
            << "line 42: [set2.printer] serial_speed = raw:12: expected 115200, 57600, 38400, "
               "28800, 19200, 14400, 9600, 4800, 2400, 1200 or 600";
        // Codes count from 1, so 0 lies just below the list as 12 lies just above it. Both have no
        // speed to show and are written with the raw: prefix.
        QTest::newRow("speed code 0")
            << with([](ProfileSets& s) { s.set2.printer.speedCode = 0; }) << "serial_speed = raw:0"
            << "line 42: [set2.printer] serial_speed = raw:0: expected 115200, 57600, 38400, "
               "28800, 19200, 14400, 9600, 4800, 2400, 1200 or 600";
        // Its print speed cap comes from the speed code less one: no overflow on the way.
        QTest::newRow("speed code 2^31")
            << with([](ProfileSets& s) { s.set2.printer.speedCode = 0x80000000u; })
            << "serial_speed = raw:2147483648"
            << "line 42: [set2.printer] serial_speed = raw:2147483648: expected 115200, 57600, "
               "38400, 28800, 19200, 14400, 9600, 4800, 2400, 1200 or 600";
        // Fields shown as a word, such as switches and fonts, have no word for an unlisted number
        // and are written as raw:5. Numeric fields need no prefix: the rows for widths and heights
        // show the bare number.
        QTest::newRow("bold 5") << with([](ProfileSets& s) { s.set1.bold = 5; }) << "bold = raw:5"
                                << "line 14: [set1] bold = raw:5: expected off or on";
        QTest::newRow("font 3") << with([](ProfileSets& s) { s.set1.font = 3; }) << "font = raw:3"
                                << "line 8: [set1] font = raw:3: expected A, B or C";
        QTest::newRow("upside-down 2")
            << with([](ProfileSets& s) { s.set1.upsideDown = 2; }) << "upside_down = raw:2"
            << "line 28: [set1] upside_down = raw:2: expected off or on";
        // A number that is none of the four buzzer settings, so it has no word either.
        QTest::newRow("buzzer 48")
            << with([](ProfileSets& s) { s.set2.printer.buzzer = 48; }) << "buzzer = raw:48"
            << "line 58: [set2.printer] buzzer = raw:48: expected off, drawer-0, drawer-1 or "
               "off-drawer-1";
        QTest::newRow("print width 600")
            << with([](ProfileSets& s) { s.set1.printAreaWidth = 600; }) << "print_width = 600"
            << "line 26: [set1] print_width = 600: expected 0..576";
        QTest::newRow("height 0") << with([](ProfileSets& s) { s.set1.characterHeight = 0; })
                                  << "character_height = 0"
                                  << "line 10: [set1] character_height = 0: expected 1..8";
        // The largest value of 32 bits. It must come out as 4294967295 and be read back as the
        // same number, with no wrap to -1 and no cut to the 16-bit limit of the key.
        QTest::newRow("largest field")
            << with([](ProfileSets& s) { s.set1.lineSpacing = 0xFFFFFFFF; })
            << "line_spacing = 4294967295"
            << "line 20: [set1] line_spacing = 4294967295: expected 0..65535";
        // A zero normally ends the list. Here a position follows it, so stopping at the zero would
        // lose the 16; the list is written through to its last position that is not zero.
        QTest::newRow("tab after a zero")
            << with([](ProfileSets& s) {
                   s.set1.tabPositions = {8, 0, 16};
               })
            << "tab_positions = 8, 0, 16"
            << "line 30: [set1] tab_positions = 8, 0, 16: expected up to 32 positions 1..255 "
               "separated by commas, or none";
        QTest::newRow("contrast 0")
            << with([](ProfileSets& s) { s.set2.printer.contrast = 0; }) << "contrast = 0"
            << "line 46: [set2.printer] contrast = 0: expected 1..100";
        // The speed is set to code 1 as well, so that the limit in the message is 125, the highest
        // there is. With the sample's 9600 the range would end at 25.
        QTest::newRow("print speed 126")
            << with([](ProfileSets& s) {
                   s.set2.printer.speedCode = 1;
                   s.set2.printer.maxPrintSpeed = 126;
               })
            << "max_print_speed = 126"
            << "line 54: [set2.printer] max_print_speed = 126: expected 18..125 at serial_speed "
               "115200";
        // 101 would be allowed at 115200, but the text also names serial_speed 9600. Over the
        // factory printer, which holds 115200, the range must therefore come from the speed in the
        // text and not from the one held.
        QTest::newRow("print speed above the cap at 9600")
            << with([](ProfileSets& s) { s.set2.printer.maxPrintSpeed = 101; })
            << "max_print_speed = 101"
            << "line 54: [set2.printer] max_print_speed = 101: expected 18..25 at serial_speed "
               "9600";
        QTest::newRow("port 0") << with([](ProfileSets& s) { s.set2.network.port = 0; })
                                << "tcp_port = 0"
                                << "line 68: [set2.network] tcp_port = 0: expected 1..65535";
        // The port is a signed field, so a negative number has to survive the text with its sign,
        // and still be refused by a printer that does not hold it.
        QTest::newRow("port -1") << with([](ProfileSets& s) { s.set2.network.port = -1; })
                                 << "tcp_port = -1"
                                 << "line 68: [set2.network] tcp_port = -1: expected 1..65535";
        QTest::newRow("port 70000")
            << with([](ProfileSets& s) { s.set2.network.port = 70000; }) << "tcp_port = 70000"
            << "line 68: [set2.network] tcp_port = 70000: expected 1..65535";
    }
    // Reads one text over two printers. Over the printer that wrote it, the odd value equals the
    // held one and passes, so saving and loading a profile never blocks its owner; over the
    // factory printer the same line is an error.
    void heldValues() {
        QFETCH(ProfileSets, printer);
        QFETCH(QString, line);
        QFETCH(QString, errorOverFactory);
        const ProfileSets held = asRead(printer);
        const QString text = writeProfile(held.set1, held.set2);
        // The note, the key line and its line end are searched for as one piece, so the note must
        // stand directly above the key it speaks of and nothing may follow the value on its line.
        QVERIFY2(text.contains(QStringLiteral("; the printer holds a value outside these limits; "
                                              "it is kept unless changed here\n") +
                               line + u'\n'),
                 qPrintable(text));
        const ProfileRead own = readOver(text, held);
        QVERIFY2(std::holds_alternative<ProfileSets>(own), qPrintable(errorsOf(own)));
        QCOMPARE(storedBytes(std::get<ProfileSets>(own)), storedBytes(printer));
        QCOMPARE(errorsOf(readOver(text, factorySets())), errorOverFactory);
    }

    // The comment above a key follows the set: the print speed's range is capped by the speed.
    void commentLines_data() {
        QTest::addColumn<ProfileSets>("printer");
        QTest::addColumn<QString>("lines");
        QTest::newRow("cap at 9600") << sampleSets()
                                     << "; maximum print speed: 18..25 at serial_speed 9600\n"
                                        "max_print_speed = 25\n";
        // The print speed is lowered together with the serial speed. Left at 25, it would lie
        // outside 18..18, and the note about held values would come between the comment and the
        // key, so the expected lines would no longer be adjacent.
        ProfileSets slowest = sampleSets();
        slowest.set2.printer.speedCode = 11;
        slowest.set2.printer.maxPrintSpeed = 18;
        QTest::newRow("cap at 600") << slowest
                                    << "; maximum print speed: 18..18 at serial_speed 600\n"
                                       "max_print_speed = 18\n";
        QTest::newRow("power-on message held on")
            << everyFieldAtItsMaximum()
            << "; message at power-on: on, as the printer holds it; it cannot be changed\n"
               "power_on_message = on\n";
        // The three lines span two keys, so this row also fixes that the IP address follows the
        // MAC address.
        QTest::newRow("MAC of a sample") << sampleSets()
                                         << "mac_address = 4B:52:56:01:02:03\n"
                                            "; IP address: a.b.c.d, each 0..255\n"
                                            "ip_address = 10.0.1.7\n";
    }
    // Looks for the lines as one unbroken piece, which ties each comment to the key under it.
    void commentLines() {
        QFETCH(ProfileSets, printer);
        QFETCH(QString, lines);
        const QString text = writeProfile(printer.set1, printer.set2);
        QVERIFY2(text.contains(lines), qPrintable(text));
    }

    // Every text here is read over the factory sets, and the expected errors are the complete
    // list: an extra error fails a row as surely as a missing one. Some texts end without a line
    // end, which must not lose the last line.
    void badProfiles_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("errors");
        QTest::newRow("print width 577") << "[set1]\nprint_width = 577\n"
                                         << "line 2: [set1] print_width = 577: expected 0..576";
        QTest::newRow("barcode height 0") << "[set1]\nbarcode_height = 0"
                                          << "line 2: [set1] barcode_height = 0: expected 1..255";
        QTest::newRow("module width 6") << "[set1]\nbarcode_module_width = 6"
                                        << "line 2: [set1] barcode_module_width = 6: expected 1..5";
        QTest::newRow("spacing 256") << "[set1]\ncharacter_spacing = 256"
                                     << "line 2: [set1] character_spacing = 256: expected 0..255";
        QTest::newRow("negative spacing")
            << "[set1]\ncharacter_spacing = -1"
            << "line 2: [set1] character_spacing = -1: expected 0..255";
        // With no value the message still prints the equals sign and a space, then the colon, so
        // the empty value can be seen.
        QTest::newRow("empty value") << "[set1]\nline_spacing =\n"
                                     << "line 2: [set1] line_spacing = : expected 0..65535";
        // Numbers are decimal only; 0x10 is refused, not read as 16 or as 0.
        QTest::newRow("hexadecimal number")
            << "[set1]\nleft_margin = 0x10"
            << "line 2: [set1] left_margin = 0x10: expected 0..65535";
        QTest::newRow("font D") << "[set1]\nfont = D"
                                << "line 2: [set1] font = D: expected A, B or C";
        QTest::newRow("switch yes") << "[set1]\nbold = yes"
                                    << "line 2: [set1] bold = yes: expected off or on";
        QTest::newRow("unknown section") << "; mine\n[set3]\nfont = A\n[set1]\nfont = B"
                                         << "line 2: unknown section [set3]";
        QTest::newRow("unknown key") << "[set1]\nfonts = A"
                                     << "line 2: [set1] unknown key fonts";
        // The key exists, but in [set1]. Keys are looked up within their section, so the name
        // alone is not enough.
        QTest::newRow("key of another section") << "[set2.printer]\nfont = A"
                                                << "line 2: [set2.printer] unknown key font";
        QTest::newRow("duplicate key") << "[set1]\nfont = A\n\nfont = B"
                                       << "line 4: [set1] font given twice, first on line 2";
        QTest::newRow("key before any section") << "font = A\n[set1]"
                                                << "line 1: font before any section";
        QTest::newRow("not a key") << "[set1]\ngarbage"
                                   << "line 2: neither [section] nor key = value: garbage";
        QTest::newRow("short address")
            << "[set2.network]\nip_address = 192.168.0"
            << "line 2: [set2.network] ip_address = 192.168.0: expected a.b.c.d, each 0..255";
        QTest::newRow("octet 256")
            << "[set2.network]\ngateway = 192.168.0.256"
            << "line 2: [set2.network] gateway = 192.168.0.256: expected a.b.c.d, each 0..255";
        // Two dots in a row leave an octet with no digits. There are still four parts, so counting
        // the parts is not enough; each must hold a number.
        QTest::newRow("empty octet")
            << "[set2.network]\nsubnet_mask = 255..255.0"
            << "line 2: [set2.network] subnet_mask = 255..255.0: expected a.b.c.d, each 0..255";
        QTest::newRow("foreign MAC prefix")
            << "[set2.network]\nmac_address = 00:11:22:33:44:55"
            << "line 2: [set2.network] mac_address = 00:11:22:33:44:55: expected "
               "4B:52:56:XX:XX:XX, two hexadecimal digits a byte";
        // The value still has six parts, but a byte must be written with both digits: 0 has to be
        // 00.
        QTest::newRow("MAC byte of one digit")
            << "[set2.network]\nmac_address = 4B:52:56:0:00:00"
            << "line 2: [set2.network] mac_address = 4B:52:56:0:00:00: expected "
               "4B:52:56:XX:XX:XX, two hexadecimal digits a byte";
        QTest::newRow("MAC not hexadecimal")
            << "[set2.network]\nmac_address = 4B:52:56:0G:00:00"
            << "line 2: [set2.network] mac_address = 4B:52:56:0G:00:00: expected "
               "4B:52:56:XX:XX:XX, two hexadecimal digits a byte";
        QTest::newRow("port 0") << "[set2.network]\ntcp_port = 0"
                                << "line 2: [set2.network] tcp_port = 0: expected 1..65535";
        QTest::newRow("port 65536") << "[set2.network]\ntcp_port = 65536"
                                    << "line 2: [set2.network] tcp_port = 65536: expected 1..65535";
        QTest::newRow("contrast 101") << "[set2.printer]\ncontrast = 101"
                                      << "line 2: [set2.printer] contrast = 101: expected 1..100";
        // The range is taken from the speed given in the same text, and the error goes to the
        // print speed, which the profile names itself.
        QTest::newRow("print speed above the cap")
            << "[set2.printer]\nserial_speed = 9600\nmax_print_speed = 26"
            << "line 3: [set2.printer] max_print_speed = 26: expected 18..25 at serial_speed 9600";
        // No speed is named, so the range uses the 115200 that the printer holds.
        QTest::newRow("print speed below 18")
            << "[set2.printer]\nmax_print_speed = 17"
            << "line 2: [set2.printer] max_print_speed = 17: expected 18..125 at serial_speed "
               "115200";
        // Only the serial speed is named, and the held print speed of 125 exceeds the 18 that 1200
        // allows. The print speed is not lowered silently: the error stands at the speed's line
        // and tells what to add.
        QTest::newRow("lower speed leaves print speed above its cap")
            << "[set2.printer]\nserial_speed = 1200"
            << "line 2: [set2.printer] serial_speed = 1200: expected a speed that carries "
               "max_print_speed 125, or max_print_speed 18..18 at serial_speed 1200 given too";
        QTest::newRow("unlisted speed") << "[set2.printer]\nserial_speed = 230400"
                                        << "line 2: [set2.printer] serial_speed = 230400: expected "
                                           "115200, 57600, 38400, 28800, 19200, 14400, 9600, "
                                           "4800, 2400, 1200 or 600";
        // The raw: form is only a way to repeat what the printer already holds. The factory
        // printer holds rts-cts, which is 1, so raw:3 is refused like any other unknown word.
        QTest::newRow("raw value the printer does not hold")
            << "[set2.printer]\nflow_control = raw:3"
            << "line 2: [set2.printer] flow_control = raw:3: expected none, rts-cts or xon-xoff";
        // The key may be present, since writeProfile writes it, but only with the held value.
        QTest::newRow("power-on message changed")
            << "[set2.printer]\npower_on_message = on"
            << "line 2: [set2.printer] power_on_message = on: expected off, as the printer holds "
               "it; it cannot be changed";
        // One position more than fits. The list is refused whole instead of being cut to 32.
        QTest::newRow("33 tabs")
            << "[set1]\ntab_positions = 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,"
               "23,24,25,26,27,28,29,30,31,32,33"
            << "line 2: [set1] tab_positions = 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,"
               "21,22,23,24,25,26,27,28,29,30,31,32,33: expected up to 32 positions 1..255 "
               "separated by commas, or none";
        QTest::newRow("tab 300") << "[set1]\ntab_positions = 8, 300"
                                 << "line 2: [set1] tab_positions = 8, 300: expected up to 32 "
                                    "positions 1..255 separated by commas, or none";
        QTest::newRow("empty tab") << "[set1]\ntab_positions = 8,,16"
                                   << "line 2: [set1] tab_positions = 8,,16: expected up to 32 "
                                      "positions 1..255 separated by commas, or none";
        QTest::newRow("tab 0 inside") << "[set1]\ntab_positions = 8, 0, 16"
                                      << "line 2: [set1] tab_positions = 8, 0, 16: expected up to "
                                         "32 positions 1..255 separated by commas, or none";
        QTest::newRow("flow control misspelt")
            << "[set2.printer]\nflow_control = rts_cts"
            << "line 2: [set2.printer] flow_control = rts_cts: expected none, rts-cts or xon-xoff";
        // The comment is cut off before the value is judged, so nothing is left and the message
        // shows an empty value, not the 512 behind the semicolon.
        QTest::newRow("only a comment for a value")
            << "[set1]\nprint_width = ; 512\n"
            << "line 2: [set1] print_width = : expected 0..576";
        QTest::newRow("lines counted at CR line ends")
            << "[set1]\r\rprint_width = 577\r"
            << "line 3: [set1] print_width = 577: expected 0..576";
        QTest::newRow("every error, in line order")
            << "[set2.printer]\nserial_speed = 600\ncontrast = 0\n[set1]\nfont = E\nfont = A\n"
               "[set2.printer]\nmax_print_speed = 19\nbogus"
            << "line 3: [set2.printer] contrast = 0: expected 1..100\n"
               "line 5: [set1] font = E: expected A, B or C\n"
               "line 6: [set1] font given twice, first on line 5\n"
               "line 8: [set2.printer] max_print_speed = 19: expected 18..18 at serial_speed 600\n"
               "line 9: neither [section] nor key = value: bogus";
    }
    // The base is the factory printer; the rows about speeds, raw values and the power-on message
    // hold only over that base.
    void badProfiles() {
        QFETCH(QString, text);
        QFETCH(QString, errors);
        QCOMPARE(errorsOf(readOver(text, factorySets())), errors);
    }

    // A profile changes the fields it names and no other byte of any record.
    void namedFieldsOnly_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<ProfileSets>("expected");
        // Gives the expected result: the sample with just the fields that the text names. All
        // other bytes must equal those of the sample, which is also the printer the text is read
        // over.
        auto with = [](auto change) {
            ProfileSets sets = sampleSets();
            change(sets);
            return sets;
        };
        QTest::newRow("empty profile") << "" << sampleSets();
        QTest::newRow("comments and empty sections")
            << "; nothing\n# at all\n[set1]\n\n[set2.network]\n"
            << sampleSets();
        QTest::newRow("print width") << "[set1]\nprint_width = 576"
                                     << with([](ProfileSets& s) { s.set1.printAreaWidth = 576; });
        // Spaces before the key, around the commas and at the end of the line, and none around the
        // equals sign, must make no difference.
        QTest::newRow("tabs, spaced as typed")
            << "[set1]\n  tab_positions=10 ,20,  30  " << with([](ProfileSets& s) {
                   s.set1.tabPositions = {10, 20, 30};
               });
        // The word none clears the list; leaving the key out would keep the 4 and 12 that the
        // sample holds.
        QTest::newRow("no tabs") << "[set1]\ntab_positions = none"
                                 << with([](ProfileSets& s) { s.set1.tabPositions = {}; });
        // Words match in any letter case: Center is alignment 1 and a small c is font 2.
        QTest::newRow("choice in capitals")
            << "[set1]\nalignment = Center\nhri_font = c" << with([](ProfileSets& s) {
                   s.set1.alignment = 1;
                   s.set1.hriFont = 2;
               });
        QTest::newRow("speed and print speed")
            << "[set2.printer]\nserial_speed = 115200\nmax_print_speed = 125"
            << with([](ProfileSets& s) {
                   s.set2.printer.speedCode = 1;
                   s.set2.printer.maxPrintSpeed = 125;
               });
        // The speed may be named alone when the held print speed still fits. The sample's 25 is
        // within the range at 57600, so it stays as it is.
        QTest::newRow("faster speed alone")
            << "[set2.printer]\nserial_speed = 57600"
            << with([](ProfileSets& s) { s.set2.printer.speedCode = 2; });
        // The buzzer is silenced but keeps its channel: 1 is stored, while plain off would store
        // 0.
        QTest::newRow("buzzer off, channel kept")
            << "[set2.printer]\nbuzzer = off-drawer-1"
            << with([](ProfileSets& s) { s.set2.printer.buzzer = 1; });
        // The stored field has the opposite sense of the key: off in the profile is 1 in the
        // record. The preload switch in the next row is turned round in the same way.
        QTest::newRow("sensor off")
            << "[set2.printer]\npaper_near_end_sensor = off"
            << with([](ProfileSets& s) { s.set2.printer.paperNearEndOff = 1; });
        QTest::newRow("preload off") << "[set2.printer]\nbuffer_preload = OFF"
                                     << with([](ProfileSets& s) { s.set2.printer.noPreload = 1; });
        QTest::newRow("MAC in lower case")
            << "[set2.network]\nmac_address = 4b:52:56:0a:bc:de" << with([](ProfileSets& s) {
                   s.set2.network.mac = {0x4B, 0x52, 0x56, 0x0A, 0xBC, 0xDE};
               });
        QTest::newRow("address") << "[set2.network]\nip_address = 172.16.254.3"
                                 << with([](ProfileSets& s) {
                                        s.set2.network.ipAddress = 0xAC10FE03;
                                    });
        QTest::newRow("port") << "[set2.network]\ntcp_port = 65535"
                              << with([](ProfileSets& s) { s.set2.network.port = 65535; });
        // Naming the message with the value already held is accepted and changes nothing, unlike
        // the same key with on.
        QTest::newRow("power-on message as held")
            << "[set2.printer]\npower_on_message = off" << sampleSets();
        // Some editors put U+FEFF at the start of a file. Were it kept, the first line would not
        // begin with a bracket and the section would not be recognised.
        QTest::newRow("byte order mark") << QStringLiteral("\uFEFF[set1]\nfont = C\n")
                                         << with([](ProfileSets& s) { s.set1.font = 2; });
        QTest::newRow("CRLF line ends") << "[set1]\r\nfont = C\r\n"
                                        << with([](ProfileSets& s) { s.set1.font = 2; });
        // An old Mac editor ends lines with a CR alone.
        QTest::newRow("CR line ends") << "[set1]\rfont = C\rbold = on\r[set2.printer]\rcontrast = 7"
                                      << with([](ProfileSets& s) {
                                             s.set1.font = 2;
                                             s.set1.bold = 1;
                                             s.set2.printer.contrast = 7;
                                         });
        // Three kinds of line end in one text: CRLF must count as a single end, and a lone CR or
        // LF as one each.
        QTest::newRow("line ends mixed") << "[set1]\r\nfont = C\rbold = on\n"
                                         << with([](ProfileSets& s) {
                                                s.set1.font = 2;
                                                s.set1.bold = 1;
                                            });
        // A comment after a value or a section, as INI files are often written.
        QTest::newRow("comments after values")
            << "[set1] ; formatting\nprint_width = 512 ; 64 mm\nfont = B# narrow\n"
               "tab_positions = 8, 16 ;\n[set2.network]\nip_address = 10.0.0.7\t; the till"
            << with([](ProfileSets& s) {
                   s.set1.printAreaWidth = 512;
                   s.set1.font = 1;
                   s.set1.tabPositions = {8, 16};
                   s.set2.network.ipAddress = 0x0A000007;
               });
        // The flow control in each of its spellings, any letter case.
        for (const char* spelling : {"rts-cts", "rtscts", "RTS/CTS", "Rts-Cts"})
            QTest::addRow("flow control %s", spelling)
                << QStringLiteral("[set2.printer]\nflow_control = %1").arg(spelling)
                << with([](ProfileSets& s) { s.set2.printer.flowControl = 1; });
        // The spelling is put into the row's name, as each row needs a name of its own to be found
        // in the output.
        for (const char* spelling : {"none", "NONE"})
            QTest::addRow("flow control %s", spelling)
                << QStringLiteral("[set2.printer]\nflow_control = %1").arg(spelling)
                << with([](ProfileSets& s) { s.set2.printer.flowControl = 0; });
        // The dash, the slash and no separator at all mean the same setting, stored as 2.
        for (const char* spelling : {"xon-xoff", "xonxoff", "XON/XOFF", "Xon/Xoff"})
            QTest::addRow("flow control %s", spelling)
                << QStringLiteral("[set2.printer]\nflow_control = %1").arg(spelling)
                << with([](ProfileSets& s) { s.set2.printer.flowControl = 2; });
    }
    // Compares encoded records, so a change to a field that the text does not name shows up as
    // well, whichever of the three records it falls in.
    void namedFieldsOnly() {
        QFETCH(QString, text);
        QFETCH(ProfileSets, expected);
        const ProfileRead read = readOver(text, sampleSets());
        QVERIFY2(std::holds_alternative<ProfileSets>(read), qPrintable(errorsOf(read)));
        QCOMPARE(storedBytes(std::get<ProfileSets>(read)), storedBytes(expected));
    }

    // The texts are read over the sample and then compared with it. The two flags tell which set
    // has to be written; a difference in either block of set 2 raises the one flag for both.
    void differences_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("set1Differs");
        QTest::addColumn<bool>("set2Differs");
        // The key is named, but with the 512 the sample holds, so there is no difference to show
        // and neither set is marked.
        QTest::newRow("nothing") << "[set1]\nprint_width = 512" << QStringList{} << false << false;
        // The lines come in the order of the profile's keys and not of the text: bold is named
        // after the width but listed before it. A tab list is one difference, shown whole on both
        // sides.
        QTest::newRow("set 1 only")
            << "[set1]\nprint_width = 576\nbold = on\ntab_positions = 4, 12, 20"
            << QStringList{"set1.bold: off → on", "set1.print_width: 512 → 576",
                           "set1.tab_positions: 4, 12 → 4, 12, 20"}
            << true << false;
        QTest::newRow("printer block")
            << "[set2.printer]\nserial_speed = 19200\nmax_print_speed = 53"
            << QStringList{"set2.printer.serial_speed: 9600 → 19200",
                           "set2.printer.max_print_speed: 25 → 53"}
            << false << true;
        // Set 1 comes last in the text and first in the list, and the MAC address comes before the
        // IP address, again in the order of the keys.
        QTest::newRow("network block and set 1")
            << "[set2.network]\nip_address = 10.0.1.8\nmac_address = 4B:52:56:01:02:04\n[set1]\n"
               "font = A"
            << QStringList{"set1.font: B → A",
                           "set2.network.mac_address: 4B:52:56:01:02:03 → "
                           "4B:52:56:01:02:04",
                           "set2.network.ip_address: 10.0.1.7 → 10.0.1.8"}
            << true << true;
    }
    // A printer that holds a foreign MAC prefix gets the maker's with any write of set 2.
    void differencesShowTheMacPrefixReplaced_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("lines");
        // The text names only the contrast, yet a second line appears: writing set 2 would also
        // replace the prefix 00:11:22 by 4B:52:56, keeping the last three bytes. The user sees
        // that change too.
        QTest::newRow("set 2 written")
            << "[set2.printer]\ncontrast = 61"
            << QStringList{"set2.printer.contrast: 60 → 61",
                           "set2.network.mac_address: 00:11:22:01:02:03 → 4B:52:56:01:02:03"};
        // Nothing in set 2 changes, so it is not written and the foreign prefix stays; listing it
        // here would announce a change that does not happen.
        QTest::newRow("set 1 only") << "[set1]\nbold = on" << QStringList{"set1.bold: off → on"};
    }
    void differencesShowTheMacPrefixReplaced() {
        QFETCH(QString, text);
        QFETCH(QStringList, lines);
        ProfileSets printer = sampleSets();
        // Only the first three bytes differ from the maker's; the last three are the sample's own,
        // so the expected line shows which part is replaced.
        printer.set2.network.mac = {0x00, 0x11, 0x22, 0x01, 0x02, 0x03};
        const ProfileRead read = readOver(text, printer);
        QVERIFY2(std::holds_alternative<ProfileSets>(read), qPrintable(errorsOf(read)));
        QStringList got;
        for (const ProfileDifference& difference :
             diffProfile(printer, std::get<ProfileSets>(read)).differences)
            got << differenceLine(difference);
        QCOMPARE(got, lines);
    }

    void differences() {
        QFETCH(QString, text);
        QFETCH(QStringList, lines);
        QFETCH(bool, set1Differs);
        QFETCH(bool, set2Differs);
        const ProfileRead read = readOver(text, sampleSets());
        QVERIFY2(std::holds_alternative<ProfileSets>(read), qPrintable(errorsOf(read)));
        // The held sets go first and the wanted ones second, which decides the sides of the arrow:
        // from 512 to 576, not the other way round.
        const ProfileDiff diff = diffProfile(sampleSets(), std::get<ProfileSets>(read));
        QStringList got;
        for (const ProfileDifference& difference : diff.differences)
            got << differenceLine(difference);
        QCOMPARE(got, lines);
        QCOMPARE(diff.set1Differs, set1Differs);
        QCOMPARE(diff.set2Differs, set2Differs);
    }

    // Checks the parts of a difference before they are joined into a line: the key with its
    // section, then the old and the new value as text. The sets are built by hand because a
    // profile with raw:12 would be refused over the sample.
    void differenceFields() {
        ProfileSets wanted = sampleSets();
        wanted.set2.printer.speedCode = 12;
        const ProfileDiff diff = diffProfile(sampleSets(), wanted);
        // One changed field gives one entry, even though the print speed's range depends on the
        // speed; its value is the same on both sides.
        QCOMPARE(diff.differences.size(), std::size_t(1));
        QVERIFY(diff.differences[0] ==
                (ProfileDifference{"set2.printer.serial_speed", "9600", "raw:12"}));
    }
};

KRV_TEST_MAIN(TestProfile)
#include "test_profile.moc"
