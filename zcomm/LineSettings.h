#pragma once
// How TZComm's line-setting properties become a Linux terminal setting (termios).
//
// applyLineSettings writes into t: a raw, binary line (no echo, no line editing, no character
// translation, breaks ignored as bytes but still counted by the driver), character size, parity
// (mark and space through CMSPAR) and stop bits, parity checking with error marking
// (INPCK|PARMRK, undone by decodeMarkedInput), XOFF/XON sent when our receive buffer fills
// (IXOFF, VSTART, VSTOP) and RTS/CTS (CRTSCTS). IXON is always cleared: the printer's XON/XOFF
// are told from reply bytes by the component, not taken out of the input by the kernel. The speed
// is not written here but checked: it is set afterwards with setLineSpeed (LineSpeed.h), which also
// sets rates without a B-constant. Everything else in t is left as the port had it. Returns false,
// with t half-written, for a speed not on the list of LineSpeed.h and for what Linux lacks: 4 data
// bits, 1.5 stop bits.

#include <termios.h>

class TZComm;

bool applyLineSettings(const TZComm& settings, termios& t);

// Sets or clears flag in word.
void setFlag(tcflag_t& word, tcflag_t flag, bool on);
