/*
 * Runs a print scheduler as a child process and lets a test set up, inspect and print to its
 * queues. start() writes the configuration, forks, polls the socket and points libcups at it;
 * stop() ends the child and undoes that last step. Changes to queues go through command-line tools
 * that are handed the socket path, while queries and jobs use the calling thread's default libcups
 * connection, so they need a successful start() on that same thread. pid_ is above zero while a
 * child is still to be reaped, and error_ keeps the last failure. keepRootJournalIn() stands apart
 * and changes the calling thread's mounts.
 */
#include "PrivateCupsd.h"

#include <cups/cups.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kStartTimeoutMs = 15000;
constexpr int kStopTimeoutMs = 10000;
constexpr int kToolTimeoutMs = 15000;
// Limits one connection attempt, not the whole wait: start() repeats such attempts until
// kStartTimeoutMs has passed.
constexpr int kProbeTimeoutMs = 500;

// Everything the scheduler writes stays in `root`. It runs its backends as lp, like the system's
// scheduler; SystemGroup root makes root the only administrator.
QByteArray cupsFilesConf(const QString& root) {
    // One arg() call replaces every %1, so all these paths share the same root.
    return QStringLiteral("ServerRoot %1\n"
                          "RequestRoot %1/spool\n"
                          "TempDir %1/spool/tmp\n"
                          "CacheDir %1/cache\n"
                          "StateDir %1/state\n"
                          "ErrorLog %1/log/error_log\n"
                          "AccessLog %1/log/access_log\n"
                          "PageLog %1/log/page_log\n"
                          "Printcap %1/printcap\n"
                          "User lp\n"
                          "Group lp\n"
                          "SystemGroup root\n"
                          "PeerCred on\n")
        .arg(root)
        .toUtf8();
}

// Who may pause and resume queues: members of SystemGroup, or a user that does not exist.
const char* pauseRequirement(PrivateCupsd::PauseRights rights) {
    return rights == PrivateCupsd::PauseRights::nobody ? "krv-no-such-user" : "@SYSTEM";
}

// Listens on the Unix socket only; no browsing, no web interface. Anyone may list queues and
// print; administrative operations need an authenticated member of SystemGroup.
QByteArray cupsdConf(const QString& socketPath, PrivateCupsd::PauseRights pauseRights) {
    // An operation named in a Limit block follows that block, and the rest fall through to Limit
    // All, which asks for no authentication. Printing a job is such a case. Both placeholders are
    // filled by one arg() call, so text in the socket path is never taken for the second
    // placeholder.
    return QStringLiteral("LogLevel debug\n"
                          "Listen %1\n"
                          "Browsing No\n"
                          "BrowseLocalProtocols none\n"
                          "WebInterface No\n"
                          "DefaultAuthType Basic\n"
                          "<Location />\n"
                          "  Order allow,deny\n"
                          "  Allow all\n"
                          "</Location>\n"
                          "<Policy default>\n"
                          "  <Limit Pause-Printer Resume-Printer>\n"
                          "    AuthType Default\n"
                          "    Require user %2\n"
                          "    Order deny,allow\n"
                          "  </Limit>\n"
                          "  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer CUPS-Accept-Jobs "
                          "CUPS-Reject-Jobs>\n"
                          "    AuthType Default\n"
                          "    Require user @SYSTEM\n"
                          "    Order deny,allow\n"
                          "  </Limit>\n"
                          "  <Limit All>\n"
                          "    Order deny,allow\n"
                          "  </Limit>\n"
                          "</Policy>\n")
        .arg(socketPath, QString::fromLatin1(pauseRequirement(pauseRights)))
        .toUtf8();
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    // WriteOnly truncates, so a restart replaces the earlier configuration instead of adding to
    // it. A short write counts as failure.
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QString printerUri(const QString& name) {
    // The host part does not choose the connection: the request travels over the default
    // connection, and the path names the queue. The name goes in without escaping.
    return QStringLiteral("ipp://localhost/printers/%1").arg(name);
}

// Sends an IPP request to the private scheduler over the calling thread's default connection.
ipp_t* ask(ipp_t* request, const char* resource = "/") {
    // cupsDoRequest frees the request, even on failure. The response, which may be null, belongs
    // to the caller and must go to ippDelete, which accepts null.
    return cupsDoRequest(CUPS_HTTP_DEFAULT, request, resource);
}

} // namespace

PrivateCupsd::PrivateCupsd(PauseRights pauseRights) : pauseRights_(pauseRights) {}

PrivateCupsd::~PrivateCupsd() {
    // Runs before the members are destroyed, so the scheduler has ended by the time dir_ removes
    // the folder it writes to.
    stop();
}

QString PrivateCupsd::folder() const {
    // Empty until the first start() makes the folder; afterwards it stays the same across stop()
    // and restart().
    return dir_ ? dir_->path() : QString();
}

QString PrivateCupsd::socketPath() const {
    return folder() + QStringLiteral("/cups.sock");
}

// Call it with no scheduler of this object running, since pid_ is overwritten by the new child.
// The socket path comes to 29 bytes: 19 for the folder and 10 for /cups.sock.
bool PrivateCupsd::start() {
    // With a list of folders given, PATH is not searched; an ordinary user's PATH often lacks the
    // sbin folders.
    const QString cupsd = QStandardPaths::findExecutable(
        QStringLiteral("cupsd"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    if (cupsd.isEmpty()) {
        error_ = QStringLiteral("cupsd is not installed (Debian package cups-daemon)");
        return false;
    }
    // A short path: a Unix socket's path is limited to 107 bytes. A restart keeps the folder,
    // and with it the queues and their states.
    if (!dir_)
        dir_ = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/krvcups-XXXXXX"));
    if (!dir_->isValid()) {
        error_ = QStringLiteral("cannot make a temporary folder");
        return false;
    }
    const QString root = dir_->path();
    // Other users (the scheduler's lp, the test's nobody) must reach the socket and the logs.
    ::chmod(QFile::encodeName(root).constData(), 0755);
    // mkpath also makes the parent spool folder, and succeeds when a folder is already there, as
    // on a restart.
    for (const char* sub : {"spool/tmp", "cache", "state", "log"})
        QDir(root).mkpath(QString::fromLatin1(sub));
    const QString confPath = root + QStringLiteral("/cupsd.conf");
    const QString filesPath = root + QStringLiteral("/cups-files.conf");
    if (!writeFile(confPath, cupsdConf(socketPath(), pauseRights_)) ||
        !writeFile(filesPath, cupsFilesConf(root))) {
        error_ = QStringLiteral("cannot write the scheduler's configuration");
        return false;
    }

    // -f keeps cupsd in the foreground, so the forked pid is the scheduler itself and waitpid and
    // kill reach it. The vectors are built before the fork because the child may not allocate
    // memory.
    const std::vector<std::string> args = {QFile::encodeName(cupsd).toStdString(),
                                           "-f",
                                           "-c",
                                           QFile::encodeName(confPath).toStdString(),
                                           "-s",
                                           QFile::encodeName(filesPath).toStdString()};
    // Holds pointers into the strings of args, which must stay unchanged until the child has
    // called execv.
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        error_ = QStringLiteral("fork failed");
        return false;
    }
    // The death signal is tied to the thread that forked, not just to its process, so start()
    // belongs on a thread that outlives the scheduler. The setting survives execv.
    if (child == 0) {
        // Only async-signal-safe calls here. The scheduler dies with the test process, even if
        // that one is killed by a time-out or a sanitizer.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal would ever come. The child then
        // has another parent, which this comparison detects.
        if (::getppid() != parent)
            ::_exit(127);
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    pid_ = child;

    // The wait ends early for two reasons, an answering socket or a dead child, and pid_ tells
    // them apart afterwards.
    const bool up = QTest::qWaitFor(
        [&] {
            int status = 0;
            // WNOHANG gives 0 while the child runs. A failed execv shows up here too, as a child
            // that exited with 127. Forgetting the reaped pid keeps stop() from signalling a
            // process that later gets the same number.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1; // it ended: a configuration it did not accept
                return true;
            }
            return answers();
        },
        kStartTimeoutMs);
    // Either the time ran out with the child still alive, or the child ended and pid_ is -1.
    // stop() handles both: it kills the first and does nothing for the second.
    if (!up || pid_ <= 0) {
        error_ = QStringLiteral("the private cupsd did not come up:\n") + logTail();
        stop();
        return false;
    }
    // A server name that starts with a slash is taken as a Unix socket path.
    cupsSetServer(QFile::encodeName(socketPath()).constData());
    return true;
}

void PrivateCupsd::stop() {
    // Makes repeated calls harmless, including the destructor's call after an explicit stop().
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        const bool ended = QTest::qWaitFor(
            [&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, kStopTimeoutMs);
        // SIGKILL cannot be caught or ignored, so the second waitpid may block without a time
        // limit; it also reaps the child.
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        // Gives this thread back the default server, so later libcups calls do not aim at the dead
        // socket. This works only on the thread that called start().
        cupsSetServer(nullptr);
    }
}

bool PrivateCupsd::answers() const {
    // Port 0 goes with a socket path. A connection is made and closed without any request, so
    // success shows that the socket accepts callers, nothing more.
    http_t* http = httpConnect2(QFile::encodeName(socketPath()).constData(), 0, nullptr, AF_UNSPEC,
                                HTTP_ENCRYPTION_NEVER, 1, kProbeTimeoutMs, nullptr);
    if (!http)
        return false;
    httpClose(http);
    return true;
}

QString PrivateCupsd::logTail() const {
    QFile log(folder() + QStringLiteral("/log/error_log"));
    if (!log.open(QIODevice::ReadOnly))
        return QStringLiteral("(no error log)");
    const QByteArray all = log.readAll();
    // The last 4000 bytes, or the whole log when it is shorter.
    return QString::fromLocal8Bit(all.right(4000));
}

bool PrivateCupsd::runTool(const QString& program, const QStringList& args) {
    QProcess tool;
    // -h comes first because the tools handle their arguments in order and must know the server
    // before they act on a queue.
    tool.start(program, QStringList{QStringLiteral("-h"), socketPath()} + args);
    // False as well when the program could not be started. errorString() then explains it, while
    // standard error covers a tool that ran and refused.
    const bool finished = tool.waitForFinished(kToolTimeoutMs);
    if (finished && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0)
        return true;
    error_ = program + QLatin1Char(' ') + args.join(QLatin1Char(' ')) +
             QStringLiteral(" failed: ") + QString::fromLocal8Bit(tool.readAllStandardError()) +
             tool.errorString();
    return false;
}

// The place of -E matters: after -p it enables the queue and lets it accept jobs, whereas before
// -p it would ask for encryption.
bool PrivateCupsd::addQueue(const QString& name, const QString& deviceUri) {
    // No driver: a raw queue, whose jobs go to the device unchanged.
    return runTool(QStringLiteral("lpadmin"), {QStringLiteral("-p"), name, QStringLiteral("-v"),
                                               deviceUri, QStringLiteral("-E")});
}

bool PrivateCupsd::deleteQueue(const QString& name) {
    return runTool(QStringLiteral("lpadmin"), {QStringLiteral("-x"), name});
}

bool PrivateCupsd::deleteAllQueues() {
    const QStringList names = queueNames();
    // Stops at the first queue that cannot be deleted, leaving its failure in error(). An empty
    // list counts as success.
    return std::all_of(names.begin(), names.end(),
                       [&](const QString& n) { return deleteQueue(n); });
}

bool PrivateCupsd::restart() {
    // stop() returns after the old process is reaped, so two schedulers never work on the folder
    // at once.
    stop();
    return start();
}

bool PrivateCupsd::disableQueue(const QString& name, const QString& reason) {
    if (reason.isEmpty())
        return runTool(QStringLiteral("cupsdisable"), {name});
    // The reason must precede the name, since the tool acts on a queue as soon as it reads its
    // name.
    return runTool(QStringLiteral("cupsdisable"), {QStringLiteral("-r"), reason, name});
}

bool PrivateCupsd::enableQueue(const QString& name) {
    return runTool(QStringLiteral("cupsenable"), {name});
}

QStringList PrivateCupsd::queueNames() const {
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "printer-name");
    ipp_t* response = ask(request);
    QStringList names;
    // The response carries one printer-name for each queue, and the search resumes after the last
    // match. A null response finds nothing and gives an empty list.
    for (ipp_attribute_t* attr = ippFindAttribute(response, "printer-name", IPP_TAG_NAME); attr;
         attr = ippFindNextAttribute(response, "printer-name", IPP_TAG_NAME))
        names << QString::fromUtf8(ippGetString(attr, 0, nullptr));
    ippDelete(response);
    return names;
}

PrivateCupsd::QueueState PrivateCupsd::queue(const QString& name) const {
    static const char* const kAttributes[] = {"printer-state", "printer-state-message",
                                              "device-uri"};
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 printerUri(name).toUtf8().constData());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  std::size(kAttributes), nullptr, kAttributes);
    ipp_t* response = ask(request);
    QueueState state;
    // Successful statuses are the lowest values and OK_CONFLICTING is the highest of them, so the
    // comparison accepts all of them. For an unknown queue the defaults stand, with exists false.
    // cupsLastError() describes this thread's latest request, so no other may come between.
    if (response && cupsLastError() <= IPP_STATUS_OK_CONFLICTING) {
        state.exists = true;
        ipp_attribute_t* st = ippFindAttribute(response, "printer-state", IPP_TAG_ENUM);
        // Idle and processing both count as not stopped, as does a missing attribute.
        state.stopped = st && ippGetInteger(st, 0) == IPP_PSTATE_STOPPED;
        if (ipp_attribute_t* uri = ippFindAttribute(response, "device-uri", IPP_TAG_URI))
            state.deviceUri = QString::fromUtf8(ippGetString(uri, 0, nullptr));
        if (ipp_attribute_t* msg =
                ippFindAttribute(response, "printer-state-message", IPP_TAG_TEXT))
            state.stateMessage = QString::fromUtf8(ippGetString(msg, 0, nullptr));
    }
    ippDelete(response);
    return state;
}

int PrivateCupsd::submitJob(const QString& queueName, const QByteArray& bytes) {
    const QByteArray name = queueName.toUtf8();
    const int job = cupsCreateJob(CUPS_HTTP_DEFAULT, name.constData(), "receipt", 0, nullptr);
    if (job <= 0)
        return 0;
    // The calls must run in this order, and || stops at the first failure. Starting and writing
    // report an HTTP status, where CONTINUE means more data may follow; finishing reports an IPP
    // status. The 1 marks this as the job's last document.
    if (cupsStartDocument(CUPS_HTTP_DEFAULT, name.constData(), job, "receipt", CUPS_FORMAT_RAW,
                          1) != HTTP_STATUS_CONTINUE ||
        cupsWriteRequestData(CUPS_HTTP_DEFAULT, bytes.constData(), bytes.size()) !=
            HTTP_STATUS_CONTINUE ||
        cupsFinishDocument(CUPS_HTTP_DEFAULT, name.constData()) > IPP_STATUS_OK_CONFLICTING)
        return 0;
    return job;
}

int PrivateCupsd::jobState(int jobId) const {
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr,
                 QStringLiteral("ipp://localhost/jobs/%1").arg(jobId).toUtf8().constData());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "job-state");
    ipp_t* response = ask(request);
    ipp_attribute_t* state = ippFindAttribute(response, "job-state", IPP_TAG_ENUM);
    // 0 cannot be mistaken for a real state, because IPP job states begin at 3.
    const int result = state ? ippGetInteger(state, 0) : 0;
    ippDelete(response);
    return result;
}

bool keepRootJournalIn(const QString& folder, QString& why) {
    static constexpr char kRootJournal[] = "/var/lib/krvconfig";
    const QByteArray source = QFile::encodeName(folder);
    // Reads errno, so it must be called directly after the failing system call. It returns false
    // so that callers can report and leave in one statement.
    const auto failed = [&why](const char* step) {
        why = QStringLiteral("%1: %2").arg(QLatin1String(step),
                                           QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    };
    // mkdir makes one level, so the parent must exist. The chmod gives a folder that was already
    // there the same mode.
    if ((::mkdir(source.constData(), 0700) != 0 && errno != EEXIST) ||
        ::chmod(source.constData(), 0700) != 0)
        return failed("making the journal folder");
    // Threads that are already running keep the old namespace, so call this before starting any
    // that use the journal. The new namespace begins as a copy of the current mounts, including a
    // bind from an earlier call.
    if (::unshare(CLONE_NEWNS) != 0)
        return failed("unshare(CLONE_NEWNS)");
    // Mounts made here must not reach the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("making the mounts private");
    // An earlier call's folder (gone with its test) is no longer bound here.
    while (::umount2(kRootJournal, MNT_DETACH) == 0) {
    }
    // A mount namespace separates mounts, not files, so this folder really appears on the machine.
    // With the old binds gone, the path checked here is the machine's own.
    if (::mkdir(kRootJournal, 0700) != 0 && errno != EEXIST)
        return failed("making /var/lib/krvconfig");
    // Comes last, so that from here on the path leads to the given folder. The bind lasts as long
    // as the namespace or until a later call replaces it.
    if (::mount(source.constData(), kRootJournal, nullptr, MS_BIND, nullptr) != 0)
        return failed("binding the journal folder");
    return true;
}
