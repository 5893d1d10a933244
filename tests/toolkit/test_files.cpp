// Reading files from outside (only regular ones, only up to a limit, a FIFO never opened) and
// replacing kept files whole or not at all, on real files in a temporary folder.

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <sys/resource.h>
#include <sys/stat.h>

#include "TestFiles.h"
#include "TestMain.h"
#include "toolkit/core/Files.h"

Q_DECLARE_METATYPE(files::ReadProblem)

class FilesTest : public QObject {
    Q_OBJECT
private slots:
    void readRefusesWhatIsNotARegularFile_data();
    void readRefusesWhatIsNotARegularFile();
    void readTakesARegularFileUpToTheLimit();
    void saveReplacesTheFileWholeAndKeepsItsMode();
    void saveBeyondTheSizeLimitKeepsTheOldFile();
};

void FilesTest::readRefusesWhatIsNotARegularFile_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error");
    QTest::addColumn<files::ReadProblem>("problem");
    QTest::newRow("fifo") << "fifo"
                          << "not a regular file" << files::ReadProblem::not_regular_file;
    QTest::newRow("directory") << "directory"
                               << "not a regular file" << files::ReadProblem::not_regular_file;
    QTest::newRow("device") << "device"
                            << "not a regular file" << files::ReadProblem::not_regular_file;
    QTest::newRow("missing") << "missing"
                             << "No such file or directory" << files::ReadProblem::cannot_open;
}

void FilesTest::readRefusesWhatIsNotARegularFile() {
    QFETCH(QString, kind);
    QFETCH(QString, error);
    QFETCH(files::ReadProblem, problem);
    QTemporaryDir folder;
    QString path = folder.filePath("input");
    if (kind == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (kind == "directory")
        QVERIFY(QDir(folder.path()).mkdir("input"));
    else if (kind == "device")
        path = "/dev/zero"; // would never end

    QElapsedTimer clock;
    clock.start();
    const files::ReadResult result = files::readRegularFile(path);
    QVERIFY(!result.bytes);
    QCOMPARE(result.error, error);
    QCOMPARE(result.problem, problem);
    // The same checks without the read: nothing is left open.
    const files::OpenResult opened = files::openRegularFile(path, 100);
    QCOMPARE(opened.fd, -1);
    QCOMPARE(opened.problem, problem);
    QCOMPARE(opened.error, error);
    QVERIFY2(clock.elapsed() < 5000, "a FIFO with no writer must not be waited for");
}

void FilesTest::readTakesARegularFileUpToTheLimit() {
    QTemporaryDir folder;
    const QString path = folder.filePath("profile.ini");
    writeFile(path, QByteArray(100, 'x'));

    const files::ReadResult whole = files::readRegularFile(path, 100);
    QVERIFY2(whole.bytes, qPrintable(whole.error));
    QCOMPARE(*whole.bytes, QByteArray(100, 'x'));

    const files::ReadResult tooLarge = files::readRegularFile(path, 99);
    QVERIFY(!tooLarge.bytes);
    QCOMPARE(tooLarge.error, QString("larger than 99 bytes"));
    QCOMPARE(tooLarge.problem, files::ReadProblem::too_large);
    QCOMPARE(files::openRegularFile(path, 99).problem, files::ReadProblem::too_large);
}

void FilesTest::saveReplacesTheFileWholeAndKeepsItsMode() {
    QTemporaryDir folder;
    const QString path = folder.filePath("kept.ini");
    writeFile(path, "old contents\n");
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0600), 0);

    // An empty error text means that the save succeeded.
    QCOMPARE(files::saveWhole(path, "new\n"), QString());
    QCOMPARE(readFile(path), QByteArray("new\n"));
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    QCOMPARE(int(info.st_mode & 07777), 0600);
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList{"kept.ini"});
}

void FilesTest::saveBeyondTheSizeLimitKeepsTheOldFile() {
    QTemporaryDir folder;
    const QString path = folder.filePath("kept.ini");
    writeFile(path, "old contents\n");

    // A write beyond RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. With the
    // signal ignored the write fails with EFBIG instead, the error compared below.
    files::ignoreFileSizeSignal();
    rlimit saved{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays, so that an unprivileged process may
    // raise the soft one again. The 65536 bytes saved below are far beyond 4096.
    small.rlim_cur = 4096;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const QString error = files::saveWhole(path, QByteArray(64 * 1024, 'x'));
    // The limit is restored before the result is checked: a failing QCOMPARE returns at once and
    // would leave the limit on for the rest of the program.
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &saved), 0);

    QCOMPARE(error, QString::fromLocal8Bit(strerror(EFBIG)));
    QCOMPARE(readFile(path), QByteArray("old contents\n"));
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList{"kept.ini"});
}

KRV_TEST_MAIN(FilesTest)
#include "test_files.moc"
