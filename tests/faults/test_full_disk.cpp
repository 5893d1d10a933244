// Every file the suite keeps (a profile from krvctl get -o, the configurator's settings, the
// journal of paused printer queues, the emulator's state and firmware output), written onto a
// full file system and past the file size limit: the write fails and says why, the old file
// stays byte for byte, and no temporary file is left beside it.
//
// The full file system is a small tmpfs mounted for the test (needs root); the size limit is
// RLIMIT_FSIZE, with SIGXFSZ at its default for krvctl as a shell leaves it.

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "EmulatorSupport.h"
#include "ProgramRun.h"
#include "TestFiles.h"
#include "TestMain.h"
#include "queues/PausedQueueJournal.h"
#include "sim/Sim.h"
#include "sim/StateFile.h"
#include "toolkit/core/Files.h"
#include "toolkit/core/IniFile.h"

namespace {

constexpr int kProgramDeadlineMs = 60000;
constexpr char kFullDiskSize[] = "size=256k";
// Smaller than every new file the rows write, larger than every old one.
constexpr rlim_t kFileSizeLimit = 1000;

enum class Writer { profile, settings, journal, emulatorState, firmwareOutput };
enum class Constraint { fullDisk, sizeLimit };

const char* fileNameOf(Writer writer) {
    switch (writer) {
    case Writer::profile:
        return "shop.ini";
    case Writer::settings:
        return "krvconfig.INI";
    case Writer::journal:
        return "paused-queues";
    case Writer::emulatorState:
        return "printer.state";
    case Writer::firmwareOutput:
        return "firmware.bin";
    }
    return "";
}

// Fills the file system of `folder` until it has no block left.
bool fill(const QString& folder) {
    QFile filler(folder + "/filler");
    if (!filler.open(QIODevice::WriteOnly))
        return false;
    const QByteArray block(4096, 'f');
    while (filler.write(block) == block.size() && filler.flush()) {
    }
    filler.close();
    return true;
}

QStringList entriesOf(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

} // namespace

Q_DECLARE_METATYPE(Writer)
Q_DECLARE_METATYPE(Constraint)

class FullDiskTest : public QObject {
    Q_OBJECT

    QTemporaryDir mountPoint_;
    bool mounted_ = false;
    std::unique_ptr<krvsim::Emulator> printer_;

    QString krvctlTarget() const {
        return QStringLiteral("tcp:%1:%2")
            .arg(QString::fromStdString(printer_->TcpHost()))
            .arg(printer_->TcpPort());
    }

    // Runs krvctl get -o `path`, past the size limit when asked; its failure text, or empty when
    // it said it succeeded.
    QString runGet(const QString& path, Constraint constraint) {
        QProcess process;
        process.setProcessEnvironment(krvtest::withoutDisplay());
        process.setChildProcessModifier([constraint] {
            std::signal(SIGXFSZ, SIG_DFL); // as a shell leaves it: krvctl must ignore it itself
            if (constraint == Constraint::sizeLimit) {
                const rlimit small{kFileSizeLimit, kFileSizeLimit};
                ::setrlimit(RLIMIT_FSIZE, &small);
            }
        });
        process.start(krvtest::krvctlBinary(), {"get", krvctlTarget(), "-o", path});
        const krvtest::Run run = krvtest::finish(process, kProgramDeadlineMs);
        if (run.status == 0)
            return {};
        if (run.status != 1)
            return "unexpected ending: " + krvtest::describe(run);
        return QString::fromLocal8Bit(run.err);
    }

    // Puts the old file in place (and what the writer needs beside it).
    void writeOld(Writer writer, const QString& folder) {
        const QString path = folder + '/' + fileNameOf(writer);
        if (writer == Writer::journal)
            QVERIFY(CPausedQueueJournal(folder.toStdString()).Record("Old"));
        else
            writeFile(path, "old contents\n");
    }

    // Writes the new file; why it failed, or empty when the writer said it succeeded.
    QString writeNew(Writer writer, const QString& folder, Constraint constraint) {
        const QString path = folder + '/' + fileNameOf(writer);
        std::string error;
        switch (writer) {
        case Writer::profile:
            return runGet(path, constraint);
        case Writer::settings: {
            TIniFile ini(path);
            return ini.WriteString("CONFIG", "ETHER_IP", QString(4096, 'x')) ? QString()
                                                                             : ini.ErrorReason();
        }
        case Writer::journal: {
            // A queue name longer than the size limit: the first line that does not fit.
            CPausedQueueJournal journal(folder.toStdString());
            return journal.Record(std::string(2 * kFileSizeLimit, 'Q'))
                       ? QString()
                       : QStringLiteral("not recorded");
        }
        case Writer::emulatorState:
            if (krvsim::saveStateFile(path.toStdString(), krvsim::StoredRecords{}, error))
                return {};
            return QString::fromStdString(error);
        case Writer::firmwareOutput:
            if (krvsim::writeFileAtomically(path.toStdString(),
                                            std::vector<std::uint8_t>(64 * 1024, 0x5A), error))
                return {};
            return QString::fromStdString(error);
        }
        return {};
    }

    // Runs `write` with the file size limit on this process, SIGXFSZ ignored.
    template <typename Write> QString underSizeLimit(Write write) {
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small = saved;
        small.rlim_cur = kFileSizeLimit;
        ::setrlimit(RLIMIT_FSIZE, &small);
        const QString error = write();
        ::setrlimit(RLIMIT_FSIZE, &saved);
        return error;
    }

private slots:
    void initTestCase() {
        files::ignoreFileSizeSignal();
        krvsim::SimOptions options;
        options.tcp = true;
        options.tcpPort = 0;
        options.bootPort = 0;
        printer_ = std::make_unique<krvsim::Emulator>(options);
        QVERIFY(startEmulator(*printer_));
        QVERIFY(mountPoint_.isValid());
        mounted_ = ::mount("tmpfs", QFile::encodeName(mountPoint_.path()).constData(), "tmpfs", 0,
                           kFullDiskSize) == 0;
    }
    void cleanupTestCase() {
        if (mounted_)
            ::umount(QFile::encodeName(mountPoint_.path()).constData());
    }

    void failedWriteKeepsTheOldFileAndSaysWhy_data() {
        QTest::addColumn<Writer>("writer");
        QTest::addColumn<Constraint>("constraint");
        const std::pair<const char*, Writer> writers[] = {
            {"krvctl get -o", Writer::profile},
            {"settings", Writer::settings},
            {"journal", Writer::journal},
            {"emulator state", Writer::emulatorState},
            {"emulator firmware output", Writer::firmwareOutput},
        };
        for (const auto& [name, writer] : writers) {
            QTest::addRow("%s, full disk", name) << writer << Constraint::fullDisk;
            QTest::addRow("%s, size limit", name) << writer << Constraint::sizeLimit;
        }
    }
    void failedWriteKeepsTheOldFileAndSaysWhy() {
        QFETCH(Writer, writer);
        QFETCH(Constraint, constraint);
        QTemporaryDir ordinary;
        QString folder = ordinary.path();
        if (constraint == Constraint::fullDisk) {
            if (!mounted_)
                QSKIP("cannot mount a tmpfs here (needs root and the right to mount)");
            folder = mountPoint_.path() + "/case";
            QDir(folder).removeRecursively();
            QFile::remove(mountPoint_.path() + "/filler");
            QVERIFY(QDir().mkpath(folder));
            ::chmod(QFile::encodeName(folder).constData(), 0700);
        }
        writeOld(writer, folder);
        const QString path = folder + '/' + fileNameOf(writer);
        const QByteArray old = readFile(path);
        const QStringList before = entriesOf(folder);
        if (constraint == Constraint::fullDisk)
            QVERIFY(fill(mountPoint_.path()));

        const QString why =
            constraint == Constraint::fullDisk
                ? writeNew(writer, folder, constraint)
                : underSizeLimit([&] { return writeNew(writer, folder, constraint); });

        QVERIFY2(!why.isEmpty(), "the write was reported as a success");
        QVERIFY2(!why.startsWith("unexpected ending"), qPrintable(why));
        if (writer != Writer::journal) // the journal's caller warns, the text is its own
            QVERIFY2(why.contains(QString::fromLocal8Bit(
                         std::strerror(constraint == Constraint::fullDisk ? ENOSPC : EFBIG))),
                     qPrintable(why));
        QCOMPARE(readFile(path), old);
        QCOMPARE(entriesOf(folder), before);
    }
};

KRV_TEST_MAIN(FullDiskTest)
#include "test_full_disk.moc"
