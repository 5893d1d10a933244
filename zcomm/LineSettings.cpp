#include "zcomm/LineSettings.h"

#include "zcomm/LineSpeed.h"
#include "zcomm/Zcomm.h"

#include <optional>

void setFlag(tcflag_t& word, tcflag_t flag, bool on) {
    if (on)
        word |= flag;
    else
        word &= ~flag;
}

namespace {

// termios flags for each ordinal of TDataBits, TParity and TStopBits; nullopt where Linux has
// no such setting (4-bit characters, 1.5 stop bits).
constexpr std::optional<tcflag_t> kCharacterSize[] = {std::nullopt, CS5, CS6, CS7, CS8};
constexpr std::optional<tcflag_t> kParityFlags[] = {
    0,                        // no_parity
    PARENB | PARODD,          // odd_parity
    PARENB,                   // even_parity
    PARENB | CMSPAR | PARODD, // mark_parity: the parity bit always 1
    PARENB | CMSPAR,          // space_parity: the parity bit always 0
};
constexpr std::optional<tcflag_t> kStopBitFlags[] = {0, std::nullopt, CSTOPB};

template <size_t N>
bool flagsFor(const std::optional<tcflag_t> (&table)[N], int ordinal, tcflag_t& flags) {
    if (ordinal < 0 || size_t(ordinal) >= N || !table[ordinal])
        return false;
    flags = *table[ordinal];
    return true;
}

} // namespace

bool applyLineSettings(const TZComm& c, termios& t) {
    tcflag_t size, parity, stop;
    if (!speedSettingFor(c.BaudRate) || !flagsFor(kCharacterSize, c.DataBits, size) ||
        !flagsFor(kParityFlags, c.Parity, parity) || !flagsFor(kStopBitFlags, c.StopBits, stop))
        return false;

    t.c_iflag &= ~(BRKINT | ISTRIP | INLCR | IGNCR | ICRNL | IXANY | IMAXBEL | IGNPAR | IUCLC);
    t.c_iflag |= IGNBRK; // a break is counted as a line error, never delivered as a byte
    setFlag(t.c_iflag, INPCK | PARMRK, c.EnableParity);
    // Never IXON: it would take every 0x11 and 0x13 out of the printer's replies. The component
    // obeys the printer's XON/XOFF itself (Zcomm.h).
    t.c_iflag &= ~IXON;
    setFlag(t.c_iflag, IXOFF, c.XInputFlowCtl);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD | size | parity | stop;
    setFlag(t.c_cflag, CRTSCTS, c.CTSFlowCtl);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.c_cc[VSTART] = cc_t(c.XOnChar);
    t.c_cc[VSTOP] = cc_t(c.XOffChar);
    return true;
}
