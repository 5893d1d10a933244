#include "configurator/PersistedSettings.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include "printer/Records.h"
#include "queues/StateFile.h"
#include "toolkit/core/IniFile.h"

#include <cerrno> // program_invocation_short_name
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// Why the settings beside the program are not used; shown unless QT_LOGGING_RULES turns it off.
Q_LOGGING_CATEGORY(lcSavedChoices, "krv.config", QtWarningMsg)

namespace {

const QString kSection = QStringLiteral("CONFIG");
const QString kInterfaceTypeKey = QStringLiteral("INTERFACE_TYPE");
const QString kComPortKey = QStringLiteral("COM_PORT");
const QString kBaudRateKey = QStringLiteral("BAUD_RATE");
const QString kEtherIpKey = QStringLiteral("ETHER_IP");
const QString kEtherPortKey = QStringLiteral("ETHER_PORT");

const QString kDefaultEtherIp = dottedAddress(kPrinterFactoryAddress);
const QString kDefaultEtherPort = QString::number(kPrinterFactoryTcpPort);
const int kRs232Interface = 0;

const QString kUserSettingsFolder = QStringLiteral("krvconfig");
const QString kUserSettingsName = QStringLiteral("krvconfig.INI");
constexpr mode_t kNewSettingsFileMode = 0644;

// The port the file named that the list did not have at start-up, kept on ComboBox2 until the
// user picks a port there.
constexpr char kRememberedPortProperty[] = "krvRememberedPort";

std::string encoded(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// TIniFile reads and writes by name, following links and replacing through them; so it works on
// a copy of the settings file in a folder of our own, and the copy goes back (or comes in) through
// statefile, which refuses links.
class PrivateCopy {
public:
    // Takes the file's text, if there is a file. False when there is something under the name
    // that is not a readable regular file (a link, a folder): it is not ours to replace.
    bool takeFrom(const QString& target) {
        if (!folder_.isValid())
            return false;
        std::string bytes;
        switch (statefile::ReadWhole(encoded(target), bytes)) {
        case statefile::ReadResult::missing:
            return true;
        case statefile::ReadResult::read:
            return statefile::ReplaceWhole(encoded(path()), bytes, 0600);
        case statefile::ReadResult::failed:
            break;
        }
        return false;
    }
    QString path() const { return folder_.filePath(kUserSettingsName); }
    // Replaces the target with the copy's text.
    bool putBack(const QString& target) const {
        std::string bytes;
        return statefile::ReadWhole(encoded(path()), bytes) == statefile::ReadResult::read &&
               statefile::MakePrivateFolder(statefile::FolderOf(encoded(target))) &&
               statefile::ReplaceWhole(encoded(target), bytes, kNewSettingsFileMode);
    }

private:
    QTemporaryDir folder_;
};

// Keeps a stored port that the list lacks, until the user picks a port (activated is only emitted
// for the user's choice, not for the program's).
void rememberAbsentPort(QComboBox* list, const QString& stored) {
    list->setProperty(kRememberedPortProperty, stored);
    QObject::connect(list, &QComboBox::activated, list,
                     [list] { list->setProperty(kRememberedPortProperty, QVariant()); });
}

QString portToSave(const QComboBox* list) {
    const QString remembered = list->property(kRememberedPortProperty).toString();
    return remembered.isEmpty() ? list->currentText() : remembered;
}

// An index the selector does not have leaves it without a selection.
void selectIndexOrNone(QComboBox* list, int index) {
    list->setCurrentIndex(index >= 0 && index < list->count() ? index : -1);
}

// Selects the item equal to the stored text (letter case counts: port names on this system are
// case-sensitive), or the first item when none is; the first item is also the default.
// Returns the stored text.
QString selectStoredItem(const TIniFile& ini, const QString& key, QComboBox* list) {
    const QString stored = ini.ReadString(kSection, key, list->itemText(0));
    const int index = list->findText(stored, Qt::MatchExactly | Qt::MatchCaseSensitive);
    selectIndexOrNone(list, index >= 0 ? index : 0);
    return index >= 0 ? QString() : stored;
}

// The edit shows the text as stored. Its length limit only governs typing; QLineEdit would cut
// a longer text, which could turn a bad port such as 620021 into a good but wrong one.
void showStoredText(const TIniFile& ini, const QString& key, const QString& defaultText,
                    QLineEdit* edit) {
    const QString stored = ini.ReadString(kSection, key, defaultText);
    if (stored.size() > edit->maxLength())
        edit->setMaxLength(int(stored.size()));
    edit->setText(stored);
}

} // namespace

QString SettingsFileFor(const QString& programFile) {
    const qsizetype lastSlash = programFile.lastIndexOf(QLatin1Char('/'));
    const qsizetype lastDot = programFile.lastIndexOf(QLatin1Char('.'));
    const qsizetype stemEnd = lastDot > lastSlash ? lastDot : programFile.size();
    return programFile.left(stemEnd) + QStringLiteral(".INI");
}

QString UserSettingsFile(const QString& configHome) {
    return configHome + QLatin1Char('/') + kUserSettingsFolder + QLatin1Char('/') +
           kUserSettingsName;
}

QString ConfigHomeFrom(const QString& xdgConfigHome, const QString& home) {
    if (xdgConfigHome.startsWith(QLatin1Char('/')))
        return xdgConfigHome;
    return home + QStringLiteral("/.config");
}

QString UserConfigHome() {
    // Root uses its own folder whatever the environment says: sudo -E or su without "-" keep a
    // user's XDG_CONFIG_HOME and HOME, which would let him choose where root writes.
    if (::geteuid() == 0) {
        const passwd* root = ::getpwuid(0);
        return ConfigHomeFrom({}, QFile::decodeName(root && root->pw_dir ? root->pw_dir : "/root"));
    }
    return ConfigHomeFrom(qEnvironmentVariable("XDG_CONFIG_HOME"), qEnvironmentVariable("HOME"));
}

bool IsSystemFolder(const QString& folder) {
    // Folders the system's packages own: a file left there is no package's and outlives a purge.
    static const char* const kSystemFolders[] = {"/usr",   "/bin",   "/sbin",   "/lib",
                                                 "/lib32", "/lib64", "/libx32", "/etc",
                                                 "/opt",   "/var",   "/boot",   "/snap"};
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    const QString path = canonical.isEmpty() ? folder : canonical;
    if (path == QLatin1String("/"))
        return true;
    for (const char* system : kSystemFolders) {
        const QString root = QLatin1String(system);
        if (path == root || path.startsWith(root + QLatin1Char('/')))
            return true;
    }
    return false;
}

QString SettingsBesideRefusal(const QString& besideFile) {
    const std::string path = encoded(besideFile);
    const std::string folder = statefile::FolderOf(path);
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        return besideFile + QStringLiteral(" is no regular file");
    // Root may write into /usr/bin, but a settings file there belongs to no package.
    if (IsSystemFolder(QFile::decodeName(folder.c_str())))
        return QFile::decodeName(folder.c_str()) + QStringLiteral(" is a system folder");
    // Nobody else may choose where the program connects: the folder and the file are the
    // user's own and writable by him alone (a root-owned folder open to all is not).
    if (const std::string why = statefile::UntrustedPlaceReason(folder, {statefile::NameOf(path)});
        !why.empty())
        return QFile::decodeName(why.c_str());
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return QFile::decodeName(folder.c_str()) + QStringLiteral(": ") +
               QString::fromLocal8Bit(std::strerror(errno));
    return {};
}

bool CanKeepSettingsAt(const QString& besideFile) {
    return SettingsBesideRefusal(besideFile).isEmpty();
}

QString ChooseSettingsFile(const QString& programFile, const QString& configHome,
                           const std::function<bool(const QString& besideFile)>& canKeepAt) {
    const QString beside = SettingsFileFor(programFile);
    return canKeepAt(beside) ? beside : UserSettingsFile(configHome);
}

QString SettingsFilePath() {
    return ChooseSettingsFile(
        QCoreApplication::applicationFilePath(), UserConfigHome(), [](const QString& beside) {
            const QString refusal = SettingsBesideRefusal(beside);
            // A file that is there and not used: the user may wonder where his choices went.
            if (!refusal.isEmpty() && QFileInfo(beside).isFile())
                qCWarning(lcSavedChoices, "%s: settings file %s not used: %s",
                          program_invocation_short_name, qPrintable(beside), qPrintable(refusal));
            return refusal.isEmpty();
        });
}

void LoadConnectionSettings(const ConnectionControls& controls, const QString& path) {
    PrivateCopy copy;
    if (!copy.takeFrom(path))
        return; // not a file we read: the controls keep their start-up state, the defaults
    const TIniFile ini(copy.path());
    selectIndexOrNone(controls.ComboBox1,
                      ini.ReadInteger(kSection, kInterfaceTypeKey, kRs232Interface));
    if (const QString absentPort = selectStoredItem(ini, kComPortKey, controls.ComboBox2);
        !absentPort.isEmpty())
        rememberAbsentPort(controls.ComboBox2, absentPort);
    selectStoredItem(ini, kBaudRateKey, controls.ComboBox3);
    showStoredText(ini, kEtherIpKey, kDefaultEtherIp, controls.Edit8);
    showStoredText(ini, kEtherPortKey, kDefaultEtherPort, controls.Edit9);
}

void SaveConnectionSettings(const ConnectionControls& controls, const QString& path) {
    PrivateCopy copy;
    if (!copy.takeFrom(path))
        return; // a link or a folder under the name: never written through, and nothing to say
    TIniFile ini(copy.path());
    const std::pair<QString, QString> entries[] = {
        {kInterfaceTypeKey, QString::number(controls.ComboBox1->currentIndex())},
        {kComPortKey, portToSave(controls.ComboBox2)},
        {kBaudRateKey, controls.ComboBox3->currentText()},
        {kEtherIpKey, controls.Edit8->text()},
        {kEtherPortKey, controls.Edit9->text()},
    };
    bool changed = false;
    for (const auto& [key, value] : entries) {
        if (!ini.WriteString(kSection, key, value))
            break; // the window is closing: nothing to tell the user, the rest is skipped
        changed = true;
    }
    if (changed)
        copy.putBack(path); // fails silently as well, leaving the old file whole
}
