#include "ctl/Profile.h"

#include "ctl/Scan.h"
#include "printer/Fields.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <optional>
#include <span>

namespace krvctl {

namespace {

// ---- the profile's fields -----------------------------------------------------------------------

// A profile's sections are the three records.
using Section = FieldRecord;
using Kind = FieldKind;
using Field = ParameterField;
using Choice = FieldChoice;

// writeProfile() emits the sections in this order, and sectionNamed() accepts only the names of
// those listed here.
constexpr std::array<Section, 3> kSections = {Section::Set1, Section::Set2Printer,
                                              Section::Set2Network};

// The same names serve the headers written, the headers recognised and the field names in a
// difference, so a change here makes profiles already saved unreadable.
QString sectionName(Section section) {
    switch (section) {
    case Section::Set1:
        return QStringLiteral("set1");
    case Section::Set2Printer:
        return QStringLiteral("set2.printer");
    case Section::Set2Network:
        return QStringLiteral("set2.network");
    }
    return {};
}

// ---- field values -------------------------------------------------------------------------------

using MacBytes = std::array<std::uint8_t, kMacLength>;
using Value = std::variant<std::int64_t, TabPositions, MacBytes>;

// The kind decides which alternative the Value holds: tabs, MAC bytes, or a 64-bit number for the
// rest. The 64 bits hold both the signed port and the unsigned 32-bit fields without loss, so
// values can be compared directly.
Value valueOf(const Field& field, const ProfileSets& sets) {
    switch (field.kind) {
    case Kind::Tabs:
        return sets.set1.tabPositions;
    case Kind::Mac:
        return sets.set2.network.mac;
    case Kind::Port:
        return std::int64_t(sets.set2.network.port);
    case Kind::Number:
    case Kind::Choice:
    case Kind::Address:
        break;
    }
    // A number, choice or address field reaches its record through a member pointer. The network
    // pointer is used when the other two are null, so a table entry must set one of the three.
    if (field.set1)
        return std::int64_t(sets.set1.*field.set1);
    if (field.printer)
        return std::int64_t(sets.set2.printer.*field.printer);
    return std::int64_t(sets.set2.network.*field.network);
}

// The mirror of valueOf(): the value must hold the alternative that belongs to the field's kind.
// The casts to 32 bits do not check the range; parseValue() has already bounded the number.
void store(const Field& field, ProfileSets& sets, const Value& value) {
    if (const auto* tabs = std::get_if<TabPositions>(&value)) {
        sets.set1.tabPositions = *tabs;
    } else if (const auto* mac = std::get_if<MacBytes>(&value)) {
        sets.set2.network.mac = *mac;
    } else {
        const std::int64_t number = std::get<std::int64_t>(value);
        // The port is singled out by its kind because it is a signed member, which the unsigned
        // member pointers cannot address.
        if (field.kind == Kind::Port)
            sets.set2.network.port = std::int32_t(number);
        else if (field.set1)
            sets.set1.*field.set1 = std::uint32_t(number);
        else if (field.printer)
            sets.set2.printer.*field.printer = std::uint32_t(number);
        else
            sets.set2.network.*field.network = std::uint32_t(number);
    }
}

// ---- limits -------------------------------------------------------------------------------------

// The print speed cap at the set's RS-232 speed (the full 125 for a speed code off the list).
// The code is taken whole: one of 0x80000000 or more comes from a profile's raw value or a
// printer's record and must not overflow on the way.
std::int64_t printSpeedCap(const ProfileSets& sets) {
    // The leading :: reaches the global function that takes a speed code; without it the name
    // would find this wrapper, which takes whole sets.
    return ::printSpeedCap(sets.set2.printer.speedCode);
}

// Gives nullptr for a code off the list. The range is tested before the cast, because 0x100000001
// would otherwise shrink to 1 and could match a choice it is not.
const Choice* choiceWithValue(const Field& field, std::int64_t value) {
    const int index =
        value < 0 || value > 0xFFFFFFFF ? -1 : choiceIndexOfCode(field, std::uint32_t(value));
    return index < 0 ? nullptr : &field.choices[std::size_t(index)];
}

// For a capped field the limit moves with the serial speed in `sets`, so pass the sets that the
// value will live in.
std::int64_t upperLimit(const Field& field, const ProfileSets& sets) {
    return field.cappedBySerialSpeed ? std::min(field.max, printSpeedCap(sets)) : field.max;
}

// Tab positions are listed up to the first 0: a position after a 0 is one the pages cannot show.
bool tabsEndAtFirstZero(const TabPositions& tabs) {
    // Tabs 8, 16, 0, 0 pass, while 8, 0, 16 fail because 16 follows a 0. With no 0 at all the
    // range to test is empty and the list passes.
    const auto zero = std::find(tabs.begin(), tabs.end(), std::uint8_t(0));
    return std::all_of(zero, tabs.end(), [](std::uint8_t tab) { return tab == 0; });
}

// Only the first three bytes are compared; the other bytes are free.
bool hasMakerPrefix(const MacBytes& mac) {
    return mac[0] == kMacPrefix0 && mac[1] == kMacPrefix1 && mac[2] == kMacPrefix2;
}

// Whether the configurator itself could give a printer this value. `sets` is the whole result,
// for the limit that depends on another field.
bool withinLimits(const Field& field, const Value& value, const ProfileSets& sets) {
    // A fixed field fails whatever its value. It is accepted only through the comparison with the
    // base in checkLimits().
    if (field.fixed)
        return false;
    switch (field.kind) {
    case Kind::Number:
    case Kind::Port: {
        const std::int64_t number = std::get<std::int64_t>(value);
        return number >= field.min && number <= upperLimit(field, sets);
    }
    case Kind::Choice:
        return choiceWithValue(field, std::get<std::int64_t>(value)) != nullptr;
    // Each 32-bit number has a dotted form, so nothing is left to check once the text has parsed.
    case Kind::Address:
        return true;
    case Kind::Tabs:
        return tabsEndAtFirstZero(std::get<TabPositions>(value));
    case Kind::Mac:
        return hasMakerPrefix(std::get<MacBytes>(value));
    }
    return false;
}

// Joins the tokens as a sentence would: three tokens a, b and c give "a, b or c", and a single
// token stands without a separator.
QString choiceList(const Field& field) {
    QString text;
    for (std::size_t i = 0; i < field.choices.size(); ++i) {
        if (i > 0)
            text += i + 1 == field.choices.size() ? QStringLiteral(" or ") : QStringLiteral(", ");
        text += QString::fromLatin1(field.choices[i].token);
    }
    return text;
}

// Declared early because allowedText() quotes a fixed field's value, while the definition needs
// the constants further down.
QString formatValue(const Field& field, const Value& value);

// What a field takes, as the comment above the key and the error after a bad value say it.
QString allowedText(const Field& field, const ProfileSets& sets) {
    // The text quotes the value in `sets`, so for a fixed field the caller must pass the printer's
    // sets and not the edited ones.
    if (field.fixed)
        return QStringLiteral("%1, as the printer holds it; it cannot be changed")
            .arg(formatValue(field, valueOf(field, sets)));
    switch (field.kind) {
    case Kind::Number:
    case Kind::Port: {
        QString text = QStringLiteral("%1..%2").arg(field.min).arg(upperLimit(field, sets));
        const Choice* speed = choiceWithValue(parameterField(&Set2PrinterRecord::speedCode),
                                              sets.set2.printer.speedCode);
        // The speed is named only for a capped field and only when its code is on the list, as an
        // unlisted code has no token to show.
        if (field.cappedBySerialSpeed && speed)
            text += QStringLiteral(" at serial_speed %1").arg(QString::fromLatin1(speed->token));
        return text;
    }
    case Kind::Choice:
        return choiceList(field);
    case Kind::Address:
        return QStringLiteral("a.b.c.d, each 0..255");
    case Kind::Tabs:
        return QStringLiteral("up to %1 positions 1..255 separated by commas, or none")
            .arg(kTabPositionCount);
    case Kind::Mac:
        return QStringLiteral("4B:52:56:XX:XX:XX, two hexadecimal digits a byte");
    }
    return {};
}

// ---- writing values -----------------------------------------------------------------------------

constexpr QLatin1StringView kRawPrefix("raw:");
// Stands for an empty tab list, so that the key still has a value to read back; parseTabs()
// accepts it in either case.
constexpr QLatin1StringView kNoTabs("none");
constexpr QChar kListSeparator = u',';
constexpr QChar kMacSeparator = u':';
constexpr QChar kOctetSeparator = u'.';

// Drops only the zeros at the end: 8, 0, 16, 0 becomes "8, 0, 16", so an odd value held by the
// printer stays visible and reads back the same. Searching backwards finds the last tab that is
// not 0, and base() points just past it.
QString tabListText(const TabPositions& tabs) {
    const auto last = std::find_if(tabs.rbegin(), tabs.rend(), [](std::uint8_t t) { return t; });
    if (last == tabs.rend())
        return kNoTabs;
    QStringList positions;
    for (auto tab = tabs.begin(); tab != last.base(); ++tab)
        positions << QString::number(*tab);
    return positions.join(QStringLiteral(", "));
}

QString macText(const MacBytes& mac) {
    QStringList bytes;
    for (std::uint8_t byte : mac)
        bytes << macByteText(byte);
    return bytes.join(kMacSeparator);
}

QString formatValue(const Field& field, const Value& value) {
    if (const auto* tabs = std::get_if<TabPositions>(&value))
        return tabListText(*tabs);
    if (const auto* mac = std::get_if<MacBytes>(&value))
        return macText(*mac);
    const std::int64_t number = std::get<std::int64_t>(value);
    switch (field.kind) {
    case Kind::Choice:
        if (const Choice* choice = choiceWithValue(field, number))
            return QString::fromLatin1(choice->token);
        // A code without a token keeps its number, and parseChoice() turns it back into the same
        // code, so writing and reading a profile loses nothing.
        return kRawPrefix + QString::number(number);
    case Kind::Address:
        return dottedAddress(std::uint32_t(number));
    default:
        return QString::number(number);
    }
}

// ---- reading values -----------------------------------------------------------------------------

// Decimal digits only, within 0..max.
std::optional<std::int64_t> parseUnsigned(QStringView text, std::int64_t max) {
    // Ten digits reach at most 9999999999, which fits 64 bits, so the sum cannot overflow before
    // it is compared with max. Leading zeros count as digits, so an eleven-digit text is refused
    // even when its value is small.
    constexpr qsizetype kMaxDigits = 10; // 4294967295
    if (text.isEmpty() || text.size() > kMaxDigits)
        return std::nullopt;
    std::int64_t number = 0;
    for (QChar c : text) {
        // Signs and spaces are refused here too; callers that allow them strip them first.
        if (c < u'0' || c > u'9')
            return std::nullopt;
        number = number * 10 + (c.unicode() - u'0');
    }
    if (number > max)
        return std::nullopt;
    return number;
}

// Numbers are parsed up to the width of the record and not up to the field's own limit, so one
// that is too large is reported by the limit check.
constexpr std::int64_t kFieldMax = 0xFFFFFFFF; // a 32-bit record field
constexpr std::int64_t kOctetMax = 255;

// The negative side reaches one further: -2147483648 is accepted and 2147483648 is not. Negating
// in 64 bits keeps the lowest value from overflowing. A plus sign is refused.
std::optional<std::int64_t> parseSigned32(QStringView text) {
    const bool negative = text.startsWith(u'-');
    const std::optional<std::int64_t> magnitude =
        parseUnsigned(negative ? text.mid(1) : text, negative ? 0x80000000LL : 0x7FFFFFFFLL);
    if (!magnitude)
        return std::nullopt;
    return negative ? -*magnitude : *magnitude;
}

std::optional<std::int64_t> parseChoice(const Field& field, const QString& text) {
    if (field.codeNamed)
        if (const std::optional<std::uint32_t> code = field.codeNamed(text))
            return std::int64_t(*code);
    for (const Choice& choice : field.choices)
        if (text.compare(QLatin1StringView(choice.token), Qt::CaseInsensitive) == 0)
            return std::int64_t(choice.code);
    if (text.startsWith(kRawPrefix, Qt::CaseInsensitive))
        return parseUnsigned(QStringView(text).mid(kRawPrefix.size()), kFieldMax);
    return std::nullopt;
}

// split() keeps empty parts, so "1..2.3" has four parts and fails on the empty one instead of
// passing as a shorter address.
std::optional<std::int64_t> parseAddress(const QString& text) {
    const QStringList parts = text.split(kOctetSeparator);
    if (parts.size() != 4)
        return std::nullopt;
    Octets octets{};
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const std::optional<std::int64_t> octet = parseUnsigned(parts[i], kOctetMax);
        if (!octet)
            return std::nullopt;
        octets[std::size_t(i)] = std::uint8_t(*octet);
    }
    return std::int64_t(addressFromOctets(octets));
}

// The array starts at zero, so "8, 16" fills two places and leaves the rest 0. An empty text or
// "8,,16" contains an empty part and is refused. A 0 parses, but tabsEndAtFirstZero() later
// refuses a position after it.
std::optional<TabPositions> parseTabs(const QString& text) {
    TabPositions tabs{};
    if (text.compare(kNoTabs, Qt::CaseInsensitive) == 0)
        return tabs;
    const QStringList parts = text.split(kListSeparator);
    if (std::size_t(parts.size()) > kTabPositionCount)
        return std::nullopt;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const std::optional<std::int64_t> tab = parseUnsigned(parts[i].trimmed(), kOctetMax);
        if (!tab)
            return std::nullopt;
        tabs[std::size_t(i)] = std::uint8_t(*tab);
    }
    return tabs;
}

// Each byte needs exactly two digits, so "4B:5:..." is refused. The digits are tested first, so
// toUInt() cannot fail. The maker's prefix is not a matter of form and is checked later.
std::optional<MacBytes> parseMac(const QString& text) {
    constexpr qsizetype kHexDigitsPerByte = 2;
    const QStringList parts = text.split(kMacSeparator);
    if (std::size_t(parts.size()) != kMacLength)
        return std::nullopt;
    MacBytes mac{};
    auto isHexDigit = [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    };
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QString& part = parts[i];
        if (part.size() != kHexDigitsPerByte || !std::all_of(part.begin(), part.end(), isHexDigit))
            return std::nullopt;
        mac[std::size_t(i)] = std::uint8_t(part.toUInt(nullptr, 16));
    }
    return mac;
}

// The value a text gives for a field, or nullopt when the text is not of the field's form.
std::optional<Value> parseValue(const Field& field, const QString& text) {
    // Wraps a parsed number as a Value and passes a failure through, so the numeric kinds share
    // one path.
    auto number = [](std::optional<std::int64_t> n) -> std::optional<Value> {
        if (!n)
            return std::nullopt;
        return Value(*n);
    };
    switch (field.kind) {
    case Kind::Number:
        return number(parseUnsigned(text, kFieldMax));
    case Kind::Port:
        return number(parseSigned32(text));
    case Kind::Choice:
        return number(parseChoice(field, text));
    case Kind::Address:
        return number(parseAddress(text));
    case Kind::Tabs:
        if (const std::optional<TabPositions> tabs = parseTabs(text))
            return Value(*tabs);
        return std::nullopt;
    case Kind::Mac:
        if (const std::optional<MacBytes> mac = parseMac(text))
            return Value(*mac);
        return std::nullopt;
    }
    return std::nullopt;
}

// ---- the text -----------------------------------------------------------------------------------

constexpr QLatin1StringView
    kProfileHeading("; KRV-310 parameter sets. A key left out keeps the value the printer holds.");
constexpr QLatin1StringView kHeldOutsideLimits(
    "; the printer holds a value outside these limits; it is kept unless changed here");

// Writes the comment on what the field takes, then the key itself. A fixed field gets no remark
// about limits, since withinLimits() refuses fixed fields whatever they hold.
QString fieldLines(const Field& field, const ProfileSets& sets) {
    const Value value = valueOf(field, sets);
    QString lines =
        QStringLiteral("; %1: %2\n").arg(QString::fromLatin1(field.what), allowedText(field, sets));
    if (!field.fixed && !withinLimits(field, value, sets))
        lines += kHeldOutsideLimits + QLatin1Char('\n');
    return lines + QStringLiteral("%1 = %2\n")
                       .arg(QString::fromLatin1(field.key), formatValue(field, value));
}

struct ProfileLine {
    enum Type { Blank, SectionHeader, KeyValue, Malformed } type = Blank;
    QString name; // the section name or the key
    QString value;
};

// A ';' or '#' starts a comment that runs to the end of its line, after a value too: no key,
// section name or value of a profile holds either, so nothing else can be meant.
QString withoutComment(const QString& line) {
    qsizetype end = line.size();
    for (QChar mark : {u';', u'#'})
        if (const qsizetype at = line.indexOf(mark); at >= 0)
            end = std::min(end, at);
    return line.left(end);
}

ProfileLine classifyLine(const QString& raw) {
    const QString line = withoutComment(raw).trimmed();
    if (line.isEmpty())
        return {};
    if (line.startsWith(u'[') && line.endsWith(u']'))
        return {ProfileLine::SectionHeader, line.mid(1, line.size() - 2).trimmed(), {}};
    const qsizetype equals = line.indexOf(u'=');
    if (equals < 0)
        return {ProfileLine::Malformed, line, {}};
    return {ProfileLine::KeyValue, line.left(equals).trimmed(), line.mid(equals + 1).trimmed()};
}

// The name must match exactly, with its case; an empty result means an unknown section.
std::optional<Section> sectionNamed(const QString& name) {
    for (Section section : kSections)
        if (sectionName(section) == name)
            return section;
    return std::nullopt;
}

// Returns a pointer into the field table, which givenFor() later compares by address, so the table
// must stay in place while a profile is read.
const Field* fieldNamed(Section section, const QString& key) {
    for (const Field& field : parameterFields())
        if (field.record == section && QLatin1StringView(field.key) == key)
            return &field;
    return nullptr;
}

// A key the profile gave, remembered for the checks that need the whole result.
struct GivenKey {
    const Field* field;
    int line;
    QString text;
    bool parsed; // of the field's form; its limits are checked once all lines are read
};

struct LineError {
    int line;
    QString text;
};

// The number is filled in first, so a percent sign in the user's text cannot be taken for a
// placeholder.
QString lineError(int line, const QString& what) {
    return QStringLiteral("line %1: %2").arg(line).arg(what);
}

// One arg() call fills the four places in a single pass, so a value such as "%4" typed in the
// profile is shown as it is.
QString keyError(const GivenKey& given, const QString& expected) {
    return lineError(given.line,
                     QStringLiteral("[%1] %2 = %3: expected %4")
                         .arg(sectionName(given.field->record),
                              QString::fromLatin1(given.field->key), given.text, expected));
}

// Reads a profile over a base in two passes: each line for its form, applying the values; then,
// with the whole result known, each given value for its limits (the print speed's depend on
// another key).
class ProfileReader {
public:
    // `formOnly`: no printer's values are known yet; only what does not depend on them is
    // checked (the form of each line and value), and the limits are left for the real read.
    explicit ProfileReader(const ProfileSets& base, bool formOnly = false)
        : base_(base), result_(base), formOnly_(formOnly) {}

    // Lines must come in file order, since a key belongs to the last header before it.
    void readLine(int number, const QString& text) {
        const ProfileLine line = classifyLine(text);
        switch (line.type) {
        case ProfileLine::Blank:
            return;
        case ProfileLine::SectionHeader:
            return enterSection(number, line.name);
        case ProfileLine::Malformed:
            return fail(number,
                        QStringLiteral("neither [section] nor key = value: %1").arg(line.name));
        case ProfileLine::KeyValue:
            return takeKey(number, line.name, line.value);
        }
    }

    // Call once, after the last line, because the limit check appends to errors_. Those errors
    // come after the errors of form, hence the sort; being stable, it keeps the order of two
    // errors on one line.
    ProfileRead finish() {
        if (!formOnly_)
            checkLimits();
        if (errors_.empty())
            return result_;
        std::stable_sort(errors_.begin(), errors_.end(),
                         [](const LineError& a, const LineError& b) { return a.line < b.line; });
        QStringList texts;
        for (const LineError& error : errors_)
            texts << error.text;
        return texts;
    }

private:
    void fail(int number, const QString& what) {
        errors_.push_back({number, lineError(number, what)});
    }

    // A known header clears the unknown state, so keys are taken again from there. A section may
    // be opened twice; a key repeated in it is still caught through given_.
    void enterSection(int number, const QString& name) {
        section_ = sectionNamed(name);
        inUnknownSection_ = !section_;
        if (!section_)
            fail(number, QStringLiteral("unknown section [%1]").arg(name));
    }

    void takeKey(int number, const QString& name, const QString& text) {
        if (inUnknownSection_)
            return; // its header is reported; its keys would only repeat that
        if (!section_)
            return fail(number, QStringLiteral("%1 before any section").arg(name));
        const QString section = sectionName(*section_);
        const Field* field = fieldNamed(*section_, name);
        if (!field)
            return fail(number, QStringLiteral("[%1] unknown key %2").arg(section, name));
        // The second mention is refused, and the first value stays in the result.
        if (const GivenKey* earlier = givenFor(*field))
            return fail(number, QStringLiteral("[%1] %2 given twice, first on line %3")
                                    .arg(section, name)
                                    .arg(earlier->line));
        const std::optional<Value> value = parseValue(*field, text);
        // Remembered even when the text did not parse, so that a repeat is still reported and a
        // bad max_print_speed counts as given in the check under the new cap.
        given_.push_back({field, number, text, value.has_value()});
        if (!value)
            return errors_.push_back({number, keyError(given_.back(), expectedText(*field))});
        // Reached only with a parsed value; otherwise the result keeps the base's value.
        store(*field, result_, *value);
    }

    // What a value that does not parse should have been; without the printer's values, the
    // limits that depend on them are named rather than given.
    QString expectedText(const Field& field) const {
        // Fixed and capped fields are the ones whose text would quote the base, and in a form
        // check the base is no printer's. The others have the same text with any sets.
        if (!formOnly_ || !(field.fixed || field.cappedBySerialSpeed))
            return allowedText(field, base_);
        if (field.fixed)
            return QStringLiteral("the value the printer holds; it cannot be changed");
        return QStringLiteral("%1..%2, capped by serial_speed").arg(field.min).arg(field.max);
    }

    const GivenKey* givenFor(const Field& field) const {
        for (const GivenKey& key : given_)
            if (key.field == &field)
                return &key;
        return nullptr;
    }

    // A value outside the limits stands only when the printer already holds it.
    void checkLimits() {
        for (const GivenKey& key : given_) {
            // The value is read back from the result, and the comparison with the base lets an
            // unedited profile pass even where the printer holds a fixed or odd value.
            const Value value = valueOf(*key.field, result_);
            if (!key.parsed || withinLimits(*key.field, value, result_) ||
                value == valueOf(*key.field, base_))
                continue;
            // A fixed field allows only what the printer holds; other limits are the result's.
            const ProfileSets& limits = key.field->fixed ? base_ : result_;
            errors_.push_back({key.line, keyError(key, allowedText(*key.field, limits))});
        }
        checkPrintSpeedUnderNewCap();
    }

    // Lowering the RS-232 speed can put the printer's maximum print speed above the new cap; the
    // profile must then say which print speed it wants rather than have one chosen for it.
    void checkPrintSpeedUnderNewCap() {
        // Says nothing when max_print_speed is given too, as the loop above has then checked it
        // against the new cap. If the printer holds 125 and the new speed caps it at, say, 80, the
        // error lands on the serial speed's line, the only one the user wrote.
        const Field& speedField = parameterField(&Set2PrinterRecord::speedCode);
        const Field& capped = parameterField(&Set2PrinterRecord::maxPrintSpeed);
        const GivenKey* speed = givenFor(speedField);
        const Set2PrinterRecord& printer = result_.set2.printer;
        if (!speed || givenFor(capped) || printer.speedCode == base_.set2.printer.speedCode ||
            std::int64_t(printer.maxPrintSpeed) <= printSpeedCap(result_))
            return;
        errors_.push_back(
            {speed->line, keyError(*speed, QStringLiteral("a speed that carries max_print_speed "
                                                          "%1, or max_print_speed %2 given too")
                                               .arg(printer.maxPrintSpeed)
                                               .arg(allowedText(capped, result_)))});
    }

    // The reader holds its own copies: base_ stays as the printer has it for comparisons, and
    // result_ starts equal to it, so a key left out keeps its value.
    const ProfileSets base_;
    ProfileSets result_;
    std::vector<LineError> errors_;
    std::vector<GivenKey> given_;
    // Empty both before the first header and under an unknown one; inUnknownSection_ tells the two
    // apart, because only the first case is reported for its keys.
    std::optional<Section> section_;
    bool inUnknownSection_ = false;
    const bool formOnly_;
};

// The lines of a text whatever ends them: LF, CR LF, or CR alone (an old Mac editor's).
QStringList linesOf(QString text) {
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    return text.split(u'\n');
}

ProfileRead readLines(ProfileReader& reader, const QString& text) {
    // Editors on the service laptops may save the file with a byte order mark in front.
    constexpr QChar kByteOrderMark(0xFEFF);
    const QStringList lines = linesOf(text.startsWith(kByteOrderMark) ? text.mid(1) : text);
    for (qsizetype i = 0; i < lines.size(); ++i)
        reader.readLine(int(i + 1), lines[i]);
    return reader.finish();
}

} // namespace

// The heading and the remarks begin with a semicolon, so readProfile() skips them and the output
// can be read back unchanged. Fields keep the table's order within their section.
QString writeProfile(const Set1Record& set1, const Set2& set2) {
    const ProfileSets sets{set1, set2};
    QString text = kProfileHeading + QLatin1Char('\n');
    for (Section section : kSections) {
        text += QStringLiteral("\n[%1]\n").arg(sectionName(section));
        for (const Field& field : parameterFields())
            if (field.record == section)
                text += fieldLines(field, sets);
    }
    return text;
}

ProfileRead readProfile(const QString& text, const Set1Record& baseSet1, const Set2& baseSet2) {
    ProfileReader reader(ProfileSets{baseSet1, baseSet2});
    return readLines(reader, text);
}

// The empty sets only fill the reader's constructor: with formOnly set, limits are skipped and no
// error text quotes them. An empty list means that the form is right, not that a printer would
// take the values.
QStringList checkProfileForm(const QString& text) {
    ProfileReader reader(ProfileSets{}, true);
    const ProfileRead read = readLines(reader, text);
    const QStringList* errors = std::get_if<QStringList>(&read);
    return errors ? *errors : QStringList();
}

ProfileDiff diffProfile(const ProfileSets& printer, const ProfileSets& wanted) {
    ProfileDiff diff;
    auto differs = [&](const Field& field, const ProfileSets& written) {
        return valueOf(field, printer) != valueOf(field, written);
    };
    // The sets to write are decided before the MAC prefix is considered. A printer that differs
    // only in its prefix therefore gives no difference and is not written to for that alone.
    for (const Field& field : parameterFields())
        if (differs(field, wanted))
            (field.record == Section::Set1 ? diff.set1Differs : diff.set2Differs) = true;
    // Set 2 goes out as both blocks, and the network block always with the maker's MAC prefix:
    // a printer that holds another prefix gets it replaced, and the list must say so.
    ProfileSets written = wanted;
    // Encoding and decoding again gives the network block as the printer will receive it, so the
    // list also shows what the encoding changes.
    if (diff.set2Differs)
        written.set2.network =
            decodeSet2NetworkRecord(encodeSet2NetworkRecord(wanted.set2.network));
    // This second pass compares with what will be written, so it can list a MAC change that the
    // profile itself did not ask for.
    for (const Field& field : parameterFields())
        if (differs(field, written))
            diff.differences.push_back(
                {sectionName(field.record) + u'.' + QLatin1StringView(field.key),
                 formatValue(field, valueOf(field, printer)),
                 formatValue(field, valueOf(field, written))});
    return diff;
}

QString differenceLine(const ProfileDifference& difference) {
    return QStringLiteral("%1: %2 → %3")
        .arg(difference.field, difference.printerValue, difference.profileValue);
}

} // namespace krvctl
