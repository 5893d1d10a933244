/*
 * Converts between the raw answers of a printer and the forms the commands use: a summary
 * structure, localized text, decoded sets and encoded records. The summary and the text both take
 * their status from statusLines(), so they can't interpret a status byte differently. Those two
 * and readingDoubt() skip whatever was not read. The functions that return whole sets need their
 * records present and throw std::bad_optional_access otherwise, so a caller must know that the
 * read succeeded.
 */
#include "ctl/PrinterReading.h"

#include <vector>

#include "printer/Identification.h"
#include "printer/StringTable.h"

namespace krvctl {

namespace {

// The service grid's rows 0..5: model, maker, firmware, serial number, set 1, set 2.
enum GridRow { kModelRow, kMakerRow, kFirmwareRow, kSerialNumberRow, kSet1Row, kSet2Row };

// The row is an offset from the first label's id: kSet1Row is 4, so its label is kFirstGridLabelId
// + 4. The enum must keep the order of the string ids, or rows get each other's labels.
QString gridLabel(GridRow row, Language language) {
    return serviceWord(text::kFirstGridLabelId + row, language);
}

QString setKindText(bool userDefined, Language language) {
    return serviceWord(userDefined ? text::kUserDefinedText : text::kFactoryText, language);
}

// The status lines of the bytes that were read, in the page's order.
std::vector<printer::StatusLine> statusLines(const PrinterReading& reading) {
    std::vector<printer::StatusLine> lines;
    auto append = [&lines](const std::vector<printer::StatusLine>& more) {
        lines.insert(lines.end(), more.begin(), more.end());
    };
    if (reading.drawerStatus)
        append(printer::drawerStatusLines(*reading.drawerStatus));
    if (reading.offlineStatus)
        append(printer::offlineStatusLines(*reading.offlineStatus));
    if (reading.paperStatus)
        append(printer::paperStatusLines(*reading.paperStatus));
    return lines;
}

// Each flag is the line's value that the page shows for it.
PrinterStatus statusOf(const std::vector<printer::StatusLine>& lines) {
    // A label that doesn't occur leaves its flag at the default, so an unread byte looks the same
    // as that default. A flag is true for one value id only: drawerClosed becomes false for
    // anything but kClosed.
    PrinterStatus status;
    for (const printer::StatusLine& line : lines) {
        switch (line.labelId) {
        case text::kDrawerLabel:
            status.drawerClosed = line.valueId == text::kClosed;
            break;
        case text::kCoverLabel:
            status.coverOpen = line.valueId == text::kOpen;
            break;
        case text::kPrinterStateLabel:
            status.error = line.valueId == text::kError;
            break;
        // Near end and paper out have labels of their own, so both flags can be true at once.
        case text::kNearEndLabel:
            status.paperNearEnd = line.valueId == text::kNearEnd;
            break;
        case text::kPaperLabel:
            status.paperOut = line.valueId == text::kPaperOut;
            break;
        // Lines without a flag are dropped here but still appear in serviceText().
        default:
            break;
        }
    }
    return status;
}

QString line(const QString& label, const QString& value) {
    return label + QStringLiteral(": ") + value + u'\n';
}

} // namespace

// The texts are passed on as the printer sent them, without the escaping that serviceText()
// applies; code that prints them must escape them itself.
PrinterInfo printerInfo(const PrinterReading& reading) {
    PrinterInfo info;
    info.model = reading.model;
    info.maker = reading.maker;
    info.firmware = reading.firmware;
    info.serialNumber = reading.serialNumber;
    info.status = statusOf(statusLines(reading));
    if (reading.set1)
        info.set1UserDefined = decodeSet1Record(*reading.set1).userDefined;
    // Whether set 2 is user-defined is taken from its printer block alone; the network block isn't
    // consulted.
    if (reading.set2Printer)
        info.set2UserDefined = decodeSet2PrinterRecord(*reading.set2Printer).userDefined;
    return info;
}

// The identification rows are always written, with nothing after the colon for an empty text. The
// rows for the sets and the status appear only when their bytes were read.
QString serviceText(const PrinterReading& reading, Language language) {
    // The identification texts are the printer's: escaped, so a device cannot drive the terminal.
    QString text =
        line(gridLabel(kModelRow, language), escapeControls(reading.model)) +
        line(gridLabel(kMakerRow, language), escapeControls(reading.maker)) +
        line(gridLabel(kFirmwareRow, language), escapeControls(reading.firmware)) +
        line(gridLabel(kSerialNumberRow, language), escapeControls(reading.serialNumber));
    if (reading.set1)
        text += line(gridLabel(kSet1Row, language),
                     setKindText(decodeSet1Record(*reading.set1).userDefined, language));
    if (reading.set2Printer)
        text +=
            line(gridLabel(kSet2Row, language),
                 setKindText(decodeSet2PrinterRecord(*reading.set2Printer).userDefined, language));
    for (const printer::StatusLine& status : statusLines(reading))
        text += line(serviceWord(status.labelId, language), serviceWord(status.valueId, language));
    return text;
}

// Needs set1 to have been read: value() throws on an empty optional rather than decoding nothing.
Set1Record set1Of(const PrinterReading& reading) {
    return decodeSet1Record(reading.set1.value());
}

// Needs both blocks; one without the other throws.
Set2 set2Of(const PrinterReading& reading) {
    return {decodeSet2PrinterRecord(reading.set2Printer.value()),
            decodeSet2NetworkRecord(reading.set2Network.value())};
}

ProfileSets profileSetsOf(const PrinterReading& reading) {
    return {set1Of(reading), set2Of(reading)};
}

// Differs from profileSetsOf() in set 1 and the printer block, which go through the stored-values
// functions. The network block is decoded the same way in both.
ProfileSets storedSetsOf(const PrinterReading& reading) {
    return {storedSet1Values(reading.set1.value()),
            {storedSet2PrinterValues(reading.set2Printer.value()),
             decodeSet2NetworkRecord(reading.set2Network.value())}};
}

QString readingDoubt(const PrinterReading& reading) {
    // The entries refer to the reading's own records instead of copying them, which is fine
    // because the table doesn't outlive this call.
    const std::pair<const std::optional<RecordBytes>&, std::pair<RecordKind, const char*>>
        records[] = {{reading.set1, {RecordKind::set1, "set1"}},
                     {reading.set2Printer, {RecordKind::set2_printer, "set2's printer block"}},
                     {reading.set2Network, {RecordKind::set2_network, "set2's network block"}}};
    for (const auto& [record, kind] : records) {
        if (!record)
            continue;
        // The first doubtful record ends the search, in the order set 1, printer block, network
        // block. A bad printer block gives "set2's printer block as read is no record a printer
        // holds: " and the doubt. An empty result means no doubt was found, which is also the
        // answer when nothing was read.
        if (const QString doubt = recordDoubt(kind.first, *record); !doubt.isEmpty())
            return QStringLiteral("%1 as read is no record a printer holds: %2")
                .arg(QLatin1StringView(kind.second), doubt);
    }
    return {};
}

// The way back from set2Of(): both blocks are encoded together, in the form
// PrinterDriver::writeSet2() takes.
Set2Records encodeSet2(const Set2& set2) {
    return {encodeSet2PrinterRecord(set2.printer), encodeSet2NetworkRecord(set2.network)};
}

} // namespace krvctl
