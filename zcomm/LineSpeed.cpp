/*
 * Looks rates up in a fixed table and exchanges them with the driver through the termios2 ioctls,
 * on a descriptor the caller keeps open. setLineSpeed consults the table before it touches the
 * port, then reads the record, changes the speed and writes it back. lineSpeedOf reports what the
 * driver holds, whether or not the table lists it.
 */
#include "zcomm/LineSpeed.h"

#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

// A variable instead of the macro lets code that includes <termios.h> use the value without the
// kernel header.
const unsigned kArbitrarySpeedCode = BOTHER;

namespace {

struct TRate {
    unsigned bitsPerSecond;
    unsigned code;
};

// Column one: bit/s; column two: the B-constant, or BOTHER where Linux has none.
constexpr TRate kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {14400, BOTHER},     {19200, B19200},     {28800, BOTHER},
    {38400, B38400},     {56000, BOTHER},     {57600, B57600},     {115200, B115200},
    {128000, BOTHER},    {230400, B230400},   {256000, BOTHER},    {460800, B460800},
    {500000, B500000},   {576000, B576000},   {921600, B921600},   {1000000, B1000000},
    {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
    {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

} // namespace

// 9600 gives {B9600, 9600} and 14400 gives {BOTHER, 14400}; zero and negative rates match no row.
std::optional<TSpeedSetting> speedSettingFor(int bitsPerSecond) {
    for (const TRate& rate : kRates) {
        if (int(rate.bitsPerSecond) == bitsPerSecond)
            return TSpeedSetting{rate.code, rate.bitsPerSecond};
    }
    return std::nullopt;
}

bool setLineSpeed(int fd, int bitsPerSecond) {
    const std::optional<TSpeedSetting> setting = speedSettingFor(bitsPerSecond);
    if (!setting) {
        // No system call has failed at this point, so errno would otherwise hold an unrelated
        // earlier error.
        errno = EINVAL;
        return false;
    }
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0)
        return false;
    // Zero CIBAUD bits make the input speed follow the output speed.
    t.c_cflag &= ~(CBAUD | CIBAUD);
    // The old code must be cleared first, because two codes OR-ed together form a different one.
    t.c_cflag |= setting->code;
    t.c_ispeed = setting->bitsPerSecond;
    t.c_ospeed = setting->bitsPerSecond;
    return ::ioctl(fd, TCSETS2, &t) == 0;
}

unsigned lineSpeedOf(int fd) {
    termios2 t{};
    return ::ioctl(fd, TCGETS2, &t) == 0 ? t.c_ospeed : 0;
}
