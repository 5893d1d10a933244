// The journal of paused printer queues and the whole-file writes under it, on real files in a
// temporary folder: the line format byte for byte, owners told apart by start time, atomic
// replacement that keeps or sets the file's mode, and links planted under the file's name
// refused rather than followed.

#include "TestMain.h"

#include "TestFiles.h"
#include "queues/PausedQueueJournal.h"
#include "queues/StateFile.h"
#include "toolkit/core/Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Only formatLine uses it, as an owner's third field; the expected line there spells the same text
// out, so the two must change together.
const char kBootId[] = "57bd5ab3-6db6-4614-a56e-6d49795bf391";

// It uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// bits, and a failed lstat gives mode_t(-1), which no masked mode can equal, so a missing file
// fails the comparison.
mode_t modeOf(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777
                                                                    : mode_t(-1);
}

// Encodes the name as QFile does, so that Qt and the functions under test reach the same file.
std::string bytesOf(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

} // namespace

// The tests share one temporary folder, which init empties each time, so none may count on files
// left by another.
class TestPausedQueueJournal : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;

    QString path(const char* name) const { return dir_.filePath(QString::fromLatin1(name)); }

private slots:
    // Qt Test runs this before each test function and again before each data row, which is why
    // rows can reuse names such as "settings.INI" or "real".
    void init() {
        QVERIFY(dir_.isValid());
        // Hidden and System make the listing include leftover dot files and dangling links.
        // Removal as a file comes first because it unlinks a link to a folder itself; only a real
        // folder falls through to removeRecursively.
        for (const QString& name :
             QDir(dir_.path())
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System))
            QVERIFY(QFile::remove(dir_.filePath(name)) ||
                    QDir(dir_.filePath(name)).removeRecursively());
    }

    // Fixes the order on disk: pid, start time, boot id, queue, single blanks between them and a
    // newline at the end. The parser is given the line without that newline.
    void formatLine() {
        const PausedQueueEntry entry{{4711, 912345, kBootId}, "Receipt"};
        QCOMPARE(FormatJournalLine(entry),
                 std::string("4711 912345 57bd5ab3-6db6-4614-a56e-6d49795bf391 Receipt\n"));
        QCOMPARE(ParseJournalLine("4711 912345 57bd5ab3-6db6-4614-a56e-6d49795bf391 Receipt"),
                 std::optional<PausedQueueEntry>(entry));
    }

    // The refused rows mostly spoil one part of the valid "1 2 b Receipt". The boot id "b" is
    // accepted, so the parser asks for no particular shape there.
    void parseLine_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QByteArray>("queue");
        QTest::newRow("queue with dashes and dots")
            << QByteArray("1 2 b Receipt-2.front") << true << QByteArray("Receipt-2.front");
        QTest::newRow("empty") << QByteArray("") << false << QByteArray();
        QTest::newRow("three fields") << QByteArray("1 2 b") << false << QByteArray();
        // Differs from the row above only by the trailing blank: the fourth field is there but
        // empty.
        QTest::newRow("empty queue name") << QByteArray("1 2 b ") << false << QByteArray();
        QTest::newRow("queue name with a blank")
            << QByteArray("1 2 b Re ceipt") << false << QByteArray();
        QTest::newRow("pid not a number") << QByteArray("x 2 b Receipt") << false << QByteArray();
        QTest::newRow("pid zero") << QByteArray("0 2 b Receipt") << false << QByteArray();
        QTest::newRow("negative pid") << QByteArray("-5 2 b Receipt") << false << QByteArray();
        // The usual library conversions accept a leading plus sign, so a parser built on them has
        // to refuse it on its own.
        QTest::newRow("start time with a sign")
            << QByteArray("1 +2 b Receipt") << false << QByteArray();
        // Exactly one blank separates fields; a splitter that merged blanks would let this line
        // through.
        QTest::newRow("double blank") << QByteArray("1  2 b Receipt") << false << QByteArray();
        QTest::newRow("carriage return") << QByteArray("1 2 b Receipt\r") << false << QByteArray();
    }
    void parseLine() {
        QFETCH(QByteArray, line);
        QFETCH(bool, valid);
        QFETCH(QByteArray, queue);
        const auto entry = ParseJournalLine(line.toStdString());
        // QCOMPARE returns from the test when it fails, so the entry is dereferenced below only
        // once it is known to exist.
        QCOMPARE(entry.has_value(), valid);
        if (valid)
            QCOMPARE(QByteArray::fromStdString(entry->queue), queue);
    }

    // An owner is a pid, a start time and a boot id together. Starting from our own, which counts
    // as running, the test changes one of the last two at a time and expects a "no" although the
    // pid is alive.
    void ownerIsThisProcessWhileItRuns() {
        const auto me = CurrentQueueOwner();
        QVERIFY(me.has_value());
        QCOMPARE(me->pid, (long long)::getpid());
        QVERIFY(QueueOwnerIsRunning(*me));
        QueueOwner later = *me;
        ++later.startTicks; // our pid, another process: the one that got it after we died
        QVERIFY(!QueueOwnerIsRunning(later));
        QueueOwner otherBoot = *me;
        // Start times count from boot, so the same pid and start time can come up again after a
        // reboot; the boot id tells them apart.
        otherBoot.bootId = "00000000-0000-0000-0000-000000000000";
        QVERIFY(!QueueOwnerIsRunning(otherBoot));
    }

    void ownerGoneOnceItExited() {
        QProcess child;
        // exec turns the shell into cat under the same pid and start time, and cat then waits on
        // its input until the test closes it.
        child.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exec cat")});
        QVERIFY(child.waitForStarted());
        // The child's start time, as the journal would have recorded it.
        QFile stat(QStringLiteral("/proc/%1/stat").arg(child.processId()));
        QVERIFY(stat.open(QIODevice::ReadOnly));
        const QByteArray fields = stat.readAll();
        // The program name in parentheses may itself hold blanks or ')', so splitting starts two
        // characters past the last ')'. Index 0 is then field 3 of the line, and index 19 is field
        // 22, the start time.
        const QList<QByteArray> afterName = fields.mid(fields.lastIndexOf(')') + 2).split(' ');
        const QueueOwner owner{child.processId(), afterName.at(19).toULongLong(),
                               CurrentQueueOwner()->bootId};
        // Shows that the owner built by hand matches a live process; without this, the check after
        // the exit would also pass for a wrongly read start time.
        QVERIFY(QueueOwnerIsRunning(owner));
        child.closeWriteChannel();
        // Waiting also reaps the child, which would otherwise keep its /proc entry as a zombie.
        QVERIFY(child.waitForFinished());
        QVERIFY(!QueueOwnerIsRunning(owner));
    }

    // Neither "state" nor "krvconfig" exists at first, so the first Record has to create both
    // levels as well as the journal.
    void recordAndForget() {
        CPausedQueueJournal journal(bytesOf(path("state/krvconfig")));
        QVERIFY(journal.Record("Receipt"));
        QVERIFY(journal.Record("kiosk"));
        QVERIFY(journal.Record("Receipt")); // already there: one line
        const auto me = *CurrentQueueOwner();
        QCOMPARE(readFile(path("state/krvconfig/paused-queues")),
                 QByteArray::fromStdString(FormatJournalLine({me, "Receipt"}) +
                                           FormatJournalLine({me, "kiosk"})));
        QCOMPARE(modeOf(path("state/krvconfig")), mode_t(0700));
        QCOMPARE(modeOf(path("state/krvconfig/paused-queues")), mode_t(0600));
        // The entries are there, but their owner is this running process, so they are not orphans.
        QVERIFY(journal.OrphanedEntries().empty());

        QVERIFY(journal.Forget("Receipt"));
        QCOMPARE(readFile(path("state/krvconfig/paused-queues")),
                 QByteArray::fromStdString(FormatJournalLine({me, "kiosk"})));
        QVERIFY(journal.Forget("kiosk"));
        // Forgetting the last entry removes the file instead of leaving an empty one.
        QVERIFY(!QFile::exists(path("state/krvconfig/paused-queues")));
    }

    void otherOwnersLinesAreKept() {
        // The pid lies above the highest Linux allows and the boot id is not this boot's, so this
        // owner counts as gone.
        const QByteArray stranger = "999999999 1 00000000-0000-0000-0000-000000000000 Spare\n";
        QVERIFY(QDir().mkpath(path("j")));
        // The second line does not parse: it is not counted as an orphan, and it is gone once the
        // journal has been rewritten, while the stranger's valid line stays.
        writeFile(path("j/paused-queues"), stranger + "not a line\n");
        CPausedQueueJournal journal(bytesOf(path("j")));
        QCOMPARE(journal.OrphanedEntries().size(), size_t(1));
        QVERIFY(journal.Record("Receipt"));
        QVERIFY(journal.Forget("Spare")); // not ours: our Forget leaves it
        QCOMPARE(readFile(path("j/paused-queues")),
                 stranger + QByteArray::fromStdString(
                                FormatJournalLine({*CurrentQueueOwner(), "Receipt"})));
        // Unlike Forget, ForgetEntries removes the entries it is handed even when they belong to
        // another owner; our "Receipt" line is the one that remains.
        QVERIFY(journal.ForgetEntries(journal.OrphanedEntries()));
        QCOMPARE(journal.Entries().size(), size_t(1));
    }

    void linkPlantedAsJournalIsNotFollowed() {
        QVERIFY(QDir().mkpath(path("j")));
        writeFile(path("precious"), "keep me\n");
        QVERIFY(QFile::link(path("precious"), path("j/paused-queues")));
        CPausedQueueJournal journal(bytesOf(path("j")));
        QVERIFY(!journal.Record("Receipt"));
        QVERIFY(journal.Entries().empty());
        QCOMPARE(readFile(path("precious")), QByteArray("keep me\n"));
        // The link is still a link, so Record did not put a new file in its place either.
        QVERIFY(QFileInfo(path("j/paused-queues")).isSymLink());
    }

    // Lines planted for root to act on, or a journal that could be swapped under it: a folder or
    // journal that is a link, someone else's or writable by others is neither read nor written,
    // and neither is a journal beyond 1 MB.
    void untrustedOrOversizedJournalIsRefused_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("folder writable by others") << "open folder";
        QTest::newRow("folder is a link") << "linked folder";
        QTest::newRow("journal of another user") << "strangers journal";
        QTest::newRow("journal writable by others") << "open journal";
        QTest::newRow("journal over 1 MB") << "large journal";
    }
    // Each row starts from a private folder and journal with their modes set explicitly, whatever
    // the umask, and then spoils one property, so a refusal can only come from that property.
    void untrustedOrOversizedJournalIsRefused() {
        QFETCH(QString, kind);
        // A well-formed line with a dead owner: if the journal were read, it would appear in both
        // lists, so empty lists mean a refusal and not a parse failure.
        const QByteArray planted = "999999999 1 00000000-0000-0000-0000-000000000000 Spare\n";
        QVERIFY(QDir().mkpath(path("real")));
        ::chmod(QFile::encodeName(path("real")).constData(), 0700);
        QByteArray contents = planted;
        // The valid 55-byte line stays in front, so the file is 55 bytes over the limit and its
        // size is the only thing wrong with it.
        if (kind == "large journal")
            contents += QByteArray(files::kTextFileLimit, '#');
        writeFile(path("real/paused-queues"), contents);
        ::chmod(QFile::encodeName(path("real/paused-queues")).constData(), 0600);
        QString folder = path("real");
        if (kind == "open folder") {
            ::chmod(QFile::encodeName(folder).constData(), 0777);
        } else if (kind == "linked folder") {
            QVERIFY(QFile::link(folder, path("j")));
            folder = path("j");
        } else if (kind == "strangers journal") {
            // Only root may give a file away; other users skip this row.
            if (::geteuid() != 0)
                QSKIP("needs root to give the journal away");
            QCOMPARE(
                ::chown(QFile::encodeName(path("real/paused-queues")).constData(), 65534, 65534),
                0);
        } else if (kind == "open journal") {
            ::chmod(QFile::encodeName(path("real/paused-queues")).constData(), 0666);
        }
        CPausedQueueJournal journal(bytesOf(folder));
        QVERIFY(journal.Entries().empty());
        QVERIFY(journal.OrphanedEntries().empty());
        QVERIFY(!journal.Record("Receipt"));
        // Reads by the real path, in the linked row too, to show that the refused Record left
        // every byte alone.
        QCOMPARE(readFile(path("real/paused-queues")), contents);
    }

    // Root's journal outlives a reboot, whatever the environment says.
    void rootJournalIsUnderVarLib() {
        if (::geteuid() != 0)
            QSKIP("the rule is root's");
        // A null result means the variable was unset, which differs from empty, and decides below
        // between unsetting and setting it. The restore comes before the comparison, since a
        // failing QCOMPARE would return and leave the changed value to later tests.
        const QByteArray saved = qgetenv("XDG_STATE_HOME");
        qputenv("XDG_STATE_HOME", "/home/op/.local/state");
        const std::string folder = DefaultJournalFolder();
        saved.isNull() ? qunsetenv("XDG_STATE_HOME") : qputenv("XDG_STATE_HOME", saved);
        QCOMPARE(folder, std::string("/var/lib/krvconfig"));
    }

    // The mode passed in counts only when there is no old file: an old 0640 with 0600 asked for
    // stays 0640.
    void replaceWhole_data() {
        QTest::addColumn<int>("oldMode"); // -1: no old file
        QTest::addColumn<int>("newFileMode");
        QTest::addColumn<int>("expectedMode");
        QTest::newRow("new file, private") << -1 << 0600 << 0600;
        QTest::newRow("new file, readable") << -1 << 0644 << 0644;
        QTest::newRow("old file keeps its mode") << 0640 << 0600 << 0640;
    }
    void replaceWhole() {
        QFETCH(int, oldMode);
        QFETCH(int, newFileMode);
        QFETCH(int, expectedMode);
        const QString target = path("settings.INI");
        if (oldMode >= 0) {
            writeFile(target, "old\n");
            QVERIFY(::chmod(QFile::encodeName(target).constData(), mode_t(oldMode)) == 0);
        }
        // A fixed mask keeps the outcome independent of the caller's: 022 takes nothing from 0600
        // or 0644. It is put back before the first check that could return early.
        const mode_t oldMask = ::umask(022);
        const bool replaced =
            statefile::ReplaceWhole(bytesOf(target), "new\n", mode_t(newFileMode));
        ::umask(oldMask);
        QVERIFY(replaced);
        QCOMPARE(readFile(target), QByteArray("new\n"));
        QCOMPARE(modeOf(target), mode_t(expectedMode));
        // Nothing but the file itself is left in the folder.
        QCOMPARE(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{"settings.INI"});
    }

    void replaceRefusesWhatIsNotAPlainFile_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("link to a file") << "link";
        QTest::newRow("dangling link") << "dangling";
        QTest::newRow("folder") << "folder";
        QTest::newRow("missing folder") << "missing";
    }
    // The target is in turn a link, a dangling link, a folder, or a name in a folder that does not
    // exist; reading and replacing must both refuse, and "precious" must keep its contents.
    void replaceRefusesWhatIsNotAPlainFile() {
        QFETCH(QString, kind);
        QString target = path("settings.INI");
        writeFile(path("precious"), "keep me\n");
        if (kind == "link")
            QVERIFY(QFile::link(path("precious"), target));
        else if (kind == "dangling")
            QVERIFY(QFile::link(path("created-through-link"), target));
        else if (kind == "folder")
            QVERIFY(QDir().mkpath(target));
        else
            target = path("nowhere/settings.INI");
        std::string bytes;
        QVERIFY(statefile::ReadWhole(bytesOf(target), bytes) != statefile::ReadResult::read);
        QVERIFY(!statefile::ReplaceWhole(bytesOf(target), "new\n", 0600));
        QCOMPARE(readFile(path("precious")), QByteArray("keep me\n"));
        // Writing through the dangling link would have created this file.
        QVERIFY(!QFile::exists(path("created-through-link")));
        // Looks for leftover temporary files: "settings.INI" itself does not contain ".settings",
        // so the target is not counted.
        QCOMPARE(QDir(dir_.path())
                     .entryList(QDir::Files | QDir::Hidden | QDir::System)
                     .filter(QStringLiteral(".settings")),
                 QStringList{});
    }

    // A missing folder counts as missing, like a missing file, whereas a link or a folder under
    // the name is a failure. The enum travels as int, which needs no metatype of its own.
    void readWhole_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("result");
        QTest::newRow("file") << "file" << int(statefile::ReadResult::read);
        QTest::newRow("no file") << "none" << int(statefile::ReadResult::missing);
        QTest::newRow("no folder") << "nofolder" << int(statefile::ReadResult::missing);
        QTest::newRow("link") << "link" << int(statefile::ReadResult::failed);
        QTest::newRow("folder") << "folder" << int(statefile::ReadResult::failed);
    }
    void readWhole() {
        QFETCH(QString, kind);
        QFETCH(int, result);
        QString target = path("f");
        writeFile(path("precious"), "secret\n");
        if (kind == "file")
            writeFile(target, "a\nb\n");
        else if (kind == "nofolder")
            target = path("nowhere/f");
        else if (kind == "link")
            QVERIFY(QFile::link(path("precious"), target));
        else if (kind == "folder")
            QVERIFY(QDir().mkpath(target));
        // Filled beforehand to show that a read that finds nothing or fails also empties the
        // buffer, so a caller cannot take old bytes for the file's.
        std::string bytes = "stale";
        QCOMPARE(int(statefile::ReadWhole(bytesOf(target), bytes)), result);
        QCOMPARE(bytes, std::string(kind == "file" ? "a\nb\n" : ""));
    }
};

// The moc include after this has to stay below the class: Q_OBJECT is used in a .cpp file, and the
// generated code needs the full class definition.
KRV_TEST_MAIN(TestPausedQueueJournal)
#include "test_paused_queue_journal.moc"
