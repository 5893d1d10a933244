#include "ctl/StandardInput.h"

#include <QEventLoop>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "ctl/Interrupts.h"

namespace krvctl {

namespace {

constexpr qint64 kChunkBytes = 65536;

QString tooLarge(qint64 limit) {
    return QStringLiteral("larger than %1 bytes").arg(limit);
}

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Input that is there whole already (a regular file behind "<"): no waiting to share.
StandardInputRead readAtOnce(int descriptor, qint64 limit) {
    QByteArray bytes;
    if (const int error = files::readAtMost(descriptor, limit, bytes))
        return {std::nullopt, error == EFBIG ? tooLarge(limit) : systemError(error)};
    return {std::move(bytes), {}};
}

} // namespace

StandardInputRead readStandardInput(int descriptor, qint64 limit) {
    if (const int status = Interrupts::instance().status())
        return {std::nullopt, QStringLiteral("interrupted"), status};
    struct stat info {};
    if (::fstat(descriptor, &info) != 0)
        return {std::nullopt, systemError(errno)};
    if (S_ISREG(info.st_mode))
        return readAtOnce(descriptor, limit);

    // A pipe, a terminal, a socket: read what each wake-up brings, one read() a wake-up, so
    // that the descriptor, shared with the shell, never needs to be made non-blocking.
    StandardInputRead result;
    QByteArray bytes;
    QEventLoop loop;
    QSocketNotifier notifier(descriptor, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &loop, [&] {
        char chunk[kChunkBytes];
        const ssize_t got = ::read(descriptor, chunk, sizeof chunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        if (got > 0 && bytes.size() + got <= limit) {
            bytes.append(chunk, got);
            return;
        }
        if (got < 0)
            result.error = systemError(errno);
        else if (got > 0)
            result.error = tooLarge(limit);
        else
            result.bytes = bytes; // the end of the input
        loop.quit();
    });
    QObject::connect(&Interrupts::instance(), &Interrupts::interrupted, &loop, [&](int status) {
        result.error = QStringLiteral("interrupted");
        result.interrupted = status;
        loop.quit();
    });
    loop.exec();
    return result;
}

} // namespace krvctl
