#pragma once
// The serial line's speed, set through the kernel's termios2 record so that rates without a
// B-constant (the printer's 14400 and 28800 bit/s among them) can be set too.
//
// The rates offered are the standard Linux ones (50 … 4000000 bit/s) and the rates the
// printer's speed table and common adapters add: 14400, 28800, 56000, 128000, 256000. A rate with a
// B-constant is set by that constant; any other of the list by its number (BOTHER). A rate not
// on the list is refused, so a typing error never reaches a printer as some odd speed.
//
// This lives apart from the rest of the line settings because the kernel's termios2 header
// (<asm/termbits.h>) clashes with the C library's <termios.h>.

#include <optional>

// How one rate is written into the terminal record.
struct TSpeedSetting {
    unsigned code;          // the CBAUD bits of c_cflag: a B-constant, or kArbitrarySpeedCode
    unsigned bitsPerSecond; // the rate itself (c_ispeed and c_ospeed)

    bool operator==(const TSpeedSetting&) const = default;
};

// The CBAUD code (BOTHER) that tells the driver to take the rate from c_ispeed/c_ospeed.
extern const unsigned kArbitrarySpeedCode;

// The setting for bitsPerSecond; nullopt for a rate not on the list.
std::optional<TSpeedSetting> speedSettingFor(int bitsPerSecond);

// Sets both directions of the open terminal fd to bitsPerSecond and leaves every other setting
// as it is. False when the rate is not on the list or the driver refuses it (errno is kept).
bool setLineSpeed(int fd, int bitsPerSecond);

// The output speed the driver holds for the open terminal fd, in bit/s, rates without a
// B-constant included (the C library's cfgetospeed cannot show those); 0 when it cannot tell.
unsigned lineSpeedOf(int fd);
