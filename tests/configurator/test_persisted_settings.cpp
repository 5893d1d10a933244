// The configurator's saved connection choices: loading them into the connection page's controls
// at start-up and saving them at close, on real combo boxes and edits filled as the page fills
// them, against real files in a temporary folder.

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestFiles.h"
#include "WindowTestMain.h"
#include "configurator/PersistedSettings.h"
#include "toolkit/core/Messages.h"

namespace {

// The first port is what the page shows when a saved one cannot be matched, so rows that expect
// "ttyKRV0" depend on this order. "ttyACM3" has to stay out of the list: several tests use it as
// the port that is gone.
const QStringList kPorts{"ttyKRV0", "ttyS1", "ttyUSB0"}; // sorted as the page sorts them
// The first entry is both the start-up speed and the fallback for an unknown one. The rows named
// "last speed" pick 600 to prove that the whole list is searched.
const QStringList kLineSpeeds{"115200", "57600", "38400", "28800", "19200", "14400",
                              "9600",   "4800",  "2400",  "1200",  "600"};
const int kTcpPortDigits = 5;

// The five controls in their start-up state, on a parent that owns them.
struct ConnectionPage {
    // Declared before the controls and filled first, because the constructor body hands
    // parent.get() to each widget. The pointers in controls own nothing; they are valid for as
    // long as this page lives.
    std::unique_ptr<QWidget> parent = std::make_unique<QWidget>();
    ConnectionControls controls{};

    explicit ConnectionPage(const QStringList& ports = kPorts) {
        controls.ComboBox1 = makeList({"RS-232", "Ethernet"});
        controls.ComboBox2 = makeList(ports);
        controls.ComboBox3 = makeList(kLineSpeeds);
        controls.Edit8 = new QLineEdit(QStringLiteral("192.168.0.100"), parent.get());
        controls.Edit9 = new QLineEdit(QStringLiteral("62002"), parent.get());
        controls.Edit9->setMaxLength(kTcpPortDigits);
        // The validator filters typing only. setText() ignores it but still cuts the text to the
        // maximum length, so the load rows with "7x!" and the six digits of "620021" test two
        // different limits of this edit.
        controls.Edit9->setValidator(new QRegularExpressionValidator(
            QRegularExpression(QStringLiteral("[0-9]*")), controls.Edit9));
    }

    // An empty list ends with index -1, which is how a machine without serial ports looks to the
    // code under test.
    QComboBox* makeList(const QStringList& items) {
        auto* list = new QComboBox(parent.get());
        list->addItems(items);
        list->setCurrentIndex(items.isEmpty() ? -1 : 0);
        return list;
    }
};

// The keys stand in the order in which a save into a new file writes them. Tests compare whole
// files byte for byte, so a change of order, spacing or line ends in the writer shows up here.
QByteArray savedFile(const char* interfaceType, const char* comPort, const char* baudRate,
                     const char* etherIp, const char* etherPort) {
    return QByteArray("[CONFIG]\nINTERFACE_TYPE=") + interfaceType + "\nCOM_PORT=" + comPort +
           "\nBAUD_RATE=" + baudRate + "\nETHER_IP=" + etherIp + "\nETHER_PORT=" + etherPort + "\n";
}

// What the five controls show; the defaults are the page's start-up state.
struct PageState {
    // Rows name just the fields that differ from the start-up state: {.speed = "600"} still
    // expects interface 0, ttyKRV0 and both default texts.
    int interfaceIndex = 0;
    const char* port = "ttyKRV0"; // "" for no selection
    const char* speed = "115200";
    const char* ip = "192.168.0.100";
    const char* tcpPort = "62002";
};

// The order and types must match what operator<< below streams, since Qt Test checks the type of
// each value against its column.
void addStateColumns() {
    QTest::addColumn<int>("interfaceIndex");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("speed");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("tcpPort");
}

// Lets a whole state be streamed in the middle of a row. It fills five consecutive columns, so
// addStateColumns() has to be called at the same position among the other addColumn() calls.
QTestData& operator<<(QTestData& row, const PageState& state) {
    // QString(const char*) decodes UTF-8, which keeps the Cyrillic host name intact.
    return row << state.interfaceIndex << QString(state.port) << QString(state.speed)
               << QString(state.ip) << QString(state.tcpPort);
}

// Sets the controls to the current data row's state, as the user would have left them.
void showRowState(const ConnectionControls& c) {
    QFETCH(int, interfaceIndex);
    QFETCH(QString, port);
    QFETCH(QString, speed);
    QFETCH(QString, ip);
    QFETCH(QString, tcpPort);
    c.ComboBox1->setCurrentIndex(interfaceIndex);
    // findText() matches the whole text with letter case and returns -1 when nothing fits, so a
    // port of "" clears the selection.
    c.ComboBox2->setCurrentIndex(c.ComboBox2->findText(port));
    c.ComboBox3->setCurrentIndex(c.ComboBox3->findText(speed));
    c.Edit8->setText(ip);
    c.Edit9->setText(tcpPort);
}

// Checks that the controls show the current data row's state.
void verifyRowState(const ConnectionControls& c) {
    // By default a failed QCOMPARE returns from this helper and not from the calling test, so the
    // caller's later checks still run and may report further failures.
    QFETCH(int, interfaceIndex);
    QFETCH(QString, port);
    QFETCH(QString, speed);
    QFETCH(QString, ip);
    QFETCH(QString, tcpPort);
    QCOMPARE(c.ComboBox1->currentIndex(), interfaceIndex);
    QCOMPARE(c.ComboBox2->currentText(), port);
    QCOMPARE(c.ComboBox2->currentIndex(), c.ComboBox2->findText(port)); // none for ""
    QCOMPARE(c.ComboBox3->currentText(), speed);
    QCOMPARE(c.Edit8->text(), ip);
    QCOMPARE(c.Edit9->text(), tcpPort);
}

} // namespace

// One temporary folder serves all tests and data rows. init() clears just the settings file, so a
// test that makes folders or other files in it has to remove them itself, or they reach the next
// row.
class TestPersistedSettings : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;

    QString iniPath() const { return dir_.filePath(QStringLiteral("krvconfig.INI")); }

private slots:
    // Runs before each data row. The result of remove() is ignored because the file is usually
    // absent; a folder under this name would survive it.
    void init() {
        QVERIFY(dir_.isValid());
        QFile::remove(iniPath());
    }

    void settingsFileFor_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no extension") << "/opt/krv/krvconfig"
                                      << "/opt/krv/krvconfig.INI";
        QTest::newRow("extension replaced") << "/opt/krv/krvconfig.exe"
                                            << "/opt/krv/krvconfig.INI";
        // What follows the last dot is replaced and not the whole tail: "krvconfig.1.01" loses
        // ".01" and becomes "krvconfig.1.INI".
        QTest::newRow("last extension only") << "/opt/krvconfig.1.01"
                                             << "/opt/krvconfig.1.INI";
        // The dot is looked for in the file name alone. Cutting at the last dot of the whole path
        // would give "/opt/krv.INI".
        QTest::newRow("dot in a folder name") << "/opt/krv.d/krvconfig"
                                              << "/opt/krv.d/krvconfig.INI";
    }
    void settingsFileFor() {
        QFETCH(QString, program);
        QFETCH(QString, expected);
        QCOMPARE(SettingsFileFor(program), expected);
    }

    // The base name comes from the running program, here the test executable itself, so renaming
    // the test target changes the expected name.
    void settingsFileBesideTheProgram() {
        QCOMPARE(SettingsFilePath(),
                 QCoreApplication::applicationDirPath() + "/test_persisted_settings.INI");
    }

    // Rows cover a missing file, missing keys and values that fit no list entry. A missing key
    // leaves its control in the start-up state, whereas a key that is present but empty clears the
    // edit.
    void load_data() {
        QTest::addColumn<QByteArray>("file"); // null: no file at all
        QTest::addColumn<QStringList>("ports");
        addStateColumns();
        // Takes the ports last so that most rows can leave them out, then streams them second,
        // where their column is.
        const auto row = [](const char* name, const QByteArray& file, const PageState& shown,
                            const QStringList& ports = kPorts) {
            QTest::newRow(name) << file << ports << shown;
        };
        row("first run, no file", QByteArray(), {});
        row("empty section", "[CONFIG]\n", {});
        row("all five keys", savedFile("1", "ttyUSB0", "9600", "10.0.0.7", "9100"),
            {1, "ttyUSB0", "9600", "10.0.0.7", "9100"});
        row("names in lower case", "[config]\ninterface_type=1\ncom_port=ttyS1\nbaud_rate=600\n",
            {.interfaceIndex = 1, .port = "ttyS1", .speed = "600"});
        // Besides decimal, the number is accepted in two hexadecimal spellings, 0x1 and $1.
        row("interface 0x1", "[CONFIG]\nINTERFACE_TYPE=0x1\n", {.interfaceIndex = 1});
        row("interface $1", "[CONFIG]\nINTERFACE_TYPE=$1\n", {.interfaceIndex = 1});
        // A number outside the two entries clears the selection, while text that is no number
        // counts as 0 and selects RS-232. The two cases must not be merged.
        row("interface 2: none", "[CONFIG]\nINTERFACE_TYPE=2\n", {.interfaceIndex = -1});
        row("interface -1: none", "[CONFIG]\nINTERFACE_TYPE=-1\n", {.interfaceIndex = -1});
        row("interface not a number: RS-232", "[CONFIG]\nINTERFACE_TYPE=Ethernet\n", {});
        // Key and section names match in any letter case, as the lower-case row shows, but port
        // names do not: "TTYUSB0" fails to match "ttyUSB0" and the first port is shown.
        row("port in other letter case: first port", "[CONFIG]\nCOM_PORT=TTYUSB0\n", {});
        row("port no longer there: first port", "[CONFIG]\nCOM_PORT=ttyACM3\n", {});
        row("port empty: first port", "[CONFIG]\nCOM_PORT=\n", {});
        // The trailing {} is an empty port list, not the default argument. With nothing to fall
        // back to, the box stays without a selection.
        row("no ports: no selection", "[CONFIG]\nCOM_PORT=ttyS1\n", {.port = ""}, {});
        row("no ports, no file", QByteArray(), {.port = ""}, {});
        row("speed not in the list: 115200", "[CONFIG]\nBAUD_RATE=12345\n", {});
        row("last speed", "[CONFIG]\nBAUD_RATE=600\n", {.speed = "600"});
        row("address and port as stored, unchecked",
            "[CONFIG]\nETHER_IP=принтер.local\nETHER_PORT=7x!\n",
            {.ip = "принтер.local", .tcpPort = "7x!"});
        // The edit takes five characters, and a plain setText() would show "62002". The row passes
        // only if loading gets the full stored text in despite the limit.
        row("TCP port longer than the edit takes", "[CONFIG]\nETHER_PORT=620021\n",
            {.tcpPort = "620021"});
        row("address and port empty", "[CONFIG]\nETHER_IP=\nETHER_PORT=\n",
            {.ip = "", .tcpPort = ""});
    }
    // Loading must be read-only: the file is compared with its original bytes afterwards, and a
    // missing file must still be missing.
    void load() {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, ports);
        // isNull() and not isEmpty(): only a null array means that no file is to be made.
        if (!file.isNull())
            writeFile(iniPath(), file);
        ConnectionPage page(ports);
        LoadConnectionSettings(page.controls, iniPath());
        verifyRowState(page.controls);
        QCOMPARE(readFile(iniPath()), file.isNull() ? QByteArray("<no file>") : file);
    }

    // The state columns sit between the ports and the expected bytes, and the row lambda streams
    // in that same order.
    void save_data() {
        QTest::addColumn<QStringList>("ports");
        addStateColumns();
        QTest::addColumn<QByteArray>("expected");
        const auto row = [](const char* name, const PageState& shown, const QByteArray& expected,
                            const QStringList& ports = kPorts) {
            QTest::newRow(name) << ports << shown << expected;
        };
        row("Ethernet, second port", {.interfaceIndex = 1, .port = "ttyS1"},
            savedFile("1", "ttyS1", "115200", "192.168.0.100", "62002"));
        row("RS-232, last port, last speed", {0, "ttyUSB0", "600", "10.0.0.7", "9100"},
            savedFile("0", "ttyUSB0", "600", "10.0.0.7", "9100"));
        // No selection is stored as -1, which the loader turns back into no selection, so the
        // choice survives a restart.
        row("no interface selected", {.interfaceIndex = -1, .speed = "9600"},
            savedFile("-1", "ttyKRV0", "9600", "192.168.0.100", "62002"));
        row("no ports registered", {.port = ""},
            savedFile("0", "", "115200", "192.168.0.100", "62002"), {});
        // Spaces around the text are kept and an empty text still writes its key, so a cleared
        // port does not turn back into 62002 at the next start.
        row("edits as typed", {.interfaceIndex = 1, .ip = " host name ", .tcpPort = ""},
            savedFile("1", "ttyKRV0", "115200", " host name ", ""));
    }
    // init() has removed the file, so this checks creation from nothing. Updating an existing file
    // is covered by saveKeepsTheRestOfTheFile().
    void save() {
        QFETCH(QStringList, ports);
        QFETCH(QByteArray, expected);
        ConnectionPage page(ports);
        showRowState(page.controls);
        SaveConnectionSettings(page.controls, iniPath());
        QCOMPARE(readFile(iniPath()), expected);
    }

    void savedChoicesComeBack_data() {
        addStateColumns();
        QTest::newRow("Ethernet") << PageState{1, "ttyUSB0", "19200", "принтер.local", "9100"};
        QTest::newRow("no interface, empty texts") << PageState{-1, "ttyS1", "600", "", ""};
    }
    // Uses two separate pages, so the file is all that carries the values from one to the other.
    void savedChoicesComeBack() {
        ConnectionPage closing;
        showRowState(closing.controls);
        SaveConnectionSettings(closing.controls, iniPath());
        ConnectionPage starting;
        LoadConnectionSettings(starting.controls, iniPath());
        verifyRowState(starting.controls);
    }

    // Keys already there are changed in place and keep their spelling (com_port) and position. The
    // three missing ones are added at the end of the section, before the blank line, and the
    // comment and the other section stay as they were.
    void saveKeepsTheRestOfTheFile() {
        writeFile(iniPath(), "; krvconfig\n[CONFIG]\nBAUD_RATE=9600\ncom_port=ttyS1\n\n"
                             "[WINDOW]\nLEFT=10\n");
        ConnectionPage page;
        SaveConnectionSettings(page.controls, iniPath());
        QCOMPARE(readFile(iniPath()),
                 QByteArray("; krvconfig\n[CONFIG]\nBAUD_RATE=115200\ncom_port=ttyKRV0\n"
                            "INTERFACE_TYPE=0\nETHER_IP=192.168.0.100\nETHER_PORT=62002\n\n"
                            "[WINDOW]\nLEFT=10\n"));
    }

    // Both obstacles come from the kind of the file system entry and not from permission bits, so
    // the save fails for root as well.
    void unwritableFileIsSkippedSilently_data() {
        QTest::addColumn<bool>("nameTakenByFolder"); // else the folder is a plain file
        QTest::newRow("folder is a plain file") << false;
        QTest::newRow("name taken by a folder") << true;
    }
    void unwritableFileIsSkippedSilently() {
        QFETCH(bool, nameTakenByFolder);
        const QString plain = dir_.filePath("plain");
        const QString path = nameTakenByFolder ? iniPath() : plain + "/krvconfig.INI";
        if (nameTakenByFolder)
            QVERIFY(QDir().mkpath(path));
        else
            writeFile(plain, "x");
        // The recorder has to exist before the save, so that an empty list afterwards means no
        // message was shown during it.
        BoxRecorder rec;
        ConnectionPage page;
        SaveConnectionSettings(page.controls, path);
        QCOMPARE(rec.texts(), QStringList());
        QCOMPARE(QFileInfo(path).isDir(), nameTakenByFolder);
        // rmdir() succeeds only on an empty folder, so it also proves that the save left nothing
        // inside. It is needed as cleanup too, since init() cannot remove a folder under the
        // settings name.
        QVERIFY(nameTakenByFolder ? QDir().rmdir(path) : QFile::remove(plain));
    }

    void failedWriteSkipsTheRemainingKeys() {
        // An address that cannot be stored in one line fails the fourth write; the port after it
        // is not written either and keeps its old value.
        writeFile(iniPath(), savedFile("0", "ttyS1", "9600", "10.0.0.7", "9100"));
        // Nothing is loaded into this page, so it holds start-up values that differ from the file.
        // That makes it visible which keys were written.
        ConnectionPage page;
        page.controls.ComboBox1->setCurrentIndex(1);
        page.controls.Edit8->setText("10.0.0.8\nX=1");
        page.controls.Edit9->setText("62002");
        // Makes sure the edit really holds the line break. If it were dropped, the address would
        // be storable and the test would no longer reach the failing write.
        QCOMPARE(page.controls.Edit8->text(), QString("10.0.0.8\nX=1"));
        BoxRecorder rec;
        SaveConnectionSettings(page.controls, iniPath());
        QCOMPARE(rec.texts(), QStringList());
        QCOMPARE(readFile(iniPath()), savedFile("1", "ttyKRV0", "115200", "10.0.0.7", "9100"));
    }

    void chooseSettingsFile_data() {
        QTest::addColumn<bool>("besideUsable");
        QTest::addColumn<QString>("expected");
        QTest::newRow("program folder writable: beside the program")
            << true << "/opt/krv/krvconfig.INI";
        QTest::newRow("program folder not writable: the user's folder")
            << false << "/home/op/.config/krvconfig/krvconfig.INI";
    }
    // The callback decides whether the place beside the program is usable, so the choice is tested
    // with paths that need not exist.
    void chooseSettingsFile() {
        QFETCH(bool, besideUsable);
        QFETCH(QString, expected);
        QStringList asked;
        const QString chosen = ChooseSettingsFile("/opt/krv/krvconfig", "/home/op/.config",
                                                  [&](const QString& beside) {
                                                      asked << beside;
                                                      return besideUsable;
                                                  });
        QCOMPARE(chosen, expected);
        // The callback gets the full settings file path, not the program or its folder, and is
        // asked exactly once.
        QCOMPARE(asked, QStringList{"/opt/krv/krvconfig.INI"});
    }

    void userConfigHome_data() {
        QTest::addColumn<QByteArray>("xdgConfigHome"); // null: unset
        QTest::addColumn<QString>("expected");
        QTest::newRow("set") << QByteArray("/srv/op/conf") << "/srv/op/conf";
        QTest::newRow("unset") << QByteArray() << "/home/op/.config";
        // A relative value would depend on the current folder, so it is treated as if the variable
        // were unset.
        QTest::newRow("relative: ignored") << QByteArray("conf") << "/home/op/.config";
    }
    // ConfigHomeFrom() takes the variable and the home folder as arguments, so these rows leave
    // the process environment alone.
    void userConfigHome() {
        QFETCH(QByteArray, xdgConfigHome);
        QFETCH(QString, expected);
        const QString home = ConfigHomeFrom(QString::fromLocal8Bit(xdgConfigHome), "/home/op");
        QCOMPARE(home, expected);
        QCOMPARE(UserSettingsFile(home), expected + "/krvconfig/krvconfig.INI");
    }

    // sudo -E keeps the user's XDG_CONFIG_HOME and HOME: root writes to its own folder all the
    // same.
    void rootIgnoresTheUsersConfigHome() {
        if (::geteuid() != 0)
            QSKIP("needs root: the rule is root's");
        const QByteArray oldHome = qgetenv("HOME");
        const QByteArray oldXdg = qgetenv("XDG_CONFIG_HOME");
        qputenv("HOME", "/home/op");
        qputenv("XDG_CONFIG_HOME", "/home/op/.config");
        // The result is kept and the environment put back before the comparison, because a failing
        // QCOMPARE returns at once and would leave the changed variables to later tests.
        const QString home = UserConfigHome();
        qputenv("HOME", oldHome);
        // A null array means the variable was unset, which is not the same as set to an empty
        // string, so it is removed again instead of being set.
        oldXdg.isNull() ? qunsetenv("XDG_CONFIG_HOME") : qputenv("XDG_CONFIG_HOME", oldXdg);
        // Root's folder is expected from the user database, since HOME points to the other user at
        // the time of the call.
        QCOMPARE(home, QFile::decodeName(::getpwuid(0)->pw_dir) + "/.config");
    }

    // A missing file is fine as long as its folder is usable. A link or a folder under the name is
    // refused.
    void canKeepSettingsAt_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("usable");
        QTest::newRow("no file yet") << "none" << true;
        QTest::newRow("a file") << "file" << true;
        QTest::newRow("a link planted under the name") << "link" << false;
        QTest::newRow("a folder under the name") << "folder" << false;
        QTest::newRow("folder missing") << "nofolder" << false;
        QTest::newRow("a folder of another user") << "strangers" << false;
    }
    void canKeepSettingsAt() {
        QFETCH(QString, kind);
        QFETCH(bool, usable);
        QString beside = iniPath();
        if (kind == "file")
            writeFile(beside, "[CONFIG]\n");
        else if (kind == "link")
            QVERIFY(QFile::link(dir_.filePath("elsewhere"), beside));
        else if (kind == "folder")
            QVERIFY(QDir().mkpath(beside));
        else if (kind == "nofolder")
            beside = dir_.filePath("nowhere/krvconfig.INI");
        else if (kind == "strangers") {
            if (::geteuid() != 0)
                QSKIP("needs root to give a folder away");
            const QString folder = dir_.filePath("strangers");
            QVERIFY(QDir().mkpath(folder));
            QCOMPARE(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
            QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
            beside = folder + "/krvconfig.INI";
        }
        QCOMPARE(CanKeepSettingsAt(beside), usable);
        // Removes a file or the link itself, and the next line an empty folder. Whichever does not
        // apply fails harmlessly.
        QFile::remove(iniPath());
        QDir().rmdir(iniPath());
    }

    // The folder beside the program and a file there are trusted as the journal of paused queues
    // is: the user's own, writable by nobody else. Otherwise another user could choose, with a
    // file of his, where the configurator connects (a root-owned folder open to all, with his
    // INI in it, would steer root's); the choices are then kept in the user's own folder, and
    // a file planted beside the program is never read.
    void programFolderIsTrustedAsTheJournalIs_data() {
        // The modes are octal. Of the folders, 0700 and 0755 pass; write permission for the group
        // alone (0775) is enough to refuse, and the sticky bit in 01777 does not make up for it.
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<QString>("file"); // "": none; "own", "stranger's", "open to all"
        QTest::addColumn<bool>("beside");
        QTest::newRow("own folder, no file yet") << 0700 << "" << true;
        QTest::newRow("own folder, own file") << 0755 << "own" << true;
        QTest::newRow("own folder open to all") << 0777 << "" << false;
        QTest::newRow("own folder open to all, with a stranger's file")
            << 0777 << "stranger's" << false;
        QTest::newRow("own folder open to all, sticky") << 01777 << "" << false;
        QTest::newRow("own folder writable by its group") << 0775 << "" << false;
        QTest::newRow("own folder, a stranger's file") << 0755 << "stranger's" << false;
        QTest::newRow("own folder, a file all may write") << 0755 << "open to all" << false;
    }
    void programFolderIsTrustedAsTheJournalIs() {
        QFETCH(int, folderMode);
        QFETCH(QString, file);
        QFETCH(bool, beside);
        if (file == "stranger's" && ::geteuid() != 0)
            QSKIP("needs root to give a file away");
        const QString folder = dir_.filePath("program");
        QVERIFY(QDir().mkpath(folder));
        // Runs on every way out, including an early return from a failed QCOMPARE, so the next row
        // starts without this row's folder, owner and modes.
        const auto cleanUp = qScopeGuard([&] { QDir(folder).removeRecursively(); });
        const QString besideFile = folder + "/krvconfig.INI";
        const QByteArray planted = savedFile("1", "ttyS1", "9600", "10.6.6.6", "9100");
        if (!file.isEmpty()) {
            writeFile(besideFile, planted);
            const QByteArray name = QFile::encodeName(besideFile);
            // Set explicitly because the mode of a newly written file depends on the umask. 0644
            // leaves the owner as the sole difference in the "stranger's" rows.
            QCOMPARE(::chmod(name.constData(), file == "open to all" ? 0666 : 0644), 0);
            if (file == "stranger's")
                QCOMPARE(::chown(name.constData(), 65534, 65534), 0);
        }
        // chmod() ignores the umask, which mkpath() does not, so the folder gets exactly the row's
        // mode. It comes after the file is in place.
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(folderMode)), 0);

        QCOMPARE(CanKeepSettingsAt(besideFile), beside);
        // The refusal text must be empty exactly when CanKeepSettingsAt() says yes; the two
        // answers may not drift apart.
        QCOMPARE(SettingsBesideRefusal(besideFile).isEmpty(), beside);
        const QString configHome = dir_.filePath("config");
        const QString chosen =
            ChooseSettingsFile(folder + "/krvconfig", configHome, CanKeepSettingsAt);
        QCOMPARE(chosen, beside ? besideFile : configHome + "/krvconfig/krvconfig.INI");
        ConnectionPage page;
        LoadConnectionSettings(page.controls, chosen);
        QCOMPARE(page.controls.Edit8->text(),
                 QString(beside && !file.isEmpty() ? "10.6.6.6" : "192.168.0.100"));
    }

    // A program installed in a system folder keeps its settings in the user's folder, also for
    // root, who may write there: a file in /usr/bin belongs to no package.
    void systemFoldersAreNeverUsedBesideTheProgram_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("system");
        for (const char* folder : {"/usr/bin", "/usr/local/bin", "/opt/krv", "/bin", "/", "/etc"})
            QTest::newRow(folder) << folder << true;
        // The comparison has to respect folder boundaries: "/usrlocal" begins with "/usr" but does
        // not lie in it.
        QTest::newRow("/usrlocal") << "/usrlocal" << false;
        QTest::newRow("/home/op/krv") << "/home/op/krv" << false;
    }
    void systemFoldersAreNeverUsedBesideTheProgram() {
        QFETCH(QString, folder);
        QFETCH(bool, system);
        QCOMPARE(IsSystemFolder(folder), system);
        // IsSystemFolder() works on the path alone, but the second check is made only for folders
        // present on this machine. Otherwise a refusal could simply mean that the folder is
        // missing.
        if (system && QFileInfo(folder).isDir())
            QVERIFY(!CanKeepSettingsAt(folder + "/krvconfig.INI"));
    }

    void unwritableProgramFolderKeepsSettingsInUserFolder() {
        // A copy installed where it may not write: the choices go to the user's folder, made on
        // the way, and come back from there at the next start.
        const QString configHome = dir_.filePath("config");
        const QString programFolder = dir_.filePath("opt");
        QVERIFY(QDir().mkpath(programFolder));
        // The callback refuses without looking, which gives the same result for root, whom folder
        // permissions would not stop.
        const QString path = ChooseSettingsFile(programFolder + "/krvconfig", configHome,
                                                [](const QString&) { return false; });
        QCOMPARE(path, configHome + "/krvconfig/krvconfig.INI");
        ConnectionPage closing;
        closing.controls.ComboBox1->setCurrentIndex(1);
        closing.controls.Edit8->setText("10.0.0.9");
        SaveConnectionSettings(closing.controls, path);
        QCOMPARE(readFile(path), savedFile("1", "ttyKRV0", "115200", "10.0.0.9", "62002"));
        QVERIFY(!QFile::exists(programFolder + "/krvconfig.INI"));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(configHome + "/krvconfig").constData(), &info), 0);
        // The mask strips the file type bits from st_mode. The folder made during the save is open
        // to its owner alone.
        QCOMPARE(info.st_mode & 0777, mode_t(0700));
        ConnectionPage starting;
        LoadConnectionSettings(starting.controls, path);
        QCOMPARE(starting.controls.ComboBox1->currentIndex(), 1);
        QCOMPARE(starting.controls.Edit8->text(), QString("10.0.0.9"));
        // Another test uses the same "config" folder and expects no settings file in it.
        QVERIFY(QDir(configHome).removeRecursively());
    }

    void absentPortStaysRemembered_data() {
        QTest::addColumn<bool>("userPicksPort");
        QTest::addColumn<QByteArray>("savedPort");
        QTest::newRow("port not picked: kept") << false << QByteArray("ttyACM3");
        QTest::newRow("another port picked") << true << QByteArray("ttyS1");
    }
    // The list cannot show ttyACM3 and falls back to ttyKRV0, yet saving must not write that
    // fallback over the stored name. Only a choice made by the user replaces it.
    void absentPortStaysRemembered() {
        QFETCH(bool, userPicksPort);
        QFETCH(QByteArray, savedPort);
        writeFile(iniPath(), savedFile("0", "ttyACM3", "9600", "10.0.0.7", "9100"));
        ConnectionPage page; // the USB adapter of ttyACM3 is not plugged in
        LoadConnectionSettings(page.controls, iniPath());
        QCOMPARE(page.controls.ComboBox2->currentText(), QString("ttyKRV0"));
        // A real key press and not setCurrentIndex(): QComboBox emits activated() only for the
        // user's actions, and the step from ttyKRV0 to ttyS1 has to count as one.
        if (userPicksPort)
            QTest::keyClick(page.controls.ComboBox2, Qt::Key_Down); // the user's own choice
        QCOMPARE(page.controls.ComboBox2->currentText(),
                 QString(userPicksPort ? "ttyS1" : "ttyKRV0"));
        SaveConnectionSettings(page.controls, iniPath());
        QCOMPARE(readFile(iniPath()), savedFile("0", savedPort, "9600", "10.0.0.7", "9100"));
    }

    void linkPlantedAsSettingsFileIsNeverFollowed() {
        // In a folder others can write to, someone puts a link under the settings file's name.
        const QString precious = dir_.filePath("precious");
        writeFile(precious, "[CONFIG]\nETHER_IP=10.9.9.9\n");
        QVERIFY(QFile::link(precious, iniPath()));
        ConnectionPage page;
        LoadConnectionSettings(page.controls, iniPath());
        QCOMPARE(page.controls.Edit8->text(), QString("192.168.0.100")); // not read through it
        page.controls.Edit8->setText("10.0.0.1");
        BoxRecorder rec;
        SaveConnectionSettings(page.controls, iniPath());
        QCOMPARE(rec.texts(), QStringList());
        QCOMPARE(readFile(precious), QByteArray("[CONFIG]\nETHER_IP=10.9.9.9\n"));
        // Writing a new file and renaming it over the name would spare the target but replace the
        // link, so the link is checked as well as the target's contents.
        QVERIFY(QFileInfo(iniPath()).isSymLink());
        QVERIFY(QFile::remove(iniPath()));
        QVERIFY(QFile::remove(precious));
    }

    void newFileModeAndReplacedFileMode() {
        // Fixes the mask for the process so that the result does not depend on who runs the test:
        // 0666 without the bits of 022 gives 0644.
        const mode_t oldMask = ::umask(022);
        ConnectionPage page;
        SaveConnectionSettings(page.controls, iniPath());
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(iniPath()).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0644));
        // Narrows the file before a second save. Replacing it with a fresh one under the same mask
        // would bring back 0644; the 0600 expected below means the old mode is carried over.
        QCOMPARE(::chmod(QFile::encodeName(iniPath()).constData(), 0600), 0);
        SaveConnectionSettings(page.controls, iniPath());
        ::umask(oldMask);
        QCOMPARE(::stat(QFile::encodeName(iniPath()).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        // Only the file: no temporary file is left beside it.
        QCOMPARE(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{"krvconfig.INI"});
    }
};

// The .moc file included below holds the meta-object code of the class. It is needed because the
// class is defined in a .cpp file, and through it Qt Test finds the private slots and their _data
// partners by name.
KRV_WINDOW_TEST_MAIN(TestPersistedSettings)
#include "test_persisted_settings.moc"
