#include "printer/Fields.h"

#include <algorithm>
#include <array>
#include <cassert>

namespace {

// ---- choices ------------------------------------------------------------------------------------

constexpr FieldChoice kSwitch[] = {{0, nullptr, "off"}, {1, nullptr, "on"}};
// Buffer preloading and the near-end sensor are stored as "off" flags: 1 switches them off.
constexpr FieldChoice kEnabledUnlessSet[] = {{0, nullptr, "on"}, {1, nullptr, "off"}};
constexpr FieldChoice kFonts[] = {
    {0, "Font A (Win 1251)", "A"}, {1, "Font B (Win 1251)", "B"}, {2, "Font C (DOS 866)", "C"}};
// The character height and width: the code is the magnification, 1..8; a profile writes it.
constexpr FieldChoice kMagnifications[] = {{1, "Normal"}, {2, "Double"}, {3, "x3"}, {4, "x4"},
                                           {5, "x5"},     {6, "x6"},     {7, "x7"}, {8, "x8"}};
constexpr FieldChoice kAlignments[] = {
    {0, "Влево", "left"}, {1, "По центру", "center"}, {2, "Вправо", "right"}};
constexpr FieldChoice kUpsideDown[] = {{0, "Нет", "off"}, {1, "Да", "on"}};
constexpr FieldChoice kHriPositions[] = {{0, "Не печатается", "none"},
                                         {1, "Сверху", "above"},
                                         {2, "Снизу", "below"},
                                         {3, "Сверху и снизу", "both"}};
constexpr FieldChoice kHriFonts[] = {{0, "Font A", "A"}, {1, "Font B", "B"}, {2, "Font C", "C"}};
// The flow control's code, item and word are its own (printer/FlowControl.h).
constexpr std::array<FieldChoice, kFlowControls.size()> kFlowControlChoices = [] {
    std::array<FieldChoice, kFlowControls.size()> choices{};
    for (std::size_t i = 0; i < choices.size(); ++i)
        choices[i] = {flowControlCode(kFlowControls[i]), flowControlItem(kFlowControls[i]),
                      flowControlWord(kFlowControls[i])};
    return choices;
}();
// The buzzer field is 16 when on, plus the cash-drawer channel; the channel is kept when off.
constexpr FieldChoice kBuzzer[] = {{0, nullptr, "off"},
                                   {kBuzzerOnValue, nullptr, "drawer-0"},
                                   {kBuzzerOnValue + 1, nullptr, "drawer-1"},
                                   {1, nullptr, "off-drawer-1"}};
// The speed code is the list position + 1: 1 = 115200 ... 11 = 600; the token is the speed.
constexpr std::array<FieldChoice, kSpeedItemCount> kSerialSpeeds = [] {
    std::array<FieldChoice, kSpeedItemCount> choices{};
    for (std::size_t i = 0; i < choices.size(); ++i)
        choices[i] = {std::uint32_t(i + 1), kSpeedItems[i], kSpeedItems[i]};
    return choices;
}();

// Every spelling of a flow control (rtscts, RTS/CTS, ...), not only the choices' words.
std::optional<std::uint32_t> flowControlCodeNamed(QStringView text) {
    const std::optional<FlowControl> flow = flowControlNamed(text);
    if (!flow)
        return std::nullopt;
    return flowControlCode(*flow);
}

// ---- limits -------------------------------------------------------------------------------------

constexpr std::int64_t kCharacterSpacingMax = 255;
constexpr std::int64_t kPositionMax = 65535; // line spacing and left margin
constexpr std::int64_t kPrintWidthMaxDots = 576;
// Must agree with the last code in kMagnifications: a larger limit would admit values, such as 9,
// for which choiceIndexOfCode finds no item and returns -1.
constexpr std::int64_t kMagnificationMax = 8;
constexpr std::int64_t kBarcodeHeightMaxDots = 255;
constexpr std::int64_t kModuleWidthMax = 5;
constexpr std::int64_t kContrastMin = 1;
constexpr std::int64_t kContrastMax = 100;
constexpr std::int64_t kTcpPortMin = 1;
constexpr std::int64_t kTcpPortMax = 65535;

// ---- rows ---------------------------------------------------------------------------------------

using S1 = Set1Record;
using P = Set2PrinterRecord;
using N = Set2NetworkRecord;

// The record a row belongs to follows from the member that holds the field.
constexpr ParameterField heldIn(ParameterField field, std::uint32_t S1::*member) {
    field.record = FieldRecord::Set1;
    field.set1 = member;
    return field;
}
constexpr ParameterField heldIn(ParameterField field, std::uint32_t P::*member) {
    field.record = FieldRecord::Set2Printer;
    field.printer = member;
    return field;
}

template <typename Member>
constexpr ParameterField number(const char* key, const char* what, std::size_t offset,
                                std::int64_t min, std::int64_t max, Member member,
                                std::span<const FieldChoice> items = {}) {
    return heldIn({.key = key,
                   .what = what,
                   .kind = FieldKind::Number,
                   .offset = offset,
                   .min = min,
                   .max = max,
                   .choices = items},
                  member);
}
template <typename Member>
constexpr ParameterField choice(const char* key, const char* what, std::size_t offset,
                                std::span<const FieldChoice> choices, Member member) {
    return heldIn(
        {.key = key, .what = what, .kind = FieldKind::Choice, .offset = offset, .choices = choices},
        member);
}
constexpr ParameterField network(const char* key, const char* what, FieldKind kind,
                                 std::size_t offset, std::uint32_t N::*member = nullptr) {
    return {.record = FieldRecord::Set2Network,
            .key = key,
            .what = what,
            .kind = kind,
            .offset = offset,
            .network = member};
}
constexpr ParameterField cappedBySerialSpeed(ParameterField field) {
    field.cappedBySerialSpeed = true;
    return field;
}
constexpr ParameterField fixed(ParameterField field) {
    field.fixed = true;
    return field;
}
constexpr ParameterField readWith(ParameterField field,
                                  std::optional<std::uint32_t> (*codeNamed)(QStringView)) {
    field.codeNamed = codeNamed;
    return field;
}
constexpr ParameterField withRange(ParameterField field, std::int64_t min, std::int64_t max) {
    field.min = min;
    field.max = max;
    return field;
}

const ParameterField kFields[] = {
    number("character_spacing", "character spacing", kSet1CharacterSpacingOffset, 0,
           kCharacterSpacingMax, &S1::characterSpacing),
    choice("font", "font (A and B Win 1251, C DOS 866)", kSet1FontOffset, kFonts, &S1::font),
    number("character_height", "character height, times normal", kSet1CharacterHeightOffset, 1,
           kMagnificationMax, &S1::characterHeight, kMagnifications),
    number("character_width", "character width, times normal", kSet1CharacterWidthOffset, 1,
           kMagnificationMax, &S1::characterWidth, kMagnifications),
    choice("bold", "bold", kSet1BoldOffset, kSwitch, &S1::bold),
    choice("underline", "underline", kSet1UnderlineOffset, kSwitch, &S1::underline),
    choice("reverse", "reverse printing, white on black", kSet1ReverseOffset, kSwitch,
           &S1::reverse),
    number("line_spacing", "line spacing", kSet1LineSpacingOffset, 0, kPositionMax,
           &S1::lineSpacing),
    choice("alignment", "alignment", kSet1AlignmentOffset, kAlignments, &S1::alignment),
    number("left_margin", "left margin", kSet1LeftMarginOffset, 0, kPositionMax, &S1::leftMargin),
    number("print_width", "print area width", kSet1PrintAreaWidthOffset, 0, kPrintWidthMaxDots,
           &S1::printAreaWidth),
    choice("upside_down", "upside-down printing", kSet1UpsideDownOffset, kUpsideDown,
           &S1::upsideDown),
    {.record = FieldRecord::Set1,
     .key = "tab_positions",
     .what = "tab positions in character columns",
     .kind = FieldKind::Tabs,
     .offset = kSet1TabPositionsOffset},
    choice("hri_position", "barcode text (HRI) placement", kSet1HriPositionOffset, kHriPositions,
           &S1::hriPosition),
    choice("hri_font", "barcode text (HRI) font", kSet1HriFontOffset, kHriFonts, &S1::hriFont),
    number("barcode_height", "barcode height in dots", kSet1BarcodeHeightOffset, 1,
           kBarcodeHeightMaxDots, &S1::barcodeHeight),
    number("barcode_module_width", "barcode module width", kSet1BarcodeModuleWidthOffset, 1,
           kModuleWidthMax, &S1::barcodeModuleWidth),

    choice("serial_speed", "RS-232 speed in bit/s", kSet2SpeedCodeOffset, kSerialSpeeds,
           &P::speedCode),
    readWith(choice("flow_control", "RS-232 flow control", kSet2FlowControlOffset,
                    kFlowControlChoices, &P::flowControl),
             flowControlCodeNamed),
    number("contrast", "print contrast", kSet2ContrastOffset, kContrastMin, kContrastMax,
           &P::contrast),
    choice("auto_line_feed", "automatic line feed", kSet2AutoLineFeedOffset, kSwitch,
           &P::autoLineFeed),
    fixed(choice("power_on_message", "message at power-on", kSet2PowerOnMessageOffset, kSwitch,
                 &P::powerOnMessage)),
    choice("auto_cutter", "automatic cutter", kSet2AutoCutterOffset, kSwitch, &P::autoCutter),
    cappedBySerialSpeed(number("max_print_speed", "maximum print speed", kSet2MaxPrintSpeedOffset,
                               kPrintSpeedMin, kPrintSpeedMax, &P::maxPrintSpeed)),
    choice("buffer_preload", "preloading of the buffer", kSet2NoPreloadOffset, kEnabledUnlessSet,
           &P::noPreload),
    choice("buzzer", "buzzer, sounding on cash-drawer channel 0 or 1", kSet2BuzzerOffset, kBuzzer,
           &P::buzzer),
    choice("paper_near_end_sensor", "paper near-end sensor", kSet2PaperNearEndOffOffset,
           kEnabledUnlessSet, &P::paperNearEndOff),

    network("mac_address", "MAC address, the first three bytes the maker's", FieldKind::Mac,
            kNetMac01Offset),
    network("ip_address", "IP address", FieldKind::Address, kNetIpAddressOffset, &N::ipAddress),
    withRange(network("tcp_port", "TCP port", FieldKind::Port, kNetPortOffset), kTcpPortMin,
              kTcpPortMax),
    network("gateway", "gateway", FieldKind::Address, kNetGatewayOffset, &N::gateway),
    network("subnet_mask", "subnet mask", FieldKind::Address, kNetSubnetMaskOffset, &N::subnetMask),
};

// The slot says which of a row's member pointers to compare. Rows of other records hold null there
// and so never match a real member: &S1::font searched through set1 passes character_spacing and
// stops at the font row. The member must be non-null, as null would match the first row whose slot
// is empty, and it must have a row, which the assert checks only in builds that keep asserts.
template <typename Member>
const ParameterField& rowOf(Member member, Member ParameterField::*slot) {
    const auto* row =
        std::find_if(std::begin(kFields), std::end(kFields),
                     [&](const ParameterField& field) { return field.*slot == member; });
    assert(row != std::end(kFields));
    return *row;
}

} // namespace

// The span refers to the static table, so it can be kept without copying the rows.
std::span<const ParameterField> parameterFields() {
    return kFields;
}

const ParameterField& parameterField(std::uint32_t Set1Record::*member) {
    return rowOf(member, &ParameterField::set1);
}

const ParameterField& parameterField(std::uint32_t Set2PrinterRecord::*member) {
    return rowOf(member, &ParameterField::printer);
}

QStringList choiceItems(const ParameterField& field) {
    QStringList items;
    // A choice without item text adds a null string instead of being skipped, so that list index
    // and choice index stay equal.
    for (const FieldChoice& choice : field.choices)
        items << QString::fromUtf8(choice.item);
    return items;
}

// Codes and positions differ in several tables: speed code 1 is at index 0, while buzzer code 1 is
// at index 3, after the two values for an enabled buzzer.
int choiceIndexOfCode(const ParameterField& field, std::uint32_t code) {
    const auto choice = std::find_if(field.choices.begin(), field.choices.end(),
                                     [&](const FieldChoice& c) { return c.code == code; });
    return choice == field.choices.end() ? -1 : int(choice - field.choices.begin());
}

int printSpeedCap(std::uint32_t speedCode) {
    // Compared as unsigned: a code of 0x80000000 and more is off the list like any other.
    if (speedCode < 1 || speedCode > kSpeedCaps.size())
        return kPrintSpeedMax;
    // Code 1 reads the first entry. The check above has already turned away 0, for which the
    // unsigned subtraction would wrap round to 4294967295.
    return kSpeedCaps[speedCode - 1];
}
