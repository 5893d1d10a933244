/*
 * Builds a private network out of Linux network namespaces for a test: a host, a bridge, a far
 * router and one namespace per printer, each kept alive by a sleeping holder process and joined to
 * the others by veth pairs. start() sweeps up what killed runs left, makes the holders, wires
 * them, installs the packet rules and then starts one emulator per printer. The test process
 * itself stays in its own namespace; its children enter another between fork and exec, through a
 * descriptor opened on the holder's namespace. Holder pids go to a file in the run's folder, from
 * which a later run can clear them away. The destructor takes everything down in reverse.
 */
#include "NetnsBed.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace krvtest {

namespace {

constexpr const char* kMarker = "KRV_NETNS_BED";        // in the environment of every holder
constexpr const char* kFolderPrefix = "krv-netns-bed-"; // /tmp/krv-netns-bed-PID
constexpr const char* kHoldersFile = "holders";         // their pids, one a line
// Bounds each wait for a child to start, to finish or to end after a signal.
constexpr int kToolDeadlineMs = 10000;
constexpr int kEmulatorStartMs = 15000;
constexpr int kPollMs = 20;
constexpr int kPrinterPort = 62002;

// start() and removeLeftovers() must agree on this folder. It follows TMPDIR, so runs with
// different settings don't see each other's leftovers.
QString tmpFolder() {
    return QDir::tempPath();
}

// A tool from PATH or from the system folders a root shell has on it.
QString toolPath(const char* name) {
    // PATH wins over the system folders; the result is empty when the tool is in none of them.
    const QString found = QStandardPaths::findExecutable(QLatin1StringView(name));
    return found.isEmpty() ? QStandardPaths::findExecutable(QLatin1StringView(name),
                                                            {"/usr/sbin", "/sbin", "/usr/bin"})
                           : found;
}

// A process that ended but is not yet reaped (a killed test's, until its parent waits) counts as
// gone.
bool processAlive(qint64 pid) {
    // Signal 0 only asks whether the pid exists. Any error but ESRCH, such as EPERM, still means
    // that it does.
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // When in doubt the process counts as alive, so that removeLeftovers() leaves its folder
    // alone.
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray fields = stat.readAll();
    // The name may itself hold spaces and parentheses, so the last ')' counts: in "12 (a) b) Z 1"
    // the state Z is two characters after it.
    const qsizetype name = fields.lastIndexOf(')'); // the state follows the command's name
    return name < 0 || fields.mid(name + 2, 1) != "Z";
}

// A holder of an earlier, killed run: a process whose environment names that run.
bool isHolderOf(qint64 holder, qint64 run) {
    QFile environ(QStringLiteral("/proc/%1/environ").arg(holder));
    if (!environ.open(QIODevice::ReadOnly))
        return false;
    // Whole NUL-separated entries are compared, so run 12 does not match a holder of run 123.
    const QByteArray marker = QByteArray(kMarker) + '=' + QByteArray::number(run);
    return environ.readAll().split('\0').contains(marker);
}

// The child, between fork and exec: it dies with the test, and never outlives a test that died
// before this point.
void bindToParent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal only covers a parent that dies after prctl. If it died earlier, the child
    // already has another parent, which the pid taken before the fork reveals.
    if (::getppid() != parent)
        ::_exit(1);
}

} // namespace

// A network namespace lives as long as a process is in it or a descriptor refers to it, so both
// the holder and fd must go before the kernel drops it.
struct NetnsBed::Namespace {
    QString name;
    QProcess holder;
    int fd = -1; // /proc/HOLDER/ns/net
    ~Namespace() {
        if (fd >= 0)
            ::close(fd);
        if (holder.state() != QProcess::NotRunning) {
            holder.kill();
            holder.waitForFinished(kToolDeadlineMs);
        }
    }
};

// Empty when the bed can be built, otherwise the first obstacle found. Root is needed for unshare,
// setns and the link and packet rule set-up.
QString NetnsBed::whyUnavailable() {
    if (::geteuid() != 0)
        return QStringLiteral("needs root");
    for (const char* tool : {"ip", "nft", "sleep"})
        if (toolPath(tool).isEmpty())
            return QStringLiteral("needs '%1' (scripts/install-deps.sh installs it)")
                .arg(QLatin1StringView(tool));
    return {};
}

// Makes nothing yet; start() does, and may fail.
NetnsBed::NetnsBed(int printers, QStringList simArguments)
    : printerCount_(printers), simArguments_(std::move(simArguments)) {}

NetnsBed::~NetnsBed() {
    // Emulators run inside the printers' namespaces, so they end before the holders. Each gets one
    // deadline to end by itself and is killed after that.
    for (auto& emulator : emulators_) {
        emulator->terminate();
        if (!emulator->waitForFinished(kToolDeadlineMs))
            emulator->kill();
        emulator->waitForFinished(kToolDeadlineMs);
    }
    emulators_.clear();
    namespaces_.clear(); // the holders go, and with them every link, route and rule
    if (!folder_.isEmpty())
        QDir(folder_).removeRecursively();
}

// The index counts from 0, and the sum must stay below 255 to give a usable address in the /24
// shared with the host.
QString NetnsBed::printerAddress(int index) {
    return QStringLiteral("10.31.1.%1").arg(kFirstPrinterHost + index);
}

// Index 3 gives 31310003; from index 10 on the number is one digit longer.
QString NetnsBed::serialNumberOf(int index) {
    return QStringLiteral("3131000%1").arg(index);
}

// Meaningful only after start() has set folder_; the file goes with the folder in the destructor.
QString NetnsBed::firmwareOut(int index) const {
    return folder_ + QStringLiteral("/firmware-%1.bin").arg(index);
}

// A folder is named after the pid of its run. Runs that are still alive are skipped, so several
// test processes can each have a bed at the same time.
void NetnsBed::removeLeftovers() {
    const QDir tmp(tmpFolder());
    for (const QString& name :
         tmp.entryList({QLatin1StringView(kFolderPrefix) + u'*'}, QDir::Dirs)) {
        bool ok = false;
        const qint64 run = name.mid(qsizetype(qstrlen(kFolderPrefix))).toLongLong(&ok);
        if (!ok || processAlive(run))
            continue;
        QFile holders(tmp.filePath(name + u'/' + QLatin1StringView(kHoldersFile)));
        if (holders.open(QIODevice::ReadOnly))
            for (const QByteArray& line : holders.readAll().split('\n'))
                if (const qint64 holder = line.toLongLong(); holder > 0 && isHolderOf(holder, run))
                    ::kill(pid_t(holder), SIGKILL);
        // Last, because the list of holders is in this folder.
        QDir(tmp.filePath(name)).removeRecursively();
    }
}

// The result is owned by namespaces_ and stays valid until the destructor clears it. On failure it
// is null, error says why, and the local object's destructor ends the holder.
NetnsBed::Namespace* NetnsBed::makeNamespace(const QString& name, QString& error) {
    auto ns = std::make_unique<Namespace>();
    ns->name = name;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1StringView(kMarker),
                       QString::number(QCoreApplication::applicationPid()));
    ns->holder.setProcessEnvironment(environment);
    const pid_t parent = ::getpid();
    ns->holder.setChildProcessModifier([parent] {
        bindToParent(parent);
        if (::unshare(CLONE_NEWNET) != 0)
            ::_exit(2);
    });
    ns->holder.start(toolPath("sleep"), {QStringLiteral("infinity")});
    if (!ns->holder.waitForStarted(kToolDeadlineMs)) {
        error = QStringLiteral("namespace %1: %2").arg(name, ns->holder.errorString());
        return nullptr;
    }
    // Noted as soon as the holder runs, so that a later run finds it even if this one is killed
    // during set-up.
    QFile holders(folder_ + u'/' + QLatin1StringView(kHoldersFile));
    if (holders.open(QIODevice::Append))
        holders.write(QByteArray::number(ns->holder.processId()) + '\n');
    // waitForStarted returns after the child's exec, hence after its unshare. Opened any earlier,
    // this path could still lead to the test's own namespace.
    const QByteArray path =
        QStringLiteral("/proc/%1/ns/net").arg(ns->holder.processId()).toLocal8Bit();
    // Close-on-exec keeps the descriptor out of the programs started later, yet it is still open
    // in their child modifiers, where setns needs it.
    ns->fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (ns->fd < 0) {
        error =
            QStringLiteral("namespace %1: %2").arg(name, QString::fromLocal8Bit(strerror(errno)));
        return nullptr;
    }
    namespaces_.push_back(std::move(ns));
    return namespaces_.back().get();
}

// Runs a tool to its end inside ns. A timeout, a crash and a non-zero exit code all count as
// failure, with the tool's stderr put in error.
bool NetnsBed::runIn(const Namespace& ns, const QString& program, const QStringList& arguments,
                     const QByteArray& input, QString& error) const {
    QProcess process;
    const pid_t parent = ::getpid();
    const int fd = ns.fd;
    process.setChildProcessModifier([parent, fd] {
        bindToParent(parent);
        if (::setns(fd, CLONE_NEWNET) != 0)
            ::_exit(2);
    });
    process.start(program, arguments);
    if (!input.isEmpty())
        process.write(input);
    // Both ip and nft read their commands from stdin up to its end, so without this they would
    // wait until the deadline.
    process.closeWriteChannel();
    if (!process.waitForFinished(kToolDeadlineMs) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        error =
            QStringLiteral("%1: %2 %3: %4%5")
                .arg(ns.name, program, arguments.join(u' '),
                     QString::fromLocal8Bit(process.readAllStandardError()), process.errorString());
        return false;
    }
    return true;
}

// One command a line, without the leading "ip". The batch stops at the first that fails.
bool NetnsBed::ipBatch(const Namespace& ns, const QStringList& commands, QString& error) const {
    return runIn(ns, toolPath("ip"), {QStringLiteral("-batch"), QStringLiteral("-")},
                 commands.join(u'\n').toLocal8Bit() + '\n', error);
}

// On failure it returns at once and leaves what was already made to the destructor.
bool NetnsBed::start(QString& error) {
    removeLeftovers();
    folder_ = tmpFolder() + u'/' + QLatin1StringView(kFolderPrefix) +
              QString::number(QCoreApplication::applicationPid());
    // removeLeftovers() skipped such a folder, since the pid in its name is alive: it is this
    // process.
    QDir(folder_).removeRecursively(); // a folder of an earlier run that had our number
    if (!QDir().mkpath(folder_)) {
        error = QStringLiteral("cannot make %1").arg(folder_);
        return false;
    }
    // Each is made only if the one before succeeded, so testing far_ covers all three and error
    // keeps the first failure.
    host_ = makeNamespace(QStringLiteral("host"), error);
    bridge_ = host_ ? makeNamespace(QStringLiteral("bridge"), error) : nullptr;
    far_ = bridge_ ? makeNamespace(QStringLiteral("far"), error) : nullptr;
    if (!far_)
        return false;
    for (int i = 0; i < printerCount_; ++i) {
        Namespace* printer = makeNamespace(QStringLiteral("printer%1").arg(i), error);
        if (!printer)
            return false;
        printers_.push_back(printer);
    }
    const QString bridgePid = QString::number(bridge_->holder.processId());
    const QString farPid = QString::number(far_->holder.processId());
    // Order matters: the host's batch creates both ends of its veth pairs and puts the peers into
    // the bridge's and far side's namespaces by holder pid, so the far side can configure its eth0
    // only afterwards.
    if (!ipBatch(*bridge_, {"link set lo up", "link add br0 type bridge", "link set br0 up"},
                 error) ||
        !ipBatch(
            *host_,
            {"link set lo up", "link add eth0 type veth peer name host0 netns " + bridgePid,
             QStringLiteral("addr add %1/24 dev eth0").arg(QLatin1StringView(kHostAddress)),
             "link set eth0 up", "link add eth1 type veth peer name eth0 netns " + farPid,
             "addr add 10.31.2.1/24 dev eth1", "link set eth1 up",
             QStringLiteral("route add %1 via 10.31.2.2").arg(QLatin1StringView(kSilentNetwork))},
            error) ||
        !ipBatch(*far_, {"link set lo up", "addr add 10.31.2.2/24 dev eth0", "link set eth0 up"},
                 error) ||
        // The far side swallows everything for the silent network: no answer, no ICMP.
        !runIn(*far_, toolPath("nft"), {QStringLiteral("-f"), QStringLiteral("-")},
               QStringLiteral("table inet far {\n chain pre {\n  type filter hook prerouting "
                              "priority -300; policy accept;\n  ip daddr %1 drop\n }\n}\n")
                   .arg(QLatin1StringView(kSilentNetwork))
                   .toLocal8Bit(),
               error))
        return false;
    // Collected here and run as one batch after the loop, when every peer end exists in the
    // bridge's namespace.
    QStringList ports{"link set host0 master br0", "link set host0 up"};
    for (int i = 0; i < printerCount_; ++i) {
        const QString port = QStringLiteral("printer%1").arg(i);
        QStringList commands{
            "link set lo up",
            QStringLiteral("link add eth0 type veth peer name %1 netns %2").arg(port, bridgePid),
            QStringLiteral("addr add %1/24 dev eth0").arg(printerAddress(i)), "link set eth0 up"};
        // Printer 0 owns a second address, but its emulator is given only printerAddress(0) to
        // listen on.
        if (i == 0)
            commands
                << QStringLiteral("addr add %1/24 dev eth0").arg(QLatin1StringView(kSpareAddress));
        if (!ipBatch(*printers_[std::size_t(i)], commands, error))
            return false;
        ports << QStringLiteral("link set %1 master br0").arg(port)
              << QStringLiteral("link set %1 up").arg(port);
    }
    // Zero loss still installs the table, with rules that let everything pass.
    if (!ipBatch(*bridge_, ports, error) || !setFaults(0, false, error))
        return false;
    for (int i = 0; i < printerCount_; ++i)
        if (!startEmulator(i, error))
            return false;
    return true;
}

// Starts krvsim in its printer's namespace and polls its log until it reports its TCP address.
// Only then does emulators_ take it over; on failure the local QProcess is destroyed, which kills
// the program.
bool NetnsBed::startEmulator(int index, QString& error) {
    auto emulator = std::make_unique<QProcess>();
    const pid_t parent = ::getpid();
    const int fd = printers_[std::size_t(index)]->fd;
    emulator->setChildProcessModifier([parent, fd] {
        bindToParent(parent);
        if (::setns(fd, CLONE_NEWNET) != 0)
            ::_exit(2);
    });
    const QString log = folder_ + QStringLiteral("/krvsim-%1.log").arg(index);
    // Errors go to the same log, so the failure message below can quote them.
    emulator->setProcessChannelMode(QProcess::MergedChannels);
    emulator->setStandardOutputFile(log);
    emulator->setProcessEnvironment(withoutDisplay());
    emulator->start(
        builtProgram(QStringLiteral("krvsim")),
        QStringList{QStringLiteral("--tcp"),
                    QStringLiteral("%1:%2").arg(printerAddress(index)).arg(kPrinterPort),
                    QStringLiteral("--serial-number"), serialNumberOf(index),
                    QStringLiteral("--firmware-out"), firmwareOut(index)} +
            simArguments_);
    if (!emulator->waitForStarted(kToolDeadlineMs)) {
        error = QStringLiteral("krvsim %1: %2").arg(index).arg(emulator->errorString());
        return false;
    }
    // Listening once it says where.
    QElapsedTimer since;
    since.start();
    QFile file(log);
    while (since.elapsed() < kEmulatorStartMs) {
        // The log is read from its beginning each time, so a line caught half written is found
        // whole in a later round.
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray said = file.readAll();
            file.close();
            if (said.contains("krvsim: TCP ")) {
                emulators_.push_back(std::move(emulator));
                return true;
            }
        }
        if (emulator->state() == QProcess::NotRunning)
            break;
        QThread::msleep(kPollMs);
    }
    QFile said(log);
    said.open(QIODevice::ReadOnly);
    error = QStringLiteral("krvsim %1 did not start: %2")
                .arg(index)
                .arg(QString::fromLocal8Bit(said.readAll()));
    return false;
}

// Call it before starting the process, and while the bed exists. It replaces the process's
// environment and child modifier, so a caller's own variables must be added afterwards. Without a
// host namespace the child exits with 2 instead of running on the real network.
void NetnsBed::prepareOnHost(QProcess& process) const {
    const pid_t parent = ::getpid();
    const int fd = host_ ? host_->fd : -1;
    process.setProcessEnvironment(withoutDisplay());
    process.setChildProcessModifier([parent, fd] {
        bindToParent(parent);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
            ::_exit(2);
    });
}

Run NetnsBed::runOnHost(const QString& program, const QStringList& arguments,
                        int deadlineMs) const {
    QProcess process;
    prepareOnHost(process);
    process.start(program, arguments);
    return finish(process, deadlineMs);
}

// Acts on the host's eth0 only, so traffic to the far side over eth1 is untouched. Each call
// replaces the earlier faults completely.
bool NetnsBed::setFaults(int lossPercent, bool dropFirstSyn, QString& error) {
    // A retransmitted SYN leaves from the same port to the same address: the set remembers the
    // first, so only that one is dropped.
    const QString firstSyn =
        dropFirstSyn
            ? QStringLiteral("  oifname \"eth0\" tcp flags & (syn | ack) == syn ip daddr . tcp "
                             "sport @synseen accept\n"
                             "  oifname \"eth0\" tcp flags & (syn | ack) == syn add @synseen "
                             "{ ip daddr . tcp sport } drop\n")
            : QString();
    // The generator yields 0 to 99, so 10 drops the values 0 to 9. It is drawn separately for each
    // direction: at 10 percent, a packet and its answer both get through about 81 times in 100. A
    // repeated SYN accepted by the rule above skips the outgoing draw.
    const QString loss = lossPercent > 0
                             ? QStringLiteral("numgen random mod 100 < %1 drop").arg(lossPercent)
                             : QStringLiteral("accept");
    // Deleting a table that does not exist would fail, so it is added first, which is harmless if
    // it is there. nft applies the whole input as one transaction, so a failed call leaves the old
    // rules. The new set starts empty, and its entries expire after a minute, after which the same
    // address and port count as new.
    const QString rules =
        QStringLiteral("add table inet krvbed\ndelete table inet krvbed\n"
                       "table inet krvbed {\n"
                       " set synseen { type ipv4_addr . inet_service; flags dynamic,timeout; "
                       "timeout 1m; }\n"
                       " chain out {\n  type filter hook output priority 0; policy accept;\n"
                       "%1  oifname \"eth0\" %2\n }\n"
                       " chain in {\n  type filter hook input priority 0; policy accept;\n"
                       "  iifname \"eth0\" %2\n }\n"
                       "}\n")
            .arg(firstSyn, loss);
    return runIn(*host_, toolPath("nft"), {QStringLiteral("-f"), QStringLiteral("-")},
                 rules.toLocal8Bit(), error);
}

} // namespace krvtest
