// The package a user installs: CPack builds krv310-suite_<version>_amd64.deb from this build
// folder; its file list, its control fields and lintian's verdict are checked; then it is
// unpacked into a temporary root and every program in it answers --version, with no display.

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "ProgramRun.h"
#include "TestMain.h"

namespace {

using krvtest::Run;

constexpr int kToolDeadlineMs = 600000; // cpack and lintian on a busy two-core machine
const QString kVersion = QStringLiteral(KRV_EXPECTED_VERSION);
const QStringList kPrograms = {"krvconfig", "krvload-com", "krvload-eth", "krvsim", "krvctl"};
const QStringList kWindows = {"krvconfig", "krvload-com", "krvload-eth"};

Run run(const QString& program, const QStringList& arguments, const QString& folder = {}) {
    QProcess process;
    process.setProcessEnvironment(krvtest::withoutDisplay()); // nothing here may need a display
    if (!folder.isEmpty())
        process.setWorkingDirectory(folder);
    process.start(program, arguments);
    return krvtest::finish(process, kToolDeadlineMs);
}

} // namespace

class TestPackage : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString deb_;

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        const Run cpack = run("cpack",
                              {"-G", "DEB", "-B", dir_.path(), "--config",
                               QString(KRV_BUILD_DIR) + "/CPackConfig.cmake"},
                              KRV_BUILD_DIR);
        QVERIFY2(cpack.status == 0, cpack.out + cpack.err);
        deb_ = dir_.filePath("krv310-suite_" + kVersion + "_amd64.deb");
        QVERIFY2(QFileInfo::exists(deb_), cpack.out.constData());
    }

    void fileList() {
        const Run list = run("dpkg-deb", {"--contents", deb_});
        QCOMPARE(list.status, 0);
        QStringList expected = {"./usr/share/doc/krv310-suite/copyright",
                                "./usr/share/doc/krv310-suite/changelog.gz"};
        for (const QString& program : kPrograms)
            expected << "./usr/bin/" + program << "./usr/share/man/man1/" + program + ".1.gz";
        for (const QString& window : kWindows)
            expected << "./usr/share/applications/" + window + ".desktop"
                     << "./usr/share/icons/hicolor/scalable/apps/" + window + ".svg"
                     << "./usr/share/metainfo/" + window + ".metainfo.xml";
        QStringList files;
        for (const QByteArray& line : list.out.split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() >= 6 && !line.startsWith('d'))
                files << QString::fromUtf8(fields.last());
        }
        files.sort();
        expected.sort();
        QCOMPARE(files, expected); // nothing missing, nothing stray (no test program, no header)
    }

    void controlFields() {
        const Run fields = run("dpkg-deb", {"--field", deb_, "Package", "Version", "Architecture",
                                            "Depends", "Maintainer", "Description"});
        QCOMPARE(fields.status, 0);
        const QByteArray& text = fields.out;
        QVERIFY(text.contains("Package: krv310-suite\n"));
        QVERIFY(text.contains("Version: " + kVersion.toLatin1() + "\n"));
        QVERIFY(text.contains("Architecture: amd64\n"));
        QVERIFY(text.contains("Maintainer: KRV-310 service team <"));
        // Found by dpkg-shlibdeps from the programs themselves, plus the run-time SVG plug-ins.
        for (const char* library :
             {"libqt6widgets6", "libqt6serialport6", "libcups2", "libqt6svg6"})
            QVERIFY2(text.contains(library), text.constData());
        QVERIFY(text.contains("Description: service suite of the KRV-310"));
    }

    void lintianFindsNoError() {
        const Run lintian = run("lintian", {"--info", "--pedantic", deb_});
        QVERIFY2(lintian.status >= 0, lintian.err.constData());
        QByteArrayList errors;
        for (const QByteArray& line : lintian.out.split('\n')) {
            if (line.startsWith("E: "))
                errors << line;
            else if (line.startsWith("W: "))
                qInfo("lintian: %s", line.constData());
        }
        QVERIFY2(errors.isEmpty(), errors.join('\n').constData());
    }

    void unpackedProgramsRun() {
        const QString root = dir_.filePath("root");
        const Run unpack = run("dpkg-deb", {"-x", deb_, root});
        QVERIFY2(unpack.status == 0, unpack.err.constData());
        for (const QString& program : kPrograms) {
            const Run version = run(root + "/usr/bin/" + program, {"--version"});
            QCOMPARE(version.status, 0);
            QCOMPARE(version.out, (program + " " + kVersion + "\n").toLatin1());
            const Run page =
                run("gzip", {"-dc", root + "/usr/share/man/man1/" + program + ".1.gz"});
            QCOMPARE(page.status, 0);
            QVERIFY2(page.out.contains(".TH " + program.toUpper().toLatin1() + " \"1\""),
                     page.out.left(200).constData());
            QVERIFY(page.out.contains("version")); // the --version option, from --help
        }
    }

    // The command-line program's manual page is its whole help: every command a script may run
    // and every exit status it may test for.
    void krvctlManualHasEveryCommand() {
        const QString root = dir_.filePath("root");
        const Run page = run("gzip", {"-dc", root + "/usr/share/man/man1/krvctl.1.gz"});
        QCOMPARE(page.status, 0);
        for (const char* text :
             {"ports [\\-\\-json]", "info TARGET", "get TARGET [\\-o FILE]", "set TARGET FILE",
              "factory TARGET set1|set2", "flash IMAGE TARGET...", "serial:NAME[@BAUD]",
              "tcp:HOST[:PORT]", ".SS \"Exit status:\"", "\n130\n"})
            QVERIFY2(page.out.contains(text), text);
        const Run help = run(root + "/usr/bin/krvctl", {"--help"});
        QCOMPARE(help.status, 0);
        QVERIFY(help.out.contains("  flash IMAGE TARGET... [--json]"));
    }
};

KRV_TEST_MAIN(TestPackage)
#include "test_package.moc"
