/*
 * Plays the far end of a serial line: the test holds the master side of a pseudo-terminal while
 * the code under test opens the slave by its path. The master is non-blocking, so peerWrite and
 * peerRead wait in poll() against a deadline, and a silent peer costs time, not a hung test. A
 * failed construction leaves master_ at -1, to be asked through isOpen().
 */
#include "PtyPair.h"

#include <QDeadlineTimer>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

PtyPair::PtyPair() {
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    char name[128] = {};
    if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || ::ptsname_r(fd, name, sizeof name) != 0) {
        ::close(fd);
        return;
    }
    master_ = fd;
    slavePath_ = name;
}

PtyPair::~PtyPair() {
    hangUp();
}

void PtyPair::hangUp() {
    if (master_ >= 0)
        ::close(master_);
    master_ = -1;
}

bool PtyPair::peerWrite(const QByteArray& bytes) {
    const QDeadlineTimer deadline(5000);
    qsizetype done = 0;
    while (done < bytes.size() && !deadline.hasExpired()) {
        const ssize_t r = ::write(master_, bytes.constData() + done, size_t(bytes.size() - done));
        if (r > 0) {
            done += r;
        } else if (r < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        } else {
            pollfd p = {master_, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
    }
    return done == bytes.size();
}

QByteArray PtyPair::peerRead(int count, int timeoutMs) {
    QByteArray got;
    const QDeadlineTimer deadline(timeoutMs);
    char chunk[4096];
    while (got.size() < count && !deadline.hasExpired()) {
        pollfd p = {master_, POLLIN, 0};
        if (::poll(&p, 1, int(deadline.remainingTime())) <= 0)
            break;
        // One read takes whatever waits, up to 4096 bytes, so the result can be longer than count.
        const ssize_t r = ::read(master_, chunk, sizeof chunk);
        if (r > 0)
            got.append(chunk, r);
        else if (r < 0 && errno != EAGAIN && errno != EINTR)
            break;
    }
    return got;
}

bool spinUntil(const std::function<bool()>& done, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        // The condition is asked once more after the deadline, since it may have come true during
        // the last sleep.
        if (deadline.hasExpired())
            return done();
        ::poll(nullptr, 0, 1);
    }
    return true;
}
