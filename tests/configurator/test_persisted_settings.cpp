// The configurator's saved connection choices: loading them into the connection page's controls
// at start-up and saving them at close, on real combo boxes and edits filled as the page fills
// them, against real files in a temporary folder.

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "toolkit/core/Messages.h"
#include "configurator/PersistedSettings.h"
#include "TestFiles.h"
#include "TestMain.h"

namespace {

const QStringList kPorts{"ttyKRV0", "ttyS1", "ttyUSB0"}; // sorted as the page sorts them
const QStringList kLineSpeeds{"115200", "57600", "38400", "28800", "19200", "14400",
                              "9600",   "4800",  "2400",  "1200",  "600"};
const int kTcpPortDigits = 5;

// The five controls in their start-up state, on a parent that owns them.
struct ConnectionPage {
    std::unique_ptr<QWidget> parent = std::make_unique<QWidget>();
    ConnectionControls controls{};

    explicit ConnectionPage(const QStringList& ports = kPorts) {
        controls.ComboBox1 = makeList({"RS-232", "Ethernet"});
        controls.ComboBox2 = makeList(ports);
        controls.ComboBox3 = makeList(kLineSpeeds);
        controls.Edit8 = new QLineEdit(QStringLiteral("192.168.0.100"), parent.get());
        controls.Edit9 = new QLineEdit(QStringLiteral("62002"), parent.get());
        controls.Edit9->setMaxLength(kTcpPortDigits);
        controls.Edit9->setValidator(new QRegularExpressionValidator(
            QRegularExpression(QStringLiteral("[0-9]*")), controls.Edit9));
    }

    QComboBox* makeList(const QStringList& items) {
        auto* list = new QComboBox(parent.get());
        list->addItems(items);
        list->setCurrentIndex(items.isEmpty() ? -1 : 0);
        return list;
    }
};

QByteArray savedFile(const char* interfaceType, const char* comPort, const char* baudRate,
                     const char* etherIp, const char* etherPort) {
    return QByteArray("[CONFIG]\nINTERFACE_TYPE=") + interfaceType + "\nCOM_PORT=" + comPort +
           "\nBAUD_RATE=" + baudRate + "\nETHER_IP=" + etherIp + "\nETHER_PORT=" + etherPort + "\n";
}

// What the five controls show; the defaults are the page's start-up state.
struct PageState {
    int interfaceIndex = 0;
    const char* port = "ttyKRV0"; // "" for no selection
    const char* speed = "115200";
    const char* ip = "192.168.0.100";
    const char* tcpPort = "62002";
};

void addStateColumns() {
    QTest::addColumn<int>("interfaceIndex");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("speed");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("tcpPort");
}

QTestData& operator<<(QTestData& row, const PageState& state) {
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
    c.ComboBox2->setCurrentIndex(c.ComboBox2->findText(port));
    c.ComboBox3->setCurrentIndex(c.ComboBox3->findText(speed));
    c.Edit8->setText(ip);
    c.Edit9->setText(tcpPort);
}

// Checks that the controls show the current data row's state.
void verifyRowState(const ConnectionControls& c) {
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

class TestPersistedSettings : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;

    QString iniPath() const { return dir_.filePath(QStringLiteral("krvconfig.INI")); }

private slots:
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
        QTest::newRow("last extension only") << "/opt/krvconfig.1.01"
                                             << "/opt/krvconfig.1.INI";
        QTest::newRow("dot in a folder name") << "/opt/krv.d/krvconfig"
                                              << "/opt/krv.d/krvconfig.INI";
    }
    void settingsFileFor() {
        QFETCH(QString, program);
        QFETCH(QString, expected);
        QCOMPARE(SettingsFileFor(program), expected);
    }

    void settingsFileBesideTheProgram() {
        QCOMPARE(SettingsFilePath(),
                 QCoreApplication::applicationDirPath() + "/test_persisted_settings.INI");
    }

    void load_data() {
        QTest::addColumn<QByteArray>("file"); // null: no file at all
        QTest::addColumn<QStringList>("ports");
        addStateColumns();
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
        row("interface 0x1", "[CONFIG]\nINTERFACE_TYPE=0x1\n", {.interfaceIndex = 1});
        row("interface $1", "[CONFIG]\nINTERFACE_TYPE=$1\n", {.interfaceIndex = 1});
        row("interface 2: none", "[CONFIG]\nINTERFACE_TYPE=2\n", {.interfaceIndex = -1});
        row("interface -1: none", "[CONFIG]\nINTERFACE_TYPE=-1\n", {.interfaceIndex = -1});
        row("interface not a number: RS-232", "[CONFIG]\nINTERFACE_TYPE=Ethernet\n", {});
        row("port in other letter case: first port", "[CONFIG]\nCOM_PORT=TTYUSB0\n", {});
        row("port no longer there: first port", "[CONFIG]\nCOM_PORT=ttyACM3\n", {});
        row("port empty: first port", "[CONFIG]\nCOM_PORT=\n", {});
        row("no ports: no selection", "[CONFIG]\nCOM_PORT=ttyS1\n", {.port = ""}, {});
        row("no ports, no file", QByteArray(), {.port = ""}, {});
        row("speed not in the list: 115200", "[CONFIG]\nBAUD_RATE=12345\n", {});
        row("last speed", "[CONFIG]\nBAUD_RATE=600\n", {.speed = "600"});
        row("address and port as stored, unchecked",
            "[CONFIG]\nETHER_IP=принтер.local\nETHER_PORT=7x!\n",
            {.ip = "принтер.local", .tcpPort = "7x!"});
        row("TCP port longer than the edit takes", "[CONFIG]\nETHER_PORT=620021\n",
            {.tcpPort = "620021"});
        row("address and port empty", "[CONFIG]\nETHER_IP=\nETHER_PORT=\n",
            {.ip = "", .tcpPort = ""});
    }
    void load() {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, ports);
        if (!file.isNull())
            writeFile(iniPath(), file);
        ConnectionPage page(ports);
        LoadConnectionSettings(page.controls, iniPath());
        verifyRowState(page.controls);
        QCOMPARE(readFile(iniPath()), file.isNull() ? QByteArray("<no file>") : file);
    }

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
        row("no interface selected", {.interfaceIndex = -1, .speed = "9600"},
            savedFile("-1", "ttyKRV0", "9600", "192.168.0.100", "62002"));
        row("no ports registered", {.port = ""},
            savedFile("0", "", "115200", "192.168.0.100", "62002"), {});
        row("edits as typed", {.interfaceIndex = 1, .ip = " host name ", .tcpPort = ""},
            savedFile("1", "ttyKRV0", "115200", " host name ", ""));
    }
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
    void savedChoicesComeBack() {
        ConnectionPage closing;
        showRowState(closing.controls);
        SaveConnectionSettings(closing.controls, iniPath());
        ConnectionPage starting;
        LoadConnectionSettings(starting.controls, iniPath());
        verifyRowState(starting.controls);
    }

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
        BoxRecorder rec;
        ConnectionPage page;
        SaveConnectionSettings(page.controls, path);
        QCOMPARE(rec.texts(), QStringList());
        QCOMPARE(QFileInfo(path).isDir(), nameTakenByFolder);
        QVERIFY(nameTakenByFolder ? QDir().rmdir(path) : QFile::remove(plain));
    }

    void failedWriteSkipsTheRemainingKeys() {
        // An address that cannot be stored in one line fails the fourth write; the port after it
        // is not written either and keeps its old value.
        writeFile(iniPath(), savedFile("0", "ttyS1", "9600", "10.0.0.7", "9100"));
        ConnectionPage page;
        page.controls.ComboBox1->setCurrentIndex(1);
        page.controls.Edit8->setText("10.0.0.8\nX=1");
        page.controls.Edit9->setText("62002");
        QCOMPARE(page.controls.Edit8->text(), QString("10.0.0.8\nX=1"));
        BoxRecorder rec;
        SaveConnectionSettings(page.controls, iniPath());
        QCOMPARE(rec.texts(), QStringList());
        QCOMPARE(readFile(iniPath()), savedFile("1", "ttyKRV0", "115200", "10.0.0.7", "9100"));
    }
};

KRV_TEST_MAIN(TestPersistedSettings)
#include "test_persisted_settings.moc"
