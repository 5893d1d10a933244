#pragma once
// What the driver holds as a terminal's speed, read through termios2 (the C library's termios
// cannot show a rate that has no B-constant).

struct DriverSpeed {
    unsigned code = 0;      // the CBAUD bits of c_cflag
    unsigned inputBps = 0;  // c_ispeed
    unsigned outputBps = 0; // c_ospeed
    bool read = false;      // false when the driver did not answer
};

DriverSpeed readDriverSpeed(int fd);
