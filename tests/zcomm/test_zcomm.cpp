// TZComm over real pseudo-terminals: the component opens the slave side, the test plays the
// printer on the master side. A pseudo-terminal has no modem lines, no UART and no error
// counters, so DTR/RTS and real line errors are not observable here; line errors are fed in
// through the component's counter source instead. Also the list of serial ports, as links under
// /dev make it.

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "DriverSpeed.h"
#include "HolderProcess.h"
#include "PtyPair.h"
#include "TestMain.h"
#include "printer/Records.h"
#include "toolkit/core/Messages.h"
#include "zcomm/LineInput.h"
#include "zcomm/LineSettings.h"
#include "zcomm/LineSpeed.h"
#include "zcomm/PortList.h"
#include "zcomm/Zcomm.h"

namespace {

// The settings both programs use for their printer link: no flow control, no parity checking,
// so every byte value passes unchanged.
void usePrinterLinkSettings(TZComm& comm, const PtyPair& pty) {
    comm.Port = pty.slavePath();
    comm.BaudRate = 115200;
    comm.CTSFlowCtl = false;
    comm.XOuputFlowCtl = false;
    comm.XInputFlowCtl = false;
    comm.EnableParity = false;
}

QByteArray pattern(int size) {
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + 1) % 251); // never 0, so Text-style reads are not cut short
    return bytes;
}

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

constexpr uid_t kNobodyUid = 65534;
constexpr int kHolderDeadlineMs = 10000; // a sanitized helper starting on a busy machine

// OpenConnection with the process's effective user switched to uid for the call (the real and
// saved ones stay root, so it can switch back).
int openAsUser(TZComm& comm, uid_t uid) {
    if (::setresuid(uid_t(-1), uid, uid_t(-1)) != 0)
        return -1;
    const int opened = comm.OpenConnection();
    (void)!::setresuid(uid_t(-1), 0, uid_t(-1));
    return opened;
}

// OpenConnection with the descriptor limit lowered so that exactly one descriptor is free: the
// port's open takes it and the event thread gets none.
int openWithOneDescriptorLeft(TZComm& comm) {
    rlimit saved{};
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0)
        return -1;
    int highest = 0;
    for (const QString& name : QDir("/proc/self/fd").entryList(QDir::Files | QDir::System))
        highest = std::max(highest, name.toInt());
    rlimit squeezed = saved;
    squeezed.rlim_cur = rlim_t(highest) + 8;
    if (::setrlimit(RLIMIT_NOFILE, &squeezed) != 0)
        return -1;
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(fd);
    int opened = -1;
    if (!fillers.empty()) {
        ::close(fillers.back());
        fillers.pop_back();
        opened = comm.OpenConnection();
    }
    for (int fd : fillers)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    return opened;
}

constexpr char kXon = 0x11;
constexpr char kXoff = 0x13;

// The port takes no output now.
bool outputStopped(const TZComm& comm) {
    pollfd p = {comm.Handle(), POLLOUT, 0};
    return ::poll(&p, 1, 0) == 0;
}

// Opens the port at baud with XON/XOFF obeyed; the far end then sends XOFF and waits until the
// component has taken it and the port has stopped taking output. False when any step failed.
bool openWithLineHeld(PtyPair& pty, TZComm& comm, int baud) {
    comm.BaudRate = baud;
    comm.XOuputFlowCtl = true;
    return comm.OpenConnection() == 1 && pty.peerWrite(QByteArray(1, kXoff)) &&
           QTest::qWaitFor([&] { return comm.OutputHeld(); }, 5000) && outputStopped(comm);
}

// A record as the printer sends it back: XON and XOFF values inside, next to each other, and as
// the last byte.
QByteArray recordWithFlowBytes() {
    QByteArray record = pattern(256);
    record[0] = 0x01; // the origin: replies never start with XON or XOFF
    for (int at : {8, 9, 36, 100, 101, 102})
        record[at] = (at % 2) ? kXon : kXoff;
    record[255] = kXoff;
    return record;
}

// One write, of a byte (as the loader writes) or of a block (as the configurator does), and how
// long it took.
struct TimedWrite {
    int result = 0;
    qint64 elapsedMs = 0;
};
TimedWrite timedWrite(TZComm& comm, bool byteWise) {
    QElapsedTimer clock;
    clock.start();
    const int result = byteWise ? comm.WriteCommByte('q') : comm.WriteComm("abc", 3);
    return {result, clock.elapsed()};
}

QByteArray readAll(TZComm& comm) {
    QByteArray got;
    char buf[1024];
    int n;
    while ((n = comm.ReadComm(buf, sizeof buf)) > 0)
        got.append(buf, n);
    return got;
}

} // namespace

class TestZComm : public QObject {
    Q_OBJECT

    // A fresh pty pair and a component set up like the programs' printer link, per test.
    struct PrinterLink {
        PrinterLink() { usePrinterLinkSettings(comm, pty); }
        PtyPair pty;
        TZComm comm; // goes first: closes the port before the pty pair goes
    };
    std::unique_ptr<PrinterLink> link_;

private slots:
    void init() { link_ = std::make_unique<PrinterLink>(); }
    void cleanup() { link_.reset(); }

    // ── Properties ───────────────────────────────────────────────────────────────────────────

    void initialValues() {
        TZComm comm;
        QCOMPARE(comm.Port, QByteArray());
        QCOMPARE(comm.BaudRate, 9600);
        QCOMPARE(comm.Parity, no_parity);
        QCOMPARE(comm.DataBits, databits8);
        QCOMPARE(comm.StopBits, stop1);
        QCOMPARE(comm.MaxReadLength, 8192);
        QVERIFY(comm.EnableParity && comm.XOuputFlowCtl && comm.XInputFlowCtl);
        QVERIFY(comm.ErrorReplace && comm.AbortOnError);
        QVERIFY(!comm.CTSFlowCtl && !comm.DSRFlowCtl && !comm.DiscardNULL && !comm.TXResume);
        QCOMPARE(comm.ErrorChar, '~');
        QCOMPARE(comm.XOnChar, char(0x11));
        QCOMPARE(comm.XOffChar, char(0x13));
        QCOMPARE(comm.TimeoutReadInterval, 65535);
        QCOMPARE(comm.TimeoutWriteConstant, 5000);
        QCOMPARE(comm.Connected(), 0);
        QCOMPARE(comm.WriteMode(), TWriteMode::whole_block);
    }

    void versionAndStateAreFixed() {
        PtyPair pty;
        TZComm comm;
        comm.SetVersion("2.0");
        QCOMPARE(comm.Version(), QByteArray("1.0.8"));
        QCOMPARE(comm.State(), 2);
        usePrinterLinkSettings(comm, pty);
        QCOMPARE(comm.OpenConnection(), 1);
        QCOMPARE(comm.State(), 2);
        comm.CloseConnection();
        QCOMPARE(comm.State(), 2);
    }

    // ── Opening and closing ──────────────────────────────────────────────────────────────────

    void openAndCloseTwice() {
        PtyPair pty;
        QVERIFY(pty.isOpen());
        TZComm comm;
        usePrinterLinkSettings(comm, pty);
        for (int round = 0; round < 2; ++round) {
            QCOMPARE(comm.OpenConnection(), 1);
            QCOMPARE(comm.Connected(), 1);
            QVERIFY(comm.Handle() >= 0);
            QCOMPARE(comm.CloseConnection(), 1);
            QCOMPARE(comm.Connected(), 0);
            QCOMPARE(comm.Handle(), -1);
        }
        // Each opening has its own event thread: data still arrives after the reopening.
        QCOMPARE(comm.OpenConnection(), 1);
        QByteArray got;
        comm.OnDataAvailable = [&](QObject*) { got += readAll(comm); };
        QVERIFY(pty.peerWrite("again"));
        QVERIFY(QTest::qWaitFor([&] { return got == "again"; }, 5000));
    }

    // Linux names adapters by long stable paths; the name is handed to open() whole.
    void longPortName() {
        auto& [pty, comm] = *link_;
        const QByteArray path =
            QByteArray("/tmp/krv-zcomm-usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0-") +
            QByteArray::number(getpid());
        QCOMPARE(::symlink(pty.slavePath().constData(), path.constData()), 0);
        comm.Port = path;
        const int opened = comm.OpenConnection();
        ::unlink(path.constData());
        QCOMPARE(opened, 1);
        QByteArray got;
        comm.OnDataAvailable = [&](QObject*) { got += readAll(comm); };
        QVERIFY(pty.peerWrite("ok"));
        QVERIFY(QTest::qWaitFor([&] { return got == "ok"; }, 5000));
    }

    void openFails_data() {
        QTest::addColumn<QString>("what");
        QTest::newRow("no such device") << "missing";
        QTest::newRow("held by another open") << "held";
        QTest::newRow("empty name") << "empty";
        QTest::newRow("not a terminal") << "file";
        QTest::newRow("non-standard speed") << "speed";
        QTest::newRow("4 data bits") << "databits4";
        QTest::newRow("1.5 stop bits") << "stop1x5";
    }
    void openFails() {
        QFETCH(QString, what);
        PtyPair pty;
        TZComm holder;
        usePrinterLinkSettings(holder, pty);
        TZComm comm;
        usePrinterLinkSettings(comm, pty);
        QByteArray filePath = QByteArray("/tmp/krv-zcomm-test-") + QByteArray::number(getpid());
        if (what == "missing") {
            comm.Port = "/dev/serial/by-id/usb-KRV_no_such_adapter_0001-if00-port0";
        } else if (what == "held") {
            QCOMPARE(holder.OpenConnection(), 1);
        } else if (what == "empty") {
            comm.Port.clear();
        } else if (what == "file") {
            const int fd = ::open(filePath.constData(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
            QVERIFY(fd >= 0);
            ::close(fd);
            comm.Port = filePath;
        } else if (what == "speed") {
            comm.BaudRate = 12345;
        } else if (what == "databits4") {
            comm.DataBits = databits4;
        } else {
            comm.StopBits = stop1x5;
        }
        QCOMPARE(comm.OpenConnection(), 0);
        QCOMPARE(comm.Connected(), 0);
        QCOMPARE(comm.Handle(), -1);
        ::unlink(filePath.constData());
        if (what == "held") {
            // The holder keeps working, and the port is free again once it lets go.
            QCOMPARE(holder.Connected(), 1);
            holder.CloseConnection();
            QCOMPARE(comm.OpenConnection(), 1);
        }
    }

    // A holder killed with SIGKILL leaves the port marked for exclusive use: only an orderly
    // close undoes the mark while the other side of the line stays open (here the test's master
    // side). The next open, where the kernel lets it in (root), takes the stale mark over and
    // says so in the trace; a port that a live process holds is still busy, and free once it
    // lets go. (A live holder's mark without a lock: openFailureSaysWhy, "exclusive".)
    void killedHoldersMarkIsTakenOver_data() {
        QTest::addColumn<bool>("killed");
        QTest::newRow("holder killed") << true;
        QTest::newRow("holder alive") << false;
    }
    void killedHoldersMarkIsTakenOver() {
        QFETCH(bool, killed);
        if (::getuid() != 0)
            QSKIP("needs root: the kernel refuses anyone else's open of a port marked exclusive");
        PtyPair pty;
        QProcess holder;
        QVERIFY2(krvtest::startHolder(holder, QStringLiteral(COMM_HOLD_PROGRAM),
                                      {QString::fromLocal8Bit(pty.slavePath())}, kHolderDeadlineMs),
                 holder.readAllStandardError().constData());
        if (killed) {
            QCOMPARE(::kill(pid_t(holder.processId()), SIGKILL), 0);
            QVERIFY(holder.waitForFinished(kHolderDeadlineMs));
        }
        const int look = ::open(pty.slavePath().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        int exclusive = 0;
        QCOMPARE(::ioctl(look, TIOCGEXCL, &exclusive), 0);
        ::close(look);
        QCOMPARE(exclusive, 1); // what the holder left, dead or alive

        QLoggingCategory::setFilterRules(QStringLiteral("krv.zcomm.debug=true"));
        const auto quiet = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
        TZComm comm;
        usePrinterLinkSettings(comm, pty);
        if (killed)
            QTest::ignoreMessage(QtDebugMsg,
                                 QRegularExpression("was left marked for exclusive use by a "
                                                    "holder that is gone.*stale mark is taken"));
        QCOMPARE(comm.OpenConnection(), killed ? 1 : 0);
        if (killed) {
            QVERIFY(pty.peerWrite("\x5F"));
            QVERIFY(QTest::qWaitFor([&] { return comm.QCountIn() == 1; }, kHolderDeadlineMs));
            comm.CloseConnection();
            return;
        }
        QCOMPARE(int(comm.LastOpenError().kind), int(port_busy));
        holder.closeWriteChannel(); // the holder lets go in order
        QVERIFY(holder.waitForFinished(kHolderDeadlineMs));
        QCOMPARE(holder.exitCode(), 0);
        QCOMPARE(comm.OpenConnection(), 1);
    }

    // A failed opening says why, with the system's own error, and the next success clears it.
    void openFailureSaysWhy_data() {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("systemError");
        QTest::newRow("missing device") << "missing" << int(no_device) << ENOENT;
        QTest::newRow("empty name") << "empty" << int(no_device) << ENOENT;
        QTest::newRow("locked by another component") << "locked" << int(port_busy) << EBUSY;
        QTest::newRow("exclusive to another descriptor") << "exclusive" << int(port_busy) << EBUSY;
        QTest::newRow("permission denied") << "denied" << int(access_denied) << EACCES;
        QTest::newRow("not a terminal") << "not a terminal" << int(settings_refused) << ENOTTY;
        QTest::newRow("speed not offered") << "speed" << int(settings_refused) << EINVAL;
        QTest::newRow("no descriptor for the event thread")
            << "thread" << int(thread_failed) << EMFILE;
    }
    void openFailureSaysWhy() {
        QFETCH(QString, cause);
        QFETCH(int, kind);
        QFETCH(int, systemError);
        auto& [pty, comm] = *link_;
        TZComm holder;
        usePrinterLinkSettings(holder, pty);
        int otherDescriptor = -1;
        const auto cleanUp = qScopeGuard([&] {
            if (otherDescriptor >= 0)
                ::close(otherDescriptor);
        });
        int opened = -1;
        if (cause == "missing") {
            comm.Port = "/dev/serial/by-id/usb-KRV_no_such_adapter_0002-if00-port0";
        } else if (cause == "empty") {
            comm.Port.clear();
        } else if (cause == "locked") {
            QCOMPARE(holder.OpenConnection(), 1);
        } else if (cause == "exclusive") {
            // A terminal program that claims the port with TIOCEXCL alone, as many do. The
            // kernel would refuse a normal user's open with EBUSY, but not root's: the mark of a
            // program that still has the port open counts, lock or none.
            otherDescriptor = ::open(pty.slavePath().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            QVERIFY(otherDescriptor >= 0);
            QCOMPARE(::ioctl(otherDescriptor, TIOCEXCL), 0);
        } else if (cause == "denied") {
            if (::getuid() != 0)
                QSKIP("needs root to open as another user");
            QCOMPARE(::chmod(pty.slavePath().constData(), 0600), 0);
            opened = openAsUser(comm, kNobodyUid);
        } else if (cause == "not a terminal") {
            comm.Port = "/dev/null"; // a device that opens, but has no line to set
        } else if (cause == "speed") {
            comm.BaudRate = 12345;
        } else {
            opened = openWithOneDescriptorLeft(comm);
        }
        if (opened < 0)
            opened = comm.OpenConnection();
        QCOMPARE(opened, 0);
        QCOMPARE(comm.Connected(), 0);
        QCOMPARE(comm.Handle(), -1);
        QCOMPARE(int(comm.LastOpenError().kind), kind);
        QCOMPARE(comm.LastOpenError().systemError, systemError);
        QCOMPARE(comm.LastOpenError().systemMessage, QString::fromLocal8Bit(strerror(systemError)));
        QVERIFY(describeOpenFailure(comm.LastOpenError(), comm.Port)
                    .contains(comm.LastOpenError().systemMessage));

        // Once the cause is gone the port opens and the failure is forgotten.
        holder.CloseConnection();
        if (otherDescriptor >= 0) {
            // A pseudo-terminal keeps the flag until its master goes; a serial port drops it
            // at its last close.
            QCOMPARE(::ioctl(otherDescriptor, TIOCNXCL), 0);
            ::close(std::exchange(otherDescriptor, -1));
        }
        usePrinterLinkSettings(comm, pty);
        QCOMPARE(comm.OpenConnection(), 1);
        QCOMPARE(comm.LastOpenError().kind, open_ok);
        QCOMPARE(describeOpenFailure(comm.LastOpenError(), comm.Port), QString());
    }

    // What the user reads: the port, the cause and what to do about it.
    void openFailureDescriptions_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("missing") << int(no_device)
                                 << "/dev/ttyUSB0: no such device (No such file or directory). "
                                    "Check the port name and that the adapter is plugged in.";
        QTest::newRow("busy") << int(port_busy)
                              << "/dev/ttyUSB0 is in use by another program (Device or resource "
                                 "busy). Close it and try again.";
        QTest::newRow("denied") << int(access_denied)
                                << "/dev/ttyUSB0: permission denied (Permission denied). Add the "
                                   "user to the 'dialout' group (sudo usermod -aG dialout $USER) "
                                   "and log in again.";
        QTest::newRow("settings") << int(settings_refused)
                                  << "/dev/ttyUSB0 refused the line settings (Invalid argument).";
    }
    void openFailureDescriptions() {
        QFETCH(int, kind);
        QFETCH(QString, expected);
        const int errors[] = {0, ENOENT, EBUSY, EACCES, EINVAL};
        const TOpenFailure failure{
            TOpenError(kind), errors[kind], QString::fromLocal8Bit(strerror(errors[kind])), {}};
        QCOMPARE(describeOpenFailure(failure, "/dev/ttyUSB0"), expected);
    }

    // Joining dialout helps only where the device belongs to dialout; otherwise the user learns
    // whose it is and how it may be used.
    void permissionAdviceFollowsTheDevice_data() {
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("advice");
        QTest::newRow("dialout") << "dialout"
                                 << "Add the user to the 'dialout' group (sudo usermod -aG "
                                    "dialout $USER) and log in again.";
        QTest::newRow("tty") << "tty"
                             << "The device belongs to user root, group tty, mode crw--w----.";
        QTest::newRow("uucp") << "uucp"
                              << "The device belongs to user root, group uucp, mode crw--w----.";
    }
    void permissionAdviceFollowsTheDevice() {
        QFETCH(QString, group);
        QFETCH(QString, advice);
        const TOpenFailure failure{access_denied, EACCES, QString::fromLocal8Bit(strerror(EACCES)),
                                   TDeviceAccess{"root", group, "crw--w----"}};
        QCOMPARE(describeOpenFailure(failure, "/dev/ttyS0"),
                 "/dev/ttyS0: permission denied (Permission denied). " + advice);
    }

    // The owner, group and mode are read from the device itself, links followed.
    void deviceAccessOfAFile() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QByteArray path = QFile::encodeName(dir.filePath("device"));
        QFile file(QString::fromLocal8Bit(path));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QCOMPARE(::chmod(path.constData(), 0640), 0);
        const QByteArray link = path + "-link";
        QCOMPARE(::symlink(path.constData(), link.constData()), 0);
        const std::optional<TDeviceAccess> access = deviceAccess(link);
        QVERIFY(access.has_value());
        const passwd* user = ::getpwuid(::geteuid());
        QVERIFY(user);
        QCOMPARE(access->owner, QString::fromLocal8Bit(user->pw_name));
        QCOMPARE(access->mode, QStringLiteral("-rw-r-----"));
        QVERIFY(!access->group.isEmpty());
        QVERIFY(!deviceAccess(path + "-missing").has_value());
    }

    void lineOperationsOnClosedPortFail() {
        TZComm comm;
        char buf[4];
        QCOMPARE(comm.SetDTR(), 0);
        QCOMPARE(comm.ClearRTS(), 0);
        QCOMPARE(comm.EscapeComm(5), 0);
        QCOMPARE(comm.PurgeCommPort(15), 0);
        QCOMPARE(comm.SetConnection(), 0);
        QCOMPARE(comm.SetTimeouts(), 0);
        QCOMPARE(comm.SetFlowCtl(1), 0);
        QCOMPARE(comm.ReadComm(buf, 4), 0);
        QCOMPARE(comm.WriteComm("abc", 3), 0);
        QCOMPARE(comm.WriteCommByte('a'), 0);
    }

    // ── Line settings, read back from the terminal ──────────────────────────────────────────

    // The kernel keeps on a pseudo-terminal everything but the character size and PARENB (it
    // forces 8 bits without parity), so those two are checked on the translated record.
    void lineSettings_data() {
        QTest::addColumn<int>("baud");
        QTest::addColumn<int>("dataBits");
        QTest::addColumn<int>("parity");
        QTest::addColumn<int>("stopBits");
        QTest::addColumn<bool>("cts");
        QTest::addColumn<bool>("xout");
        QTest::addColumn<bool>("xin");
        QTest::addColumn<bool>("enableParity");
        QTest::addColumn<uint>("speed");
        QTest::addColumn<uint>("csize");
        QTest::addColumn<uint>("parityFlags");
        QTest::addColumn<uint>("otherCflags");
        QTest::addColumn<uint>("iflags");
        // IXON never: the kernel would take 0x11 and 0x13 out of the printer's replies; the
        // component obeys the printer's XON/XOFF itself.
        QTest::newRow("9600 8N1, defaults")
            << 9600 << int(databits8) << int(no_parity) << int(stop1) << false << true << true
            << true << uint(B9600) << uint(CS8) << 0u << 0u << uint(IXOFF | INPCK | PARMRK);
        QTest::newRow("115200 8N1, no flow (loader)")
            << 115200 << int(databits8) << int(no_parity) << int(stop1) << false << false << false
            << false << uint(B115200) << uint(CS8) << 0u << 0u << 0u;
        QTest::newRow("7E2") << 19200 << int(databits7) << int(even_parity) << int(stop2) << false
                             << false << false << true << uint(B19200) << uint(CS7) << uint(PARENB)
                             << uint(CSTOPB) << uint(INPCK | PARMRK);
        QTest::newRow("odd, RTS/CTS")
            << 38400 << int(databits8) << int(odd_parity) << int(stop1) << true << false << false
            << false << uint(B38400) << uint(CS8) << uint(PARENB | PARODD) << uint(CRTSCTS) << 0u;
        QTest::newRow("mark 6 bits")
            << 4800 << int(databits6) << int(mark_parity) << int(stop1) << false << true << false
            << false << uint(B4800) << uint(CS6) << uint(PARENB | PARODD | CMSPAR) << 0u << 0u;
        QTest::newRow("space 5 bits")
            << 57600 << int(databits5) << int(space_parity) << int(stop2) << false << false << true
            << false << uint(B57600) << uint(CS5) << uint(PARENB | CMSPAR) << uint(CSTOPB)
            << uint(IXOFF);
    }
    void lineSettings() {
        QFETCH(int, baud);
        QFETCH(int, dataBits);
        QFETCH(int, parity);
        QFETCH(int, stopBits);
        QFETCH(bool, cts);
        QFETCH(bool, xout);
        QFETCH(bool, xin);
        QFETCH(bool, enableParity);
        QFETCH(uint, speed);
        QFETCH(uint, csize);
        QFETCH(uint, parityFlags);
        QFETCH(uint, otherCflags);
        QFETCH(uint, iflags);
        PtyPair pty;
        TZComm comm;
        comm.Port = pty.slavePath();
        comm.BaudRate = baud;
        comm.DataBits = TDataBits(dataBits);
        comm.Parity = TParity(parity);
        comm.StopBits = TStopBits(stopBits);
        comm.CTSFlowCtl = cts;
        comm.XOuputFlowCtl = xout;
        comm.XInputFlowCtl = xin;
        comm.EnableParity = enableParity;
        comm.XOnChar = 0x21;
        comm.XOffChar = 0x23;
        QCOMPARE(comm.OpenConnection(), 1);

        termios t{};
        QCOMPARE(tcgetattr(comm.Handle(), &t), 0);
        QCOMPARE(uint(cfgetospeed(&t)), speed);
        QCOMPARE(uint(cfgetispeed(&t)), speed);
        QCOMPARE(uint(t.c_cflag & (PARODD | CMSPAR)), parityFlags & (PARODD | CMSPAR));
        QCOMPARE(uint(t.c_cflag & (CSTOPB | CRTSCTS)), otherCflags);
        QVERIFY(t.c_cflag & CREAD);
        QVERIFY(t.c_cflag & CLOCAL);
        QCOMPARE(uint(t.c_iflag & (IXON | IXOFF | INPCK | PARMRK | IXANY | IGNPAR)), iflags);
        QVERIFY(!(t.c_lflag & (ICANON | ECHO | ISIG)));
        QVERIFY(!(t.c_oflag & OPOST));
        QVERIFY(!(t.c_iflag & (ICRNL | INLCR | ISTRIP)));
        QCOMPARE(int(t.c_cc[VSTART]), 0x21);
        QCOMPARE(int(t.c_cc[VSTOP]), 0x23);

        termios record{};
        QVERIFY(applyLineSettings(comm, record));
        QCOMPARE(uint(record.c_cflag & CSIZE), csize);
        QCOMPARE(uint(record.c_cflag & (PARENB | PARODD | CMSPAR)), parityFlags);
    }

    void speedSettings_data() {
        QTest::addColumn<int>("bps");
        QTest::addColumn<bool>("offered");
        QTest::addColumn<uint>("code");
        QTest::newRow("600") << 600 << true << uint(B600);
        QTest::newRow("9600") << 9600 << true << uint(B9600);
        QTest::newRow("14400, no constant") << 14400 << true << kArbitrarySpeedCode;
        QTest::newRow("28800, no constant") << 28800 << true << kArbitrarySpeedCode;
        QTest::newRow("56000, no constant") << 56000 << true << kArbitrarySpeedCode;
        QTest::newRow("115200") << 115200 << true << uint(B115200);
        QTest::newRow("4000000") << 4000000 << true << uint(B4000000);
        QTest::newRow("12345, not offered") << 12345 << false << 0u;
        QTest::newRow("0") << 0 << false << 0u;
        QTest::newRow("negative") << -9600 << false << 0u;
    }
    void speedSettings() {
        QFETCH(int, bps);
        QFETCH(bool, offered);
        QFETCH(uint, code);
        const std::optional<TSpeedSetting> setting = speedSettingFor(bps);
        QCOMPARE(setting.has_value(), offered);
        if (offered)
            QCOMPARE(*setting, (TSpeedSetting{code, unsigned(bps)}));
    }

    // Every speed the configurator offers, the printer's 14400 and 28800 among them, opens and
    // reaches the driver as that rate in both directions.
    void everyOfferedSpeedOpens_data() {
        QTest::addColumn<int>("bps");
        for (const char* item : kSpeedItems)
            QTest::newRow(item) << QByteArray(item).toInt();
    }
    void everyOfferedSpeedOpens() {
        QFETCH(int, bps);
        auto& [pty, comm] = *link_;
        comm.BaudRate = bps;
        QCOMPARE(comm.OpenConnection(), 1);
        const DriverSpeed speed = readDriverSpeed(comm.Handle());
        QVERIFY(speed.read);
        QCOMPARE(speed.outputBps, unsigned(bps));
        QCOMPARE(speed.inputBps, unsigned(bps));
        QCOMPARE(speed.code, speedSettingFor(bps)->code);
        QCOMPARE(lineSpeedOf(comm.Handle()), unsigned(bps));
        QCOMPARE(comm.WriteComm("ok", 2), 2);
        QCOMPARE(pty.peerRead(2), QByteArray("ok"));
    }

    void setConnectionAndFlowControlOnOpenPort() {
        auto& [pty, comm] = *link_;
        QCOMPARE(comm.OpenConnection(), 1);
        comm.BaudRate = 9600;
        comm.CTSFlowCtl = true;
        QCOMPARE(comm.SetConnection(), 1);
        termios t{};
        tcgetattr(comm.Handle(), &t);
        QCOMPARE(cfgetospeed(&t), speed_t(B9600));
        QVERIFY(t.c_cflag & CRTSCTS);

        // On: the printer's XOFF holds the output (obeyed by the component, not by IXON).
        QCOMPARE(comm.SetFlowCtl(1), 1);
        tcgetattr(comm.Handle(), &t);
        QCOMPARE(uint(t.c_iflag & (IXON | IXOFF)), uint(IXOFF));
        QVERIFY(pty.peerWrite(QByteArray(1, kXoff)));
        QVERIFY(QTest::qWaitFor([&] { return comm.OutputHeld(); }, 5000));
        QVERIFY(outputStopped(comm));
        // Off: the hold goes with it, and an XOFF is just a byte.
        QCOMPARE(comm.SetFlowCtl(2), 1); // only bit 0 counts
        tcgetattr(comm.Handle(), &t);
        QCOMPARE(uint(t.c_iflag & (IXON | IXOFF)), 0u);
        QVERIFY(!comm.OutputHeld());
        QVERIFY(!outputStopped(comm));
        QVERIFY(!comm.XOuputFlowCtl); // the properties stay as they were
        QVERIFY(pty.peerWrite(QByteArray(1, kXoff)));
        QVERIFY(spinUntil([&] { return comm.QCountIn() == 1; }));
        char byte = 0;
        QCOMPARE(comm.ReadComm(&byte, 1), 1);
        QCOMPARE(byte, kXoff);
        QVERIFY(!comm.OutputHeld());

        comm.BaudRate = 1234; // refused: the port keeps its setting
        QCOMPARE(comm.SetConnection(), 0);
        tcgetattr(comm.Handle(), &t);
        QCOMPARE(cfgetospeed(&t), speed_t(B9600));
    }

    void timeoutsAreKept() {
        auto& [pty, comm] = *link_;
        comm.TimeoutReadConstant = 777;
        QCOMPARE(comm.OpenConnection(), 1);
        comm.TimeoutReadConstant = 1;
        comm.TimeoutWriteMultiplier = 9;
        QCOMPARE(comm.GetTimeouts(), 1);
        QCOMPARE(comm.TimeoutReadConstant, 777);
        QCOMPARE(comm.TimeoutWriteMultiplier, 1);
        comm.TimeoutWriteConstant = 42;
        QCOMPARE(comm.SetTimeouts(), 1);
        comm.TimeoutWriteConstant = 0;
        comm.GetTimeouts();
        QCOMPARE(comm.TimeoutWriteConstant, 42);
    }

    // ── Notifications ────────────────────────────────────────────────────────────────────────

    void bytesArriveThroughOneNotificationAtATime() {
        auto& [pty, comm] = *link_;
        int depth = 0, maxDepth = 0, calls = 0;
        QObject* sender = nullptr;
        QByteArray got;
        comm.OnDataAvailable = [&](QObject* s) {
            sender = s;
            ++calls;
            maxDepth = std::max(maxDepth, ++depth);
            got += readAll(comm);
            QTest::qWait(20); // runs the event loop inside the handler: no nested notification
            --depth;
        };
        QCOMPARE(comm.OpenConnection(), 1);
        const QByteArray sent = pattern(3000);
        for (int i = 0; i < sent.size(); i += 300) {
            QVERIFY(pty.peerWrite(sent.mid(i, 300)));
            QTest::qWait(5);
        }
        QVERIFY(QTest::qWaitFor([&] { return got.size() >= sent.size(); }, 10000));
        QCOMPARE(got, sent);
        QCOMPARE(maxDepth, 1);
        QVERIFY(calls >= 1);
        QCOMPARE(sender, &comm);
    }

    void bytesDuringHandlerGiveExactlyOneMore() {
        auto& [pty, comm] = *link_;
        QList<QByteArray> reads;
        comm.OnDataAvailable = [&](QObject*) {
            reads.append(readAll(comm));
            if (reads.size() == 1) {
                QVERIFY(pty.peerWrite("B"));
                QVERIFY(spinUntil([&] { return comm.QCountIn() == 1; }));
            }
        };
        QCOMPARE(comm.OpenConnection(), 1);
        QVERIFY(pty.peerWrite("A"));
        QVERIFY(QTest::qWaitFor([&] { return reads.size() == 2; }, 5000));
        QTest::qWait(200);
        QCOMPARE(reads, (QList<QByteArray>{"A", "B"}));
    }

    // The owners read 1024 bytes per notification: what they leave is notified again.
    void queuedBytesAreReadAs1024Then476() {
        auto& [pty, comm] = *link_;
        QList<int> sizes;
        QByteArray got;
        comm.OnDataAvailable = [&](QObject*) {
            char buf[1024];
            const int n = comm.ReadComm(buf, sizeof buf);
            sizes.append(n);
            got.append(buf, n);
        };
        QCOMPARE(comm.OpenConnection(), 1);
        const QByteArray sent = pattern(1500);
        QVERIFY(pty.peerWrite(sent));
        QVERIFY(spinUntil([&] { return comm.QCountIn() == 1500; }));
        QVERIFY(QTest::qWaitFor([&] { return sizes.size() == 2; }, 5000));
        QTest::qWait(100);
        QCOMPARE(sizes, (QList<int>{1024, 476}));
        QCOMPARE(got, sent);
        QCOMPARE(comm.QCountIn(), 0u);
    }

    // A handler that reads nothing (or none at all) gets no further notification until more
    // bytes come, and the event thread does not spin meanwhile.
    void unreadBytesAreNotNotifiedAgainUntilMoreCome() {
        auto& [pty, comm] = *link_;
        int calls = 0;
        comm.OnDataAvailable = [&](QObject*) { ++calls; };
        QCOMPARE(comm.OpenConnection(), 1);
        QVERIFY(pty.peerWrite("xyz"));
        QVERIFY(QTest::qWaitFor([&] { return calls == 1; }, 5000));
        const double cpuBefore = processCpuSeconds();
        QTest::qWait(500);
        QCOMPARE(calls, 1);
        QVERIFY2(processCpuSeconds() - cpuBefore < 0.25, "idle component burns CPU");
        QVERIFY(pty.peerWrite("!"));
        QVERIFY(QTest::qWaitFor([&] { return calls == 2; }, 5000));
        QCOMPARE(readAll(comm), QByteArray("xyz!"));
    }

    void notificationAfterCloseIsDropped_data() {
        QTest::addColumn<bool>("reopen");
        QTest::newRow("closed") << false;
        QTest::newRow("closed and opened again at once") << true;
    }
    void notificationAfterCloseIsDropped() {
        QFETCH(bool, reopen);
        auto& [pty, comm] = *link_;
        int calls = 0;
        comm.OnDataAvailable = [&](QObject*) { ++calls; };
        QCOMPARE(comm.OpenConnection(), 1);
        QVERIFY(pty.peerWrite("late"));
        // The notification is posted but not handled: the event loop has not run.
        QVERIFY(spinUntil([&] { return comm.NotificationsPosted() == 1; }));
        QCOMPARE(comm.CloseConnection(), 1);
        if (reopen) // nor may it reach the next opening (closing discarded the bytes)
            QCOMPARE(comm.OpenConnection(), 1);
        QTest::qWait(100);
        QCOMPARE(calls, 0);
        QCOMPARE(comm.NotificationsPosted(), 1);
    }

    void handlerExceptionIsShownAndNotificationsGoOn() {
        PtyPair pty;
        BoxRecorder rec;
        TZComm comm;
        usePrinterLinkSettings(comm, pty);
        QByteArray got;
        comm.OnDataAvailable = [&](QObject*) {
            got += readAll(comm);
            if (got == "1")
                throw std::runtime_error("handler failed");
        };
        QCOMPARE(comm.OpenConnection(), 1);
        QVERIFY(pty.peerWrite("1"));
        QVERIFY(QTest::qWaitFor([&] { return !rec.boxes.empty(); }, 5000));
        QCOMPARE(rec.texts(), QStringList{"handler failed"});
        QVERIFY(pty.peerWrite("2"));
        QVERIFY(QTest::qWaitFor([&] { return got == "12"; }, 5000));
    }

    void closeFromInsideHandler() {
        auto& [pty, comm] = *link_;
        int calls = 0;
        comm.OnDataAvailable = [&](QObject*) {
            ++calls;
            comm.CloseConnection();
        };
        QCOMPARE(comm.OpenConnection(), 1);
        QVERIFY(pty.peerWrite("x"));
        QVERIFY(QTest::qWaitFor([&] { return calls == 1; }, 5000));
        QCOMPARE(comm.Connected(), 0);
        QCOMPARE(comm.OpenConnection(), 1); // a fresh thread; the old hand-over is gone
        QVERIFY(pty.peerWrite("y"));
        QVERIFY(QTest::qWaitFor([&] { return calls == 2; }, 5000));
    }

    // ── Reading ──────────────────────────────────────────────────────────────────────────────

    void readWithZeroCountOrEmptyQueue() {
        auto& [pty, comm] = *link_;
        QCOMPARE(comm.OpenConnection(), 1);
        char buf[8] = {};
        QCOMPARE(comm.ReadComm(buf, 8), 0);
        QVERIFY(pty.peerWrite("abc"));
        QVERIFY(spinUntil([&] { return comm.QCountIn() == 3; }));
        QCOMPARE(comm.ReadComm(buf, 0), 0);
        QCOMPARE(comm.ReadComm(buf, -5), 0);
        QCOMPARE(comm.QCountIn(), 3u);
        QCOMPARE(comm.ReadComm(buf, 2), 2);
        QCOMPARE(QByteArray(buf, 2), QByteArray("ab"));
    }

    void textReadStopsAtFirstZeroByte() {
        auto& [pty, comm] = *link_;
        QCOMPARE(comm.OpenConnection(), 1);
        QCOMPARE(comm.Text(), QByteArray());
        QVERIFY(pty.peerWrite(QByteArray("\x41\x42\x00\x43", 4)));
        QVERIFY(spinUntil([&] { return comm.QCountIn() == 4; }));
        QCOMPARE(comm.Text(), QByteArray("AB"));
        QCOMPARE(comm.QCountIn(), 0u); // all four bytes were taken
        comm.SetText("GS I C");
        QCOMPARE(pty.peerRead(6), QByteArray("GS I C"));
    }

    // With parity checking on, the kernel doubles a received 0xFF; the reader undoes it.
    // Zero bytes are dropped when DiscardNULL asks for it.
    void receivedBytesAreTranslated_data() {
        QTest::addColumn<bool>("enableParity");
        QTest::addColumn<bool>("discardNull");
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray withFF("\x41\xff\x42\xff", 4);
        const QByteArray withNul("\x41\x00\x42", 3);
        QTest::newRow("0xFF, parity checking") << true << false << withFF << withFF;
        QTest::newRow("0xFF, no parity checking") << false << false << withFF << withFF;
        QTest::newRow("NUL kept") << false << false << withNul << withNul;
        QTest::newRow("NUL discarded") << false << true << withNul << QByteArray("AB");
        QTest::newRow("NUL discarded, parity checking")
            << true << true << withNul << QByteArray("AB");
    }
    void receivedBytesAreTranslated() {
        QFETCH(bool, enableParity);
        QFETCH(bool, discardNull);
        QFETCH(QByteArray, sent);
        QFETCH(QByteArray, expected);
        auto& [pty, comm] = *link_;
        comm.EnableParity = enableParity;
        comm.DiscardNULL = discardNull;
        QByteArray got;
        comm.OnDataAvailable = [&](QObject*) { got += readAll(comm); };
        QCOMPARE(comm.OpenConnection(), 1);
        QVERIFY(pty.peerWrite(sent));
        QVERIFY(QTest::qWaitFor([&] { return got.size() >= expected.size(); }, 5000));
        QCOMPARE(got, expected);
    }

    void purgeClearsReceiveQueue() {
        auto& [pty, comm] = *link_;
        QCOMPARE(comm.OpenConnection(), 1);
        QVERIFY(pty.peerWrite("0123456789"));
        QVERIFY(spinUntil([&] { return comm.QCountIn() == 10; }));
        QCOMPARE(comm.PurgeCommPort(1 | 2 | 8), 1);
        QCOMPARE(comm.QCountIn(), 0u);
        QCOMPARE(comm.QCountOut(), 0u);
    }

    // Line errors come from the driver's counters; fed in here, since a pseudo-terminal keeps
    // none.
    void lineErrorsReportedByRead_data() {
        QTest::addColumn<bool>("statusRequestFirst");
        QTest::newRow("read reports them") << false;
        QTest::newRow("status request collects them first") << true;
    }
    void lineErrorsReportedByRead() {
        QFETCH(bool, statusRequestFirst);
        auto& [pty, comm] = *link_;
        TLineCounters counters;
        comm.LineCounterSource = [&](int, TLineCounters& now) {
            now = counters;
            return true;
        };
        QList<QPair<int, QByteArray>> reports;
        comm.OnErrorOccurred = [&](QObject* sender, int error, const QByteArray& text) {
            QCOMPARE(sender, &comm);
            reports.append({error, text});
        };
        QCOMPARE(comm.OpenConnection(), 1);
        counters.parity += 2;
        counters.overrun += 1;
        QVERIFY(pty.peerWrite("data"));
        // Waits on the descriptor itself: a status request would collect the errors.
        QVERIFY(spinUntil([&] {
            int q = 0;
            return ::ioctl(comm.Handle(), FIONREAD, &q) == 0 && q == 4;
        }));
        if (statusRequestFirst)
            QCOMPARE(comm.QCountIn(), 4u);
        char buf[16];
        QCOMPARE(comm.ReadComm(buf, sizeof buf), 4); // the bytes are still read
        QCOMPARE(comm.ReadComm(buf, sizeof buf), 0);
        if (statusRequestFirst) {
            QVERIFY(reports.isEmpty());
        } else {
            QCOMPARE(reports.size(), 1);
            QCOMPARE(reports[0].first, kCeRxParity | kCeOverrun);
            QCOMPARE(reports[0].second, QByteArray("Read Error"));
        }
        // With nothing queued, and even for a count of 0, the errors are still reported.
        reports.clear();
        counters.frame += 1;
        QCOMPARE(comm.ReadComm(buf, 0), 0);
        QCOMPARE(reports.size(), 1);
        QCOMPARE(reports[0].first, int(kCeFrame));
        counters.brk += 1;
        QCOMPARE(comm.GetTransmissionStatus(), int(kCeBreak));
        QCOMPARE(comm.GetTransmissionStatus(), 0);
    }

    // ── Writing ──────────────────────────────────────────────────────────────────────────────

    void loaderWritesFrameByteByByte() {
        PtyPair pty;
        TZComm comm(nullptr, TWriteMode::byte_wise);
        usePrinterLinkSettings(comm, pty);
        QCOMPARE(comm.OpenConnection(), 1);
        QByteArray frame = pattern(278);
        frame[3] = '\0'; // a frame carries zero bytes and 0xFF like any other
        frame[4] = char(0xff);
        QCOMPARE(comm.WriteComm(frame.constData(), int(frame.size())), 278);
        QCOMPARE(pty.peerRead(278), frame);
    }

    void configuratorWriteReturnsCount() {
        auto& [pty, comm] = *link_;
        QCOMPARE(comm.OpenConnection(), 1);
        const QByteArray command("\x1d\x49\x43", 3); // GS I C
        QCOMPARE(comm.WriteComm(command.constData(), 3), 3);
        const QByteArray block = pattern(600);
        QCOMPARE(comm.WriteComm(block.constData(), 600), 600);
        QCOMPARE(pty.peerRead(603), command + block);
    }

    // Output held as if XOFF had been received: the write gives up after its 2000 ms limit
    // and what it could not send is dropped, never sent later.
    void heldWriteTimesOut_data() {
        QTest::addColumn<bool>("byteWise");
        QTest::newRow("whole block") << false;
        QTest::newRow("one byte") << true;
    }
    void heldWriteTimesOut() {
        QFETCH(bool, byteWise);
        auto& [pty, comm] = *link_;
        QCOMPARE(comm.OpenConnection(), 1);
        QCOMPARE(comm.EscapeComm(1), 1);
        const TimedWrite write = timedWrite(comm, byteWise);
        QCOMPARE(write.result, 0);
        QVERIFY2(write.elapsedMs >= 1900, qPrintable(QString::number(write.elapsedMs)));
        QVERIFY2(write.elapsedMs < 6000, qPrintable(QString::number(write.elapsedMs)));
        QCOMPARE(comm.LastWriteError().kind, write_held_off); // held, not gone
        QVERIFY(!comm.LineHungUp());
        QCOMPARE(comm.EscapeComm(2), 1);
        QCOMPARE(comm.WriteComm("xyz", 3), 3);
        QCOMPARE(comm.LastWriteError().kind, write_ok);
        QCOMPARE(pty.peerRead(10, 300), QByteArray("xyz"));
    }

    // The far end of the line closes (as when a USB adapter is pulled out): a write fails at
    // once as a hang-up, with the system's error, not as a line held off; the line says so too.
    void hungUpLineIsNoHeldOne_data() { heldWriteTimesOut_data(); }
    void hungUpLineIsNoHeldOne() {
        QFETCH(bool, byteWise);
        auto& [pty, comm] = *link_;
        QCOMPARE(comm.OpenConnection(), 1);
        QVERIFY(!comm.LineHungUp());
        pty.hangUp();
        QVERIFY(comm.LineHungUp());
        const TimedWrite write = timedWrite(comm, byteWise);
        QCOMPARE(write.result, 0);
        QVERIFY2(write.elapsedMs < 1000, qPrintable(QString::number(write.elapsedMs)));
        QCOMPARE(comm.LastWriteError().kind, write_hung_up);
        QCOMPARE(comm.LastWriteError().systemError, EIO);
        QCOMPARE(comm.LastWriteError().systemMessage, QString::fromLocal8Bit(strerror(EIO)));
    }

    // A whole block may take its wire time at the port's speed plus the fixed slack.
    void wholeBlockWriteLimit_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("baud");
        QTest::addColumn<qint64>("limitMs");
        QTest::newRow("network record at 1200") << 265 << 1200 << qint64(4209);
        QTest::newRow("network record at 600") << 265 << 600 << qint64(6417);
        QTest::newRow("network record at 115200") << 265 << 115200 << qint64(2024);
        QTest::newRow("command at 115200") << 3 << 115200 << qint64(2001);
        QTest::newRow("nothing") << 0 << 9600 << qint64(2000);
        QTest::newRow("no speed counts as 1 bit/s") << 1 << 0 << qint64(12000);
    }
    void wholeBlockWriteLimit() {
        QFETCH(int, count);
        QFETCH(int, baud);
        QFETCH(qint64, limitMs);
        QCOMPARE(TZComm::WholeBlockWriteLimitMs(count, baud), limitMs);
    }

    // The printer's network record at 1200 bit/s is 2.2 s on the wire. A pseudo-terminal does
    // not pace its output, so the far end paces it with XON/XOFF: it holds the line for as long
    // as the record takes at 1200 bit/s, then lets it through and reads it.
    void recordAtLowSpeedArrivesWhole() {
        auto& [pty, comm] = *link_;
        QVERIFY(openWithLineHeld(pty, comm, 1200));
        const QByteArray record = pattern(265);
        const int wireTimeMs = 265 * TZComm::kBitsPerByteOnWire * 1000 / 1200 + 1;
        QByteArray received;
        std::thread farEnd([&] {
            ::poll(nullptr, 0, wireTimeMs); // the far end's pace, not a wait for the component
            (void)pty.peerWrite(QByteArray(1, 0x11)); // XON
            received = pty.peerRead(265, 10000);
        });
        const int written = comm.WriteComm(record.constData(), int(record.size()));
        farEnd.join();
        QCOMPARE(written, 265);
        QCOMPARE(received.size(), 265);
        QCOMPARE(received, record);
    }

    // Nobody releases the line: the write gives up once its limit has passed, returns 0 and
    // drops the record rather than sending it later.
    void heldRecordAtLowSpeedIsDropped() {
        auto& [pty, comm] = *link_;
        QVERIFY(openWithLineHeld(pty, comm, 1200));
        const QByteArray record = pattern(265);
        QCOMPARE(comm.WriteComm(record.constData(), int(record.size())), 0);
        QVERIFY(pty.peerWrite(QByteArray(1, 0x11)));
        QCOMPARE(comm.WriteComm("ok", 2), 2);
        QCOMPARE(pty.peerRead(267, 1000), QByteArray("ok"));
    }

    // XON/XOFF on: a reply holding 0x11 and 0x13 arrives whole, and its last 0x13 holds
    // nothing. The printer's XOFF that comes after a command, before its reply, holds the next
    // write; the reply's own 0x11 and 0x13 leave that hold as it is, and the write goes only once
    // the XON comes.
    void heldWriteWaitsForXonWhileReplyBytesArrive() {
        auto& [pty, comm] = *link_;
        comm.XOuputFlowCtl = true;
        comm.XInputFlowCtl = true;
        QByteArray received;
        comm.OnDataAvailable = [&](QObject*) { received += readAll(comm); };
        QCOMPARE(comm.OpenConnection(), 1);
        const QByteArray reply = recordWithFlowBytes();

        const QByteArray ask("\x1d\x28\x45\x02\x00\x04\x75", 7);
        QCOMPARE(comm.WriteComm(ask.constData(), int(ask.size())), int(ask.size()));
        QCOMPARE(pty.peerRead(int(ask.size())), ask);
        QVERIFY(pty.peerWrite(reply));
        QVERIFY(QTest::qWaitFor([&] { return received.size() >= reply.size(); }, 5000));
        QCOMPARE(received, reply);
        QVERIFY(!comm.OutputHeld());
        QCOMPARE(comm.WriteComm(ask.constData(), int(ask.size())), int(ask.size()));
        QCOMPARE(pty.peerRead(int(ask.size())), ask);

        // The printer is busy: XOFF before it answers, then the answer.
        QVERIFY(pty.peerWrite(QByteArray(1, kXoff)));
        QVERIFY(QTest::qWaitFor([&] { return comm.OutputHeld(); }, 5000));
        received.clear();
        QVERIFY(pty.peerWrite(reply));
        QVERIFY(QTest::qWaitFor([&] { return received.size() >= reply.size(); }, 5000));
        QCOMPARE(received, reply);
        QVERIFY(comm.OutputHeld());
        QVERIFY(outputStopped(comm));

        const QByteArray next("\x10\x04\x01", 3);
        QByteArray beforeXon, afterXon;
        std::thread farEnd([&] {
            beforeXon = pty.peerRead(int(next.size()), 300); // held: nothing comes
            (void)pty.peerWrite(QByteArray(1, kXon));
            afterXon = pty.peerRead(int(next.size()), 5000);
        });
        const int written = comm.WriteComm(next.constData(), int(next.size()));
        farEnd.join();
        QCOMPARE(beforeXon, QByteArray());
        QCOMPARE(afterXon, next);
        QCOMPARE(written, int(next.size()));
        QVERIFY(!comm.OutputHeld());
    }

    // With Xon/Xoff on, a handler that takes one whole reply while the next, as long as the
    // first, arrives meanwhile (a printer that answers the next request at once) is notified of
    // the second: the line's byte count is the same as before the handler, but nothing of it was
    // left untouched.
    void nextReplyOfTheSameLengthDuringTheHandlerIsNotified() {
        auto& [pty, comm] = *link_;
        comm.XOuputFlowCtl = true;
        comm.XInputFlowCtl = true;
        const QByteArray first(256, '\x01');
        const QByteArray second(256, '\x02');
        QList<QByteArray> replies;
        comm.OnDataAvailable = [&](QObject*) {
            QByteArray reply(256, '\0');
            const int got = comm.ReadComm(reply.data(), int(reply.size()));
            replies << reply.left(got);
            // The next reply comes whole before this handler returns.
            if (replies.size() == 1) {
                QVERIFY(pty.peerWrite(second));
                QVERIFY(QTest::qWaitFor([&] { return comm.GetQCountIn() == 256; }, 5000));
            }
        };
        QCOMPARE(comm.OpenConnection(), 1);
        QVERIFY(pty.peerWrite(first));
        QVERIFY(QTest::qWaitFor([&] { return replies.size() >= 2; }, 5000));
        QCOMPARE(replies.value(0), first);
        QCOMPARE(replies.value(1), second);
    }

    // During a write every XON/XOFF is flow control; a byte that is neither, while the write is
    // held, is kept for the owner and does not keep the XON after it from releasing the write.
    void flowControlDuringAWrite() {
        auto& [pty, comm] = *link_;
        QByteArray received;
        comm.OnDataAvailable = [&](QObject*) { received += readAll(comm); };
        QVERIFY(openWithLineHeld(pty, comm, 115200));
        const QByteArray block = pattern(263);
        QByteArray arrived;
        std::thread farEnd([&] {
            (void)pty.peerWrite(QByteArray("\x11\x13", 2)); // released and held again
            (void)pty.peerWrite(QByteArray("?", 1));        // not flow control: kept as data
            ::poll(nullptr, 0, 100); // the far end's pace, not a wait for the component
            (void)pty.peerWrite(QByteArray(1, kXon));
            arrived = pty.peerRead(int(block.size()), 5000);
        });
        const int written = comm.WriteComm(block.constData(), int(block.size()));
        farEnd.join();
        QCOMPARE(written, int(block.size()));
        QCOMPARE(arrived, block);
        QVERIFY(QTest::qWaitFor([&] { return !received.isEmpty(); }, 5000));
        QCOMPARE(received, QByteArray("?"));
        QVERIFY(!comm.OutputHeld());
    }

    // The rule that tells flow control from reply bytes, byte for byte.
    void separatingFlowControl_data() {
        QTest::addColumn<bool>("holdingBefore");
        QTest::addColumn<bool>("controlBefore");
        QTest::addColumn<bool>("writing");
        QTest::addColumn<QByteArray>("in");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("holdingAfter");
        QTest::addColumn<bool>("controlAfter");
        QTest::newRow("XOFF before the reply") << false << true << false
                                               << QByteArray("\x13"
                                                             "A\x11",
                                                             3)
                                               << QByteArray("A\x11", 2) << true << false;
        QTest::newRow("XOFF then XON")
            << false << true << false << QByteArray("\x13\x11", 2) << QByteArray() << false << true;
        QTest::newRow("reply bytes are data")
            << true << false << false << QByteArray("\x11\x13\x11", 3)
            << QByteArray("\x11\x13\x11", 3) << true << false;
        QTest::newRow("XON releases")
            << true << true << false << QByteArray(1, kXon) << QByteArray() << false << true;
        QTest::newRow("while writing, other bytes end nothing") << true << true << true
                                                                << QByteArray("?\x11"
                                                                              "B\x13",
                                                                              4)
                                                                << QByteArray("?B") << true << true;
        QTest::newRow("nothing") << true << true << false << QByteArray() << QByteArray() << true
                                 << true;
    }
    void separatingFlowControl() {
        QFETCH(bool, holdingBefore);
        QFETCH(bool, controlBefore);
        QFETCH(bool, writing);
        QFETCH(QByteArray, in);
        QFETCH(QByteArray, data);
        QFETCH(bool, holdingAfter);
        QFETCH(bool, controlAfter);
        TFlowState state{holdingBefore, controlBefore, writing};
        QByteArray out(">");
        separateFlowControl(in.constData(), in.size(), kXon, kXoff, state, out);
        QCOMPARE(out, ">" + data);
        QCOMPARE(state.peerHolding, holdingAfter);
        QCOMPARE(state.controlPhase, controlAfter);
    }

    void escapeCodesOutsideTheTableFail() {
        auto& [pty, comm] = *link_;
        QCOMPARE(comm.OpenConnection(), 1);
        QCOMPARE(comm.EscapeComm(0), 0);
        QCOMPARE(comm.EscapeComm(7), 0);
        QCOMPARE(comm.EscapeComm(10), 0);
    }

    // ── Going away ───────────────────────────────────────────────────────────────────────────

    void closeWhilePeerKeepsSending() {
        PtyPair pty;
        auto* comm = new TZComm;
        usePrinterLinkSettings(*comm, pty);
        qint64 total = 0;
        comm->OnDataAvailable = [&](QObject*) { total += readAll(*comm).size(); };
        QCOMPARE(comm->OpenConnection(), 1);
        std::atomic<bool> stop{false};
        std::thread peer([&] {
            const QByteArray chunk = pattern(256);
            while (!stop.load()) {
                if (::write(pty.master(), chunk.constData(), size_t(chunk.size())) < 0)
                    ::poll(nullptr, 0, 1);
            }
        });
        QVERIFY(QTest::qWaitFor([&] { return total > 4096; }, 5000));
        QCOMPARE(comm->CloseConnection(), 1);
        QTest::qWait(50);
        QCOMPARE(comm->OpenConnection(), 1);
        QTest::qWait(50);
        delete comm; // left open on purpose: the destructor closes it
        QTest::qWait(50);
        stop = true;
        peer.join();
    }

    void hungUpPeerDoesNotSpin() {
        auto& [pty, comm] = *link_;
        int calls = 0;
        comm.OnDataAvailable = [&](QObject*) {
            ++calls;
            readAll(comm);
        };
        QCOMPARE(comm.OpenConnection(), 1);
        pty.hangUp(); // the USB adapter is unplugged
        QTest::qWait(100);
        const double cpuBefore = processCpuSeconds();
        QElapsedTimer clock;
        clock.start();
        QTest::qWait(1000);
        const double cpu = processCpuSeconds() - cpuBefore;
        QVERIFY2(cpu < 0.3, qPrintable(QString("CPU %1 s in %2 ms").arg(cpu).arg(clock.elapsed())));
        QVERIFY(calls <= 1);
        char buf[4];
        QCOMPARE(comm.ReadComm(buf, 4), 0);
        clock.restart();
        QCOMPARE(comm.CloseConnection(), 1);
        QVERIFY(clock.elapsed() < 1000);
    }

    // ── Pure helpers ─────────────────────────────────────────────────────────────────────────

    void markedInputDecoding_data() {
        QTest::addColumn<bool>("replace");
        QTest::addColumn<bool>("discardNull");
        QTest::addColumn<QByteArrayList>("chunks");
        QTest::addColumn<QByteArray>("expected");
        const auto b = [](std::initializer_list<int> bytes) {
            QByteArray a;
            for (int v : bytes)
                a.append(char(v));
            return a;
        };
        QTest::newRow("plain") << true << false << QByteArrayList{b({0x41, 0x42})}
                               << b({0x41, 0x42});
        QTest::newRow("doubled FF")
            << true << false << QByteArrayList{b({0xff, 0xff, 0x41})} << b({0xff, 0x41});
        QTest::newRow("error replaced")
            << true << false << QByteArrayList{b({0x41, 0xff, 0x00, 0x58, 0x42})}
            << b({0x41, 0x7e, 0x42});
        QTest::newRow("error kept")
            << false << false << QByteArrayList{b({0xff, 0x00, 0x58})} << b({0x58});
        QTest::newRow("error on zero byte, kept")
            << false << false << QByteArrayList{b({0xff, 0x00, 0x00})} << b({0x00});
        QTest::newRow("split after FF")
            << true << false << QByteArrayList{b({0x41, 0xff}), b({0xff, 0x42})}
            << b({0x41, 0xff, 0x42});
        QTest::newRow("split inside mark")
            << true << false << QByteArrayList{b({0xff}), b({0x00}), b({0x58})} << b({0x7e});
        QTest::newRow("NUL discarded")
            << true << true << QByteArrayList{b({0x00, 0x41, 0x00})} << b({0x41});
        QTest::newRow("stray FF dropped")
            << true << false << QByteArrayList{b({0xff, 0x41})} << b({0x41});
    }
    void markedInputDecoding() {
        QFETCH(bool, replace);
        QFETCH(bool, discardNull);
        QFETCH(QByteArrayList, chunks);
        QFETCH(QByteArray, expected);
        TInputRules rules;
        rules.marked = true;
        rules.replaceErrors = replace;
        rules.errorChar = '~';
        rules.discardNull = discardNull;
        TMarkCarry carry;
        QByteArray out;
        for (const QByteArray& chunk : chunks) {
            const qsizetype before = out.size();
            decodeMarkedInput(reinterpret_cast<const uint8_t*>(chunk.constData()),
                              int(chunk.size()), carry, rules, out);
            QVERIFY(out.size() - before <= chunk.size()); // never longer than what was read
        }
        QCOMPARE(out, expected);
        QCOMPARE(carry.size, 0);
    }

    void lineErrorFlagValues() {
        TLineCounters before, now;
        QCOMPARE(lineErrorFlags(before, now), 0);
        now.bufOverrun = 1;
        now.overrun = 3;
        now.parity = 1;
        now.frame = 2;
        now.brk = 1;
        QCOMPARE(lineErrorFlags(before, now), 1 | 2 | 4 | 8 | 16);
        before = now;
        now.frame += 1;
        QCOMPARE(lineErrorFlags(before, now), 8);
    }

    // ---- port list ----------------------------------------------------------------------------
    void portList_showsPseudoTerminalLinksSortedWithoutDev() {
        if (geteuid() != 0)
            QSKIP("making links under /dev needs root");
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        QVERIFY(master >= 0);
        QVERIFY(grantpt(master) == 0 && unlockpt(master) == 0);
        const QByteArray slave = ptsname(master);
        const QString tag = QString::number(getpid());
        const QStringList links = {"ttyKRVLb" + tag, "ttykrvLa" + tag, "ttyKRVLnull" + tag};
        QVERIFY(QFile::link(QString::fromLocal8Bit(slave), "/dev/" + links[0]));
        QVERIFY(QFile::link(QString::fromLocal8Bit(slave), "/dev/" + links[1]));
        QVERIFY(QFile::link("/dev/null", "/dev/" + links[2])); // not a pseudo-terminal
        const QStringList names = SerialPortNames();
        for (const QString& link : links)
            QFile::remove("/dev/" + link);
        ::close(master);

        QVERIFY(names.contains(links[0]));
        QVERIFY(names.contains(links[1]));
        QVERIFY(!names.contains(links[2]));
        QVERIFY(names.indexOf(links[1]) < names.indexOf(links[0])); // a before b, case aside
        for (qsizetype i = 1; i < names.size(); ++i)
            QVERIFY(QString::compare(names[i - 1], names[i], Qt::CaseInsensitive) <= 0);
        for (const QString& name : names)
            QVERIFY(!name.startsWith("/dev/"));
        QCOMPARE(SerialDevicePath(links[0]), "/dev/" + links[0]);
        QCOMPARE(SerialDevicePath(QString()), QString());
    }
};

KRV_TEST_MAIN(TestZComm)
#include "test_zcomm.moc"
