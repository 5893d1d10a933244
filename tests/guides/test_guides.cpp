// Every command of the README, docs/fleet.md and docs/hardware.md run as it stands on the page,
// against emulated printers, so that a guide cannot drift from the programs.
//
// The pages are read by the rules of GuidePage.h. Each page runs in a sandbox of the test's own
// (Sandbox.h: a private /dev with /dev/ttyUSB0, loopback, /tmp, its own processes) as a normal
// user of the group dialout, as the guides' reader is: nobody, with a home folder of the test's
// (its own /etc/passwd and /etc/group inside the sandbox), the build's bin/ first on PATH, and
// the README's build/ resolving to this build. Then:
//  - a command ends with status 0, unless kStatuses says otherwise and why;
//  - what a page shows a "$ " command printing is what it prints (after kSubstitutions, with
//    kShownPatterns for what changes from run to run: times);
//  - what a page has its reader do in words between its commands, or says a command gives, is
//    done or checked (kSteps);
//  - a block that is a file's contents is tried as that file: an INI profile with
//    `krvctl set --dry-run` (kProfileTargets), a YAML inventory with ansible-inventory, a
//    cupsd.conf block with cupsd -t, JSON parsed;
//  - the commands that would change the machine are in ONE table, kNotRun, each with why it
//    is not run; everything else runs.
// Every row of every table must still match its page: a guide edited without the test, or the
// test without its guide, fails here. Without root (no sandbox) only the reading of the pages
// and the tables are tested.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <csignal>
#include <grp.h>
#include <memory>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "GuidePage.h"
#include "GuideTables.h"
#include "PtyPair.h"
#include "Sandbox.h"
#include "TestFiles.h"
#include "TestMain.h"

namespace {

// ---- The time each wait gives what it waits for --------------------------------------------

// A krvctl command ends within seconds; a set-2 write adds the printer's 7 s restart; the
// programs are built with sanitizers and the machine is busy.
constexpr int kCommandDeadlineMs = 30000;
// An Ansible play writes set 2 of one printer after the other, each with its restart.
constexpr int kPlayDeadlineMs = 180000;
// An emulator or a window started under sanitizers on a busy machine.
constexpr int kStartDeadlineMs = 20000;
// A program ending on SIGTERM.
constexpr int kEndDeadlineMs = 10000;
constexpr int kModemPollMs = 20;
// An image for the flashes of the pages that use one they do not make.
constexpr int kKnownImageBlocks = 64;
constexpr int kOutputLinesInAFailure = 40;

// ---- The sandbox's user and folders ----------------------------------------------------------

// The user the pages' commands run as, and the folders of the run.
struct Machine {
    uid_t uid = 0;
    gid_t gid = 0;
    QString user;
    QString sources; // the source tree: the pages, the README's working folder
    QString bin;     // the build's programs
    QString work;    // the test's folder (in the sandbox's /tmp)
    QString home;    // the user's home

    QProcessEnvironment environment(bool asRoot) const {
        QProcessEnvironment env;
        env.insert("PATH", bin + ":/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin");
        env.insert("HOME", asRoot ? QStringLiteral("/root") : home);
        env.insert("USER", asRoot ? QStringLiteral("root") : user);
        env.insert("LOGNAME", asRoot ? QStringLiteral("root") : user);
        env.insert("LANG", "C.UTF-8");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        const QProcessEnvironment ours = QProcessEnvironment::systemEnvironment();
        for (const char* sanitizer : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
            if (ours.contains(sanitizer))
                env.insert(sanitizer, ours.value(sanitizer));
        return env;
    }
};

// The account `user` with its home moved to `home` (the passwd file's sixth field).
QByteArray withHome(const QByteArray& passwd, const QByteArray& user, const QByteArray& home) {
    QList<QByteArray> lines = passwd.split('\n');
    for (QByteArray& line : lines) {
        QList<QByteArray> fields = line.split(':');
        if (fields.size() == 7 && fields.at(0) == user) {
            fields[5] = home;
            line = fields.join(':');
        }
    }
    return lines.join('\n');
}

// The group `group` with `user` among its members (the group file's fourth field).
QByteArray withMember(const QByteArray& groups, const QByteArray& group, const QByteArray& user) {
    QList<QByteArray> lines = groups.split('\n');
    for (QByteArray& line : lines) {
        QList<QByteArray> fields = line.split(':');
        if (fields.size() == 4 && fields.at(0) == group)
            line += fields.at(3).isEmpty() ? user : ',' + user;
    }
    return lines.join('\n');
}

bool giveTo(const Machine& machine, const QString& path) {
    return ::chown(QFile::encodeName(path).constData(), machine.uid, machine.gid) == 0;
}

// A serial port as udev makes an adapter's: root's, read and written by the group dialout.
bool makeSerialPort(const QString& device) {
    const group* dialout = ::getgrnam("dialout");
    const QByteArray path = QFile::encodeName(QFileInfo(device).canonicalFilePath());
    return dialout && ::chown(path.constData(), 0, dialout->gr_gid) == 0 &&
           ::chmod(path.constData(), 0660) == 0;
}

bool copyTree(const QString& from, const QString& to) {
    QDirIterator files(from, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        const QString target = to + file.mid(from.size());
        if (!QDir().mkpath(QFileInfo(target).path()) || !QFile::copy(file, target))
            return false;
    }
    return true;
}

// ---- A modem on a pseudo-terminal ------------------------------------------------------------

// Whatever it is sent, it answers "\r\nERROR\r\n", as a modem answers bytes that are no AT
// command. Its own thread answers while the test waits for a program.
class Modem {
public:
    Modem() : thread_([this] { answer(); }) {}
    ~Modem() {
        stop_ = true;
        thread_.join();
    }
    Modem(const Modem&) = delete;
    Modem& operator=(const Modem&) = delete;
    QString path() const { return QString::fromLocal8Bit(pty_.slavePath()); }

private:
    void answer() {
        char received[256];
        while (!stop_) {
            pollfd ready = {pty_.master(), POLLIN, 0};
            if (::poll(&ready, 1, kModemPollMs) <= 0)
                continue;
            if (!(ready.revents & POLLIN)) { // nobody has the port open: a hang-up
                std::this_thread::sleep_for(std::chrono::milliseconds(kModemPollMs));
                continue;
            }
            if (::read(pty_.master(), received, sizeof received) > 0)
                pty_.peerWrite("\r\nERROR\r\n");
        }
    }
    PtyPair pty_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- One page run ----------------------------------------------------------------------------

struct CommandRun {
    int status = -1; // -1: it did not end by itself within its time, or a signal ended it
    QByteArray output;
    QString problem; // why it could not be run as the page means, when it could not
};

enum class ProgramKind { ToEnd, Emulator, Window };

template <typename Row> bool isOnPage(const Row& row, const QString& page) {
    return page == QLatin1StringView(row.page);
}

template <typename Row, size_t N>
const Row* rowFor(const Row (&table)[N], const QString& page, const QString& command) {
    for (const Row& row : table)
        if (isOnPage(row, page) && command == QLatin1StringView(row.command))
            return &row;
    return nullptr;
}

QString lastLines(const QByteArray& output) {
    QStringList lines = QString::fromUtf8(output).split(u'\n');
    if (lines.size() > kOutputLinesInAFailure)
        lines = lines.mid(lines.size() - kOutputLinesInAFailure);
    return lines.join(QStringLiteral("\n    | "));
}

// Whether `shown` (with "..." for any lines) is in `printed`: each stretch between "..." as
// lines one after the other, the stretches in order. Lines compare as oneLine() gives them.
bool isShownIn(const QList<QRegularExpression>& shown, const QStringList& printed) {
    qsizetype from = 0;
    qsizetype at = 0;
    while (at < shown.size()) {
        if (!shown.at(at).isValid()) { // "..."
            ++at;
            continue;
        }
        qsizetype length = 0;
        while (at + length < shown.size() && shown.at(at + length).isValid())
            ++length;
        bool found = false;
        for (qsizetype line = from; !found && line + length <= printed.size(); ++line) {
            found = true;
            for (qsizetype k = 0; found && k < length; ++k)
                found = shown.at(at + k).match(printed.at(line + k)).hasMatch();
            if (found)
                from = line + length;
        }
        if (!found)
            return false;
        at += length;
    }
    return true;
}

class PageRun {
public:
    PageRun(const Machine& machine, const QString& page) : machine_(machine), page_(page) {
        logs_ = machine.work + u'/' + QString(page).replace(u'/', u'-') + QStringLiteral("-logs");
        QDir().mkpath(logs_);
    }
    ~PageRun() { endScene(); }
    PageRun(const PageRun&) = delete;
    PageRun& operator=(const PageRun&) = delete;

    const QStringList& failures() const { return failures_; }
    QString summary() const {
        return QStringLiteral("%1: %2 commands run, %3 not run (kNotRun), %4 file contents tried, "
                              "%5 shown outputs compared")
            .arg(page_)
            .arg(ran_)
            .arg(notRun_)
            .arg(contents_)
            .arg(compared_);
    }

    // ---- the scene: what the page supposes is there before its first command

    void setUpScene() {
        if (page_ == QLatin1StringView("README.md")) {
            // The source tree's top, with build/ the build this test runs from; a modem on a
            // second port.
            folder_ = machine_.work + QStringLiteral("/readme");
            QDir().mkpath(folder_);
            const QDir sources(machine_.sources);
            for (const QString& entry : sources.entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
                if (!entry.startsWith(QStringLiteral("build")))
                    QFile::link(sources.filePath(entry), folder_ + u'/' + entry);
            QFile::link(QFileInfo(machine_.bin).path(), folder_ + QStringLiteral("/build"));
            modem_ = std::make_unique<Modem>();
            values_["modem-pty"] = modem_->path();
            if (!makeSerialPort(modem_->path()))
                fail(0, "the scene", "the modem's port cannot be made the group dialout's");
        } else if (page_ == QLatin1StringView("docs/fleet.md")) {
            // As the package installs it: the page with fleet/ beside it, and a folder for the
            // group's profiles; a printer on the tills' /dev/ttyUSB0.
            folder_ = machine_.work + QStringLiteral("/fleet-page");
            if (!copyTree(machine_.sources + QStringLiteral("/docs/fleet"), folder_ + "/fleet") ||
                !QDir().mkpath(folder_ + "/profiles"))
                fail(0, "the scene", "cannot copy docs/fleet");
            startPrinter({"--serial", "/dev/ttyUSB0"});
        } else if (page_ == QLatin1StringView("docs/hardware.md")) {
            // One printer on both links, as the real one; the image "you know works".
            folder_ = machine_.home;
            startPrinter({"--serial", "/dev/ttyUSB0", "--tcp", "127.0.0.1:62002"});
            const CommandRun image = runShell(
                QStringLiteral("krvsim --make-image known.krvbin %1").arg(kKnownImageBlocks), false,
                kCommandDeadlineMs);
            if (image.status != 0)
                fail(0, "the scene", "no image known.krvbin", image.output);
        } else {
            fail(0, "the scene", "the test has none for this page");
        }
        QDirIterator mine(folder_, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                          QDirIterator::Subdirectories);
        giveTo(machine_, folder_);
        while (mine.hasNext())
            giveTo(machine_, mine.next());
    }

    void endScene() {
        for (const auto& server : servers_) {
            server->terminate();
            if (!server->waitForFinished(kEndDeadlineMs))
                server->kill();
            server->waitForFinished(kEndDeadlineMs);
        }
        servers_.clear();
        endOtherProcesses(kEndDeadlineMs);
        modem_.reset();
        for (const QString& link : links_)
            QFile::remove(link);
        links_.clear();
    }

    // ---- the page's items

    void take(const PageItem& item) {
        if (const auto* command = std::get_if<PageCommand>(&item))
            take(*command);
        else
            take(std::get<PageContent>(item));
    }

    // ---- for the steps

    const CommandRun& last() const { return last_; }
    const QString& lastText() const { return lastText_; }
    const Machine& machine() const { return machine_; }
    QString substitute(QString text) const {
        for (const Replacement& row : kSubstitutions) {
            if (!isOnPage(row, page_))
                continue;
            QString value = QString::fromUtf8(row.with);
            if (value.startsWith(u'{'))
                value = values_.value(value.mid(1, value.size() - 2), value);
            text.replace(QString::fromUtf8(row.text), value);
        }
        return text;
    }
    QString work(const QString& name) const { return logs_ + u'/' + name; }

    // `text` run by bash to its end, with its output as it came.
    CommandRun runShell(const QString& text, bool asRoot, int deadlineMs) {
        QProcess process;
        start(process, text, asRoot, false);
        CommandRun run;
        if (!process.waitForFinished(deadlineMs)) {
            run.problem = QStringLiteral("did not end within %1 s").arg(deadlineMs / 1000);
            process.kill();
            process.waitForFinished(kEndDeadlineMs);
        } else if (process.exitStatus() == QProcess::NormalExit) {
            run.status = process.exitCode();
        } else {
            run.problem = QStringLiteral("ended by a signal");
        }
        run.output = readFile(outputFile_);
        return run;
    }

private:
    void fail(int line, const QString& what, const QString& why,
              const QByteArray& output = QByteArray()) {
        QString failure = QStringLiteral("%1:%2: %3: %4").arg(page_).arg(line).arg(what, why);
        if (!output.isEmpty())
            failure += QStringLiteral("\n    | ") + lastLines(output);
        failures_ << failure;
    }

    // Starts `text` in bash, as the page's user or as root, its output in a file of its own.
    void start(QProcess& process, const QString& text, bool asRoot, bool window) {
        outputFile_ = work(QStringLiteral("command-%1.out").arg(++started_));
        QProcessEnvironment env = machine_.environment(asRoot);
        if (window) // Qt's trace of a window's first paint: the window shows
            env.insert("QT_LOGGING_RULES", "qt.widgets.painting=true");
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(folder_);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(outputFile_);
        // As from a shell: SIGPIPE at its default (this test ignores it, which exec would keep).
        process.setChildProcessModifier([] { std::signal(SIGPIPE, SIG_DFL); });
        if (asRoot)
            process.start("bash", {"-c", text});
        else
            process.start("setpriv", {"--reuid=" + QString::number(machine_.uid),
                                      "--regid=" + QString::number(machine_.gid), "--init-groups",
                                      "--", "bash", "-c", text});
    }

    // An emulator or a window keeps running until it is ended: started, and waited for until
    // it is ready (the emulator listens: its "krvsim: TCP" line, or "flash it with:" when it
    // offers only a serial port) or shows (its window's first paint).
    CommandRun startServer(const QString& text, ProgramKind kind, bool asRoot) {
        auto process = std::make_unique<QProcess>();
        start(*process, text, asRoot, kind == ProgramKind::Window);
        const QString file = outputFile_;
        const QByteArray ready =
            kind == ProgramKind::Window ? "Painting and flushing dirty top level"
            : text.contains(QStringLiteral("--serial")) && !text.contains(QStringLiteral("--tcp"))
                ? "krvsim: flash it with:"
                : "krvsim: TCP ";
        // A window that traces to a --log-file traces its paint there, after what it held.
        const QString log = kind == ProgramKind::Window ? logFileOf(commandWords(text)) : QString();
        const qint64 logBefore = log.isEmpty() ? 0 : QFileInfo(log).size();
        const auto said = [&] {
            return readFile(file) + (log.isEmpty() ? QByteArray() : readFile(log).mid(logBefore));
        };
        CommandRun run;
        const bool shown = QTest::qWaitFor(
            [&] { return said().contains(ready) || process->state() == QProcess::NotRunning; },
            kStartDeadlineMs);
        run.output = said();
        if (!shown || !run.output.contains(ready)) {
            run.problem =
                process->state() == QProcess::NotRunning
                    ? QStringLiteral("ended before it was ready")
                    : QStringLiteral("not ready within %1 s").arg(kStartDeadlineMs / 1000);
            process->kill();
            process->waitForFinished(kEndDeadlineMs);
            run.status = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
            return run;
        }
        if (kind == ProgramKind::Window) { // it showed: ended as a user closes it
            process->terminate();
            if (!process->waitForFinished(kEndDeadlineMs)) {
                run.problem = QStringLiteral("did not end on SIGTERM");
                process->kill();
                process->waitForFinished(kEndDeadlineMs);
                return run;
            }
            run.status = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
            run.output = said();
            return run;
        }
        run.status = 0;
        servers_.push_back(std::move(process));
        return run;
    }

    // The file a command's --log-file names, as its shell finds it ("~/" the user's home).
    QString logFileOf(const QStringList& words) const {
        QString name;
        for (qsizetype at = 0; at < words.size(); ++at) {
            if (words.at(at) == QLatin1StringView("--log-file") && at + 1 < words.size())
                name = words.at(at + 1);
            else if (words.at(at).startsWith(QStringLiteral("--log-file=")))
                name = words.at(at).section(u'=', 1);
        }
        if (name.startsWith(QStringLiteral("~/")))
            return machine_.home + name.mid(1);
        return name.isEmpty() || name.startsWith(u'/') ? name : folder_ + u'/' + name;
    }

    // A printer of the scene, as root (it makes /dev/ttyUSB0), its port the group dialout's.
    void startPrinter(const QStringList& options) {
        const CommandRun run =
            startServer("krvsim " + options.join(u' '), ProgramKind::Emulator, true);
        if (run.status != 0)
            fail(0, "the scene's printer", run.problem, run.output);
        else if (!makeSerialPort(QStringLiteral("/dev/ttyUSB0")))
            fail(0, "the scene's printer", "its port cannot be made the group dialout's");
    }

    static ProgramKind kindOf(const QStringList& words) {
        const QString program = words.first().section(u'/', -1);
        const bool ends = words.contains(QStringLiteral("--help")) ||
                          words.contains(QStringLiteral("-h")) ||
                          words.contains(QStringLiteral("--version"));
        if (program == QLatin1StringView("krvsim") && !ends &&
            !words.contains(QStringLiteral("--make-image")))
            return ProgramKind::Emulator;
        if ((program == QLatin1StringView("krvconfig") ||
             program == QLatin1StringView("krvload-com") ||
             program == QLatin1StringView("krvload-eth")) &&
            !ends)
            return ProgramKind::Window;
        return ProgramKind::ToEnd;
    }

    // Emulators a command left running in the background ("… & done") are waited for until
    // each has printed its "krvsim: TCP" line.
    void waitForBackgroundEmulators(const QList<pid_t>& before, CommandRun& run) {
        qsizetype started = 0;
        for (pid_t pid : processesRunning(machine_.bin + "/krvsim"))
            started += before.contains(pid) ? 0 : 1;
        if (started == 0)
            return;
        const QString file = outputFile_;
        if (!QTest::qWaitFor([&] { return readFile(file).count("krvsim: TCP ") >= started; },
                             kStartDeadlineMs))
            run.problem = QStringLiteral("%1 emulators started in the background, not all ready "
                                         "within %2 s")
                              .arg(started)
                              .arg(kStartDeadlineMs / 1000);
        run.output = readFile(file);
    }

    void takePrinted(const CommandRun& run) {
        for (const Printed& row : kPrinted) {
            if (!isOnPage(row, page_) || values_.contains(row.value))
                continue;
            const QRegularExpressionMatch match =
                QRegularExpression(row.pattern).match(QString::fromUtf8(run.output));
            if (!match.hasMatch())
                continue;
            values_[row.value] = match.captured(1);
            if (row.link && QFile::link(match.captured(1), row.link))
                links_ << row.link;
        }
    }

    void runSteps(const QString& key, Moment moment) {
        for (const Step& step : kSteps) {
            if (!isOnPage(step, page_) || key != QLatin1StringView(step.command) ||
                step.moment != moment)
                continue;
            const QString problem = step.act(*this, QString::fromUtf8(step.words));
            if (!problem.isEmpty())
                fail(line_, QStringLiteral("\"%1\"").arg(step.words), problem, last_.output);
        }
    }

    void compareShown(const PageCommand& command, const QString& key) {
        if (command.shown.isEmpty() || rowFor(kUnchecked, page_, key))
            return;
        QList<QRegularExpression> shown;
        for (const QString& line : command.shown) {
            if (line == QLatin1StringView("...")) {
                shown << QRegularExpression(QStringLiteral("(")); // invalid: any lines
                continue;
            }
            const QString expected = oneLine(substitute(line));
            QString pattern = QRegularExpression::escape(expected);
            for (const Replacement& row : kShownPatterns)
                if (isOnPage(row, page_) && expected.contains(QString::fromUtf8(row.text)))
                    pattern.replace(QRegularExpression::escape(QString::fromUtf8(row.text)),
                                    QString::fromUtf8(row.with));
            shown << QRegularExpression(u'^' + pattern + u'$');
        }
        QStringList printed;
        for (const QByteArray& line : last_.output.split('\n'))
            printed << oneLine(QString::fromUtf8(line));
        ++compared_;
        if (!isShownIn(shown, printed))
            fail(command.line, key,
                 "did not print what the page shows:\n    > " +
                     substitute(command.shown.join(QStringLiteral("\n    > "))),
                 last_.output);
    }

    void take(const PageCommand& command) {
        const QString key = commandKey(command);
        line_ = command.line;
        if (rowFor(kNotRun, page_, key)) {
            ++notRun_;
            return;
        }
        runSteps(key, Moment::Before);
        QString text = substitute(command.text);
        const bool asRoot = commandWords(text).first() == QLatin1StringView("sudo");
        if (asRoot) {
            if (!rowFor(kAsRoot, page_, key)) {
                fail(command.line, key,
                     "needs root: add it to kNotRun, or to kAsRoot when it changes only the "
                     "sandbox");
                return;
            }
            text = text.mid(text.indexOf(u' ') + 1);
        }
        ++ran_;
        const ProgramKind kind = kindOf(commandWords(text));
        const QList<pid_t> before = processesRunning(machine_.bin + "/krvsim");
        const bool play = commandWords(text).first() == QLatin1StringView("ansible-playbook");
        last_ = kind == ProgramKind::ToEnd
                    ? runShell(text, asRoot, play ? kPlayDeadlineMs : kCommandDeadlineMs)
                    : startServer(text, kind, asRoot);
        lastText_ = text;
        if (kind == ProgramKind::ToEnd && last_.problem.isEmpty())
            waitForBackgroundEmulators(before, last_);
        const Status* status = rowFor(kStatuses, page_, key);
        const int expected = status ? status->status : 0;
        if (!last_.problem.isEmpty())
            fail(command.line, key, last_.problem, last_.output);
        else if (last_.status != expected)
            fail(command.line, key,
                 QStringLiteral("ended with status %1, not %2").arg(last_.status).arg(expected),
                 last_.output);
        takePrinted(last_);
        compareShown(command, key);
        runSteps(key, Moment::After);
    }

    // A block of a file's contents, tried as the file it is.
    void take(const PageContent& content) {
        line_ = content.line;
        const QString file = work(QStringLiteral("content-%1").arg(content.line));
        writeText(file, content.text.toUtf8());
        switch (content.kind) {
        case ContentKind::Ini: {
            const ProfileTarget* target = nullptr;
            for (const ProfileTarget& row : kProfileTargets)
                target = isOnPage(row, page_) ? &row : target;
            if (!target) {
                fail(content.line, "a profile",
                     "no printer to try it on: add it to kProfileTargets");
                return;
            }
            tryContent(content,
                       QStringLiteral("krvctl set %1 %2 --dry-run").arg(target->target, file));
            break;
        }
        case ContentKind::Yaml:
            tryInventory(content, file);
            break;
        case ContentKind::Directives: {
            // The page's block goes inside <Policy default>, where cupsd takes <Limit> blocks.
            const QString conf = work(QStringLiteral("cupsd-%1.conf").arg(content.line));
            writeText(conf, "<Policy default>\n" + content.text.toUtf8() + "</Policy>\n");
            tryContent(content, "/usr/sbin/cupsd -t -c " + conf);
            break;
        }
        case ContentKind::Json: {
            QJsonParseError error;
            QJsonDocument::fromJson(content.text.toUtf8(), &error);
            ++contents_;
            if (error.error != QJsonParseError::NoError)
                fail(content.line, "JSON", error.errorString());
            break;
        }
        case ContentKind::Text:
            break;
        }
    }

    static void writeText(const QString& path, const QByteArray& text) {
        QFile out(path);
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            out.write(text);
    }

    void tryContent(const PageContent& content, const QString& command) {
        ++contents_;
        last_ = runShell(command, false, kCommandDeadlineMs);
        if (!last_.problem.isEmpty() || last_.status != 0)
            fail(content.line, "the block",
                 QStringLiteral("`%1`: status %2 %3")
                     .arg(command)
                     .arg(last_.status)
                     .arg(last_.problem),
                 last_.output);
    }

    // A YAML block is an inventory: Ansible reads it, and each host names its printer and
    // its group's profile.
    void tryInventory(const PageContent& content, const QString& file) {
        tryContent(content, "ansible-inventory --list -i " + file);
        const QByteArray& out = last_.output;
        const QJsonObject hosts =
            QJsonDocument::fromJson(out.mid(out.indexOf('{')))["_meta"]["hostvars"].toObject();
        if (hosts.isEmpty())
            fail(content.line, "the inventory", "has no hosts", out);
        for (auto host = hosts.begin(); host != hosts.end(); ++host)
            for (const char* key : {"krv_target", "krv_profile"})
                if (!host.value().toObject().contains(key))
                    fail(content.line, "the inventory", host.key() + " has no " + key);
    }

    const Machine& machine_;
    const QString page_;
    QString folder_; // where the page's commands run
    QString logs_;
    QString outputFile_;
    int started_ = 0;
    QMap<QString, QString> values_;
    std::vector<std::unique_ptr<QProcess>> servers_;
    std::unique_ptr<Modem> modem_;
    QStringList links_;
    CommandRun last_;
    QString lastText_;
    int line_ = 0;
    int ran_ = 0, notRun_ = 0, contents_ = 0, compared_ = 0;
    QStringList failures_;
};

// ---- The steps -------------------------------------------------------------------------------

QString changePrintWidth(PageRun&, const QString&) {
    const QString profile = QStringLiteral("/tmp/shop.ini");
    QString text = QString::fromUtf8(readFile(profile));
    static const QRegularExpression width(QStringLiteral(R"(^print_width = \d+$)"),
                                          QRegularExpression::MultilineOption);
    if (!text.contains(width))
        return profile + QStringLiteral(" has no line print_width = …");
    text.replace(width, QStringLiteral("print_width = 512"));
    QFile file(profile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text.toUtf8()) < 0)
        return profile + QStringLiteral(": ") + file.errorString();
    return {};
}

// Debian's /etc/nftables.conf as it comes: table inet filter with its three chains.
QString loadDebiansFirewall(PageRun& run, const QString&) {
    const QString rules = run.work(QStringLiteral("nftables.conf"));
    QFile file(rules);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write("table inet filter {\n"
                   "    chain input { type filter hook input priority filter; }\n"
                   "    chain forward { type filter hook forward priority filter; }\n"
                   "    chain output { type filter hook output priority filter; }\n"
                   "}\n") < 0)
        return file.errorString();
    file.close();
    const CommandRun load = run.runShell("nft -f " + rules, true, kCommandDeadlineMs);
    return load.status == 0 ? QString() : "nft -f: " + QString::fromUtf8(load.output);
}

QString findFirewallRule(PageRun& run, const QString&) {
    const CommandRun list =
        run.runShell(QStringLiteral("nft list chain inet filter input"), true, kCommandDeadlineMs);
    return list.output.contains("ip saddr 192.168.0.0/24 udp dport 62001 accept")
               ? QString()
               : "the chain has no such rule:\n" + QString::fromUtf8(list.output);
}

QString findJsonObject(PageRun& run, const QString&) {
    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(run.last().output, &error);
    return json.isObject() ? QString()
                           : QStringLiteral("not one JSON object: ") + error.errorString();
}

QString findPrintersChanged(PageRun& run, const QString&) {
    static const QRegularExpression changed(QStringLiteral(R"(\bchanged=[1-9])"));
    return changed.match(QString::fromUtf8(run.last().output)).hasMatch()
               ? QString()
               : QStringLiteral("the play's recap has no changed host");
}

QString runPlayAgain(PageRun& run, const QString&) {
    const CommandRun again = run.runShell(run.lastText(), false, kPlayDeadlineMs);
    static const QRegularExpression unchanged(QStringLiteral(R"(\bchanged=0 .*\bfailed=0\b)"));
    if (again.status == 0 && unchanged.match(QString::fromUtf8(again.output)).hasMatch())
        return {};
    return QStringLiteral("the second run, status %1:\n%2")
        .arg(again.status)
        .arg(lastLines(again.output));
}

QString findNothingToChange(PageRun& run, const QString&) {
    return run.last().output.contains("would change: nothing")
               ? QString()
               : QStringLiteral("it found something to change");
}

// The profile of step 3 holds the printer's address and port where step 5 reads them, and the
// address is the one the steps reach the printer at over TCP.
QString findNetworkBlock(PageRun& run, const QString&) {
    const QString profile = run.machine().home + QStringLiteral("/krv310-own.ini");
    const QString text = QString::fromUtf8(readFile(profile));
    const qsizetype network = text.indexOf(QStringLiteral("[set2.network]"));
    const QString block =
        network < 0 ? QString() : text.mid(network).section(QStringLiteral("\n["), 0, 0);
    const QString address =
        QStringLiteral("ip_address = ") + run.substitute(QStringLiteral("ADDRESS"));
    if (!block.contains(address + u'\n') || !block.contains(QStringLiteral("tcp_port = ")))
        return profile + QStringLiteral(" has no [set2.network] with %1 and tcp_port").arg(address);
    return {};
}

QString findLogWritten(PageRun& run, const QString&) {
    const QString log = run.machine().home + QStringLiteral("/krv310-first.log");
    return QFileInfo(log).size() > 0 ? QString() : log + QStringLiteral(" is empty or missing");
}

// The trace of step 9's flashes holds the lines the page quotes (after each line's time).
QString findInAcknowledgementLog(PageRun& run, const QString& words) {
    const QString log = run.machine().home + QStringLiteral("/krv310-acks.log");
    return readFile(log).contains(words.toUtf8()) ? QString()
                                                  : log + QStringLiteral(" has no such line");
}

// ---- The tables against the pages ------------------------------------------------------------

QString pagePath(const QString& page) {
    return QStringLiteral(KRV_SOURCE_DIR "/") + page;
}

// The rows of every table that no longer match their page.
QStringList rowsNotOnPage(const QString& page) {
    const QString markdown = QString::fromUtf8(readFile(pagePath(page)));
    const QString words = oneLine(markdown);
    QStringList commands, shown;
    bool hasProfile = false;
    for (const PageItem& item : readGuidePage(markdown)) {
        if (const auto* command = std::get_if<PageCommand>(&item)) {
            commands << commandKey(*command);
            shown << command->shown;
        } else {
            hasProfile = hasProfile || std::get<PageContent>(item).kind == ContentKind::Ini;
        }
    }
    const QString everything = commands.join(u'\n') + u'\n' + shown.join(u'\n');
    QStringList missing;
    // Each row of `rows` for this page names one of its commands.
    const auto needCommands = [&](const char* table, const auto& rows) {
        for (const auto& row : rows)
            if (isOnPage(row, page) && !commands.contains(QString::fromUtf8(row.command)))
                missing << QStringLiteral("%1: %2 names a command the page no longer has: %3")
                               .arg(page, table, row.command);
    };
    needCommands("kNotRun", kNotRun);
    needCommands("kAsRoot", kAsRoot);
    needCommands("kStatuses", kStatuses);
    needCommands("kUnchecked", kUnchecked);
    needCommands("kSteps", kSteps);
    for (const Step& row : kSteps)
        if (isOnPage(row, page) && !words.contains(oneLine(QString::fromUtf8(row.words))))
            missing << QStringLiteral("%1: kSteps quotes words the page no longer has: %2")
                           .arg(page, row.words);
    for (const Replacement& row : kSubstitutions)
        if (isOnPage(row, page) && !everything.contains(QString::fromUtf8(row.text)))
            missing << QStringLiteral("%1: kSubstitutions replaces what no command has: %2")
                           .arg(page, row.text);
    for (const Replacement& row : kShownPatterns)
        if (isOnPage(row, page) && !shown.join(u'\n').contains(QString::fromUtf8(row.text)))
            missing << QStringLiteral("%1: kShownPatterns matches what no output shows: %2")
                           .arg(page, row.text);
    for (const ProfileTarget& row : kProfileTargets)
        if (isOnPage(row, page) && !hasProfile)
            missing << QStringLiteral("%1: kProfileTargets, and the page has no profile").arg(page);
    return missing;
}

// Of each table, the pages its rows name: every one is a page of kPages.
QStringList rowsOfNoPage() {
    QStringList pages;
    for (const char* page : kPages)
        pages << QString::fromLatin1(page);
    QStringList strays;
    const auto check = [&](const char* table, const auto& rows) {
        for (const auto& row : rows)
            if (!pages.contains(QString::fromLatin1(row.page)))
                strays << QStringLiteral("%1 names %2, no page of the test").arg(table, row.page);
    };
    check("kNotRun", kNotRun);
    check("kAsRoot", kAsRoot);
    check("kSubstitutions", kSubstitutions);
    check("kPrinted", kPrinted);
    check("kStatuses", kStatuses);
    check("kUnchecked", kUnchecked);
    check("kShownPatterns", kShownPatterns);
    check("kProfileTargets", kProfileTargets);
    check("kSteps", kSteps);
    return strays;
}

} // namespace

class TestGuides : public QObject {
    Q_OBJECT

    const QString sandboxProblem_;
    QTemporaryDir dir_;
    Machine machine_;

public:
    explicit TestGuides(QString sandboxProblem) : sandboxProblem_(std::move(sandboxProblem)) {}

private:
    // The user of the pages: nobody, with its home in the test's folder and in the group
    // dialout, in the sandbox's own /etc/passwd and /etc/group.
    void prepareMachine() {
        QVERIFY(dir_.isValid());
        QVERIFY(::chmod(QFile::encodeName(dir_.path()).constData(), 0755) == 0);
        const passwd* nobody = ::getpwnam("nobody");
        QVERIFY(nobody);
        machine_.uid = nobody->pw_uid;
        machine_.gid = nobody->pw_gid;
        machine_.user = QString::fromLocal8Bit(nobody->pw_name);
        machine_.sources = QStringLiteral(KRV_SOURCE_DIR);
        machine_.bin = QCoreApplication::applicationDirPath();
        machine_.work = dir_.path();
        machine_.home = dir_.filePath("home");
        QVERIFY(QDir().mkpath(machine_.home));
        QVERIFY(giveTo(machine_, machine_.home));
        const QByteArray user = machine_.user.toLocal8Bit();
        QString error =
            coverFile("/etc/passwd", dir_.filePath("passwd"),
                      withHome(readFile("/etc/passwd"), user, QFile::encodeName(machine_.home)));
        if (error.isEmpty())
            error = coverFile("/etc/group", dir_.filePath("group"),
                              withMember(readFile("/etc/group"), "dialout", user));
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

private slots:
    void initTestCase() {
        if (sandboxProblem_.isEmpty())
            prepareMachine();
    }

    // The forms of a page its reader meets, read by the rules of GuidePage.h.
    void readsThePage_data() {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QStringList>("commands"); // each: line|text|note|shown lines joined by ¶
        QTest::addColumn<QStringList>("contents"); // each: line|kind
        QTest::newRow("a terminal with output and a note")
            << QString("Text:\n\n    $ krvctl info /dev/pts/4   # the service page\n    Model: "
                       "KRV-310\n"
                       "    ...\n    $ krvctl ports\n\nMore.\n")
            << QStringList{"3|krvctl info /dev/pts/4|the service page|Model: KRV-310¶...",
                           "6|krvctl ports||"}
            << QStringList{};
        QTest::newRow("commands, a continued line, a # inside quotes")
            << QString("```\nfor n in 2 3; do krvsim --tcp 127.0.0.$n:62002 & done\n"
                       "ansible-playbook x.yml \\\n    -e '{\"a\": \"#1\"}'   # twice\n```\n")
            << QStringList{"2|for n in 2 3; do krvsim --tcp 127.0.0.$n:62002 & done||",
                           "3|ansible-playbook x.yml \\\n    -e '{\"a\": \"#1\"}'|twice|"}
            << QStringList{};
        QTest::newRow("a list item's block and an assignment before the program")
            << QString(
                   "1. **Step.** Do:\n   more text:\n\n       LANG=C krvctl info x\n\n   After.\n")
            << QStringList{"4|LANG=C krvctl info x||"} << QStringList{};
        QTest::newRow("a number at the start of a line inside a paragraph")
            << QString("Port\n62002. Each:\n\n    $ krvctl ports\n")
            << QStringList{"4|krvctl ports||"} << QStringList{};
        QTest::newRow("four columns inside a list item are text")
            << QString("- item text\n\n    continued item text with `krvctl info x`\n")
            << QStringList{"3|krvctl info x||"} << QStringList{};
        QTest::newRow("file contents")
            << QString(
                   "    [set2.printer]\n    serial_speed = 9600\n\n```yaml\ntills:\n  hosts: {}\n"
                   "```\n\n      <Limit Pause-Printer>\n      </Limit>\n\n```\n"
                   "serial:NAME[@BAUD]   ttyUSB0\n```\n\n```\nTASK [Write]\nok: [h]\n```\n\n"
                   "    {\"a\": 1}\n")
            << QStringList{}
            << QStringList{"1|Ini", "5|Yaml", "9|Directives", "13|Text", "17|Text", "21|Json"};
        QTest::newRow("inline code: commands, names, shorthands")
            << QString(
                   "Run `build/bin/krvctl scan serial` or `sudo usermod -aG dialout $USER`; "
                   "not `krvctl`,\n`--json`, `krvctl get`, `sudo -E`, `krvctl set … --dry-run`, "
                   "`krvctl flash IMAGE TARGET... --json`,\n`print_width = 512`, `factory "
                   "tcp:x set1`; but `krvctl factory\nTARGET set1`.\n")
            << QStringList{"1|build/bin/krvctl scan serial||", "1|sudo usermod -aG dialout $USER||",
                           "3|krvctl factory TARGET set1||"}
            << QStringList{};
    }
    void readsThePage() {
        QFETCH(QString, markdown);
        QFETCH(QStringList, commands);
        QFETCH(QStringList, contents);
        QStringList readCommands, readContents;
        const char* const kinds[] = {"Ini", "Directives", "Json", "Yaml", "Text"};
        for (const PageItem& item : readGuidePage(markdown)) {
            if (const auto* command = std::get_if<PageCommand>(&item))
                readCommands << QStringLiteral("%1|%2|%3|%4")
                                    .arg(command->line)
                                    .arg(command->text, command->note,
                                         command->shown.join(QStringLiteral("¶")));
            else
                readContents << QStringLiteral("%1|%2")
                                    .arg(std::get<PageContent>(item).line)
                                    .arg(kinds[int(std::get<PageContent>(item).kind)]);
        }
        QCOMPARE(readCommands, commands);
        QCOMPARE(readContents, contents);
    }

    // Every row of every table matches its page: neither can change without the other.
    void tablesMatchThePages() {
        QStringList problems = rowsOfNoPage();
        if (qEnvironmentVariableIsSet("KRV_GUIDES_LIST")) // the commands as rows name them
            for (const char* page : kPages)
                for (const PageItem& item :
                     readGuidePage(QString::fromUtf8(readFile(pagePath(page)))))
                    if (const auto* command = std::get_if<PageCommand>(&item))
                        qInfo("%s:%d: %s", page, command->line, qPrintable(commandKey(*command)));
        for (const char* page : kPages)
            problems << rowsNotOnPage(QString::fromLatin1(page));
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
    }

    void guide_data() {
        QTest::addColumn<QString>("page");
        for (const char* page : kPages)
            QTest::newRow(page) << QString::fromLatin1(page);
    }
    // The page's commands in page order, in a scene of their own: every one run as it stands
    // or listed in kNotRun, its status and shown output as the page gives them.
    void guide() {
        QFETCH(QString, page);
        if (!sandboxProblem_.isEmpty() && ::geteuid() != 0)
            QSKIP(qPrintable("the guides run in a sandbox, and there is none: " + sandboxProblem_));
        QVERIFY2(sandboxProblem_.isEmpty(), qPrintable(sandboxProblem_));
        PageRun run(machine_, page);
        run.setUpScene();
        for (const PageItem& item : readGuidePage(QString::fromUtf8(readFile(pagePath(page)))))
            run.take(item);
        run.endScene();
        qInfo("%s", qPrintable(run.summary()));
        for (const QString& failure : run.failures()) // whole: a check's message is cut short
            qWarning("%s", qPrintable(failure));
        QVERIFY2(run.failures().isEmpty(),
                 qPrintable(QStringLiteral("%1 failures, each above").arg(run.failures().size())));
    }
};

int main(int argc, char** argv) {
    // First, while the program has one thread; the sources and this program's build stay seen.
    const QString sandboxProblem =
        enterSandbox({QStringLiteral(KRV_SOURCE_DIR),
                      QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath()});
    prepareTestEnvironment();
    QCoreApplication app(argc, argv);
    TestGuides test(sandboxProblem);
    return QTest::qExec(&test, argc, argv);
}

#include "test_guides.moc"
