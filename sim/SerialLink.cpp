#include "sim/SerialLink.h"

#include "sim/Descriptors.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace krvsim {

namespace {

sockaddr_un claimAddress(const std::string& name, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size()); // sun_path[0] = 0: abstract
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

// The pid of the emulator holding the claim; 0 when it cannot be asked.
pid_t claimOwner(const std::string& name) {
    socklen_t length = 0;
    const sockaddr_un address = claimAddress(name, length);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ucred owner{};
    socklen_t ownerLength = sizeof owner;
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &owner, &ownerLength) != 0)
        owner.pid = 0;
    closeFd(fd);
    return owner.pid;
}

} // namespace

bool openPseudoTerminal(int& master, int& slave, std::string& slavePath, std::string& error) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, name, sizeof name) != 0 || !setNonBlocking(master)) {
        error = systemError("cannot open a pseudo-terminal");
        closeFd(master);
        return false;
    }
    slavePath = name;
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (slave < 0 || ::tcgetattr(slave, &settings) != 0) {
        error = systemError("cannot open " + slavePath);
        closeFd(slave);
        closeFd(master);
        return false;
    }
    // Raw bytes both ways, at the printer's factory speed, until a host sets its own.
    ::cfmakeraw(&settings);
    ::cfsetspeed(&settings, B115200);
    ::tcsetattr(slave, TCSANOW, &settings);
    return true;
}

std::string linkClaimName(const std::string& linkPath) {
    char absolute[PATH_MAX];
    std::string path = linkPath;
    const std::size_t slash = linkPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : linkPath.substr(0, slash + 1);
    if (::realpath(folder.c_str(), absolute) != nullptr)
        path = std::string(absolute) + "/" + linkPath.substr(slash + 1);
    // FNV-1a: a short, fixed-length name for any path length.
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : path)
        hash = (hash ^ c) * 1099511628211ull;
    char name[48];
    std::snprintf(name, sizeof name, "krvsim-link-%016llx", static_cast<unsigned long long>(hash));
    return name;
}

int claimLink(const std::string& linkPath, std::string& error) {
    const std::string name = linkClaimName(linkPath);
    socklen_t length = 0;
    const sockaddr_un address = claimAddress(name, length);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = systemError("socket");
        return -1;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
        ::listen(fd, 1) == 0)
        return fd;
    const bool taken = errno == EADDRINUSE;
    closeFd(fd);
    if (!taken) {
        error = systemError("cannot claim the link name " + linkPath);
        return -1;
    }
    const pid_t owner = claimOwner(name);
    error = linkPath + " belongs to another krvsim" +
            (owner > 0 ? " (pid " + std::to_string(owner) + ")" : std::string()) +
            " that is still running: stop it, or give this one another name with --serial";
    return -1;
}

bool makeSymlink(const std::string& path, const std::string& target, std::string& error) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        char old[256] = {};
        const bool ours = S_ISLNK(info.st_mode) &&
                          ::readlink(path.c_str(), old, sizeof old - 1) > 0 &&
                          std::strncmp(old, "/dev/pts/", 9) == 0;
        if (!ours) {
            error = path + " exists and is no symlink to a pseudo-terminal";
            return false;
        }
        ::unlink(path.c_str());
    }
    if (::symlink(target.c_str(), path.c_str()) != 0) {
        error = systemError("cannot create symlink " + path);
        return false;
    }
    return true;
}

void removeSymlink(const std::string& path, const std::string& target) {
    char current[256] = {};
    if (::readlink(path.c_str(), current, sizeof current - 1) > 0 && target == current)
        ::unlink(path.c_str());
}

} // namespace krvsim
