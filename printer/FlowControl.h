#pragma once
// The handshake of the printer's RS-232 line: one value wherever it stands. The set-2 printer
// block holds it as a code, the windows' lists show it as an item, and a settings profile, a
// krvctl target and krvctl's JSON write it as a word:
//
//   value      code  item        word
//   none       0     "None"      none
//   rts_cts    1     "RTS/CTS"   rts-cts    the printer's factory setting
//   xon_xoff   2     "Xon/Xoff"  xon-xoff
//
// A word is read in any letter case, with its hyphen, a slash in its place or neither: rts-cts,
// rtscts, RTS/CTS and Rts-Cts are one handshake, as a service engineer may type any of them (the
// windows' list shows "RTS/CTS", a serial line's setting is often written "rtscts"). Nothing
// else is read as one.
//
// Pure and constant: no state, no I/O.

#include <QStringView>
#include <array>
#include <cstdint>
#include <optional>

enum class FlowControl : std::uint32_t {
    none = 0,
    rts_cts = 1,
    xon_xoff = 2,
};

// Every flow control, in code order (the lists' item order).
inline constexpr std::array<FlowControl, 3> kFlowControls = {
    FlowControl::none, FlowControl::rts_cts, FlowControl::xon_xoff};
// What a printer leaves the factory with, and what a serial link uses unless told otherwise.
inline constexpr FlowControl kFactoryFlowControl = FlowControl::rts_cts;

// The code the set-2 printer block holds.
constexpr std::uint32_t flowControlCode(FlowControl flow) {
    return static_cast<std::uint32_t>(flow);
}

static_assert([] {
    for (std::uint32_t code = 0; code < kFlowControls.size(); ++code)
        if (flowControlCode(kFlowControls[code]) != code)
            return false;
    return true;
}());

// The texts of each flow control, by its code (the table above).
struct FlowControlTexts {
    const char* item; // in the windows' lists
    const char* word; // in a profile, a target and the JSON
};
inline constexpr std::array<FlowControlTexts, kFlowControls.size()> kFlowControlTexts = {{
    {"None", "none"},
    {"RTS/CTS", "rts-cts"},
    {"Xon/Xoff", "xon-xoff"},
}};

// The flow control of a code, or none for a code the printer's lists do not have (3 and up).
constexpr std::optional<FlowControl> flowControlOfCode(std::uint32_t code) {
    if (code >= kFlowControls.size())
        return std::nullopt;
    return kFlowControls[code];
}

// The item of the windows' flow-control lists: "None", "RTS/CTS", "Xon/Xoff".
constexpr const char* flowControlItem(FlowControl flow) {
    return kFlowControlTexts[flowControlCode(flow)].item;
}

// The word a profile, a target and the JSON write: "none", "rts-cts", "xon-xoff".
constexpr const char* flowControlWord(FlowControl flow) {
    return kFlowControlTexts[flowControlCode(flow)].word;
}

// The flow control a text names in any of its spellings (above), or nullopt.
std::optional<FlowControl> flowControlNamed(QStringView text);
