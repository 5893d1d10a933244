/*
 * Reads and replaces whole files through POSIX calls, handing failures back as return values. A
 * read passes through openRegularFile, which vets the path and yields a descriptor, then through
 * readAtMost, which applies the limit again to the bytes that really arrive. A save fills a
 * temporary file with writeAll and renames it over the target as the last step, so until then the
 * target is untouched.
 */
#include "toolkit/core/Files.h"

#include <QFile>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {
namespace {

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// The process's umask (reading it means setting it; it is put back at once).
mode_t currentUmask() {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

} // namespace

OpenResult openRegularFile(const QString& path, qint64 limit) {
    const QByteArray name = QFile::encodeName(path);
    const QString notRegular = QStringLiteral("not a regular file");
    struct stat info {};
    if (::stat(name.constData(), &info) != 0)
        return {-1, ReadProblem::cannot_open, systemError(errno)};
    if (!S_ISREG(info.st_mode))
        return {-1, ReadProblem::not_regular_file, notRegular};
    // The limit is inclusive: with 1048576, a file of exactly that size passes and one of 1048577
    // is refused.
    if (info.st_size > limit)
        return {-1, ReadProblem::too_large, QStringLiteral("larger than %1 bytes").arg(limit)};

    // O_NONBLOCK: should the file have been swapped for a FIFO since the check, opening it
    // does not wait for a writer; the second check below then refuses it.
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {-1, ReadProblem::cannot_open, systemError(errno)};
    // fstat asks about the open descriptor, not the name, so a later swap of the path cannot
    // change the answer.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return {-1, ReadProblem::not_regular_file, notRegular};
    }
    return {fd, ReadProblem::none, {}};
}

ReadResult readRegularFile(const QString& path, qint64 limit) {
    const OpenResult opened = openRegularFile(path, limit);
    if (opened.fd < 0)
        return {std::nullopt, opened.error, opened.problem};
    ReadResult result;
    // A nonzero errno takes the first branch, where any partly filled buffer is dropped; zero
    // means the end was reached.
    if (QByteArray bytes; const int error = readAtMost(opened.fd, limit, bytes)) {
        result.problem = error == EFBIG ? ReadProblem::too_large : ReadProblem::read_failed;
        result.error =
            error == EFBIG ? QStringLiteral("larger than %1 bytes").arg(limit) : systemError(error);
    } else {
        result.bytes = std::move(bytes);
    }
    ::close(opened.fd);
    return result;
}

QString saveWhole(const QString& path, const QByteArray& bytes, int mode) {
    const QByteArray name = QFile::encodeName(path);
    // A new file gets `mode` less the umask, a replaced one keeps its own permission bits.
    mode_t permissions = mode_t(mode) & ~currentUmask();
    struct stat old {};
    if (::stat(name.constData(), &old) == 0) {
        if (!S_ISREG(old.st_mode))
            return QStringLiteral("not a regular file");
        permissions = old.st_mode & 07777;
    }
    // Being in the target's own directory keeps the rename within one file system. mkostemp
    // overwrites the X's in place, so this buffer then holds the real name for rename and unlink.
    QByteArray temporary = name + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return systemError(errno);
    int error = writeAll(fd, bytes);
    bool ok = error == 0;
    // mkostemp creates the file as 0600, and fchmod ignores the umask, hence the mask applied
    // above: 0666 under umask 022 gives 0644.
    if (ok && ::fchmod(fd, permissions) != 0) {
        error = errno;
        ok = false;
    }
    // Syncing before the rename keeps the name from pointing at contents that a crash could still
    // lose.
    if (ok && ::fsync(fd) != 0) {
        error = errno;
        ok = false;
    }
    // Closes even after a failure, but keeps the earlier error, which is the real cause.
    if (::close(fd) != 0 && ok) {
        error = errno;
        ok = false;
    }
    if (ok && ::rename(temporary.constData(), name.constData()) != 0) {
        error = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(temporary.constData());
        return systemError(error);
    }
    return {};
}

void ignoreFileSizeSignal() {
    std::signal(SIGXFSZ, SIG_IGN);
}

int writeAll(int fd, const char* data, qint64 size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return written < 0 ? errno : EIO;
        data += written;
        size -= written;
    }
    return 0;
}

int readAtMost(int fd, qint64 limit, QByteArray& bytes) {
    bytes.clear();
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno;
        if (got == 0)
            return 0;
        // Tested before appending, so the buffer never exceeds the limit: with 100000, a chunk of
        // 65536 fits, then one of 34465 would make 100001 and gives EFBIG.
        if (bytes.size() + got > limit)
            return EFBIG;
        bytes.append(chunk, got);
    }
}

} // namespace files
