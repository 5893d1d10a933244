#include "zcomm/TerminalLock.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Closes a folder listing when it goes out of scope.
class Listing {
public:
    explicit Listing(DIR* dir) : dir_(dir) {}
    ~Listing() {
        if (dir_)
            ::closedir(dir_);
    }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    DIR* get() const { return dir_; }

private:
    DIR* dir_;
};

// A name made of decimal digits only (a pid, a descriptor number), as a number; -1 otherwise.
long numberOf(const char* name) {
    char* end = nullptr;
    const long number = std::strtol(name, &end, 10);
    return *name && *end == '\0' && number >= 0 ? number : -1;
}

// Whether process `pid` has the device `device` open on a descriptor other than `skipFd` (-1:
// none skipped); true when its descriptors cannot be looked at.
bool processHasOpen(long pid, dev_t device, long skipFd) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    const Listing fds(::opendir(folder.c_str()));
    if (!fds.get())
        return errno != ENOENT; // gone meanwhile: it has nothing open
    while (const dirent* entry = ::readdir(fds.get())) {
        const long fd = numberOf(entry->d_name);
        if (fd < 0 || fd == skipFd)
            continue;
        struct stat info {};
        if (::fstatat(::dirfd(fds.get()), entry->d_name, &info, 0) == 0 && S_ISCHR(info.st_mode) &&
            info.st_rdev == device)
            return true;
    }
    return false;
}

} // namespace

bool TerminalOpenElsewhere(int fd) {
    struct stat own {};
    if (::fstat(fd, &own) != 0 || !S_ISCHR(own.st_mode))
        return true;
    const Listing processes(::opendir("/proc"));
    if (!processes.get())
        return true;
    const long self = ::getpid();
    while (const dirent* entry = ::readdir(processes.get())) {
        const long pid = numberOf(entry->d_name);
        if (pid > 0 && processHasOpen(pid, own.st_rdev, pid == self ? fd : -1))
            return true;
    }
    return false;
}

int LockTerminal(int fd, bool& staleMark) {
    staleMark = false;
    int exclusive = 0;
    if (::ioctl(fd, TIOCGEXCL, &exclusive) != 0)
        return errno;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? EBUSY : errno;
    if (exclusive && TerminalOpenElsewhere(fd)) {
        ::flock(fd, LOCK_UN); // a live holder's mark: the port is his
        return EBUSY;
    }
    staleMark = exclusive != 0;
    return 0;
}
