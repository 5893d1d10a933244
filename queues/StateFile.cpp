/*
 * Reads, replaces and removes small state files as a whole, and checks or creates the folders that
 * hold them. A replacement is written to a temporary file beside the target and then renamed over
 * it, so whoever opens the name gets the old content or the new, not a mix. Replacing does not
 * create the folder, so MakePrivateFolder has to succeed before the first write to a new place.
 * The functions keep no state between calls.
 */
#include "queues/StateFile.h"

#include "toolkit/core/Files.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace statefile {

namespace {

constexpr int kTemporaryNameAttempts = 16;

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now, reporting the result (a delayed write error shows up here).
    bool close() {
        const int fd = fd_;
        // Cleared before closing, so the destructor cannot close the number again after the system
        // has given it to another file.
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// A name of the form ".<name>.<random>" that nobody else has, created exclusively in the folder.
int createTemporaryBeside(int folder, const std::string& name, mode_t mode,
                          std::string& temporaryName) {
    std::random_device seed;
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        temporaryName = "." + name + "." + std::to_string(seed());
        const int fd = ::openat(folder, temporaryName.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        // Only a name collision is worth another try; any other error would repeat, and goes to
        // the caller in errno.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

} // namespace

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // "/a/b" gives "/a"; "/a" has its slash at 0, where substr would give an empty string instead
    // of the root.
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

ReadResult ReadWhole(const std::string& path, std::string& bytes) {
    bytes.clear();
    // O_NONBLOCK keeps the open from waiting on a pipe without a writer, so fstat gets to reject
    // it. O_NOFOLLOW turns a link in last place into failed, not missing.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file)
        return errno == ENOENT || errno == ENOTDIR ? ReadResult::missing : ReadResult::failed;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return ReadResult::failed; // a folder, a device or a pipe is not our file
    if (info.st_size > files::kTextFileLimit) {
        errno = EFBIG;
        return ReadResult::failed;
    }
    QByteArray read;
    if (const int error = files::readAtMost(file.get(), files::kTextFileLimit, read)) {
        errno = error;
        return ReadResult::failed;
    }
    bytes = read.toStdString();
    return ReadResult::read;
}

bool ReplaceWhole(const std::string& path, std::string_view bytes, mode_t newFileMode) {
    const std::string name = NameOf(path);
    // Creation, rename and clean-up all go through this descriptor, so they hit the same folder
    // even if its path is renamed meanwhile.
    FileDescriptor folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || name.empty())
        return false;
    struct stat old {};
    const bool exists = ::fstatat(folder.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !S_ISREG(old.st_mode))
        return false;

    std::string temporaryName;
    FileDescriptor file(createTemporaryBeside(folder.get(), name, newFileMode, temporaryName));
    if (!file)
        return false;
    // The order matters: the old permission bits are carried over first, and the data is flushed
    // before the rename, or a crash could leave the name on an incomplete file.
    const bool written = (!exists || ::fchmod(file.get(), old.st_mode & 07777) == 0) &&
                         files::writeAll(file.get(), bytes.data(), qint64(bytes.size())) == 0 &&
                         ::fsync(file.get()) == 0 && file.close();
    if (!written || ::renameat(folder.get(), temporaryName.c_str(), folder.get(), name.c_str())) {
        // Saved because unlinkat may overwrite the errno the caller is to see.
        const int error = errno;
        ::unlinkat(folder.get(), temporaryName.c_str(), 0);
        errno = error;
        return false;
    }
    ::fsync(folder.get()); // the rename itself reaches the disk
    return true;
}

bool RemoveFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::string UntrustedReason(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return {};
    if (S_ISLNK(info.st_mode))
        return path + " is a symbolic link";
    if (info.st_uid != ::geteuid())
        return path + " belongs to user " + std::to_string(info.st_uid) + ", not to user " +
               std::to_string(::geteuid());
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return path + " can be written by other users";
    return {};
}

std::string UntrustedPlaceReason(const std::string& folder,
                                 std::initializer_list<std::string_view> names) {
    // The folder comes first: whoever can write to it can swap the files inside, whatever their
    // own modes.
    if (std::string why = UntrustedReason(folder); !why.empty())
        return why;
    for (const std::string_view name : names)
        if (std::string why = UntrustedReason(folder + "/" + std::string(name)); !why.empty())
            return why;
    return {};
}

namespace {

// Makes `path` and its missing parents, following links on the way as any path does.
bool makeFolders(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode);
    const std::string parent = FolderOf(path);
    // The recursion ends at "/" or ".", which are their own parents.
    if (parent != path && !makeFolders(parent))
        return false;
    // EEXIST covers another process making the folder after the stat above.
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

} // namespace

bool MakePrivateFolder(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode);
    return makeFolders(path) && ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace statefile
