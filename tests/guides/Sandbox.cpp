#include "Sandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The machine's device nodes a program may open whatever it does.
const char* const kDeviceNodes[] = {"null", "zero", "full", "random", "urandom", "tty"};
// Where the new /dev is put together before it is moved over /dev (in the new /tmp).
const char* const kDevStage = "/tmp/.sandbox-dev";
constexpr int kReapPollMs = 20;

QString failed(const char* what, const QString& on = QString()) {
    return QStringLiteral("%1%2: %3")
        .arg(QString::fromLatin1(what), on.isEmpty() ? QString() : u' ' + on,
             QString::fromLocal8Bit(std::strerror(errno)));
}

QString mountOn(const char* source, const QString& target, const char* type, unsigned long flags,
                const char* options) {
    if (::mount(source, QFile::encodeName(target).constData(), type, flags, options) != 0)
        return failed("mount", target);
    return {};
}

QString mountTmpfs(const QString& target, const char* options) {
    return mountOn("tmpfs", target, "tmpfs", MS_NOSUID | MS_NODEV, options);
}

// The new /dev, put together in kDevStage and moved over the machine's.
QString makeDev() {
    const QString stage = QString::fromLatin1(kDevStage);
    if (::mkdir(kDevStage, 0755) != 0)
        return failed("mkdir", stage);
    QString error = mountTmpfs(stage, "mode=755");
    for (const char* node : kDeviceNodes) {
        if (!error.isEmpty())
            return error;
        const QString target = stage + u'/' + QString::fromLatin1(node);
        const int fd = ::open(QFile::encodeName(target).constData(), O_CREAT | O_WRONLY, 0600);
        if (fd < 0)
            return failed("create", target);
        ::close(fd);
        error = mountOn(QByteArray("/dev/").append(node).constData(), target, nullptr, MS_BIND,
                        nullptr);
    }
    const group* tty = ::getgrnam("tty");
    const QByteArray ptsOptions =
        "newinstance,ptmxmode=0666,mode=0620,gid=" + QByteArray::number(tty ? tty->gr_gid : 5);
    if (error.isEmpty() && (::mkdir(kDevStage + QByteArray("/pts"), 0755) != 0 ||
                            ::mkdir(kDevStage + QByteArray("/shm"), 01777) != 0))
        error = failed("mkdir", stage);
    if (error.isEmpty())
        error = mountOn("devpts", stage + "/pts", "devpts", MS_NOSUID | MS_NOEXEC,
                        ptsOptions.constData());
    if (error.isEmpty())
        error = mountTmpfs(stage + "/shm", "mode=1777");
    const struct {
        const char* name;
        const char* target;
    } links[] = {{"ptmx", "pts/ptmx"},
                 {"fd", "/proc/self/fd"},
                 {"stdin", "/proc/self/fd/0"},
                 {"stdout", "/proc/self/fd/1"},
                 {"stderr", "/proc/self/fd/2"}};
    for (const auto& link : links)
        if (error.isEmpty() && ::symlink(link.target, kDevStage + QByteArray("/") + link.name) != 0)
            error = failed("symlink", QString::fromLatin1(link.name));
    if (error.isEmpty())
        error = mountOn(kDevStage, QStringLiteral("/dev"), nullptr, MS_MOVE, nullptr);
    ::rmdir(kDevStage);
    return error;
}

QString bringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return failed("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    QString error;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0)
        error = failed("SIOCGIFFLAGS");
    request.ifr_flags = short(request.ifr_flags | IFF_UP);
    if (error.isEmpty() && ::ioctl(fd, SIOCSIFFLAGS, &request) != 0)
        error = failed("SIOCSIFFLAGS");
    ::close(fd);
    return error;
}

// The paths of `keep` that lie under the machine's /tmp (a clone of the sources, or a build, may
// live there), less those inside another one of them.
QStringList pathsUnderTmp(const QStringList& keep) {
    QStringList paths;
    for (const QString& path : keep) {
        const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
        if (clean.startsWith(QStringLiteral("/tmp/")))
            paths << clean;
    }
    QStringList outer;
    for (const QString& path : paths) {
        const bool inside = std::any_of(paths.begin(), paths.end(), [&](const QString& other) {
            return other != path && path.startsWith(other + u'/');
        });
        if (!inside && !outer.contains(path))
            outer << path;
    }
    return outer;
}

// An empty /tmp of the sandbox's own, with the machine's folders `kept` bound into it again at
// their own paths. Each is opened before the new /tmp hides it, and bound from its descriptor;
// the folders above it are new ones, open to every user (the machine's may be a mktemp folder
// that only root may enter, and the pages' commands run as a normal user).
QString makeTmp(const QStringList& kept) {
    QList<int> opened;
    for (const QString& folder : kept) {
        const int fd =
            ::open(QFile::encodeName(folder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return failed("open", folder);
        opened << fd;
    }
    QString error = mountTmpfs(QStringLiteral("/tmp"), "mode=1777");
    for (qsizetype at = 0; at < kept.size() && error.isEmpty(); ++at) {
        const QString& folder = kept.at(at);
        QString made = QStringLiteral("/tmp");
        for (const QString& part : folder.mid(5).split(u'/', Qt::SkipEmptyParts)) {
            made += u'/' + part;
            if (::mkdir(QFile::encodeName(made).constData(), 0755) != 0 && errno != EEXIST) {
                error = failed("mkdir", made);
                break;
            }
        }
        if (error.isEmpty())
            error =
                mountOn(QStringLiteral("/proc/self/fd/%1").arg(opened.at(at)).toUtf8().constData(),
                        folder, nullptr, MS_BIND | MS_REC, nullptr);
    }
    for (int fd : opened)
        ::close(fd);
    return error;
}

QString makeMachine(const QStringList& keep) {
    const QStringList kept = pathsUnderTmp(keep);
    QString error = mountOn(nullptr, QStringLiteral("/"), nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (error.isEmpty())
        error = mountOn("proc", QStringLiteral("/proc"), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                        nullptr);
    if (error.isEmpty())
        error = makeTmp(kept);
    if (error.isEmpty())
        error = makeDev();
    if (error.isEmpty() && QFileInfo(QStringLiteral("/run/cups")).isDir())
        error = mountTmpfs(QStringLiteral("/run/cups"), "mode=755");
    if (error.isEmpty())
        error = bringLoopbackUp();
    return error;
}

// The calling process waits for `child` and ends as it ended.
[[noreturn]] void endAs(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// State and parent of process `pid` from /proc/PID/stat ("pid (name) S ppid ...").
bool readState(pid_t pid, char& state, pid_t& parent) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (close < 0 || fields.size() < 2 || fields.at(0).isEmpty())
        return false;
    state = fields.at(0).at(0);
    parent = pid_t(fields.at(1).toInt());
    return true;
}

QList<pid_t> otherProcesses() {
    QList<pid_t> pids;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        if (number && pid != ::getpid())
            pids << pid;
    }
    return pids;
}

} // namespace

QString enterSandbox(const QStringList& keep) {
    if (::geteuid() != 0)
        return QStringLiteral("not root: the sandbox needs private namespaces and mounts");
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0)
        return failed("unshare");
    const pid_t child = ::fork();
    if (child < 0)
        return failed("fork");
    if (child > 0)
        endAs(child);
    // Ending the process outside (ctest's time-out, Ctrl-C) ends this one, and so the sandbox.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const QString error = makeMachine(keep);
    return error.isEmpty() ? error : QStringLiteral("the sandbox: ") + error;
}

QString coverFile(const QString& path, const QString& copy, const QByteArray& contents) {
    QFile file(copy);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(contents) != contents.size() || !file.flush())
        return copy + QStringLiteral(": ") + file.errorString();
    file.close();
    if (::chmod(QFile::encodeName(copy).constData(), 0644) != 0)
        return failed("chmod", copy);
    return mountOn(QFile::encodeName(copy).constData(), path, nullptr, MS_BIND, nullptr);
}

QList<pid_t> processesRunning(const QString& path) {
    const QString program = QFileInfo(path).canonicalFilePath();
    QList<pid_t> running;
    for (pid_t pid : otherProcesses())
        if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == program)
            running << pid;
    return running;
}

void endOtherProcesses(int graceMs) {
    const int graceRounds = graceMs / kReapPollMs;
    // Past twice the grace only what nobody can end is left (a process in the kernel's wait).
    for (int round = 0; round <= 2 * graceRounds; ++round) {
        const QList<pid_t> others = otherProcesses();
        if (others.isEmpty())
            return;
        for (pid_t pid : others) {
            char state = 0;
            pid_t parent = 0;
            if (!readState(pid, state, parent))
                continue;
            if (state == 'Z' && parent == ::getpid())
                ::waitpid(pid, nullptr, WNOHANG);
            else if (round == 0 || round == graceRounds)
                ::kill(pid, round == 0 ? SIGTERM : SIGKILL);
        }
        QThread::msleep(kReapPollMs);
    }
}
