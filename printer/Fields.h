#pragma once
// The fields of the printer's parameter sets, one table for every face that shows or edits them.
//
// Each row is one field of Set1Record, Set2PrinterRecord or Set2NetworkRecord: its key in a
// settings profile, a few words on what it does, where it lies in its record, the values it
// takes and how a person picks them:
//   Number   a 32-bit field, a number within min..max (a list on the pages may still show it)
//   Choice   a 32-bit field holding one of the choices' wire codes
//   Address  a 32-bit field holding an address a.b.c.d
//   Port     the signed TCP port field
//   Tabs     the 32 tab bytes of set 1
//   Mac      the six MAC bytes
// A choice carries its wire code, the text of its item in the settings pages' list (none where
// the pages show the field as a check box) and its token in a profile. Two more marks: a field
// whose upper limit follows the RS-232 speed (the maximum print speed: the printer cannot print
// faster than its line delivers data), and a field that is shown and sent as the printer holds
// it but never changed (the message at power-on). A choice may have a reader of its own for the
// other ways people write it (the flow control's spellings, printer/FlowControl.h).
//
// The rows stand in record order within each record; that is the order a profile is written
// in. The record codecs, the settings pages and krvctl's profile all read this one table.

#include <QStringList>
#include <QStringView>
#include <cstdint>
#include <optional>
#include <span>

#include "printer/Records.h"

enum class FieldRecord { Set1, Set2Printer, Set2Network };

enum class FieldKind { Number, Choice, Address, Port, Tabs, Mac };

struct FieldChoice {
    std::uint32_t code;          // on the wire
    const char* item = nullptr;  // in the pages' list; nullptr where a check box shows it
    const char* token = nullptr; // in a profile; nullptr where a profile writes the number
};

struct ParameterField {
    FieldRecord record = FieldRecord::Set1;
    const char* key;  // in a profile: "print_width"
    const char* what; // in words: "print area width"
    FieldKind kind;
    std::size_t offset; // of the field's first byte in its record
    std::int64_t min = 0;
    std::int64_t max = 0;
    std::span<const FieldChoice> choices = {};
    // The record member the field is held in (one of them; none for tabs, MAC and port).
    std::uint32_t Set1Record::*set1 = nullptr;
    std::uint32_t Set2PrinterRecord::*printer = nullptr;
    std::uint32_t Set2NetworkRecord::*network = nullptr;
    bool cappedBySerialSpeed = false; // the upper limit is printSpeedCap of the RS-232 speed
    bool fixed = false;               // shown and sent as held, never changed
    // A choice that is also read in spellings other than its tokens (the flow control: rtscts,
    // RTS/CTS ...): the code a text names, or nullopt. None where the tokens alone are read.
    std::optional<std::uint32_t> (*codeNamed)(QStringView text) = nullptr;
};

// Every field of the three records, in record order within each.
std::span<const ParameterField> parameterFields();

// The row of a field by the member that holds it (each member has exactly one row).
const ParameterField& parameterField(std::uint32_t Set1Record::*member);
const ParameterField& parameterField(std::uint32_t Set2PrinterRecord::*member);

// The member of Values a row is held in, or nullptr for a row of another record (or one without a
// 32-bit member of its own).
template <typename Values> std::uint32_t Values::*memberOf(const ParameterField& field);
template <> inline std::uint32_t Set1Record::*memberOf<Set1Record>(const ParameterField& field) {
    return field.set1;
}
template <>
inline std::uint32_t Set2PrinterRecord::*memberOf<Set2PrinterRecord>(const ParameterField& field) {
    return field.printer;
}

// The list items of a field's choices, in choice order (the pages' list, item i = choice i).
QStringList choiceItems(const ParameterField& field);
// The index of the choice with this wire code, or -1 when no choice has it.
int choiceIndexOfCode(const ParameterField& field, std::uint32_t code);

// The highest maximum print speed the printer takes at an RS-232 speed code: kPrintSpeedMax for
// a code off the speed list (0, 12, ... up to all bits set).
int printSpeedCap(std::uint32_t speedCode);
