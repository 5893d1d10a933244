#pragma once
// What a printer told krvctl in one read: its identification texts, its three status bytes and
// its parameter-set records, as the printer session hands them over. Pure: turning a reading
// into the service page's lines, into the report's values and into the profile's sets does no
// I/O.
//
// The status bytes are decoded by the configurator's own code (printer/Identification.h);
// the flags and the lines here are taken from the lines it yields, so each bit mask of the
// printer's status lives in one place.

#include <QString>
#include <QStringList>
#include <optional>

#include "ctl/Profile.h"
#include "ctl/Report.h"
#include "printer/Records.h"

namespace krvctl {

struct PrinterReading {
    QString model;
    QString maker;
    QString firmware;
    QString serialNumber;
    std::optional<quint8> drawerStatus;  // DLE EOT 1
    std::optional<quint8> offlineStatus; // DLE EOT 2
    std::optional<quint8> paperStatus;   // DLE EOT 4
    std::optional<RecordBytes> set1;
    std::optional<RecordBytes> set2Printer;
    std::optional<RecordBytes> set2Network;

    bool hasSet1() const { return set1.has_value(); }
    bool hasSet2() const { return set2Printer.has_value() && set2Network.has_value(); }
};

// Identification, the decoded status and, where the sets were read, whether each is the user's
// or the factory set.
PrinterInfo printerInfo(const PrinterReading& reading);

// The service page's rows with their texts, one "label: value" a line, in the page's order:
// model, maker, firmware, serial number, the kind of each set read, then the five status lines
// (of the status bytes read), in `language` (the page's own texts in Russian). The printer's
// identification texts have their control characters escaped (escapeControls). Each line ends
// with "\n".
QString serviceText(const PrinterReading& reading, Language language);

// The sets as the profile names their values. Needs both sets read (hasSet1, hasSet2).
Set1Record set1Of(const PrinterReading& reading);
Set2 set2Of(const PrinterReading& reading);
ProfileSets profileSetsOf(const PrinterReading& reading);
// The same with the fields as the printer stores them, also where a set is the factory one
// (which the profile shows as the fixed factory values): what a write really changes.
ProfileSets storedSetsOf(const PrinterReading& reading);

// Why a record that was read is no record a printer holds (printer/Records.h, recordDoubt),
// naming the record: "set1 as read is no record a printer holds: bytes 112..253 are not all
// zero". Empty when every record read is sound.
QString readingDoubt(const PrinterReading& reading);

// Both blocks of set 2 as the write sends them.
Set2Records encodeSet2(const Set2& set2);

} // namespace krvctl
