#include "sim/SerialLink.h"

#include "sim/Descriptors.h"
#include "sim/Protocol.h"
#include "zcomm/TerminalLock.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace krvsim {

namespace {

// Probes of a claim waiting to be dropped (dropClaimProbes); one more is refused at once.
constexpr int kClaimProbeBacklog = 8;

sockaddr_un claimAddress(const std::string& name, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size()); // sun_path[0] = 0: abstract
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

// Who holds a claim, as the kernel says (the peer's credentials of a connection to it).
struct ClaimHolder {
    pid_t pid = 0;
    uid_t uid = 0;
};

// The holder of the claim `name`; nothing when it cannot be asked (it does not listen, or it
// went meanwhile). The probe never waits: a holder that takes no connections gives no answer
// instead of a hang.
std::optional<ClaimHolder> claimHolder(const std::string& name) {
    socklen_t length = 0;
    const sockaddr_un address = claimAddress(name, length);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ucred peer{};
    socklen_t peerLength = sizeof peer;
    const bool asked =
        fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) == 0 && peer.pid > 0;
    closeFd(fd);
    if (!asked)
        return std::nullopt;
    return ClaimHolder{peer.pid, peer.uid};
}

std::string userName(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return entry && entry->pw_name ? entry->pw_name : std::to_string(uid);
}

// Why the taken name `linkPath` is not ours to take. Only a claim of this user's own is a
// krvsim we believe: anybody can bind an abstract name, so a claim of another user's (or one
// that does not answer) may be a real emulator of his or a squatter; either way the link is
// left alone and the user is told whose it is.
std::string takenClaimReason(const std::string& linkPath, const std::string& name) {
    const std::optional<ClaimHolder> holder = claimHolder(name);
    const std::string advice = "; or give this one another name with --serial";
    if (!holder)
        return linkPath + " is claimed by a process that does not answer who it is (not a " +
               "krvsim of user " + userName(::geteuid()) + "): the link is left alone" + advice;
    const std::string pid = "(pid " + std::to_string(holder->pid) + ")";
    if (holder->uid != ::geteuid())
        return linkPath + " is claimed by a process of user " + userName(holder->uid) + " " + pid +
               ", not by a krvsim of user " + userName(::geteuid()) +
               ": the link is left alone; end that process" + advice;
    return linkPath + " belongs to another krvsim " + pid +
           " that is still running: stop it, or give this one another name with --serial";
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

StaleMark clearStaleExclusiveUse(int slave) {
    int exclusive = 0;
    if (::ioctl(slave, TIOCGEXCL, &exclusive) != 0 || !exclusive)
        return StaleMark::none; // the usual case, asked cheaply
    bool stale = false;
    if (LockTerminal(slave, stale) != 0)
        return StaleMark::held; // its host is there and holds the port
    const bool cleared = stale && ::ioctl(slave, TIOCNXCL) == 0;
    ::flock(slave, LOCK_UN);
    return cleared ? StaleMark::cleared : StaleMark::none;
}

std::string framingMismatch(const termios& host) {
    std::string differences;
    const auto add = [&](const char* difference) {
        differences += (differences.empty() ? "" : ", ") + std::string(difference);
    };
    if (host.c_cflag & CSTOPB)
        add("2 stop bits");
    const tcflag_t parity = host.c_cflag & (PARODD | CMSPAR);
    if (parity == PARODD)
        add("odd parity");
    else if (parity == (PARODD | CMSPAR))
        add("mark parity");
    else if (parity == CMSPAR)
        add("space parity");
    return differences;
}

LineFlowControl hostFlowControl(const termios& host) {
    if (host.c_cflag & CRTSCTS)
        return LineFlowControl::rtsCts;
    if (host.c_iflag & IXOFF)
        return LineFlowControl::xonXoff;
    return LineFlowControl::none;
}

std::optional<LineFlowControl> flowControlOfCode(std::uint32_t code) {
    switch (code) {
    case kFlowControlNone:
        return LineFlowControl::none;
    case kFlowControlRtsCts:
        return LineFlowControl::rtsCts;
    case kFlowControlXonXoff:
        return LineFlowControl::xonXoff;
    default:
        return std::nullopt;
    }
}

const char* flowControlName(LineFlowControl flow) {
    switch (flow) {
    case LineFlowControl::rtsCts:
        return "RTS/CTS";
    case LineFlowControl::xonXoff:
        return "XON/XOFF";
    case LineFlowControl::none:
        break;
    }
    return "none";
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
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = systemError("socket");
        return -1;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
        ::listen(fd, kClaimProbeBacklog) == 0)
        return fd;
    const bool taken = errno == EADDRINUSE;
    closeFd(fd);
    error = taken ? takenClaimReason(linkPath, name)
                  : systemError("cannot claim the link name " + linkPath);
    return -1;
}

void dropClaimProbes(int claim) {
    for (int probe; (probe = ::accept4(claim, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
        ::close(probe);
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
