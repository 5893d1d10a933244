// The one layer that texts from outside pass on their way to the user's terminal: a printer's
// identification and versions, the system's port names, paths and adapter names. In the plain
// output every control character is escaped; in JSON the ones JSON itself leaves raw (DEL, C1)
// are escaped too, and the value reads back unchanged.

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include "TestMain.h"
#include "ctl/Report.h"
#include "ctl/Scan.h"

using namespace krvctl;

namespace {

// A device that names itself so as to retitle and clear the terminal.
const QString kHostile = QStringLiteral("KRV\x1b]0;owned\x07\x1b[2J");
const QString kHostileEscaped = QStringLiteral("KRV\\x1b]0;owned\\x07\\x1b[2J");
// U+009B is the one-character CSI of terminals that obey C1 controls.
const QString kCsi = QString(QChar(0x9B)) + QStringLiteral("2J");

// No character that a terminal takes for a control is left: line ends only.
bool terminalSafe(const QString& text) {
    for (QChar c : text)
        if (c.category() == QChar::Other_Control && c != u'\n')
            return false;
    return true;
}

} // namespace

class TestOutsideText : public QObject {
    Q_OBJECT
private slots:
    // ports: an adapter's name is whatever its USB descriptor says.
    void portsTableEscapesAdapterNames() {
        const QString table =
            portsTable({{"ttyUSB0", "/dev/ttyUSB0", kHostile + kCsi}, {"ttyS0", "/dev/ttyS0", ""}});
        QVERIFY2(terminalSafe(table), qPrintable(table));
        QCOMPARE(table, "ttyUSB0  /dev/ttyUSB0  " + kHostileEscaped +
                            "\\x9b2J\n"
                            "ttyS0    /dev/ttyS0\n");
    }

    // flash --verify: the versions a printer reports before and after its flash.
    void versionsAreEscaped() {
        QCOMPARE(versionsText({kHostile, "F5D3A9B1"}),
                 "before: " + kHostileEscaped + ", after: F5D3A9B1");
        QCOMPARE(versionsText({std::nullopt, kCsi}), "before: unknown (no answer), after: \\x9b2J");
    }

    // scan: every cell of the table, and the miss lines.
    void scanTextsAreEscaped() {
        const QString table =
            printerTable({{"tcp:127.0.0.1", "KRV-310", "KRV", kHostile, "3100" + kCsi}});
        QVERIFY2(terminalSafe(table), qPrintable(table));
        QVERIFY2(table.contains(kHostileEscaped), qPrintable(table));
        QCOMPARE(missLine({"/dev/pts/9\x1b[2J", "not_printer", "talks"}),
                 "/dev/pts/9\\x1b[2J: talks");
    }

    // JSON: C0 by JSON itself, DEL and C1 as \u escapes; the value parses back as it came.
    void jsonLeavesNoControlRaw() {
        const QString value = kHostile + kCsi + QChar(0x7F);
        const QString line = compact({{"model", value}});
        QVERIFY2(terminalSafe(line), qPrintable(line));
        QVERIFY2(line.contains("\\u009b") && line.contains("\\u007f"), qPrintable(line));
        QCOMPARE(QJsonDocument::fromJson(line.toUtf8()).object().value("model").toString(), value);
        // Text that needs no escape is left as Qt writes it.
        QCOMPARE(compact({{"model", "KRV-310 Привет"}}), "{\"model\":\"KRV-310 Привет\"}");
    }
};

KRV_TEST_MAIN(TestOutsideText)
#include "test_outside_text.moc"
