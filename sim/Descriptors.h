#pragma once
// Small descriptor helpers of the emulator's link layer (Sim.cpp, SerialLink.cpp).

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace krvsim {

// "what: the system's text for errno".
inline std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Closes fd if it is open and marks it closed.
inline void closeFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

inline bool setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

} // namespace krvsim
