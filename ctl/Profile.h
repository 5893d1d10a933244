#pragma once
// The settings profile: the printer's two parameter sets as a text a person edits and a script
// keeps under version control.
//
// An INI text with three sections, one key per field of the records, values as a person reads
// them, and a comment line above each key giving its range or choices:
//
//   [set1]            text and barcode formatting (parameter set 1)
//   [set2.printer]    device setup (parameter set 2, printer block)
//   [set2.network]    Ethernet setup (parameter set 2, network block)
//
//   ; print area width: 0..576
//   print_width = 576
//
// Lines are "key = value", ended by LF, CR LF or a CR alone; a ";" or "#" starts a comment that
// runs to the end of its line, at its start or after a value ("print_width = 512 ; 80 mm"), as
// no value holds either. Keys are exact; choices and hexadecimal digits are read in any letter
// case (the flow control in each of its spellings: rtscts, RTS/CTS ...); a byte order mark
// before the first line is skipped.
//
// Reading applies the profile over a base (the printer's sets as read): a key the profile leaves
// out keeps the base value, so a profile of one line changes one field. Keys, limits and choices
// come from the printer's field table (printer/Fields.h), which the configurator's settings pages
// build on too (0..576 for the print width, 18 up to the speed cap for the maximum print speed,
// the choices of each list); the few the pages do not check are checked here as the printer
// needs them (octets 0..255, TCP port 1..65535, the MAC prefix). The message at power-on is
// shown but cannot be changed, as on the pages.
//
// A printer may hold a value the pages cannot show (a speed code outside the list, a switch
// field of 5, tab positions after a 0). Such a value is written as it is held, as a plain number
// or "raw:N" where a choice is expected, with a comment saying so; reading it back gives the
// same bytes. A value outside the limits is accepted only when it is exactly what the base
// holds: a profile keeps what a printer has but never gives a printer a value the configurator
// could not.
//
// Everything here is pure: text in, records out, and back.

#include <QString>
#include <QStringList>
#include <variant>
#include <vector>

#include "printer/Records.h"

namespace krvctl {

// Both blocks of parameter set 2: they are read and written together.
struct Set2 {
    Set2PrinterRecord printer;
    Set2NetworkRecord network;
    bool operator==(const Set2&) const = default;
};

// The full text of a profile for these sets, every key present.
QString writeProfile(const Set1Record& set1, const Set2& set2);

struct ProfileSets {
    Set1Record set1;
    Set2 set2;
    bool operator==(const ProfileSets&) const = default;
};

// Either the base sets with the profile applied, or every error found, in line order, each
// naming the line, the section, the key, the bad value and what is allowed:
//   line 7: [set1] print_width = 577: expected 0..576
using ProfileRead = std::variant<ProfileSets, QStringList>;

ProfileRead readProfile(const QString& text, const Set1Record& baseSet1, const Set2& baseSet2);

// The errors a profile has whatever the printer holds, found before any printer is asked: an
// unknown section or key, a key given twice, a malformed line, a value that is not a number, an
// address or one of the choices. Empty when there are none; the limits that depend on the
// printer's values (a fixed field, the print speed's cap) are readProfile's.
QStringList checkProfileForm(const QString& text);

// One field whose value differs, both values as a profile writes them.
struct ProfileDifference {
    QString field; // "set1.print_width", "set2.network.ip_address"
    QString printerValue;
    QString profileValue;
    bool operator==(const ProfileDifference&) const = default;
};

struct ProfileDiff {
    std::vector<ProfileDifference> differences; // in profile order
    bool set1Differs = false;
    bool set2Differs = false; // either block: set 2 is always written whole
};

// What writing `wanted` over a printer that holds `printer` would change. Set 2 is written as
// both blocks and the network block always carries the maker's MAC prefix 4B:52:56, so a printer
// holding another prefix shows it replaced whenever set 2 differs.
ProfileDiff diffProfile(const ProfileSets& printer, const ProfileSets& wanted);

// "set1.print_width: 576 → 512"
QString differenceLine(const ProfileDifference& difference);

} // namespace krvctl
