/*
 * Turns raw serial bytes into data in two passes that do no I/O of their own. decodeMarkedInput
 * undoes the error marks, and separateFlowControl takes XON and XOFF out of decoded bytes. What
 * must outlive one read is kept in the caller's TMarkCarry and TFlowState, so successive reads
 * need the same objects, in order of arrival. Both passes append to out and keep what it holds.
 */
#include "zcomm/LineInput.h"

namespace {

constexpr uint8_t kMarkByte = 0xFF;
constexpr uint8_t kMarkErrorByte = 0x00;

// Tests for a difference, not for growth, so a counter that has wrapped to a smaller value still
// raises its flag.
int flagIfGrew(int before, int now, int flag) {
    return now != before ? flag : 0;
}

void appendReceived(uint8_t byte, const TInputRules& rules, QByteArray& out) {
    if (byte == 0 && rules.discardNull)
        return;
    out.append(char(byte));
}

// errorChar is appended directly and so is not subject to discardNull; a damaged byte that is kept
// goes through the same zero filter as any other.
void appendErrorByte(uint8_t byte, const TInputRules& rules, QByteArray& out) {
    if (rules.replaceErrors)
        out.append(rules.errorChar);
    else
        appendReceived(byte, rules, out);
}

} // namespace

int lineErrorFlags(const TLineCounters& before, const TLineCounters& now) {
    return flagIfGrew(before.bufOverrun, now.bufOverrun, kCeRxOver) |
           flagIfGrew(before.overrun, now.overrun, kCeOverrun) |
           flagIfGrew(before.parity, now.parity, kCeRxParity) |
           flagIfGrew(before.frame, now.frame, kCeFrame) |
           flagIfGrew(before.brk, now.brk, kCeBreak);
}

void decodeMarkedInput(const uint8_t* raw, int n, TMarkCarry& carry, const TInputRules& rules,
                       QByteArray& out) {
    // Without marking, 0xFF is plain data. The carry is neither used nor cleared here.
    if (!rules.marked) {
        for (int i = 0; i < n; ++i)
            appendReceived(raw[i], rules, out);
        return;
    }
    // The carry holds the sequence read so far: empty, {FF} or {FF, 00}.
    for (int i = 0; i < n; ++i) {
        const uint8_t byte = raw[i];
        if (carry.size == 0) {
            if (byte == kMarkByte)
                carry.bytes[carry.size++] = byte;
            else
                appendReceived(byte, rules, out);
        } else if (carry.size == 1) {
            if (byte == kMarkErrorByte) {
                carry.bytes[carry.size++] = byte;
            } else {
                carry.size = 0; // FF FF is a genuine 0xFF; FF <other> keeps <other>
                appendReceived(byte, rules, out);
            }
        } else {
            // Two bytes are held, so this one is the damaged byte whatever its value, even 0xFF.
            // With replaceErrors on and '~', FF 00 41 gives one '~', also when the read ended
            // after FF 00.
            carry.size = 0;
            appendErrorByte(byte, rules, out);
        }
    }
}

void separateFlowControl(const char* in, qsizetype n, char xon, char xoff, TFlowState& state,
                         QByteArray& out) {
    for (qsizetype i = 0; i < n; ++i) {
        const char byte = in[i];
        if ((state.controlPhase || state.writing) && (byte == xon || byte == xoff)) {
            // The last one counts: XOFF then XON in one call leaves peerHolding false.
            state.peerHolding = byte == xoff;
            continue;
        }
        // With XOFF 0x13, no write and the control phase on, 13 41 13 sets peerHolding and yields
        // the data 41 13.
        if (!state.writing)
            state.controlPhase = false;
        out.append(byte);
    }
}
