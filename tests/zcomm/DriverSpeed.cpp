/*
 * Reads a descriptor's speed with one TCGETS2 ioctl; failure leaves read false.
 */
#include "DriverSpeed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

DriverSpeed readDriverSpeed(int fd) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0)
        return {};
    return {unsigned(t.c_cflag & CBAUD), t.c_ispeed, t.c_ospeed, true};
}
