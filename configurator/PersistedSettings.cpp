#include "configurator/PersistedSettings.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>

#include "toolkit/core/IniFile.h"

namespace {

const QString kSection = QStringLiteral("CONFIG");
const QString kInterfaceTypeKey = QStringLiteral("INTERFACE_TYPE");
const QString kComPortKey = QStringLiteral("COM_PORT");
const QString kBaudRateKey = QStringLiteral("BAUD_RATE");
const QString kEtherIpKey = QStringLiteral("ETHER_IP");
const QString kEtherPortKey = QStringLiteral("ETHER_PORT");

const QString kDefaultEtherIp = QStringLiteral("192.168.0.100");
const QString kDefaultEtherPort = QStringLiteral("62002");
const int kRs232Interface = 0;

// An index the selector does not have leaves it without a selection.
void selectIndexOrNone(QComboBox* list, int index) {
    list->setCurrentIndex(index >= 0 && index < list->count() ? index : -1);
}

// Selects the item equal to the stored text (letter case counts: port names on this system are
// case-sensitive), or the first item when none is; the first item is also the default.
void selectStoredItem(const TIniFile& ini, const QString& key, QComboBox* list) {
    const QString stored = ini.ReadString(kSection, key, list->itemText(0));
    const int index = list->findText(stored, Qt::MatchExactly | Qt::MatchCaseSensitive);
    selectIndexOrNone(list, index >= 0 ? index : 0);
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

QString SettingsFilePath() {
    return SettingsFileFor(QCoreApplication::applicationFilePath());
}

void LoadConnectionSettings(const ConnectionControls& controls, const QString& path) {
    const TIniFile ini(path);
    selectIndexOrNone(controls.ComboBox1,
                      ini.ReadInteger(kSection, kInterfaceTypeKey, kRs232Interface));
    selectStoredItem(ini, kComPortKey, controls.ComboBox2);
    selectStoredItem(ini, kBaudRateKey, controls.ComboBox3);
    showStoredText(ini, kEtherIpKey, kDefaultEtherIp, controls.Edit8);
    showStoredText(ini, kEtherPortKey, kDefaultEtherPort, controls.Edit9);
}

void SaveConnectionSettings(const ConnectionControls& controls, const QString& path) {
    TIniFile ini(path);
    const std::pair<QString, QString> entries[] = {
        {kInterfaceTypeKey, QString::number(controls.ComboBox1->currentIndex())},
        {kComPortKey, controls.ComboBox2->currentText()},
        {kBaudRateKey, controls.ComboBox3->currentText()},
        {kEtherIpKey, controls.Edit8->text()},
        {kEtherPortKey, controls.Edit9->text()},
    };
    for (const auto& [key, value] : entries) {
        if (!ini.WriteString(kSection, key, value))
            return; // the window is closing: nothing to tell the user, the rest is skipped
    }
}
