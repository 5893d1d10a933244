#include "zcomm/Zcomm.h"

#include "toolkit/core/Guard.h"
#include "zcomm/LineSettings.h"
#include "zcomm/LineSpeed.h"
#include "zcomm/TerminalLock.h"
#include "zcomm/thread.h"

#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <new>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

Q_LOGGING_CATEGORY(lcZComm, "krv.zcomm", QtWarningMsg)

// The component's notification object: lives on the GUI thread and hands the event thread's
// posted notifications to TZComm::MessageCOMM. A notification still queued when the component
// goes is discarded by Qt together with this object.
class TCommNotifier : public QObject {
public:
    explicit TCommNotifier(TZComm* component) : component_(component) {}

    bool event(QEvent* e) override {
        if (e->type() != TCommNotification::kType)
            return QObject::event(e);
        component_->MessageCOMM(static_cast<const TCommNotification&>(*e));
        return true;
    }

private:
    TZComm* const component_;
};

namespace {

const QByteArray kReadErrorText = QByteArrayLiteral("Read Error");

bool readKernelCounters(int fd, TLineCounters& counters) {
    serial_icounter_struct icount{};
    if (::ioctl(fd, TIOCGICOUNT, &icount) != 0)
        return false;
    counters.frame = icount.frame;
    counters.overrun = icount.overrun;
    counters.parity = icount.parity;
    counters.brk = icount.brk;
    counters.bufOverrun = icount.buf_overrun;
    return true;
}

TOpenError openErrorKind(int systemError) {
    switch (systemError) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
        return no_device;
    case EACCES:
    case EPERM:
        return access_denied;
    case EBUSY:
        return port_busy;
    default:
        return open_failed;
    }
}

int queuedInput(int fd) {
    int queued = 0;
    return ::ioctl(fd, FIONREAD, &queued) == 0 ? queued : 0;
}

int queuedOutput(int fd, bool& known) {
    int queued = 0;
    known = ::ioctl(fd, TIOCOUTQ, &queued) == 0;
    return known ? queued : 0;
}

} // namespace

TZComm::TZComm(QObject* owner, TWriteMode writeMode)
    : QObject(owner), LineCounterSource(readKernelCounters), writeMode_(writeMode),
      notifier_(std::make_unique<TCommNotifier>(this)) {}

TZComm::~TZComm() {
    if (fd_ >= 0 || thread_)
        CloseConnection();
}

int TZComm::NotificationsPosted() const {
    return postedByEarlierThreads_ + (thread_ ? thread_->NotificationsPosted() : 0);
}

// ── Opening and closing ──────────────────────────────────────────────────────────────────────

namespace {

// The line settings as the trace gives them: "115200 bit/s, 8 data bits, parity none, 1 stop
// bit, flow control rts-cts". The flow control in the words a user types for it: rts-cts,
// xon-xoff (both directions), none; a mix the owners never set is named part by part.
QString lineSettingsText(const TZComm& c) {
    static const char* const parities[] = {"none", "odd", "even", "mark", "space"};
    static const char* const stopBits[] = {"1 stop bit", "1.5 stop bits", "2 stop bits"};
    QStringList flow;
    if (c.CTSFlowCtl)
        flow << QStringLiteral("rts-cts");
    if (c.XOuputFlowCtl && c.XInputFlowCtl)
        flow << QStringLiteral("xon-xoff");
    else if (c.XOuputFlowCtl)
        flow << QStringLiteral("xon-xoff output only");
    else if (c.XInputFlowCtl)
        flow << QStringLiteral("xon-xoff input only");
    return QStringLiteral("%1 bit/s, %2 data bits, parity %3, %4, flow control %5")
        .arg(c.BaudRate)
        .arg(int(c.DataBits) + 4)
        .arg(QLatin1StringView(parities[c.Parity]), QLatin1StringView(stopBits[c.StopBits]),
             flow.isEmpty() ? QStringLiteral("none") : flow.join(QStringLiteral(" and ")));
}

} // namespace

int TZComm::OpenConnection() {
    if (fd_ >= 0)
        return 0; // already open: the owners test Connected first
    lastOpenError_ = TOpenFailure{};
    lastWriteError_ = TWriteFailure{};
    const int fd = openDevice();
    if (fd < 0)
        return 0;
    fd_ = fd;
    (void)SetTimeouts();
    if (!SetConnection()) {
        failOpen(settings_refused, errno);
        releasePort();
        return 0;
    }
    (void)takeLineErrors(); // errors from before our time are not ours to report

    connected_ = 1; // before the thread starts, so that its first notification counts
    thread_ = std::make_unique<TCommThread>(notifier_.get(), fd_);
    if (thread_->IsReady())
        thread_->start(QThread::LowPriority); // one step below normal, as the GUI comes first
    if (!thread_->isRunning()) {
        failOpen(thread_failed, thread_->SetupError() ? thread_->SetupError() : EAGAIN);
        connected_ = 0;
        thread_.reset();
        releasePort();
        return 0;
    }
    (void)SetDTR();
    qCDebug(lcZComm).noquote() << "open" << QString::fromLocal8Bit(Port) + u':'
                               << lineSettingsText(*this);
    return 1;
}

// Opens Port and claims it for us alone; the descriptor, or -1 with lastOpenError_ set.
int TZComm::openDevice() {
    if (Port.isEmpty() || Port.contains('\0')) {
        failOpen(no_device, ENOENT);
        return -1;
    }
    const int fd = ::open(Port.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        failOpen(openErrorKind(errno), errno);
        return -1;
    }
    const int claim = claimPort(fd);
    if (claim != 0) {
        failOpen(claim == ENOTTY  ? settings_refused
                 : claim == EBUSY ? port_busy
                                  : open_failed,
                 claim);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Makes the port ours alone: 0, or the errno why not (EBUSY: someone else has it, ENOTTY: the
// path is no terminal). The lock and the exclusive-use mark, and how a mark that a killed holder
// left is told from a live holder's: TerminalLock.h. Root is let in past a mark by the kernel,
// so the mark is asked for explicitly; a stale one is taken over, and the trace says so.
int TZComm::claimPort(int fd) {
    bool staleMark = false;
    if (const int refusal = LockTerminal(fd, staleMark))
        return refusal;
    if (staleMark)
        qCDebug(lcZComm) << Port
                         << "was left marked for exclusive use by a holder that is gone (its lock "
                            "was free and nobody has it open): the stale mark is taken over";
    return ::ioctl(fd, TIOCEXCL) == 0 ? 0 : errno;
}

void TZComm::failOpen(TOpenError kind, int systemError) {
    lastOpenError_ = {kind, systemError, QString::fromLocal8Bit(strerror(systemError)), {}};
    if (kind == access_denied)
        lastOpenError_.access = deviceAccess(Port);
    qCDebug(lcZComm) << "open" << Port << "failed:" << describeOpenFailure(lastOpenError_, Port);
}

int TZComm::CloseConnection() {
    connected_ = 0;
    if (thread_) {
        thread_->RequestStop();
        thread_->wait(); // the thread must not poll a descriptor we are about to close
        postedByEarlierThreads_ += thread_->NotificationsPosted();
        thread_.reset();
    }
    if (fd_ >= 0) {
        (void)ClearDTR();
        // The terminal outlives us when another holds it open (the emulator keeps its slave):
        // it must not stay stopped for the next one who opens it.
        if (flow_.peerHolding)
            (void)holdOutput(false);
        ::tcflush(fd_, TCIFLUSH);
        discardUnsentOutput();
        releasePort();
        qCDebug(lcZComm).noquote() << "close" << QString::fromLocal8Bit(Port);
    }
    return 1;
}

void TZComm::releasePort() {
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_); // also drops the lock
    fd_ = -1;
    carry_ = TMarkCarry{};
    counterBaseValid_ = false;
    flow_ = TFlowState{};
    input_.clear();
}

bool DialoutWouldHelp(const std::optional<TDeviceAccess>& access) {
    return !access || access->group == QLatin1StringView("dialout");
}

namespace {

// "crw-rw----", as ls shows a mode.
QString modeText(mode_t mode) {
    QString text = S_ISCHR(mode) ? QStringLiteral("c") : S_ISDIR(mode) ? QStringLiteral("d") : "-";
    const char* const letters = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit)
        text += (mode & (0400 >> bit)) ? QChar(QLatin1Char(letters[bit])) : QChar(u'-');
    return text;
}

QString ownerName(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString::number(uid);
}

QString groupName(gid_t gid) {
    const group* entry = ::getgrgid(gid);
    return entry ? QString::fromLocal8Bit(entry->gr_name) : QString::number(gid);
}

QString permissionAdvice(const std::optional<TDeviceAccess>& access) {
    if (DialoutWouldHelp(access))
        return QStringLiteral("Add the user to the 'dialout' group (sudo usermod -aG dialout "
                              "$USER) and log in again.");
    return QStringLiteral("The device belongs to user %1, group %2, mode %3.")
        .arg(access->owner, access->group, access->mode);
}

} // namespace

std::optional<TDeviceAccess> deviceAccess(const QByteArray& path) {
    struct stat status {};
    if (path.isEmpty() || ::stat(path.constData(), &status) != 0)
        return std::nullopt;
    return TDeviceAccess{ownerName(status.st_uid), groupName(status.st_gid),
                         modeText(status.st_mode)};
}

QString describeOpenFailure(const TOpenFailure& failure, const QByteArray& port) {
    const QString name = QString::fromLocal8Bit(port);
    const QString cause = failure.systemMessage.isEmpty()
                              ? QString()
                              : QStringLiteral(" (%1)").arg(failure.systemMessage);
    switch (failure.kind) {
    case open_ok:
        return {};
    case no_device:
        return QStringLiteral("%1: no such device%2. Check the port name and that the adapter is "
                              "plugged in.")
            .arg(name, cause);
    case port_busy:
        return QStringLiteral("%1 is in use by another program%2. Close it and try again.")
            .arg(name, cause);
    case access_denied:
        return QStringLiteral("%1: permission denied%2. %3")
            .arg(name, cause, permissionAdvice(failure.access));
    case settings_refused:
        return QStringLiteral("%1 refused the line settings%2.").arg(name, cause);
    case thread_failed:
        return QStringLiteral("%1: the port's event thread could not be started%2.")
            .arg(name, cause);
    case open_failed:
        break;
    }
    return QStringLiteral("%1 could not be opened%2.").arg(name, cause);
}

// ── Settings ─────────────────────────────────────────────────────────────────────────────────

int TZComm::SetConnection() {
    termios before{};
    if (fd_ < 0 || ::tcgetattr(fd_, &before) != 0)
        return 0;
    termios t = before;
    if (!applyLineSettings(*this, t)) {
        errno = EINVAL; // a setting this port layer cannot make
        return 0;
    }
    if (::tcsetattr(fd_, TCSANOW, &t) != 0)
        return 0;
    if (!setLineSpeed(fd_, BaudRate)) {
        const int refusal = errno;
        ::tcsetattr(fd_, TCSANOW, &before); // a refused speed leaves the port as it was
        errno = refusal;
        return 0;
    }
    lineSpeed_ = BaudRate;
    inputRules_.marked = EnableParity;
    inputRules_.replaceErrors = ErrorReplace;
    inputRules_.errorChar = ErrorChar;
    inputRules_.discardNull = DiscardNULL;
    carry_ = TMarkCarry{};
    xon_ = XOnChar;
    xoff_ = XOffChar;
    useOutputFlow(XOuputFlowCtl);
    if (!CTSFlowCtl)
        (void)SetRTS(); // without the handshake RTS is held on
    return 1;
}

int TZComm::SetTimeouts() {
    if (fd_ < 0)
        return 0;
    const int values[5] = {TimeoutReadInterval, TimeoutReadMultiplier, TimeoutReadConstant,
                           TimeoutWriteMultiplier, TimeoutWriteConstant};
    std::memcpy(portTimeouts_, values, sizeof portTimeouts_);
    return 1;
}

int TZComm::GetTimeouts() {
    if (fd_ < 0)
        return 0;
    TimeoutReadInterval = portTimeouts_[0];
    TimeoutReadMultiplier = portTimeouts_[1];
    TimeoutReadConstant = portTimeouts_[2];
    TimeoutWriteMultiplier = portTimeouts_[3];
    TimeoutWriteConstant = portTimeouts_[4];
    return 1;
}

int TZComm::SetFlowCtl(int on) {
    termios t{};
    if (fd_ < 0 || ::tcgetattr(fd_, &t) != 0)
        return 0;
    t.c_iflag &= ~IXON; // the printer's XON/XOFF are ours to tell from reply bytes
    setFlag(t.c_iflag, IXOFF, on & 1);
    if (::tcsetattr(fd_, TCSANOW, &t) != 0)
        return 0;
    useOutputFlow(on & 1);
    return 1;
}

// Switching the printer's XON/XOFF off lets output held by its XOFF go.
void TZComm::useOutputFlow(bool on) {
    outputFlow_ = on;
    if (!on && flow_.peerHolding)
        (void)holdOutput(false);
}

// Stops or restarts what the port sends: a UART stops after the byte on the wire, a
// pseudo-terminal takes no more bytes. OutputHeld() tells which it was told last.
int TZComm::holdOutput(bool hold) {
    flow_.peerHolding = hold;
    return ::tcflow(fd_, hold ? TCOOFF : TCOON) == 0 ? 1 : 0;
}

// ── Line control ─────────────────────────────────────────────────────────────────────────────

bool TZComm::modemLines(unsigned long request, int lines) {
    return fd_ >= 0 && ::ioctl(fd_, request, &lines) == 0;
}

int TZComm::SetDTR() {
    return modemLines(TIOCMBIS, TIOCM_DTR);
}
int TZComm::ClearDTR() {
    return modemLines(TIOCMBIC, TIOCM_DTR);
}
int TZComm::SetRTS() {
    return modemLines(TIOCMBIS, TIOCM_RTS);
}
int TZComm::ClearRTS() {
    return modemLines(TIOCMBIC, TIOCM_RTS);
}

int TZComm::EscapeComm(unsigned func) {
    if (fd_ < 0)
        return 0;
    switch (func) {
    case 1: // SETXOFF
        return holdOutput(true);
    case 2: // SETXON
        return holdOutput(false);
    case 3:
        return SetRTS();
    case 4:
        return ClearRTS();
    case 5:
        return SetDTR();
    case 6:
        return ClearDTR();
    case 8:
        return ::ioctl(fd_, TIOCSBRK) == 0;
    case 9:
        return ::ioctl(fd_, TIOCCBRK) == 0;
    default:
        return 0;
    }
}

int TZComm::PurgeCommPort(unsigned flags) {
    if (fd_ < 0)
        return 0;
    const bool tx = flags & kPurgeTxClear, rx = flags & kPurgeRxClear;
    if (rx) {
        carry_ = TMarkCarry{};
        input_.clear();
    }
    if (rx && ::tcflush(fd_, TCIFLUSH) != 0)
        return 0;
    if (tx)
        discardUnsentOutput();
    return 1; // flags 1 and 2: nothing is ever left pending to abort
}

// Drops what the port has not sent yet. Only when something is queued: on a pseudo-terminal
// the kernel counts nothing as queued (written bytes go straight to the peer's input), and a
// flush there would destroy what the peer has received but not yet read.
void TZComm::discardUnsentOutput() {
    bool known = false;
    if (queuedOutput(fd_, known) > 0 || !known)
        ::tcflush(fd_, TCOFLUSH);
}

// ── Status requests ──────────────────────────────────────────────────────────────────────────

int TZComm::takeLineErrors() {
    TLineCounters now;
    if (fd_ < 0 || !LineCounterSource || !LineCounterSource(fd_, now))
        return 0;
    const int flags = counterBaseValid_ ? lineErrorFlags(counterBase_, now) : 0;
    counterBase_ = now;
    counterBaseValid_ = true;
    return flags;
}

unsigned TZComm::GetQCountIn() {
    (void)takeLineErrors();
    return fd_ < 0 ? 0 : unsigned(waitingInput());
}

// Received bytes not yet read by the owner: those a write took in, and those still queued.
qsizetype TZComm::waitingInput() const {
    return input_.size() + queuedInput(fd_);
}

unsigned TZComm::GetQCountOut() {
    (void)takeLineErrors();
    bool known;
    return fd_ < 0 ? 0 : unsigned(queuedOutput(fd_, known));
}

int TZComm::GetTransmissionStatus() {
    return takeLineErrors();
}

// ── Notification ─────────────────────────────────────────────────────────────────────────────

int TZComm::MessageCOMM(const TCommNotification& notification) {
    // Dropped after CloseConnection, and when it comes from the thread of an earlier opening.
    if (!connected_ || !thread_ || notification.Generation != thread_->Generation())
        return 0;
    const int generation = notification.Generation;
    // The printer's XON/XOFF are obeyed when they come, whether or not the owner reads.
    if (outputFlow_)
        takeInput(-1);
    const qsizetype queuedBefore = waitingInput();
    bytesTakenInHandler_ = 0;
    if (OnDataAvailable)
        RunGuarded([this] { OnDataAvailable(this); });
    // The handler may have closed the port, or closed and opened it again: the hand-over then
    // belongs to nobody.
    if (!connected_ || !thread_ || thread_->Generation() != generation)
        return 1;
    const qsizetype queuedAfter = waitingInput();
    // Untouched: the handler took nothing and nothing came in meanwhile. Notifying again at once
    // would only repeat the same notification, so the thread waits for more bytes instead.
    const bool untouched =
        bytesTakenInHandler_ == 0 && queuedAfter > 0 && queuedAfter == queuedBefore;
    thread_->NotificationHandled(untouched ? queuedInput(fd_) : 0);
    // Bytes a write took in are no longer on the line, where the thread looks for them.
    if (!untouched && !input_.isEmpty())
        thread_->NotifyAgain();
    return 1;
}

// ── Data ─────────────────────────────────────────────────────────────────────────────────────

int TZComm::ReadComm(void* buffer, int count) {
    const int errors = takeLineErrors();
    if (errors && OnErrorOccurred)
        OnErrorOccurred(this, errors, kReadErrorText);
    if (fd_ < 0 || !buffer || count <= 0)
        return 0;
    if (input_.size() < count)
        takeInput(count - int(input_.size()));
    const int placed = int(std::min<qsizetype>(count, input_.size()));
    std::memcpy(buffer, input_.constData(), size_t(placed));
    input_.remove(0, placed);
    // Bytes handed out of input_ count as taken too: with XON/XOFF on, a notification moves the
    // line's bytes there first, and a handler that takes exactly as many as have come in since
    // (the next reply, as long as the last) must not look untouched to the event thread.
    bytesTakenInHandler_ += placed;
    return placed;
}

// Reads at most rawLimit of the bytes queued on the line (all of them when negative), undoes
// their error marking and, with XON/XOFF on, takes the printer's flow control out of them. The
// data goes to input_. Translation never lengthens the input (see decodeMarkedInput), so a
// ReadComm that asks for the room it has left gets no more than fits.
void TZComm::takeInput(int rawLimit) {
    const int queued = queuedInput(fd_);
    const int n = rawLimit < 0 ? queued : std::min(rawLimit, queued);
    if (n <= 0)
        return;
    std::vector<uint8_t> raw(size_t(n), 0);
    const ssize_t got = ::read(fd_, raw.data(), raw.size());
    if (got <= 0)
        return;
    bytesTakenInHandler_ += int(got);
    if (!outputFlow_) {
        decodeMarkedInput(raw.data(), int(got), carry_, inputRules_, input_);
        return;
    }
    QByteArray bytes;
    decodeMarkedInput(raw.data(), int(got), carry_, inputRules_, bytes);
    const bool wasHolding = flow_.peerHolding;
    separateFlowControl(bytes.constData(), bytes.size(), xon_, xoff_, flow_, input_);
    if (flow_.peerHolding != wasHolding)
        (void)holdOutput(flow_.peerHolding);
}

// What came in before this write belongs to what went before it (a reply's tail is data); from
// here on, until the printer starts to answer, XON and XOFF are flow control.
void TZComm::beginWrite() {
    if (!outputFlow_)
        return;
    takeInput(-1);
    flow_.controlPhase = true;
    flow_.writing = true;
}

// Bytes the write took in are no longer on the line, where the event thread looks.
void TZComm::endWrite() {
    flow_.writing = false;
    if (!input_.isEmpty() && thread_)
        thread_->NotifyAgain();
}

// Waits up to timeoutMs for events on the port; with XON/XOFF on, received bytes end the wait
// too and are taken in at once, so that an XON releases the output it held.
TZComm::LineWait TZComm::waitForLine(short events, qint64 timeoutMs) {
    for (;;) {
        if (timeoutMs <= 0)
            return LineWait::timed_out;
        QDeadlineTimer until(timeoutMs);
        pollfd p = {fd_, short(events | (outputFlow_ ? POLLIN : 0)), 0};
        const int r = ::poll(&p, 1, int(timeoutMs));
        if (r < 0 && errno == EINTR) {
            timeoutMs = until.remainingTime();
            continue;
        }
        if (r == 0)
            return LineWait::timed_out;
        if (r < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
            return LineWait::failed;
        if (p.revents & POLLIN)
            takeInput(-1);
        return LineWait::ready;
    }
}

bool TZComm::LineHungUp() const {
    if (fd_ < 0)
        return false;
    pollfd p = {fd_, 0, 0}; // a hang-up and an error are reported whatever is asked for
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// A write that did not leave whole: held off when its wait ran out, hung up when the port says
// so, else failed with the system's error.
void TZComm::noteWriteFailure(LineWait wait, int systemError) {
    if (wait == LineWait::timed_out) {
        lastWriteError_ = {write_held_off, 0, {}};
        return;
    }
    const TWriteError kind = LineHungUp() ? write_hung_up : write_failed;
    lastWriteError_ = {kind, systemError,
                       systemError ? QString::fromLocal8Bit(strerror(systemError)) : QString()};
}

int TZComm::WriteComm(const void* buffer, int count) {
    if (fd_ < 0 || !buffer || count <= 0)
        return 0;
    lastWriteError_ = TWriteFailure{};
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    return writeMode_ == TWriteMode::byte_wise ? writeByteWise(bytes, count)
                                               : writeWholeBlock(bytes, count);
}

int TZComm::writeByteWise(const uint8_t* bytes, int count) {
    int written = 0;
    for (int i = 0; i < count; ++i)
        written += WriteCommByte(bytes[i]);
    return written;
}

qint64 TZComm::WholeBlockWriteLimitMs(int count, int baudRate) {
    const qint64 bits = qint64(std::max(count, 0)) * kBitsPerByteOnWire;
    const qint64 rate = std::max(baudRate, 1);
    const qint64 wireTimeMs = (bits * 1000 + rate - 1) / rate;
    return wireTimeMs + kWriteLimitMs;
}

int TZComm::writeWholeBlock(const uint8_t* bytes, int count) {
    // The port's speed, not a fixed limit, decides how long the block may take: at 600 bit/s a
    // 265-byte record is 4.4 s on the wire, and cutting it short leaves the printer a broken one.
    const QDeadlineTimer deadline(WholeBlockWriteLimitMs(count, lineSpeed_));
    beginWrite();
    const int written = writeUntil(bytes, count, deadline);
    const bool sent = written == count && waitUntilSent(deadline);
    if (written == count && !sent)
        noteWriteFailure(LineHungUp() ? LineWait::failed : LineWait::timed_out, 0);
    endWrite();
    // What has not left in time is dropped, so that a late tail cannot corrupt the next command.
    // Once everything has left there is nothing to drop - and on a pseudo-terminal the flush
    // would throw away the bytes the peer has not read yet, so it is not made then.
    if (!sent)
        discardUnsentOutput();
    qCDebug(lcZComm) << "wrote" << written << "of" << count << (sent ? "sent" : "timed out");
    return sent ? count : 0;
}

// Hands count bytes to the port, waiting for room until the deadline; the number it took. One
// that stops short notes why (LastWriteError).
int TZComm::writeUntil(const uint8_t* bytes, int count, const QDeadlineTimer& deadline) {
    int written = 0;
    while (written < count) {
        const ssize_t r = ::write(fd_, bytes + written, size_t(count - written));
        if (r > 0) {
            written += int(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno != EAGAIN) {
            noteWriteFailure(LineWait::failed, errno);
            break;
        }
        if (const LineWait wait = waitForLine(POLLOUT, deadline.remainingTime());
            wait != LineWait::ready) {
            noteWriteFailure(wait, 0);
            break;
        }
    }
    return written;
}

// Waits until the kernel's output queue is empty, sleeping about as long as the queued bytes
// take on the line (at least 1 ms) between looks.
bool TZComm::waitUntilSent(const QDeadlineTimer& deadline) {
    for (;;) {
        bool known = false;
        const int queued = queuedOutput(fd_, known);
        if (!known || queued == 0)
            return true; // a driver that keeps no count has nothing we could wait for
        const qint64 remaining = deadline.remainingTime();
        if (remaining <= 0)
            return false;
        const qint64 lineTimeMs =
            qint64(queued) * kBitsPerByteOnWire * 1000 / std::max(lineSpeed_, 1) + 1;
        const qint64 pause = std::min(lineTimeMs, remaining);
        // With XON/XOFF on, an XON may come meanwhile; a port that fails is looked at again after
        // the pause, not at once.
        if (!outputFlow_ || waitForLine(0, pause) == LineWait::failed)
            ::poll(nullptr, 0, int(pause));
    }
}

int TZComm::WriteCommByte(unsigned char value) {
    if (fd_ < 0)
        return 0;
    const QDeadlineTimer deadline(kWriteLimitMs);
    beginWrite();
    const int written = writeUntil(&value, 1, deadline);
    endWrite();
    return written;
}

QByteArray TZComm::Text() {
    if (MaxReadLength <= 0)
        return {};
    QByteArray scratch;
    try {
        scratch = QByteArray(MaxReadLength, '\0');
    } catch (const std::bad_alloc&) {
        return {};
    }
    const int n = ReadComm(scratch.data(), MaxReadLength);
    if (n < 1)
        return {};
    lastText_ = QByteArray(scratch.constData(), int(qstrnlen(scratch.constData(), uint(n))));
    return lastText_;
}

void TZComm::SetText(const QByteArray& s) {
    QByteArray scratch(s.size() + 1, '\0');
    std::memcpy(scratch.data(), s.constData(), qstrnlen(s.constData(), uint(s.size())));
    (void)WriteComm(scratch.constData(), int(s.size()));
}
