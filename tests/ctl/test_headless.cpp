// krvctl runs on terminals without any display libraries: its pieces link and run with Qt Core
// alone, as does the test support this program is built with. It walks one scripted "set" from
// the command line to its JSON line.

#include <QCoreApplication>
#include <QFile>
#include <QTest>

#include "TestMain.h"
#include "ctl/CommandLine.h"
#include "ctl/Profile.h"
#include "ctl/Report.h"

class TestHeadless : public QObject {
    Q_OBJECT
private slots:
    void noDisplayLibraryLoaded() {
        QFile maps(QStringLiteral("/proc/self/maps"));
        QVERIFY(maps.open(QIODevice::ReadOnly));
        const QByteArray mapped = maps.readAll();
        QVERIFY(mapped.contains("libQt6Core"));
        QVERIFY(!mapped.contains("libQt6Gui"));
        QVERIFY(!mapped.contains("libQt6Widgets"));
    }

    void setFromCommandLineToReport() {
        const krvctl::CommandLineParse parse =
            krvctl::parseCommandLine({"set", "tcp:10.0.0.7", "shop.ini", "--dry-run", "--json"});
        QVERIFY(std::holds_alternative<krvctl::CommandLine>(parse));
        const krvctl::CommandLine& line = std::get<krvctl::CommandLine>(parse);

        const krvctl::ProfileSets printer{set1FactoryDisplay(),
                                          {set2PrinterFactoryDisplay(), set2NetworkDefaults()}};
        const krvctl::ProfileRead read =
            krvctl::readProfile("[set1]\nprint_width = 512\n", printer.set1, printer.set2);
        QVERIFY(std::holds_alternative<krvctl::ProfileSets>(read));
        const krvctl::ProfileDiff diff =
            krvctl::diffProfile(printer, std::get<krvctl::ProfileSets>(read));
        QCOMPARE(
            krvctl::setReport(line.targets.at(0), diff, line.dryRun),
            QStringLiteral(R"({"changed":true,"command":"set","differences":[{"field":)"
                           R"("set1.print_width","printer":"576","profile":"512"}],)"
                           R"("dry_run":true,"sets":["set1"],"target":"tcp:10.0.0.7:62002"})"));
    }
};

KRV_TEST_MAIN(TestHeadless)
#include "test_headless.moc"
