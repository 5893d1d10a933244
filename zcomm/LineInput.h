#pragma once
// Pure helpers of the serial component for what the kernel hands us on the receive side:
// the line-error flag word built from the driver's error counters, and the translation of
// received bytes whose line errors the terminal layer has marked.
//
// Error marking: with parity checking on, the port asks the terminal layer to mark each byte
// received with a parity or framing error as the three bytes 0xFF 0x00 <byte>, and to double a
// genuine 0xFF as 0xFF 0xFF. decodeMarkedInput() undoes that, replacing a marked byte with the
// component's ErrorChar where replacement is on, and drops zero bytes where DiscardNULL asks it.

#include <QByteArray>
#include <cstdint>

// Line-error flags as OnErrorOccurred and GetTransmissionStatus report them. The values are
// part of the component's interface (the CE_* numbering): owners test these bits, so they never
// change, whatever the driver underneath calls its counters.
enum : int {
    kCeRxOver = 0x0001,   // the driver's receive buffer overflowed
    kCeOverrun = 0x0002,  // the UART lost a character (hardware overrun)
    kCeRxParity = 0x0004, // parity error
    kCeFrame = 0x0008,    // framing error
    kCeBreak = 0x0010,    // break received
};

// The driver's running error counters (TIOCGICOUNT), the part of them that becomes flags.
struct TLineCounters {
    int frame = 0;
    int overrun = 0;
    int parity = 0;
    int brk = 0;
    int bufOverrun = 0;
};

// Flags for every counter that grew from `before` to `now`; 0 when none did.
int lineErrorFlags(const TLineCounters& before, const TLineCounters& now);

// How received bytes are translated (taken from the component's properties when the port
// is set up).
struct TInputRules {
    bool marked = false;        // the terminal layer marks errors (parity checking on)
    bool replaceErrors = false; // a marked byte becomes errorChar, else the byte as received
    char errorChar = '~';
    bool discardNull = false; // received zero bytes are dropped
};

// Bytes of a mark sequence cut off at the end of one read, completed by the next.
struct TMarkCarry {
    uint8_t bytes[2] = {0, 0};
    int size = 0;
};

// Appends the translation of raw[0..n) to `out`. An incomplete mark sequence at the end is kept
// in `carry` for the next call. Every byte appended consumes at least one byte of raw, so the
// result never grows by more than n. A 0xFF followed by anything but 0xFF or 0x00 is not a
// sequence the terminal layer makes; the stray 0xFF is dropped and the byte after it kept.
void decodeMarkedInput(const uint8_t* raw, int n, TMarkCarry& carry, const TInputRules& rules,
                       QByteArray& out);

// XON/XOFF from the printer, told apart from reply bytes that happen to be 0x11 or 0x13.
//
// The printer answers only a command it has received whole, and the host sends its next command
// only once the reply to the last one is in. So while a write is under way the printer can only
// be sending flow control (any other byte is kept as data but changes nothing); after it, until
// the first byte that is neither XON nor XOFF, still only flow control (it may hold us until
// just after our last byte); from that byte on it is sending its reply, which is data to the
// last byte, 17 and 19 included, until the next write begins.
struct TFlowState {
    bool peerHolding = false; // an XOFF came, and no XON since: our output is held
    bool controlPhase = true; // XON/XOFF bytes are flow control now (no reply byte yet)
    bool writing = false;     // a write is under way: XON/XOFF are flow control, whatever came
};

// Appends the data bytes of in[0..n) to out and takes the flow control out of them, updating
// state: in the control phase XOFF sets and XON clears peerHolding and neither is data; outside
// a write, the first other byte ends the control phase; data are all other bytes, and in the
// reply phase every byte.
void separateFlowControl(const char* in, qsizetype n, char xon, char xoff, TFlowState& state,
                         QByteArray& out);
