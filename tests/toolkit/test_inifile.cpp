// TIniFile: reading and writing settings files (names without regard to letter case, defaults for
// whatever is missing, other content kept, the file replaced whole), on real files in a temporary
// folder.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "TestFiles.h"
#include "TestMain.h"
#include "toolkit/core/IniFile.h"

namespace {

// The starting content of many rows. Tests of refused writes and of the hard link compare against
// it byte for byte.
const char kConfig[] = "[CONFIG]\n"
                       "INTERFACE_TYPE=1\n"
                       "COM_PORT=ttyS1\n"
                       "BAUD_RATE=9600\n";

// A name that exists but that nobody can open, not even root: a local socket's file.
// Returns the socket, which keeps the name alive until closed.
int makeSocketFile(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    // The name must leave room for a terminating zero in sun_path, hence >= and not >. The zeroed
    // address supplies that zero.
    if (fd < 0 || size_t(name.size()) >= sizeof(address.sun_path))
        return -1;
    memcpy(address.sun_path, name.constData(), size_t(name.size()));
    // It is bind() that creates the file. Closing the descriptor does not unlink it, so the test
    // itself or the next init() removes the name.
    return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? fd : -1;
}

// Asks the disk again after a refused write: a regular file put in the socket's place would give
// false.
bool isSocketFile(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Keeps the permission, set-id and sticky bits and drops the file type. A failed stat() gives 0,
// which matches none of the modes expected here.
mode_t fileMode(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

} // namespace

// All tests share one temporary folder, so a test that creates other names in it must remove them
// itself, or later folder listings will find them.
class TestIniFile : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;

    QString iniPath() const { return dir_.filePath(QStringLiteral("krvconfig.INI")); }

private slots:
    // QtTest calls this before each test function and before each data row, so every row starts
    // without an INI file. QFile::remove() does not take away a folder, so tests that put one at
    // this path remove it with rmdir().
    void init() {
        QVERIFY(dir_.isValid());
        QFile::remove(iniPath());
    }

    void readString_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        // The cells must have exactly the column types declared above, so the helper turns the
        // plain literals into QString.
        const auto row = [](const char* name, const QByteArray& file, const char* section,
                            const char* key, const char* expected) {
            QTest::newRow(name) << file << QString(section) << QString(key) << QString(expected);
        };
        const QByteArray config(kConfig);
        row("exact names", config, "CONFIG", "COM_PORT", "ttyS1");
        row("lower-case names", config, "config", "com_port", "ttyS1");
        row("mixed-case names", config, "Config", "Baud_Rate", "9600");
        row("lower-case file", "[config]\ncom_port=ttyUSB0\n", "CONFIG", "COM_PORT", "ttyUSB0");
        row("missing section", config, "OTHER", "COM_PORT", "<default>");
        row("missing key", config, "CONFIG", "ETHER_IP", "<default>");
        row("key of another section", "[OTHER]\nETHER_IP=10.0.0.1\n[CONFIG]\nCOM_PORT=ttyS1\n",
            "CONFIG", "ETHER_IP", "<default>");
        // A key that is present with nothing after the = gives an empty string; the default is
        // only for a key that is not there.
        row("empty value is not missing", "[CONFIG]\nCOM_PORT=\n", "CONFIG", "COM_PORT", "");
        row("blanks around names and value", "  [ CONFIG ]  \n  COM_PORT =  ttyS1  \n", "CONFIG",
            "COM_PORT", "ttyS1");
        // The line is split at the first = only: ETHER_IP=a=b gives the key ETHER_IP and the value
        // a=b.
        row("everything after the first =", "[CONFIG]\nETHER_IP=a=b\n", "CONFIG", "ETHER_IP",
            "a=b");
        row("CRLF line ends", "[CONFIG]\r\nCOM_PORT=ttyS1\r\n", "CONFIG", "COM_PORT", "ttyS1");
        // The three mark bytes stand directly before the bracket; taken as text, they would hide
        // the section header and the lookup would end in the default.
        row("byte-order mark", "\xEF\xBB\xBF[CONFIG]\nCOM_PORT=ttyS1\n", "CONFIG", "COM_PORT",
            "ttyS1");
        row("no final line break", "[CONFIG]\nCOM_PORT=ttyS1", "CONFIG", "COM_PORT", "ttyS1");
        row("comment is no entry", "[CONFIG]\n;COM_PORT=ttyS1\n", "CONFIG", "COM_PORT",
            "<default>");
        // [CONFIG] and [config] are the same name here, and the earlier one answers with ttyS1.
        row("first of a twice-named section",
            "[CONFIG]\nCOM_PORT=ttyS1\n[config]\nCOM_PORT=ttyS2\n", "CONFIG", "COM_PORT", "ttyS1");
        row("first of a twice-named key", "[CONFIG]\nCOM_PORT=ttyS1\ncom_port=ttyS2\n", "CONFIG",
            "COM_PORT", "ttyS1");
        row("UTF-8 text", "[CONFIG]\nETHER_IP=принтер.local\n", "CONFIG", "ETHER_IP",
            "принтер.local");
        row("empty file", "", "CONFIG", "COM_PORT", "<default>");
    }
    void readString() {
        QFETCH(QByteArray, file);
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        writeFile(iniPath(), file);
        // The default is a text that no row stores, so a fallback cannot be mistaken for a value
        // that was found.
        QCOMPARE(TIniFile(iniPath()).ReadString(section, key, "<default>"), expected);
    }

    void readMissingFile() {
        const TIniFile ini(iniPath());
        QCOMPARE(ini.ReadString("CONFIG", "COM_PORT", "ttyKRV0"), QString("ttyKRV0"));
        QCOMPARE(ini.ReadInteger("CONFIG", "INTERFACE_TYPE", 7), 7);
        QVERIFY(!QFile::exists(iniPath())); // reading creates nothing
    }

    void readUnreadable() {
        // A folder or a socket where the file should be reads as a missing file.
        QVERIFY(QDir().mkpath(iniPath()));
        QCOMPARE(TIniFile(iniPath()).ReadString("CONFIG", "COM_PORT", "x"), QString("x"));
        // The folder has to go first, because bind() fails on a name that already exists.
        QVERIFY(QDir().rmdir(iniPath()));
        const int socket = makeSocketFile(iniPath());
        QVERIFY(socket >= 0);
        QCOMPARE(TIniFile(iniPath()).ReadInteger("CONFIG", "INTERFACE_TYPE", 3), 3);
        ::close(socket);
    }

    void readInteger_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("expected");
        QTest::newRow("0") << QByteArray("0") << 0;
        QTest::newRow("1") << QByteArray("1") << 1;
        QTest::newRow("-1") << QByteArray("-1") << -1;
        QTest::newRow("+2") << QByteArray("+2") << 2;
        QTest::newRow("0x1") << QByteArray("0x1") << 1;
        // The prefix is accepted in either letter case, and so are the digits: 1 * 16 + 15 = 31.
        QTest::newRow("0X1f") << QByteArray("0X1f") << 31;
        // A dollar sign also marks hexadecimal, so $10 is 16 and not 10.
        QTest::newRow("$10") << QByteArray("$10") << 16;
        QTest::newRow("blanks around") << QByteArray("  12  ") << 12;
        // From here on the rows expect 55, the default passed by readInteger(): text that is not
        // wholly a number is not read in part, so 1x does not give 1.
        QTest::newRow("empty") << QByteArray("") << 55;
        QTest::newRow("word") << QByteArray("Ethernet") << 55;
        QTest::newRow("hex digits without prefix") << QByteArray("1F") << 55;
        QTest::newRow("decimal point") << QByteArray("1.0") << 55;
        QTest::newRow("trailing letters") << QByteArray("1x") << 55;
        // One more than the largest 32-bit int, 2147483647; it must give the default and not wrap
        // to a negative number.
        QTest::newRow("too large") << QByteArray("2147483648") << 55;
    }
    void readInteger() {
        QFETCH(QByteArray, value);
        QFETCH(int, expected);
        // The value is put in as raw bytes, so blanks around it reach the reader. The lookup uses
        // lower-case names against an upper-case file.
        writeFile(iniPath(), "[CONFIG]\nINTERFACE_TYPE=" + value + "\n");
        QCOMPARE(TIniFile(iniPath()).ReadInteger("config", "interface_type", 55), expected);
    }

    void writeString_data() {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("after");
        const auto row = [](const char* name, const QByteArray& before, const char* section,
                            const char* key, const char* value, const QByteArray& after) {
            QTest::newRow(name) << before << QString(section) << QString(key) << QString(value)
                                << after;
        };
        const QByteArray config(kConfig);
        row("replaces a value in place", config, "CONFIG", "COM_PORT", "ttyUSB0",
            "[CONFIG]\nINTERFACE_TYPE=1\nCOM_PORT=ttyUSB0\nBAUD_RATE=9600\n");
        // The names are matched without regard to case, but only the text after the = changes; the
        // caller's spelling does not replace the file's.
        row("keeps the file's spelling of the names", "[Config]\nCom_Port=ttyS1\n", "CONFIG",
            "COM_PORT", "ttyS2", "[Config]\nCom_Port=ttyS2\n");
        row("empty value", config, "CONFIG", "COM_PORT", "",
            "[CONFIG]\nINTERFACE_TYPE=1\nCOM_PORT=\nBAUD_RATE=9600\n");
        // The new line goes directly after COM_PORT=ttyS1, not at the end of the section's text,
        // so the blank line and the comment stay in front of [NET].
        row("adds a key after the section's last entry",
            "[CONFIG]\nCOM_PORT=ttyS1\n\n; network\n[NET]\nX=1\n", "CONFIG", "ETHER_IP", "10.0.0.7",
            "[CONFIG]\nCOM_PORT=ttyS1\nETHER_IP=10.0.0.7\n\n; network\n[NET]\nX=1\n");
        // With no entry to follow, the new line goes right below the header; appended to the
        // file's end it would belong to [NET].
        row("adds a key to an empty section", "[CONFIG]\n[NET]\nX=1\n", "CONFIG", "COM_PORT",
            "ttyS1", "[CONFIG]\nCOM_PORT=ttyS1\n[NET]\nX=1\n");
        row("adds a section at the end", "; krvconfig\n[NET]\nX=1\n", "CONFIG", "COM_PORT", "ttyS1",
            "; krvconfig\n[NET]\nX=1\n[CONFIG]\nCOM_PORT=ttyS1\n");
        row("keeps other sections, comments and blank lines",
            "; top\n\n[A]\nk=1\n; note\n[CONFIG]\nBAUD_RATE=9600\n\n[B]\nk=2\n", "CONFIG",
            "BAUD_RATE", "115200",
            "; top\n\n[A]\nk=1\n; note\n[CONFIG]\nBAUD_RATE=115200\n\n[B]\nk=2\n");
        // The added line takes the file's own CRLF ending, so the file does not end up with mixed
        // line ends.
        row("keeps CRLF line ends", "[CONFIG]\r\nCOM_PORT=ttyS1\r\n", "CONFIG", "BAUD_RATE", "600",
            "[CONFIG]\r\nCOM_PORT=ttyS1\r\nBAUD_RATE=600\r\n");
        row("keeps a byte-order mark", "\xEF\xBB\xBF[CONFIG]\nCOM_PORT=ttyS1\n", "CONFIG",
            "COM_PORT", "ttyS2", "\xEF\xBB\xBF[CONFIG]\nCOM_PORT=ttyS2\n");
        // The missing line break is added first, otherwise the two entries would run together as
        // ttyS1BAUD_RATE=600.
        row("completes a last line without line break", "[CONFIG]\nCOM_PORT=ttyS1", "CONFIG",
            "BAUD_RATE", "600", "[CONFIG]\nCOM_PORT=ttyS1\nBAUD_RATE=600\n");
        // Seven Cyrillic letters become fourteen bytes, two for each. The empty file also gets its
        // section header here.
        row("UTF-8 on disk", "", "CONFIG", "ETHER_IP", "принтер",
            "[CONFIG]\nETHER_IP=\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBD\xD1\x82\xD0\xB5\xD1\x80\n");
    }
    void writeString() {
        QFETCH(QByteArray, before);
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QByteArray, after);
        writeFile(iniPath(), before);
        TIniFile ini(iniPath());
        QVERIFY(ini.WriteString(section, key, value));
        QCOMPARE(readFile(iniPath()), after);
        // The object that wrote is asked again, so its own view must agree with the file on disk.
        QCOMPARE(ini.ReadString(section, key, "<default>"), value);
        QVERIFY(ini.ErrorString().isEmpty());
    }

    void firstWriteCreatesTheFileInOrder() {
        TIniFile ini(iniPath());
        QVERIFY(ini.WriteString("CONFIG", "INTERFACE_TYPE", "1"));
        QVERIFY(ini.WriteString("CONFIG", "COM_PORT", "ttyS1"));
        QVERIFY(ini.WriteString("CONFIG", "BAUD_RATE", "115200"));
        // The fourth write changes the first key where it stands, so the order of first writing is
        // kept.
        QVERIFY(ini.WriteString("CONFIG", "INTERFACE_TYPE", "0"));
        QCOMPARE(readFile(iniPath()),
                 QByteArray("[CONFIG]\nINTERFACE_TYPE=0\nCOM_PORT=ttyS1\nBAUD_RATE=115200\n"));
        // Hidden files are listed too, so a temporary file with a leading dot would also be found.
        QCOMPARE(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{"krvconfig.INI"}); // no temporary file left behind
    }

    void writeReplacesTheWholeFile() {
        // A second name of the old file keeps the old text: the new text went to a new file that
        // took the name over, so no reader ever sees a half-written file.
        writeFile(iniPath(), kConfig);
        const QString oldName = dir_.filePath(QStringLiteral("old.INI"));
        // A hard link, not a copy: both names lead to the same file, so a write in place would
        // show through old.INI as well.
        QCOMPARE(::link(QFile::encodeName(iniPath()).constData(),
                        QFile::encodeName(oldName).constData()),
                 0);
        TIniFile ini(iniPath());
        QVERIFY(ini.WriteString("CONFIG", "BAUD_RATE", "600"));
        QCOMPARE(readFile(oldName), QByteArray(kConfig));
        QVERIFY(readFile(iniPath()).contains("BAUD_RATE=600\n"));
        // init() removes only the INI file; left here, this name would turn up among the leftovers
        // checked by writeFails().
        QVERIFY(QFile::remove(oldName));
    }

    void writeKeepsPermissions() {
        // A new file gets the usual rights of a new file; a replaced file keeps its own.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        TIniFile ini(iniPath());
        QVERIFY(ini.WriteString("CONFIG", "COM_PORT", "ttyS1"));
        // With a mask of 022, for example, this is 0644. The rights of a private temporary file,
        // such as 0600, must not remain on the new file.
        QCOMPARE(fileMode(iniPath()), 0666 & ~mask);
        QCOMPARE(::chmod(QFile::encodeName(iniPath()).constData(), 0640), 0);
        QVERIFY(ini.WriteString("CONFIG", "COM_PORT", "ttyS2"));
        QCOMPARE(fileMode(iniPath()), mode_t(0640));
    }

    void writeFails_data() {
        // An empty obstacle means that a normal file is in place and the section, key or value
        // itself has to be refused.
        QTest::addColumn<QString>("obstacle"); // what stands in the way, if anything
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        const auto row = [](const char* name, const char* obstacle, const char* section,
                            const char* key, const char* value) {
            QTest::newRow(name) << QString(obstacle) << QString(section) << QString(key)
                                << QString(value);
        };
        row("folder is a file", "file as folder", "CONFIG", "COM_PORT", "x");
        row("folder missing", "missing folder", "CONFIG", "COM_PORT", "x");
        row("name taken by a folder", "folder", "CONFIG", "COM_PORT", "x");
        row("file that cannot be read", "socket", "CONFIG", "COM_PORT", "x");
        // Written as it is, the value would end after a and leave b as a line of its own.
        row("line break in value", "", "CONFIG", "ETHER_IP", "a\nb");
        row("carriage return in value", "", "CONFIG", "ETHER_IP", "a\rb");
        // The line would be A=B=x, which reads back as key A with value B=x, since the first =
        // divides it.
        row("= in key", "", "CONFIG", "A=B", "x");
        // Blanks around names do not count, so a key of one blank is an empty key.
        row("empty key", "", "CONFIG", " ", "x");
        row("key read as a comment", "", "CONFIG", ";KEY", "x");
        row("key read as a section", "", "CONFIG", "[KEY]", "x");
        row("] in section", "", "CON]FIG", "COM_PORT", "x");
        row("line break in section", "", "CON\nFIG", "COM_PORT", "x");
    }
    void writeFails() {
        QFETCH(QString, obstacle);
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QString path = iniPath();
        int socket = -1;
        if (obstacle == "socket") {
            socket = makeSocketFile(path);
            QVERIFY(socket >= 0);
        } else if (obstacle == "file as folder") {
            // A regular file named plain stands where the path needs a folder, so nothing can be
            // created below it.
            writeFile(dir_.filePath("plain"), "x");
            path = dir_.filePath("plain/krvconfig.INI");
        } else if (obstacle == "missing folder") {
            path = dir_.filePath("nowhere/krvconfig.INI");
        } else if (obstacle == "folder") {
            QVERIFY(QDir().mkpath(path));
        } else {
            writeFile(path, kConfig);
        }
        TIniFile ini(path);
        QVERIFY(!ini.WriteString(section, key, value));
        // Each kind of failure gives the same message, with the full path that was asked for.
        QCOMPARE(ini.ErrorString(), QString("Unable to write to %1").arg(path));
        if (obstacle.isEmpty())
            QCOMPARE(readFile(path), QByteArray(kConfig)); // nothing lost, nothing half-written
        else if (obstacle == "folder")
            QVERIFY(QFileInfo(path).isDir() && QDir().rmdir(path));
        else if (obstacle == "socket") // what cannot be read is not replaced
            QVERIFY(isSocketFile(path) && ::close(socket) == 0 && QFile::remove(path));
        else
            QVERIFY(!QFile::exists(path));
        // The helper file of one row goes before the listing; in the other rows there is none, and
        // the result of the removal is not checked.
        QFile::remove(dir_.filePath("plain"));
        QStringList leftovers = QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden);
        // Rows without an obstacle rightly still have their INI file. Whatever else is listed was
        // left behind by the failed write.
        leftovers.removeAll("krvconfig.INI");
        QCOMPARE(leftovers, QStringList());
    }
};

KRV_TEST_MAIN(TestIniFile)
#include "test_inifile.moc"
