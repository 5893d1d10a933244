// The emulator on real links: a pseudo-terminal opened through its symlink, TCP and UDP on
// 127.0.0.1, the state and firmware files, the timing faults, and the krvsim program itself.
// Every wait has a deadline; timing checks are lower bounds (a byte can never leave early),
// upper bounds are generous.

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "HolderProcess.h"
#include "ProgramRun.h"
#include "SimTestSupport.h"
#include "TestMain.h"
#include "sim/Sim.h"
#include "zcomm/LineSpeed.h"
#include "zcomm/Zcomm.h"

using namespace krvsim;
using namespace simtest;

namespace {

// Upper limit for a wait that should succeed, and the default of readBytes and receiveDatagram.
// These waits end as soon as the data is there, so a generous value costs time only when a test
// fails.
constexpr int kReplyDeadlineMs = 3000;
constexpr int kQuietMs = 300; // how long "no reply" is watched for

// Owns one descriptor, with -1 for none, and closes it at the end of its scope. The copy
// constructor is deleted so that no copy can close the same number a second time, and that leaves
// the type without a move constructor too. A function that returns an Fd therefore takes the
// number out of its local with std::exchange and builds the result in place.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Opens the pseudo-terminal as a host would, in raw mode. Without cfmakeraw the terminal layer
// would translate line ends, echo bytes and swallow 17 and 19 as flow control, so binary records
// would not pass whole. O_NOCTTY keeps the line from becoming the test's controlling terminal,
// O_CLOEXEC keeps it from programs the tests start, and O_NONBLOCK is why writeAll has to handle
// EAGAIN. If the open fails, the result holds -1.
Fd openSerial(const std::string& path, speed_t speed = B115200) {
    Fd port(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    termios settings{};
    if (port.fd >= 0 && ::tcgetattr(port.fd, &settings) == 0) {
        ::cfmakeraw(&settings);
        ::cfsetspeed(&settings, speed);
        ::tcsetattr(port.fd, TCSANOW, &settings);
    }
    // The local gives up its number first; otherwise its destructor would close the descriptor
    // that the caller has just received.
    return Fd(std::exchange(port.fd, -1));
}

// Writes everything, however many pieces the kernel takes it in. Returns false on an error other
// than EAGAIN, which includes an fd of -1, so a failed open or connect also shows up here. An
// empty `bytes` returns true without touching the descriptor.
bool writeAll(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EAGAIN) {
            // The descriptor is non-blocking and its buffer is full. Waiting for room saves
            // spinning; the poll result can be ignored because the repeated write decides what
            // happens next.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        // Zero counts as a failure as well, since a write without progress would otherwise repeat
        // forever.
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until `count` bytes arrived or `deadlineMs` passed. `closed` is set when the peer closed.
Bytes readBytes(int fd, std::size_t count, int deadlineMs = kReplyDeadlineMs,
                bool* closed = nullptr) {
    // A short result is how the caller learns of a missed deadline: the tests compare the bytes or
    // their number with what they expect, so no separate error is returned.
    Bytes bytes;
    QElapsedTimer clock;
    clock.start();
    while (bytes.size() < count && clock.elapsed() < deadlineMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(deadlineMs - clock.elapsed())) <= 0)
            continue;
        std::uint8_t buffer[4096];
        // Takes no more than what is still missing. Bytes past `count` stay in the kernel for the
        // next call, so a test can read one reply after another from the same stream.
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - bytes.size()));
        // End of stream ends the read early only for a caller that passed `closed`; the others
        // learn of it from the missing bytes.
        if (n == 0 && closed) {
            *closed = true;
            break;
        }
        if (n > 0)
            bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

// Sends a command and reads `count` reply bytes; returns them with the milliseconds it took.
std::pair<Bytes, qint64> timedExchange(int fd, const Bytes& command, std::size_t count) {
    // The clock starts before the write, so the time covers sending, the printer's work and the
    // whole reply. That suits lower bounds. A failed write gives an empty reply and 0 ms, which
    // fails the checks on both.
    QElapsedTimer clock;
    clock.start();
    if (!writeAll(fd, command))
        return {};
    Bytes reply = readBytes(fd, count);
    return {reply, clock.elapsed()};
}

// Reads whatever comes until the line stays quiet for `quietMs`.
Bytes drain(int fd, int quietMs = kQuietMs) {
    // The quiet time starts anew after each read, so a long reply with short gaps is taken whole.
    // An empty result means that nothing came for `quietMs`, which is how tests prove that the
    // printer stayed silent; such a check always costs the full wait.
    Bytes bytes;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, quietMs) > 0) {
        std::uint8_t buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

sockaddr_in loopbackAddress(const std::string& host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(parseIpv4(host).value_or(INADDR_LOOPBACK));
    address.sin_port = htons(port);
    return address;
}

// Returns an Fd holding -1 when the connection is refused. Tests use this both ways: a valid
// descriptor shows that a printer listens at the address, and -1 shows that it has left it.
Fd connectTcp(std::uint16_t port, const std::string& host = "127.0.0.1") {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to = loopbackAddress(host, port);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return Fd();
    return Fd(std::exchange(s.fd, -1));
}

// A UDP socket on 127.0.0.1 with a free port: the loader's side of the bootloader exchange.
Fd udpSocket(std::uint16_t& port) {
    // The address is zeroed, so it asks for port 0 and the kernel picks a free one. getsockname
    // then reads the choice back into `port`, which the tests hand to the emulator as
    // bootReplyPort so that the bootloader's datagrams arrive at this socket.
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s.fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t length = sizeof at;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&at), &length);
    port = ntohs(at.sin_port);
    return Fd(std::exchange(s.fd, -1));
}

// A TCP port nobody listens on now (bound and released).
std::uint16_t freePort() {
    // Binding to port 0 makes the kernel choose, and the number is read back before `s` closes on
    // return. The socket never listens, so no connection is left behind to hold the port. Returns
    // 0 if either call fails.
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&at), &length) != 0)
        return 0;
    return ntohs(at.sin_port);
}

// One received datagram with its sender, the address as dotted text. The sender matters as much as
// the bytes: several printers can share one loader socket, and only the source tells them apart.
struct Datagram {
    Bytes bytes;
    std::string from;
    std::uint16_t fromPort = 0;
};

// Returns exactly one datagram per call, so the tests can also check how a reply was divided.
// Nothing within the deadline gives nullopt; an empty datagram is still a value, with no bytes in
// it.
std::optional<Datagram> receiveDatagram(int fd, int deadlineMs = kReplyDeadlineMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, deadlineMs) <= 0)
        return std::nullopt;
    std::uint8_t buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0)
        return std::nullopt;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    return Datagram{Bytes(buffer, buffer + n), text, ntohs(from.sin_port)};
}

// The Ethernet loader's first step: the boot request over a short TCP connection. Returns the
// bootloader's first datagram to the loader's socket.
std::optional<Datagram> requestBootOverTcp(const Emulator& emulator, int loaderFd) {
    {
        // The inner scope closes the connection before the wait below, as a loader does that sends
        // its request and hangs up. The greeting comes by UDP to the port the emulator was given
        // as bootReplyPort, so `loaderFd` must be bound to that port. If the connection failed,
        // its fd is -1 and writeAll returns false.
        Fd request = connectTcp(emulator.TcpPort(), emulator.TcpHost());
        if (!writeAll(request.fd, hex("1B 42")))
            return std::nullopt;
    }
    return receiveDatagram(loaderFd);
}

// Reports no error. A datagram that did not arrive shows up as a missing acknowledgement in the
// receiveDatagram that follows.
void sendDatagram(int fd, std::uint16_t port, const Bytes& bytes,
                  const std::string& host = "127.0.0.1") {
    sockaddr_in to = loopbackAddress(host, port);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Test firmware that is the same on each call, so a test can build it again for a comparison. Byte
// i of block b is b * 97 + i * 3, cut to 8 bits: block 0 starts 0, 3, 6, block 1 starts 97, 100,
// 103 and block 2 starts 194, 197, 200. The blocks differ at each position, so a lost, repeated or
// swapped block changes the image.
std::vector<Bytes> threeBlocks() {
    std::vector<Bytes> blocks;
    for (int b = 0; b < 3; ++b) {
        Bytes block(kBlockSize);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<std::uint8_t>(b * 97 + i * 3);
        blocks.push_back(block);
    }
    return blocks;
}

// A file that cannot be opened reads as empty, which then fails the comparison with the expected
// image.
Bytes readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = file.readAll();
    return Bytes(data.begin(), data.end());
}

// The factory answer to 1D 49 43: 5F, a text and a closing 00, nine bytes in all. checkPrinterAt
// builds the answer with the serial number in the same form.
const Bytes kModelReply = hex("5F 4B 52 56 2D 33 31 30 00");

// A fleet on one machine: printers on 127.0.0.1 ... 127.0.0.9, all on the factory ports.
constexpr int kLoopbackPrinters = 9;
// Another test run on this machine may hold the factory ports for a while.
constexpr int kPortsFreeDeadlineMs = 60000;

std::string loopbackHost(int n) {
    return "127.0.0." + std::to_string(n);
}

// A different number for each printer, so an answer shows which one gave it: n = 3 gives 31000003.
// With n from 1 to 9 all of them have eight digits.
std::string serialNumberOf(int n) {
    return "3100000" + std::to_string(n);
}

// What a loader sees of the printer at `host` on the factory ports: that printer's own serial
// number over TCP; after the boot request, a greeting from host:62000; for a block frame sent
// there, its acknowledgement from there.
void checkPrinterAt(const std::string& host, const std::string& serialNumber, int loaderFd) {
    // The QVERIFY and QCOMPARE macros return from this function alone, not from the test that
    // called it. Callers must look at QTest::currentTestFailed() afterwards and return themselves.
    Fd link = connectTcp(kFactoryTcpPort, host);
    QVERIFY2(link.fd >= 0, host.c_str());
    QVERIFY(writeAll(link.fd, hex("1D 49 44")));
    // 5F, the eight digits and 00 make ten bytes. Reading exactly that many leaves the connection
    // ready for the boot request.
    const Bytes identification =
        Bytes{0x5F} + Bytes(serialNumber.begin(), serialNumber.end()) + Bytes{0};
    QCOMPARE(readBytes(link.fd, identification.size()), identification);
    QVERIFY(writeAll(link.fd, hex("1B 42")));
    const auto hello = receiveDatagram(loaderFd);
    QVERIFY2(hello, host.c_str());
    QCOMPARE(hello->bytes, greeting());
    QCOMPARE(hello->from, host);
    QCOMPARE(hello->fromPort, kBootFramePort);
    // The loader socket is shared by the whole fleet, so the acknowledgement alone would not prove
    // much; the sender's address checked below shows that this printer took the frame.
    sendDatagram(loaderFd, kBootFramePort, blockFrame(0, threeBlocks()[0]), host);
    const auto ack = receiveDatagram(loaderFd);
    QVERIFY2(ack, host.c_str());
    QCOMPARE(ack->bytes, acknowledgement(0));
    QCOMPARE(ack->from, host);
}

// Repeats Start until it succeeds or fails for a reason other than a port in use. The reason is
// recognised by the system's own text inside `error`. Trying again on the same object relies on a
// failed start holding on to nothing, which startFailureLeavesNothing checks.
void startWhenPortsFree(Emulator& emulator) {
    std::string error;
    bool started = false;
    const bool tried = QTest::qWaitFor(
        [&] {
            started = emulator.Start(error);
            return started || error.find(std::strerror(EADDRINUSE)) == std::string::npos;
        },
        kPortsFreeDeadlineMs);
    // `tried` is false when the ports stayed busy to the deadline; `started` is false when another
    // error ended the wait at once. In both cases `error` holds the text of the last attempt.
    QVERIFY2(tried && started, error.c_str());
}

// Starts bin/krvsim and waits until it says it listens (again while its ports are in use
// elsewhere). Returns the program, running or ended; `err` gets what it wrote on stderr.
std::unique_ptr<QProcess> startProgram(const QStringList& arguments, QByteArray& err) {
    const QString krvsim = krvtest::builtProgram("krvsim");
    auto program = std::make_unique<QProcess>();
    bool firstStart = true;
    const bool listening = QTest::qWaitFor(
        [&] {
            if (program->state() == QProcess::NotRunning) {
                err += program->readAllStandardError();
                if (!firstStart && !err.contains(std::strerror(EADDRINUSE)))
                    return true;
                firstStart = false;
                err.clear();
                program->start(krvsim, arguments);
                program->waitForStarted();
            }
            err += program->readAllStandardError();
            return err.contains("bootloader frames on UDP port");
        },
        kPortsFreeDeadlineMs);
    if (!listening)
        err += "\n(not listening yet: " + arguments.join(' ').toUtf8() + ")";
    return program;
}

} // namespace

class TestSimLinks : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

    std::string path(const char* name) const { return dir_.filePath(name).toStdString(); }

    SimOptions serialOptions() const {
        SimOptions o;
        o.serial = true;
        o.serialLink = path("ttyKRV0");
        return o;
    }
    // Port 0 for both TCP and the bootloader lets the kernel pick, so these tests do not compete
    // for the factory ports. The real numbers are known only after Start, from TcpPort() and
    // BootPort(). `replyPort` is where the bootloader sends its datagrams; tests that do not
    // listen for them keep the default.
    static SimOptions tcpOptions(std::uint16_t replyPort = kBootReplyPort) {
        SimOptions o;
        o.tcp = true;
        o.tcpPort = 0;
        o.bootPort = 0;
        o.bootReplyPort = replyPort;
        return o;
    }
    // A failure is recorded with the emulator's own error text, but it ends only this helper; the
    // calling test goes on to its next check.
    static void start(Emulator& emulator) {
        std::string error;
        QVERIFY2(emulator.Start(error), error.c_str());
    }

private slots:
    // Qt Test runs this slot first and skips the tests if it fails, so they can rely on the
    // directory.
    void initTestCase() { QVERIFY(dir_.isValid()); }

    void serialCommands() {
        Emulator emulator(serialOptions());
        start(emulator);
        Fd port = openSerial(path("ttyKRV0"));
        QVERIFY(port.fd >= 0);
        // Two commands in one write: the printer has to split the stream itself. The replies come
        // in the order of the commands, nine bytes for the first and one for the second, hence the
        // ten bytes read below.
        const Bytes commands = hex("1D 49 43 10 04 02");
        QVERIFY(writeAll(port.fd, commands));
        QCOMPARE(readBytes(port.fd, 10), kModelReply + hex("12"));
        QCOMPARE(emulator.Received(LinkKind::Serial), commands);
        // The state a test sets is what the printer reports.
        StatusBits bits;
        // An open cover adds 04 to the answer to 10 04 02: 12 before, 16 now.
        bits.coverOpen = true;
        emulator.SetStatus(bits);
        emulator.SetTexts("M1", "K", "F", "S");
        // Received() collects from the start of the run, so without this the comparison below
        // would also see the first two commands.
        emulator.ClearReceived();
        QVERIFY(writeAll(port.fd, hex("10 04 02 1D 49 43")));
        // This time the commands are sent in the other order, so the status byte comes first,
        // followed by the new model text in its 5F ... 00 frame.
        QCOMPARE(readBytes(port.fd, 5), hex("16 5F 4D 31 00"));
        QCOMPARE(emulator.Received(LinkKind::Serial), hex("10 04 02 1D 49 43"));
    }

    void symlinkMadeAndRemoved() {
        const std::string link = path("ttyKRV0");
        {
            // The emulator lives only in this block; its destructor is what removes the link, and
            // the two checks after the block depend on that.
            Emulator emulator(serialOptions());
            start(emulator);
            QCOMPARE(emulator.SerialLinkPath(), link);
            QCOMPARE(QFile::symLinkTarget(QString::fromStdString(link)).toStdString(),
                     emulator.SlavePath());
        }
        QVERIFY(!QFileInfo::exists(QString::fromStdString(link)));
        // exists() follows a link and is false for one that points nowhere, so it alone would miss
        // a dangling link. isSymLink() looks at the link itself.
        QVERIFY(!QFileInfo(QString::fromStdString(link)).isSymLink());
        // A stale link of a killed run is replaced; a file that is not ours is left alone.
        QVERIFY(::symlink("/dev/pts/9999", link.c_str()) == 0);
        {
            Emulator emulator(serialOptions());
            start(emulator);
            QCOMPARE(emulator.SerialLinkPath(), link);
        }
        QFile file(QString::fromStdString(link));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // With an ordinary file in the way the start still succeeds, without a link.
        // SerialLinkPath() is empty then, and the one notice names the slave device so that a user
        // can open it directly.
        Emulator emulator(serialOptions());
        start(emulator);
        QVERIFY(emulator.SerialLinkPath().empty());
        QCOMPARE(emulator.Notices().size(), std::size_t{1});
        QVERIFY(emulator.Notices()[0].find(emulator.SlavePath()) != std::string::npos);
        // Stopped by hand, before the check, because shutting down must not remove the file
        // either.
        emulator.Stop();
        QVERIFY(QFileInfo(QString::fromStdString(link)).isFile());
        // Later tests put their link at this same path and would get none if the file stayed.
        QFile::remove(QString::fromStdString(link));
    }

    // A host killed with SIGKILL while it held the port leaves it marked for exclusive use, and
    // the emulator keeps its side of the line open, so the kernel would keep the mark and turn
    // away every later host that is not root. The emulator clears a mark whose host holds no
    // lock any more and has the port open no more; the mark of a host that still holds the
    // port stays, with its lock or without.
    void killedHostsExclusiveMarkIsCleared() {
        Emulator emulator(serialOptions());
        start(emulator);
        const QString slave = QString::fromStdString(emulator.SlavePath());
        QProcess holder;
        QVERIFY2(krvtest::startHolder(holder, QStringLiteral(COMM_HOLD_PROGRAM), {slave},
                                      kReplyDeadlineMs),
                 holder.readAllStandardError().constData());
        // Root is let in and asks; anyone else is turned away while the mark is there.
        const auto marked = [&] {
            Fd look(::open(QFile::encodeName(slave).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC));
            int exclusive = -1;
            if (look.fd < 0)
                return errno == EBUSY;
            return ::ioctl(look.fd, TIOCGEXCL, &exclusive) == 0 && exclusive == 1;
        };
        QTest::qWait(kQuietMs);     // several looks of the emulator
        QVERIFY(marked());          // the holder is there: its mark stays
        holder.closeWriteChannel(); // it lets go in order
        QVERIFY(holder.waitForFinished(kReplyDeadlineMs));
        QVERIFY(!marked());
        // A host that marks the port without locking it, and still has it open, keeps it too.
        {
            Fd lockless(::open(QFile::encodeName(slave).constData(), O_RDWR | O_NOCTTY));
            QCOMPARE(::ioctl(lockless.fd, TIOCEXCL), 0);
            QTest::qWait(kQuietMs);
            QVERIFY(marked());
            QCOMPARE(::ioctl(lockless.fd, TIOCNXCL), 0);
        }
        QVERIFY2(krvtest::startHolder(holder, QStringLiteral(COMM_HOLD_PROGRAM), {slave},
                                      kReplyDeadlineMs),
                 holder.readAllStandardError().constData());

        QCOMPARE(::kill(pid_t(holder.processId()), SIGKILL), 0);
        QVERIFY(holder.waitForFinished(kReplyDeadlineMs));
        // Looked at seldom: while a look has the port open, the emulator sees a second
        // descriptor on it and rightly leaves the mark (a quick poll could hold it for good).
        QDeadlineTimer clearedBy(kReplyDeadlineMs);
        bool cleared = false;
        while (!cleared && !clearedBy.hasExpired()) {
            QTest::qWait(kQuietMs);
            cleared = !marked();
        }
        QVERIFY(cleared);
        // The next host gets in and is answered.
        Fd port = openSerial(path("ttyKRV0"));
        QVERIFY(port.fd >= 0);
        QVERIFY(writeAll(port.fd, hex("1D 49 43")));
        QCOMPARE(readBytes(port.fd, kModelReply.size()), kModelReply);
    }

    // A link that cannot be opened fails the start and leaves nothing behind.
    void startFailureLeavesNothing() {
        Emulator first(tcpOptions());
        start(first);
        // Both links are requested, so the failing TCP port has to undo the serial side as well:
        // no symlink may remain and SlavePath() must be empty.
        SimOptions o = serialOptions();
        o.tcp = true;
        o.tcpPort = first.TcpPort(); // taken
        Emulator second(o);
        std::string error;
        QVERIFY(!second.Start(error));
        QVERIFY2(error.find("cannot bind 127.0.0.1:") == 0, error.c_str());
        QVERIFY(!QFileInfo(QString::fromStdString(path("ttyKRV0"))).isSymLink());
        QVERIFY(second.SlavePath().empty());
        // Only dotted IPv4 text is accepted; names are not looked up. The free port makes the
        // address the one thing left to fail.
        o.tcpHost = "localhost";
        o.tcpPort = 0;
        Emulator third(o);
        QVERIFY(!third.Start(error));
        QCOMPARE(error, std::string("\"localhost\" is no IPv4 address"));
    }

    // Follows one printer through three restarts: to a new port, to an address the machine lacks,
    // and back to its factory settings. Each restart is asked for over the connection that the
    // previous one led to, so the steps depend on their order.
    void tcpRestartMovesListener() {
        Emulator emulator(tcpOptions());
        start(emulator);
        const std::uint16_t oldPort = emulator.TcpPort();
        Fd host = connectTcp(oldPort);
        QVERIFY(host.fd >= 0);
        QVERIFY(writeAll(host.fd, hex("1D 49 43")));
        QCOMPARE(readBytes(host.fd, kModelReply.size()), kModelReply);
        // The factory network block names the address the emulator listens on.
        QCOMPARE(readField(emulator.State().set2Network, kNetworkPortOffset),
                 std::uint32_t{oldPort});
        const std::uint16_t newPort = freePort();
        // Starts from the current record and changes the port alone, so the address stays the one
        // the printer already listens on.
        Record network = emulator.State().set2Network;
        writeField(network, kNetworkPortOffset, newPort);
        QVERIFY(writeAll(host.fd, storeCommand('x', network) + hex("1B 42")));
        bool closed = false;
        // The answer has two bytes, but three are asked for. The read therefore goes on past the
        // answer until the end of the stream, and that sets `closed`.
        QCOMPARE(readBytes(host.fd, 3, kReplyDeadlineMs, &closed), hex("1B 42"));
        QVERIFY(closed); // the restart drops the connection
        // Waits for the emulator to report the new port: the move follows the answer and is not
        // finished the moment the connection drops.
        QVERIFY(QTest::qWaitFor([&] { return emulator.TcpPort() == newPort; }, kReplyDeadlineMs));
        QCOMPARE(connectTcp(oldPort).fd, -1);
        Fd again = connectTcp(newPort);
        QVERIFY(again.fd >= 0);
        // Reads the record back after the restart, to show that the restart kept what was stored
        // and not just the port in use.
        QVERIFY(writeAll(again.fd, hex("1D 28 45 02 00 06 78")));
        QCOMPARE(readBytes(again.fd, kRecordSize), Bytes(network.begin(), network.end()));
        // An address this machine does not have: the stored port on the old address, and a notice.
        const std::uint16_t thirdPort = freePort();
        writeField(network, kNetworkIpOffset, *parseIpv4("192.0.2.1"));
        writeField(network, kNetworkPortOffset, thirdPort);
        QVERIFY(writeAll(again.fd, storeCommand('x', network) + hex("1B 42")));
        QCOMPARE(readBytes(again.fd, 2), hex("1B 42"));
        QVERIFY(QTest::qWaitFor([&] { return emulator.TcpPort() == thirdPort; }, kReplyDeadlineMs));
        QCOMPARE(emulator.TcpHost(), std::string("127.0.0.1"));
        QVERIFY(!emulator.Notices().empty());
        // Factory restore brings back the address it started on.
        Fd third = connectTcp(thirdPort);
        // The store command with letter 77 and no record after it, followed by the restart. The
        // port expected below is the one the kernel picked at the first start, since the factory
        // network block was filled with it.
        QVERIFY(writeAll(third.fd, hex("1D 28 45 02 00 05 77 1B 42")));
        QCOMPARE(readBytes(third.fd, 2), hex("1B 42"));
        QVERIFY(QTest::qWaitFor([&] { return emulator.TcpPort() == oldPort; }, kReplyDeadlineMs));
    }

    // The printer decided to restart; that the host hung up before the answer left changes
    // nothing.
    void restartWhenHostHangsUp() {
        SimOptions o = tcpOptions();
        // The delay opens a gap between the decision to restart and the answer, long enough for
        // the host to hang up in it.
        o.faults.replyDelayMs = 300;
        Emulator emulator(o);
        start(emulator);
        Record network = emulator.State().set2Network;
        const std::uint16_t newPort = freePort();
        writeField(network, kNetworkPortOffset, newPort);
        {
            Fd host = connectTcp(emulator.TcpPort());
            QVERIFY(writeAll(host.fd, storeCommand('x', network) + hex("1B 42")));
            // `restarts` is counted before the delayed answer leaves, so the block ends, and the
            // connection closes, while the answer is still pending.
            QVERIFY(
                QTest::qWaitFor([&] { return emulator.State().restarts == 1; }, kReplyDeadlineMs));
        }
        QVERIFY(QTest::qWaitFor([&] { return emulator.TcpPort() == newPort; }, kReplyDeadlineMs));
    }

    // After a restart the printer's line runs at its new speed, rates without a termios
    // constant (14400, 28800) included: a host at the old speed is not understood.
    void serialRestartChangesSpeed_data() {
        // Each row pairs a speed code with its rate, and the test first checks the pair against
        // speedOfCode, so a wrong row fails by itself.
        QTest::addColumn<int>("speedCode");
        QTest::addColumn<int>("bitsPerSecond");
        QTest::newRow("9600") << 7 << 9600;
        QTest::newRow("14400") << 6 << 14400;
        QTest::newRow("28800") << 4 << 28800;
    }
    void serialRestartChangesSpeed() {
        QFETCH(int, speedCode);
        QFETCH(int, bitsPerSecond);
        QCOMPARE(*speedOfCode(std::uint32_t(speedCode)), std::uint32_t(bitsPerSecond));
        SimOptions o = serialOptions();
        // A pseudo-terminal carries bytes whatever speed is set on it. With this option the
        // emulator compares the host's setting with its own, which is what makes a wrong speed
        // visible.
        o.checkLineSpeed = true;
        Emulator emulator(o);
        start(emulator);
        Fd port = openSerial(path("ttyKRV0"));
        Record printer = factorySet2Printer();
        writeField(printer, kOriginOffset, kOriginUser);
        writeField(printer, kSet2SpeedCodeOffset, std::uint32_t(speedCode));
        QVERIFY(writeAll(port.fd, storeCommand('u', printer)));
        QVERIFY(writeAll(port.fd, hex("1B 42")));
        QCOMPARE(readBytes(port.fd, 2), hex("1B 42"));
        // The host must not send before the new speed is in force; bytes that arrive earlier would
        // still be understood and the silence check would fail.
        QVERIFY(
            QTest::qWaitFor([&] { return emulator.State().speedCode == std::uint32_t(speedCode); },
                            kReplyDeadlineMs));
        // Still at 115200 the host's bytes are not understood.
        QVERIFY(writeAll(port.fd, hex("1D 49 43")));
        QCOMPARE(drain(port.fd), Bytes{});
        // openSerial leaves the line at 115200; setLineSpeed then sets the real rate, which also
        // works where no B constant exists. The speed belongs to the terminal and not to the
        // descriptor, so `port` is at the new rate from here on too.
        Fd slow = openSerial(path("ttyKRV0"));
        QVERIFY(setLineSpeed(slow.fd, bitsPerSecond));
        QVERIFY(writeAll(slow.fd, hex("1D 49 43")));
        QCOMPARE(readBytes(slow.fd, kModelReply.size()), kModelReply);
    }

    // The printer's UART runs 8N1, with the flow control its set 2 names (RTS/CTS at the
    // factory). A host whose serial component frames bytes otherwise (2 stop bits, a parity) is
    // not understood and hears nothing back, as from a real printer; the emulator's log says
    // why. (Even parity and 7 data bits a pseudo-terminal cannot show: the kernel forces 8 bits
    // without parity there.) A host on another flow control gets through, with a line in the log.
    void hostAtOtherLineSettings_data() {
        QTest::addColumn<int>("parity");
        QTest::addColumn<int>("stopBits");
        QTest::addColumn<bool>("rtsCts");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<QString>("logged"); // "": no line about the line
        QTest::newRow("8N1, RTS/CTS as set 2 says")
            << int(no_parity) << int(stop1) << true << true << "";
        QTest::newRow("2 stop bits") << int(no_parity) << int(stop2) << true << false
                                     << "framed with 2 stop bits, printer at 8N1: dropped";
        QTest::newRow("odd parity") << int(odd_parity) << int(stop1) << true << false
                                    << "framed with odd parity, printer at 8N1: dropped";
        QTest::newRow("mark parity, 2 stop bits")
            << int(mark_parity) << int(stop2) << true << false
            << "framed with 2 stop bits, mark parity, printer at 8N1: dropped";
        QTest::newRow("space parity") << int(space_parity) << int(stop1) << true << false
                                      << "framed with space parity, printer at 8N1: dropped";
        QTest::newRow("8N1 without flow control")
            << int(no_parity) << int(stop1) << false << true
            << "the host's flow control is none, the printer's RTS/CTS";
    }
    void hostAtOtherLineSettings() {
        QFETCH(int, parity);
        QFETCH(int, stopBits);
        QFETCH(bool, rtsCts);
        QFETCH(bool, answered);
        QFETCH(QString, logged);
        std::mutex logLock;
        std::vector<std::string> log;
        SimOptions o = serialOptions();
        o.onLog = [&](const std::string& line) {
            std::lock_guard lock(logLock);
            log.push_back(line);
        };
        Emulator emulator(o);
        start(emulator);
        TZComm host;
        host.Port = QByteArray::fromStdString(emulator.SlavePath());
        host.BaudRate = 115200;
        host.Parity = TParity(parity);
        host.StopBits = TStopBits(stopBits);
        host.CTSFlowCtl = rtsCts;
        host.XOuputFlowCtl = host.XInputFlowCtl = false;
        host.EnableParity = false;
        QCOMPARE(host.OpenConnection(), 1);
        QCOMPARE(host.WriteComm("\x1D\x49\x43", 3), 3); // GS I C: the model
        const int expected = answered ? int(kModelReply.size()) : 0;
        if (answered)
            QVERIFY(QTest::qWaitFor([&] { return int(host.QCountIn()) >= expected; },
                                    kReplyDeadlineMs));
        else
            QTest::qWait(kQuietMs);
        QByteArray reply(64, '\0');
        reply.resize(host.ReadComm(reply.data(), int(reply.size())));
        QCOMPARE(reply, QByteArray(reinterpret_cast<const char*>(kModelReply.data()), expected));
        host.CloseConnection();
        std::lock_guard lock(logLock);
        const auto said = std::find_if(log.begin(), log.end(), [&](const std::string& line) {
            return line.find(logged.toStdString()) != std::string::npos;
        });
        if (logged.isEmpty())
            QVERIFY(std::none_of(log.begin(), log.end(), [](const std::string& line) {
                return line.find("dropped") != std::string::npos ||
                       line.find("flow control") != std::string::npos;
            }));
        else
            QVERIFY2(said != log.end(), qPrintable(logged));
    }

    // Three runs on one state file: the first stores a set, the second must come up with it and
    // send it back, and the third finds a damaged file. The first two are in blocks of their own
    // so that each has stopped before the next one reads the file.
    void stateFileKeepsStoredSets() {
        const std::string stateFile = path("state");
        SimOptions o = serialOptions();
        o.stateFile = stateFile;
        {
            Emulator emulator(o);
            start(emulator);
            Fd port = openSerial(path("ttyKRV0"));
            QVERIFY(writeAll(port.fd, storeCommand('t', patternRecord(4)) + hex("1B 40")));
            QVERIFY(
                QTest::qWaitFor([&] { return QFile::exists(QString::fromStdString(stateFile)); },
                                kReplyDeadlineMs));
        }
        {
            Emulator emulator(o);
            start(emulator);
            QCOMPARE(emulator.State().set1, patternRecord(4));
            QVERIFY(emulator.Notices().empty());
            Fd port = openSerial(path("ttyKRV0"));
            QVERIFY(writeAll(port.fd, hex("1D 28 45 02 00 06 74")));
            // A named copy is needed because begin() and end() must come from the same object; two
            // calls of patternRecord would give two different temporaries.
            const Record expected = patternRecord(4);
            QCOMPARE(readBytes(port.fd, kRecordSize), Bytes(expected.begin(), expected.end()));
        }
        QFile file(QString::fromStdString(stateFile));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The first line is kept and the record is cut to a single byte. The emulator must still
        // start, fall back to the factory set and report the damage in exactly one notice.
        file.write("krvsim-state 1\nset1 00\n");
        file.close();
        Emulator emulator(o);
        start(emulator);
        QCOMPARE(emulator.State().set1, factorySet1());
        QCOMPARE(emulator.Notices().size(), std::size_t{1});
        QVERIFY(emulator.Notices()[0].find("corrupt") != std::string::npos);
    }

    // A loader's run over the serial line, as the COM loader makes it: boot request, greeting,
    // one frame per acknowledgement (from block 0 again after a greeting), end frame. Faults that
    // only change the timing or restart the transfer must not change what gets programmed.
    void bootloaderOverPty_data() {
        // greetingAtBlock is -1 where that fault is off. `greetings` is how many greetings the
        // loader should see in all: the one after the boot request, plus one for the row that
        // restarts the transfer.
        QTest::addColumn<int>("greetingAtBlock");
        QTest::addColumn<bool>("split");
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<int>("pace");
        QTest::addColumn<int>("greetings");
        QTest::newRow("plain") << -1 << false << 0 << 0 << 1;
        QTest::newRow("greeting at block 1") << 1 << false << 0 << 0 << 2;
        QTest::newRow("split replies") << -1 << true << 0 << 0 << 1;
        QTest::newRow("delayed replies") << -1 << false << 50 << 0 << 1;
        QTest::newRow("paced at 115200") << -1 << false << 0 << 115200 << 1;
    }
    void bootloaderOverPty() {
        QFETCH(int, greetingAtBlock);
        QFETCH(bool, split);
        QFETCH(int, delayMs);
        QFETCH(int, pace);
        QFETCH(int, greetings);
        SimOptions o = serialOptions();
        o.firmwareOut = path("firmware-pty.bin");
        // All rows write to the same file name. An image left by the row before would satisfy the
        // wait for the file below before this run had written anything.
        QFile::remove(QString::fromStdString(o.firmwareOut));
        o.faults.greetingAtBlock = greetingAtBlock;
        o.faults.splitReplies = split;
        o.faults.replyDelayMs = delayMs;
        o.faults.paceBitsPerSecond = pace;
        Emulator emulator(o);
        start(emulator);
        Fd port = openSerial(path("ttyKRV0"));
        QVERIFY(writeAll(port.fd, hex("1B 42")));
        QCOMPARE(readBytes(port.fd, 4), greeting());
        const std::vector<Bytes> blocks = threeBlocks();
        int greeted = 1;
        // The loop has no step of its own because a greeting sends it back. In the row "greeting
        // at block 1", block 0 is acknowledged, block 1 is answered by a greeting, and the loader
        // then sends 0, 1 and 2: five frames for three blocks.
        for (std::uint16_t b = 0; b < blocks.size();) {
            QVERIFY(writeAll(port.fd, blockFrame(b, blocks[b])));
            // A greeting and an acknowledgement both have four bytes, so the reply can be read
            // before it is known which of them came.
            const Bytes reply = readBytes(port.fd, 4);
            if (reply == greeting()) {
                ++greeted;
                b = 0;
                continue;
            }
            QCOMPARE(reply, acknowledgement(b));
            ++b;
        }
        QCOMPARE(greeted, greetings);
        QVERIFY(writeAll(port.fd, endFrame()));
        const QString out = QString::fromStdString(o.firmwareOut);
        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(out); }, kReplyDeadlineMs));
        // The image must hold each block once, also when block 0 was sent twice because of a
        // greeting.
        QCOMPARE(readFile(out), blocks[0] + blocks[1] + blocks[2]);
        // After the end frame the printer leaves the bootloader by itself and answers ordinary
        // commands again on the same open line.
        QCOMPARE(emulator.State().mode, PrinterMode::Firmware);
        QVERIFY(writeAll(port.fd, hex("1D 49 43")));
        QCOMPARE(readBytes(port.fd, kModelReply.size()), kModelReply);
    }

    // Nine printers at once, each on a loopback address of its own with the factory ports: each
    // answers at its address alone, its bootloader's datagrams come from there, and the frames
    // sent there reach it and no other.
    void printersOnLoopbackAddresses() {
        std::uint16_t loaderPort = 0;
        Fd loader = udpSocket(loaderPort);
        // Held by pointer, so that each running emulator stays where it is while the vector grows.
        std::vector<std::unique_ptr<Emulator>> printers;
        for (int n = 1; n <= kLoopbackPrinters; ++n) {
            // Neither tcpPort nor bootPort is set: the defaults are the factory ports, as the
            // checks on TcpPort() and BootPort() below confirm.
            SimOptions o;
            o.tcp = true;
            o.tcpHost = loopbackHost(n);
            o.bootReplyPort = loaderPort;
            printers.push_back(std::make_unique<Emulator>(o));
            // The fourth text is the serial number, which the printer returns for 1D 49 44 and
            // checkPrinterAt uses to tell the printers apart.
            printers.back()->SetTexts("KRV-310", "KRV", "1.01", serialNumberOf(n));
            startWhenPortsFree(*printers.back());
            if (QTest::currentTestFailed())
                return;
        }
        // Starts only when all nine are running; a printer that also answered at another's address
        // would go unnoticed if each were checked before the next one started.
        for (int n = 1; n <= kLoopbackPrinters; ++n) {
            QCOMPARE(printers[n - 1]->TcpHost(), loopbackHost(n));
            QCOMPARE(printers[n - 1]->TcpPort(), kFactoryTcpPort);
            QCOMPARE(printers[n - 1]->BootPort(), kBootFramePort);
            checkPrinterAt(loopbackHost(n), serialNumberOf(n), loader.fd);
            if (QTest::currentTestFailed())
                return;
        }
        // Each printer was sent one frame, so its log must hold exactly that one. A missing or
        // extra frame means that a datagram reached the wrong printer.
        for (const auto& printer : printers)
            QCOMPARE(printer->Received(LinkKind::Udp), blockFrame(0, threeBlocks()[0]));
        // The bootloader port of an address is one printer's, whatever TCP port another asks for.
        SimOptions o = tcpOptions();
        // tcpOptions asks for any free TCP port, so the fixed bootloader port, already held by
        // printer 2, is the only thing that can clash. The error must name that port.
        o.tcpHost = "127.0.0.2";
        o.bootPort = kBootFramePort;
        Emulator second(o);
        std::string error;
        QVERIFY(!second.Start(error));
        QVERIFY2(error.find("cannot bind 127.0.0.2:62000") == 0, error.c_str());
    }

    // After a set-2 store the printer moves to the stored address only when its TCP port and its
    // bootloader's port can both be bound there; else it stays on its own address, on the stored
    // port, with its bootloader.
    void restartKeepsToItsAddress_data() {
        // `stored` is the address written into the network record, `listensOn` the address where
        // the printer must be found after its restart.
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("bootPortTakenThere");
        QTest::addColumn<QString>("listensOn");
        QTest::newRow("an address this machine has") << "127.0.0.4" << false << "127.0.0.4";
        QTest::newRow("an address this machine lacks") << "192.0.2.1" << false << "127.0.0.2";
        QTest::newRow("no address of a host") << "0.0.0.0" << false << "127.0.0.2";
        QTest::newRow("bootloader port held there") << "127.0.0.3" << true << "127.0.0.2";
    }
    void restartKeepsToItsAddress() {
        QFETCH(QString, stored);
        QFETCH(bool, bootPortTakenThere);
        QFETCH(QString, listensOn);
        std::uint16_t loaderPort = 0;
        Fd loader = udpSocket(loaderPort);
        SimOptions o = tcpOptions(loaderPort);
        o.tcpHost = "127.0.0.2";
        Emulator printer(o);
        start(printer);
        // The neighbour would sit on the stored address with the printer's own bootloader port. It
        // is started only in the row that needs this port taken; there the printer cannot have
        // both of its ports at the new address. In the other rows it stays idle and merely has an
        // empty log.
        SimOptions other = tcpOptions(loaderPort);
        other.tcpHost = stored.toStdString();
        other.bootPort = printer.BootPort();
        Emulator neighbour(other);
        if (bootPortTakenThere)
            start(neighbour);
        Record network = printer.State().set2Network;
        const std::uint16_t newPort = freePort();
        writeField(network, kNetworkIpOffset, *parseIpv4(stored.toStdString()));
        writeField(network, kNetworkPortOffset, newPort);
        {
            Fd host = connectTcp(printer.TcpPort(), "127.0.0.2");
            QVERIFY(writeAll(host.fd, storeCommand('x', network) + hex("1B 42")));
            QCOMPARE(readBytes(host.fd, 2), hex("1B 42"));
        }
        // The port is a new one in each row, so this wait notices the restart whether the address
        // changed or not.
        QVERIFY(QTest::qWaitFor([&] { return printer.TcpPort() == newPort; }, kReplyDeadlineMs));
        QCOMPARE(printer.TcpHost(), listensOn.toStdString());
        const auto hello = requestBootOverTcp(printer, loader.fd);
        QVERIFY(hello);
        QCOMPARE(hello->bytes, greeting());
        // Printer and neighbour send to the same loader socket, so the sender's address is what
        // shows which bootloader answered.
        QCOMPARE(hello->from, listensOn.toStdString());
        QCOMPARE(hello->fromPort, printer.BootPort());
        sendDatagram(loader.fd, printer.BootPort(), blockFrame(0, threeBlocks()[0]),
                     listensOn.toStdString());
        const auto ack = receiveDatagram(loader.fd);
        QVERIFY(ack);
        QCOMPARE(ack->bytes, acknowledgement(0));
        // The frame must not have reached the neighbour, even in the row where it listens on the
        // same port number at the stored address.
        QCOMPARE(neighbour.Received(LinkKind::Udp), Bytes{});
    }

    void bootloaderOverUdp() {
        std::uint16_t loaderPort = 0;
        Fd loader = udpSocket(loaderPort);
        SimOptions o = tcpOptions(loaderPort);
        o.firmwareOut = path("firmware-udp.bin");
        Emulator emulator(o);
        start(emulator);
        const auto hello = requestBootOverTcp(emulator, loader.fd);
        QVERIFY(hello);
        QCOMPARE(hello->bytes, greeting());
        QCOMPARE(hello->from, std::string("127.0.0.1"));
        QCOMPARE(hello->fromPort, emulator.BootPort());
        const std::vector<Bytes> blocks = threeBlocks();
        // Grows only by blocks that were acknowledged, and is what the firmware file must contain
        // in the end.
        Bytes image;
        for (std::uint16_t b = 0; b < blocks.size(); ++b) {
            sendDatagram(loader.fd, emulator.BootPort(), blockFrame(b, blocks[b]));
            const auto ack = receiveDatagram(loader.fd);
            QVERIFY(ack);
            QCOMPARE(ack->bytes, acknowledgement(b));
            image = image + blocks[b];
        }
        sendDatagram(loader.fd, emulator.BootPort(), endFrame());
        const QString out = QString::fromStdString(o.firmwareOut);
        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(out); }, kReplyDeadlineMs));
        QCOMPARE(readFile(out), image);
        // Three block frames and the end frame, which has the same size: four frames in all, with
        // nothing lost or sent twice.
        QCOMPARE(emulator.Received(LinkKind::Udp).size(), 4 * kBlockFrameSize);
    }

    void faultErrorReplyOnTheWire() {
        std::uint16_t loaderPort = 0;
        Fd loader = udpSocket(loaderPort);
        Emulator emulator(tcpOptions(loaderPort));
        // The fault is set before the start and concerns block 0, so the very first frame gets the
        // error reply where its acknowledgement would have been.
        Faults f;
        f.errorAtBlock = 0;
        emulator.SetFaults(f);
        start(emulator);
        QVERIFY(requestBootOverTcp(emulator, loader.fd));
        sendDatagram(loader.fd, emulator.BootPort(), blockFrame(0, threeBlocks()[0]));
        const auto reply = receiveDatagram(loader.fd);
        QVERIFY(reply);
        QCOMPARE(reply->bytes, hex("45 52 00 00"));
    }

    void faultSplitReplies() {
        std::uint16_t loaderPort = 0;
        Fd loader = udpSocket(loaderPort);
        SimOptions o = tcpOptions(loaderPort);
        // One emulator with both links, because the fault looks different on each: gaps between
        // bytes on the serial line, separate datagrams over UDP.
        o.serial = true;
        o.serialLink = path("ttyKRV0");
        o.faults.splitReplies = true;
        Emulator emulator(o);
        start(emulator);
        // On the serial line the bytes leave 2 ms apart: a 9-byte reply takes at least 16 ms.
        Fd port = openSerial(path("ttyKRV0"));
        const auto [reply, ms] = timedExchange(port.fd, hex("1D 49 43"), kModelReply.size());
        QCOMPARE(reply, kModelReply);
        QVERIFY2(ms >= 8 * kSplitByteGapMs, qPrintable(QString::number(ms)));
        // Over UDP each byte is a datagram of its own (the bootloader runs from here on).
        for (std::size_t i = 0; i < greeting().size(); ++i) {
            const std::uint8_t expected = greeting()[i];
            // Only the first pass sends the boot request, and it returns the first piece. The
            // later passes just collect the pieces that follow, one byte of the greeting each.
            const auto piece =
                i == 0 ? requestBootOverTcp(emulator, loader.fd) : receiveDatagram(loader.fd);
            QVERIFY(piece);
            QCOMPARE(piece->bytes, Bytes{expected});
        }
    }

    void faultReplyDelay() {
        SimOptions o = tcpOptions();
        o.faults.replyDelayMs = 400;
        Emulator emulator(o);
        start(emulator);
        Fd host = connectTcp(emulator.TcpPort());
        const auto [reply, ms] = timedExchange(host.fd, hex("10 04 01"), 1);
        QCOMPARE(reply, hex("16"));
        // The bound is 10 ms below the configured delay of 400 ms, to allow for rounding in the
        // timers.
        QVERIFY2(ms >= 390, qPrintable(QString::number(ms)));
    }

    void faultPacing() {
        SimOptions o = serialOptions();
        // With ten bits on the line for each byte, 9600 bits/s is 960 bytes/s. The bound used
        // below is 255 * 1000 / 960, which integer division makes 265 ms.
        o.faults.paceBitsPerSecond = 9600;
        Emulator emulator(o);
        start(emulator);
        Fd port = openSerial(path("ttyKRV0"));
        const auto [reply, ms] = timedExchange(port.fd, sendCommand('t'), kRecordSize);
        const Record set1 = factorySet1();
        QCOMPARE(reply, Bytes(set1.begin(), set1.end()));
        // 256 bytes at 960 bytes/s: the last one leaves at least 255 byte times after the first.
        QVERIFY2(ms >= 255 * 1000 / 960, qPrintable(QString::number(ms)));
    }

    // A printer on Xon/Xoff that stops taking bytes holds the host with XOFF and lets it go with
    // XON, both ahead of its reply; on RTS/CTS it sends neither. The records hold 17 and 19 in
    // their fields and go both ways whole: the printer takes no byte of them for flow control.
    void stallHoldsTheHostOnXonXoff_data() {
        // `beforeReply` is what the host must see ahead of the record: XOFF then XON in one row,
        // nothing in the other.
        QTest::addColumn<std::uint32_t>("flow");
        QTest::addColumn<Bytes>("beforeReply");
        QTest::newRow("Xon/Xoff") << kFlowControlXonXoff << Bytes{kXoff, kXon};
        QTest::newRow("RTS/CTS") << std::uint32_t(1) << Bytes{};
    }
    void stallHoldsTheHostOnXonXoff() {
        QFETCH(std::uint32_t, flow);
        QFETCH(Bytes, beforeReply);
        Record printer = patternRecord(5);
        writeField(printer, kSet2FlowControlOffset, flow);
        writeField(printer, 12, kXoff); // contrast 19
        writeField(printer, 36, kXon);  // buzzer 17
        const Bytes store = storeCommand('u', printer);
        SimOptions o = serialOptions();
        // The store command fills the count exactly, so it goes through without a stall and the
        // first byte of the command after it meets one.
        o.faults.stallAtByte = int(store.size()); // the next command finds the printer busy
        o.faults.stallMs = 200;
        Emulator emulator(o);
        start(emulator);
        Fd port = openSerial(path("ttyKRV0"));
        QVERIFY(writeAll(port.fd, store));
        // The read command goes out only after the whole store has been taken, so the stall cannot
        // fall into the store.
        QVERIFY(QTest::qWaitFor([&] { return emulator.Received(LinkKind::Serial) == store; }));
        QVERIFY(emulator.State().set2Printer == printer);

        QVERIFY(writeAll(port.fd, sendCommand('u')));
        // openSerial's raw mode matters here: with flow control active in the terminal layer, the
        // two leading bytes and the 17 and 19 inside the record would not reach the test.
        const Bytes expected = beforeReply + Bytes(printer.begin(), printer.end());
        QCOMPARE(readBytes(port.fd, expected.size()), expected);
        QCOMPARE(readBytes(port.fd, 1, 100), Bytes{}); // and nothing after the reply
    }

    void faultForeignDatagrams() {
        std::uint16_t loaderPort = 0;
        Fd loader = udpSocket(loaderPort);
        SimOptions o = tcpOptions(loaderPort);
        // The boot request still goes to the printer's own address; only the source of the
        // bootloader's datagrams changes. A loader that checks who sent a datagram can be tried
        // against this.
        o.faults.udpFrom = "127.0.0.2";
        Emulator emulator(o);
        start(emulator);
        const auto hello = requestBootOverTcp(emulator, loader.fd);
        QVERIFY(hello);
        QCOMPARE(hello->bytes, greeting());
        QCOMPARE(hello->from, std::string("127.0.0.2"));
    }

    void faultSilenceOnTheWire() {
        SimOptions o = serialOptions();
        o.faults.silenceAfterCommands = 1;
        Emulator emulator(o);
        start(emulator);
        Fd port = openSerial(path("ttyKRV0"));
        QVERIFY(writeAll(port.fd, hex("10 04 01")));
        QCOMPARE(readBytes(port.fd, 1), hex("16"));
        QVERIFY(writeAll(port.fd, hex("10 04 01")));
        QCOMPARE(drain(port.fd), Bytes{});
        // The second command is unanswered but still logged: the fault silences the replies, while
        // the printer goes on reading.
        QCOMPARE(emulator.Received(LinkKind::Serial), hex("10 04 01 10 04 01"));
    }

    // Random bytes on the serial line do not stop the printer (ESC is left out: it would start
    // the bootloader, which is not what this checks).
    void randomBytesOverPty() {
        Emulator emulator(serialOptions());
        start(emulator);
        Fd port = openSerial(path("ttyKRV0"));
        // A fixed seed gives the same noise on every run, so a failure can be repeated.
        std::mt19937 random(62002);
        Bytes noise(64 * 1024);
        for (std::uint8_t& b : noise) {
            b = static_cast<std::uint8_t>(random());
            if (b == kESC)
                b = 0;
        }
        // Zeros complete any store the noise began; the replies the noise asked for are drained.
        QVERIFY(writeAll(port.fd, noise + Bytes(kRecordSize + kSetupHeaderSize, 0)));
        // 263 is a full record of 256 bytes plus the seven header bytes that storeCommand puts
        // before it. The wait is for the noise and this padding together, 65536 + 263 = 65799
        // bytes, so that the status request below is read as a command and not as the rest of a
        // record.
        QVERIFY(QTest::qWaitFor(
            [&] { return emulator.Received(LinkKind::Serial).size() >= noise.size() + 263; },
            10000));
        // Replies to commands that occurred in the noise must be out of the way, or the next read
        // would take one of their bytes for the status.
        drain(port.fd);
        QVERIFY(writeAll(port.fd, hex("10 04 04")));
        QCOMPARE(readBytes(port.fd, 1), hex("12"));
    }

    // Random bytes over TCP (ESC included: the bootloader may start) and random datagrams to
    // the bootloader port: the emulator keeps running and stops cleanly.
    void randomBytesOverTcpAndUdp() {
        std::uint16_t loaderPort = 0;
        Fd loader = udpSocket(loaderPort);
        Emulator emulator(tcpOptions(loaderPort));
        start(emulator);
        std::mt19937 random(62000);
        std::size_t sent = 0;
        for (int round = 0; round < 20; ++round) {
            Fd host = connectTcp(emulator.TcpPort());
            if (host.fd < 0) // a random store and ESC B moved the printer: that is allowed
                break;
            // Sizes run from 0 to 1999 bytes here and from 0 to 599 for the datagrams, so empty
            // ones can occur as well.
            Bytes noise(random() % 2000);
            for (std::uint8_t& b : noise)
                b = static_cast<std::uint8_t>(random());
            QVERIFY(writeAll(host.fd, noise));
            sent += noise.size();
            for (int d = 0; d < 5; ++d) {
                Bytes datagram(random() % 600);
                for (std::uint8_t& b : datagram)
                    b = static_cast<std::uint8_t>(random());
                sendDatagram(loader.fd, emulator.BootPort(), datagram);
            }
        }
        QVERIFY(sent > 0);
        // Each round closes its connection right after writing; the bytes sent on it must be
        // counted all the same.
        QVERIFY(QTest::qWaitFor([&] { return emulator.Received(LinkKind::Tcp).size() >= sent; },
                                kReplyDeadlineMs));
        // Called explicitly, so that stopping after this traffic, with the bootloader possibly
        // running, is itself part of the test.
        emulator.Stop();
    }

    void programRunsAndStopsCleanly() {
        const QString krvsim = krvtest::builtProgram("krvsim");
        const QString link = dir_.filePath("ttyKRVp");
        QProcess program;
        program.start(krvsim, {"--serial", link, "--tcp", "127.0.0.1:0", "--boot-port", "0", "-v"});
        QVERIFY(program.waitForStarted());
        QByteArray err;
        QVERIFY(QTest::qWaitFor(
            [&] {
                err += program.readAllStandardError();
                return err.contains("bootloader frames on UDP port");
            },
            10000));
        QVERIFY(QFileInfo(link).isSymLink());
        const QByteArray line = err.mid(err.indexOf("TCP 127.0.0.1:") + 14);
        const std::uint16_t port =
            static_cast<std::uint16_t>(line.left(line.indexOf(',')).toUInt());
        Fd host = connectTcp(port);
        QVERIFY(writeAll(host.fd, hex("1D 49 43")));
        QCOMPARE(readBytes(host.fd, kModelReply.size()), kModelReply);
        QVERIFY(QTest::qWaitFor(
            [&] {
                err += program.readAllStandardError();
                return err.contains("tcp -> 5F 4B 52 56 2D 33 31 30 00");
            },
            5000));
        QVERIFY(err.contains("tcp <- GS I 43"));
        ::kill(static_cast<pid_t>(program.processId()), SIGINT); // Ctrl-C
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QVERIFY(!QFileInfo(link).isSymLink());
    }

    // A fleet started from a shell: one program per loopback address, all on the factory ports.
    void programsOnLoopbackAddresses() {
        std::uint16_t loaderPort = 0;
        Fd loader = udpSocket(loaderPort);
        std::vector<std::unique_ptr<QProcess>> programs;
        for (int n = 1; n <= kLoopbackPrinters; ++n) {
            const QString host = QString::fromStdString(loopbackHost(n));
            QByteArray err;
            programs.push_back(startProgram({"--tcp", host + ":62002", "--serial-number",
                                             QString::fromStdString(serialNumberOf(n)),
                                             "--boot-reply-port", QString::number(loaderPort)},
                                            err));
            QVERIFY2(err.contains("TCP " + host.toUtf8() +
                                  ":62002, bootloader frames on UDP port 62000"),
                     err.constData());
        }
        for (int n = 1; n <= kLoopbackPrinters; ++n) {
            checkPrinterAt(loopbackHost(n), serialNumberOf(n), loader.fd);
            if (QTest::currentTestFailed())
                return;
        }
        QProcess second;
        second.start(krvtest::builtProgram("krvsim"), {"--tcp", "127.0.0.2:0"});
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitCode(), 1);
        const QByteArray why = second.readAllStandardError();
        QVERIFY2(why.contains("cannot bind 127.0.0.2:62000"), why.constData());
        for (const auto& program : programs) {
            ::kill(static_cast<pid_t>(program->processId()), SIGTERM);
            QVERIFY(program->waitForFinished(10000));
            QCOMPARE(program->exitCode(), 0);
        }
    }

    // The program on 127.0.0.2, told to move to an address that names no host: after the
    // restart it listens on 127.0.0.2 at the stored port, and its bootloader answers from there.
    void programRestartKeepsToItsAddress() {
        std::uint16_t loaderPort = 0;
        Fd loader = udpSocket(loaderPort);
        QByteArray err;
        const auto program = startProgram({"--tcp", "127.0.0.2:0", "--boot-port", "0",
                                           "--boot-reply-port", QString::number(loaderPort)},
                                          err);
        // Both ports were requested as 0, so the printed line is the only source for the real
        // numbers.
        const QRegularExpressionMatch ports =
            QRegularExpression("TCP 127\\.0\\.0\\.2:(\\d+), bootloader frames on UDP port (\\d+)")
                .match(QString::fromUtf8(err));
        QVERIFY2(ports.hasMatch(), err.constData());
        const auto tcpPort = static_cast<std::uint16_t>(ports.captured(1).toUInt());
        const auto bootPort = static_cast<std::uint16_t>(ports.captured(2).toUInt());
        Fd host = connectTcp(tcpPort, "127.0.0.2");
        // The emulator runs in another process here, so its network record has to be read over the
        // wire before it can be changed and stored again.
        QVERIFY(writeAll(host.fd, sendCommand('x')));
        const Bytes held = readBytes(host.fd, kRecordSize);
        // Checked before the copy, since a short reply would leave the rest of `network` unset and
        // that would then be stored in the printer.
        QCOMPARE(held.size(), kRecordSize);
        Record network;
        std::copy(held.begin(), held.end(), network.begin());
        const std::uint16_t newPort = freePort();
        writeField(network, kNetworkIpOffset, 0);
        writeField(network, kNetworkPortOffset, newPort);
        QVERIFY(writeAll(host.fd, storeCommand('x', network) + hex("1B 42")));
        QCOMPARE(readBytes(host.fd, 2), hex("1B 42"));
        Fd moved;
        // From outside, the end of the restart can be seen only by a connection that succeeds.
        // Each pass makes one attempt and moves its descriptor into `moved`, so the successful
        // connection stays open for the boot request below, while a failed one leaves -1.
        QVERIFY(QTest::qWaitFor(
            [&] {
                Fd attempt = connectTcp(newPort, "127.0.0.2");
                moved.fd = std::exchange(attempt.fd, -1);
                return moved.fd >= 0;
            },
            kReplyDeadlineMs));
        QCOMPARE(connectTcp(newPort, "127.0.0.1").fd, -1);
        QVERIFY(writeAll(moved.fd, hex("1B 42")));
        const auto hello = receiveDatagram(loader.fd);
        QVERIFY(hello);
        QCOMPARE(hello->bytes, greeting());
        QCOMPARE(hello->from, std::string("127.0.0.2"));
        // The bootloader keeps the port it had before the restart; only the TCP port was stored
        // anew.
        QCOMPARE(hello->fromPort, bootPort);
        QVERIFY(QTest::qWaitFor(
            [&] {
                err += program->readAllStandardError();
                return err.contains("note: cannot listen on the stored address");
            },
            kReplyDeadlineMs));
        ::kill(static_cast<pid_t>(program->processId()), SIGTERM);
        QVERIFY(program->waitForFinished(10000));
        QCOMPARE(program->exitCode(), 0);
    }

    void programHelpAndBadArguments() {
        const QString krvsim = krvtest::builtProgram("krvsim");
        QProcess help;
        help.start(krvsim, {"--help"});
        QVERIFY(help.waitForFinished(10000));
        QCOMPARE(help.exitCode(), 0);
        const QByteArray text = help.readAllStandardOutput();
        for (const char* option : {"--serial",
                                   "--tcp",
                                   "--state",
                                   "--firmware-out",
                                   "--boot-port",
                                   "--boot-reply-port",
                                   "--check-speed",
                                   "--status",
                                   "--silence-after-commands",
                                   "--silence-after-blocks",
                                   "--error-at-block",
                                   "--greeting-at-block",
                                   "--garbage-reply",
                                   "--reply-delay",
                                   "--split-replies",
                                   "--udp-from",
                                   "--pace",
                                   "--greet-on-esc-b",
                                   "--pace-receive",
                                   "--stall-at-byte",
                                   "--stall-ms",
                                   "--hang-up-after-blocks",
                                   "--no-restart-answer",
                                   "--ignore-factory",
                                   "-v"})
            QVERIFY2(text.contains(option), option);
        // How to run a fleet: one printer per loopback address.
        QVERIFY(text.contains("krvsim --tcp 127.0.0.$n:62002"));
        QProcess bad;
        bad.start(krvsim, {"--tcp", "nowhere"});
        QVERIFY(bad.waitForFinished(10000));
        QCOMPARE(bad.exitCode(), 2);
        QVERIFY(bad.readAllStandardError().contains("bad value for --tcp"));
    }
};

KRV_TEST_MAIN(TestSimLinks)
#include "test_sim_links.moc"
