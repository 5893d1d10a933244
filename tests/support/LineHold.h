#pragma once
// A serial line held off from the far end, as a printer's XOFF or a dropped CTS holds it: the
// terminal's output is suspended (tcflow TCOOFF on its own descriptor of the device), so a write
// on it cannot leave until the hold is released. Released by release() or the destructor.

#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>

class LineHold {
public:
    explicit LineHold(const std::string& device)
        : fd_(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        held_ = fd_ >= 0 && ::tcflow(fd_, TCOOFF) == 0;
    }
    ~LineHold() {
        release();
        if (fd_ >= 0)
            ::close(fd_);
    }
    LineHold(const LineHold&) = delete;
    LineHold& operator=(const LineHold&) = delete;

    bool held() const { return held_; }
    void release() {
        if (held_)
            ::tcflow(fd_, TCOON);
        held_ = false;
    }

private:
    int fd_;
    bool held_ = false;
};
