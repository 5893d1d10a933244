// The package a user installs, made as the README makes it: a Release build of its own with
// Debian's hardening flags, then CPack's krv310-suite_<version>_amd64.deb. Its file list, control
// fields, lintian's verdict (no error, no warning, no hardening or section note) and the AppStream
// metadata are checked; then it is unpacked into a temporary root and every program in it answers
// --version and --help, with no display.

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>

#include "ProgramRun.h"
#include "TestMain.h"

namespace {

using krvtest::Run;

constexpr int kBuildDeadlineMs = 2400000; // a whole Release build on a busy two-core machine
constexpr int kToolDeadlineMs = 600000;   // cpack and lintian
const QString kVersion = QStringLiteral(KRV_EXPECTED_VERSION);
const QString kBuildDir = QStringLiteral(KRV_PACKAGE_BUILD_DIR);
const QStringList kPrograms = {"krvconfig", "krvload-com", "krvload-eth", "krvsim", "krvctl"};
const QStringList kWindows = {"krvconfig", "krvload-com", "krvload-eth"};
const QString kDoc = QStringLiteral("./usr/share/doc/krv310-suite/");

Run run(const QString& program, const QStringList& arguments, int deadlineMs = kToolDeadlineMs,
        const QString& folder = {}) {
    QProcess process;
    QProcessEnvironment env = krvtest::withoutDisplay(); // nothing here may need a display
    // The package's programs are built without sanitizers; the tools must not inherit the test
    // build's sanitizer settings either.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        env.remove(name);
    process.setProcessEnvironment(env);
    if (!folder.isEmpty())
        process.setWorkingDirectory(folder);
    process.start(program, arguments);
    return krvtest::finish(process, deadlineMs);
}

// The AppStream component id of a window: reverse DNS, '_' for '-'.
QString componentId(QString window) {
    return QStringLiteral("org.example.krv310.") + window.replace(u'-', u'_');
}

// The lintian tags of one severity letter ("E", "W", "I") in lintian's output.
QByteArrayList tagsOf(const QByteArray& output, char severity) {
    QByteArrayList lines;
    for (const QByteArray& line : output.split('\n'))
        if (line.startsWith(QByteArray(1, severity) + ": "))
            lines << line;
    return lines;
}

} // namespace

class TestPackage : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString deb_;
    QString root_;
    QByteArray lintian_;

private slots:
    // The README's commands: configure a Release tree without tests and benchmarks, build it,
    // and make the package with CPack.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        const Run configure = run("cmake", {"-S", KRV_SOURCE_DIR, "-B", kBuildDir, "-G", "Ninja",
                                            "-DCMAKE_BUILD_TYPE=Release", "-DKRV_BUILD_TESTS=OFF",
                                            "-DKRV_BUILD_BENCH=OFF"});
        QVERIFY2(configure.status == 0, qPrintable(krvtest::describe(configure)));
        const Run build = run("nice", {"cmake", "--build", kBuildDir}, kBuildDeadlineMs);
        QVERIFY2(build.status == 0, qPrintable(krvtest::describe(build)));
        const Run cpack =
            run("cpack", {"-G", "DEB", "-B", dir_.path()}, kToolDeadlineMs, kBuildDir);
        QVERIFY2(cpack.status == 0, qPrintable(krvtest::describe(cpack)));
        deb_ = dir_.filePath("krv310-suite_" + kVersion + "_amd64.deb");
        QVERIFY2(QFileInfo::exists(deb_), cpack.out.constData());
        root_ = dir_.filePath("root");
        const Run unpack = run("dpkg-deb", {"-x", deb_, root_});
        QVERIFY2(unpack.status == 0, unpack.err.constData());
    }

    void fileList() {
        const Run list = run("dpkg-deb", {"--contents", deb_});
        QCOMPARE(list.status, 0);
        QStringList expected = {kDoc + "copyright",
                                kDoc + "changelog.gz",
                                kDoc + "fleet.md",
                                kDoc + "hardware.md",
                                kDoc + "fleet/apply-profile.yml",
                                kDoc + "fleet/flash-firmware.yml",
                                kDoc + "fleet/inventory.example.yml",
                                kDoc + "fleet/profiles/kitchen.ini",
                                kDoc + "fleet/profiles/till.ini",
                                "./usr/share/bash-completion/completions/krvctl"};
        for (const QString& program : kPrograms)
            expected << "./usr/bin/" + program << "./usr/share/man/man1/" + program + ".1.gz";
        for (const QString& window : kWindows)
            expected << "./usr/share/applications/" + window + ".desktop"
                     << "./usr/share/icons/hicolor/scalable/apps/" + window + ".svg"
                     << "./usr/share/metainfo/" + componentId(window) + ".metainfo.xml";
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
        // Found by dpkg-shlibdeps from the programs themselves, plus what they load at run time:
        // the SVG plug-ins and Qt's Russian catalogue.
        for (const char* library : {"libqt6widgets6", "libqt6serialport6", "libcups2", "libqt6svg6",
                                    "qt6-translations-l10n"})
            QVERIFY2(text.contains(library), text.constData());
        QVERIFY(text.contains("Description: service suite of the KRV-310"));
    }

    // No error and no warning; and none of the notes that say the programs were built without
    // Debian's hardening or still carry the compiler's .comment section.
    void lintianFindsNothingToSay() {
        const Run lintian = run("lintian", {"--info", "--pedantic", deb_});
        QVERIFY2(lintian.status >= 0, lintian.err.constData());
        QByteArrayList findings = tagsOf(lintian.out, 'E') + tagsOf(lintian.out, 'W');
        for (const QByteArray& note : tagsOf(lintian.out, 'I') + tagsOf(lintian.out, 'P')) {
            if (note.contains(" hardening-") || note.contains("binary-has-unneeded-section"))
                findings << note;
            else
                qInfo("lintian: %s", note.constData());
        }
        QVERIFY2(findings.isEmpty(), findings.join('\n').constData());
    }

    // Each program is a position-independent executable with full RELRO and immediate binding
    // (what lintian's hardening notes check), and has no .comment section.
    void programsAreHardened() {
        for (const QString& program : kPrograms) {
            const QString path = root_ + "/usr/bin/" + program;
            const Run headers = run(
                "readelf", {"--wide", "--program-headers", "--dynamic", "--section-headers", path});
            QCOMPARE(headers.status, 0);
            QVERIFY2(headers.out.contains("GNU_RELRO"), qPrintable(program));
            QVERIFY2(headers.out.contains("BIND_NOW"), qPrintable(program));
            QVERIFY2(headers.out.contains("DYN (Position-Independent Executable file)") ||
                         headers.out.contains("Type:                              DYN"),
                     qPrintable(program));
            QVERIFY2(!headers.out.contains(" .comment "), qPrintable(program));
            const Run symbols = run("readelf", {"--wide", "--dyn-syms", path});
            QVERIFY2(symbols.out.contains("__stack_chk_fail"), qPrintable(program));
        }
    }

    void appStreamMetadataIsValid() {
        for (const QString& window : kWindows) {
            const QString file =
                root_ + "/usr/share/metainfo/" + componentId(window) + ".metainfo.xml";
            const Run validate = run("appstreamcli", {"validate", "--no-net", file});
            QVERIFY2(validate.status == 0, qPrintable(krvtest::describe(validate)));
            QVERIFY2(readFileText(file).contains("<id>" + componentId(window) + "</id>"),
                     qPrintable(file));
        }
    }

    void unpackedProgramsAnswerVersionAndHelp() {
        for (const QString& program : kPrograms) {
            const QString path = root_ + "/usr/bin/" + program;
            const Run version = run(path, {"--version"});
            QCOMPARE(version.status, 0);
            QCOMPARE(version.out, (program + " " + kVersion + "\n").toLatin1());
            const Run help = run(path, {"--help"});
            QVERIFY2(help.status == 0, qPrintable(krvtest::describe(help)));
            QVERIFY2(help.out.startsWith("Usage: " + program.toLatin1()),
                     help.out.left(200).constData());
            QVERIFY(help.out.contains("--version"));
            const Run page =
                run("gzip", {"-dc", root_ + "/usr/share/man/man1/" + program + ".1.gz"});
            QCOMPARE(page.status, 0);
            QVERIFY2(page.out.contains(".TH " + program.toUpper().toLatin1() + " \"1\""),
                     page.out.left(200).constData());
            QVERIFY(page.out.contains("version")); // the --version option, from --help
        }
    }

    // The command-line program's manual page is its whole help: every command a script may run
    // and every exit status it may test for; its examples stand one a line, ready to copy.
    void krvctlManualHasEveryCommandAndExamplesOneALine() {
        const Run page = run("gzip", {"-dc", root_ + "/usr/share/man/man1/krvctl.1.gz"});
        QCOMPARE(page.status, 0);
        for (const char* text :
             {"ports [\\-\\-json]", "info TARGET", "get TARGET [\\-o FILE]", "set TARGET FILE",
              "factory TARGET set1|set2", "flash IMAGE TARGET...", "scan serial|tcp",
              "serial:NAME[@BAUD]", "tcp:HOST[:PORT]", ".SH \"EXIT STATUS\"", "\n.B 130\n"})
            QVERIFY2(page.out.contains(text), text);
        const Run help = run(root_ + "/usr/bin/krvctl", {"--help"});
        QCOMPARE(help.status, 0);
        QVERIFY(help.out.contains("  flash IMAGE TARGET... [--json]"));

        // Every example of the help is a line of its own in the page's EXAMPLES section, which
        // is not filled (".nf").
        const qsizetype section = page.out.indexOf(".SH EXAMPLES\n.nf\n");
        QVERIFY2(section >= 0, page.out.constData());
        const QByteArray examples = page.out.mid(section);
        const qsizetype helpExamples = help.out.indexOf("Examples:\n");
        QVERIFY(helpExamples >= 0);
        int count = 0;
        for (const QByteArray& line : help.out.mid(helpExamples).split('\n').mid(1)) {
            if (line.trimmed().isEmpty())
                break;
            QByteArray roff = line.trimmed();
            roff.replace("-", "\\-");
            QVERIFY2(examples.contains("\n" + roff + "\n"), roff.constData());
            ++count;
        }
        QVERIFY(count >= 3);
    }

    // Every page says what its program does, its options, the files it reads and writes, its
    // exit statuses, examples and where to read on; krvctl's has a subsection per command, made
    // from that command's own help (its synopsis and its options), and its exit statuses stand
    // once, in their own section.
    void manualPagesHaveTheirSections() {
        for (const QString& program : kPrograms) {
            const Run page =
                run("gzip", {"-dc", root_ + "/usr/share/man/man1/" + program + ".1.gz"});
            QCOMPARE(page.status, 0);
            for (const char* section :
                 {".SH NAME\n", ".SH SYNOPSIS\n", ".SH DESCRIPTION\n", ".SH OPTIONS\n",
                  ".SH \"EXIT STATUS\"\n", ".SH FILES\n", ".SH EXAMPLES\n", ".SH \"SEE ALSO\"\n"})
                QVERIFY2(page.out.contains(section), qPrintable(program + ": " + section));
            QVERIFY2(page.out.count(".SH \"EXIT STATUS\"") == 1, qPrintable(program));
            QVERIFY2(!page.out.contains(".SS \"Exit status:\""), qPrintable(program));
            // Man's own check of the page: no warning from the formatter.
            const Run check = run("sh", {"-c",
                                         "gzip -dc \"$1\" | LC_ALL=C.UTF-8 MANWIDTH=80 "
                                         "man --warnings -l - 2>&1 >/dev/null",
                                         "sh", root_ + "/usr/share/man/man1/" + program + ".1.gz"});
            QVERIFY2(check.out.trimmed().isEmpty(), qPrintable(program + ": " + check.out));
        }

        const Run page = run("gzip", {"-dc", root_ + "/usr/share/man/man1/krvctl.1.gz"});
        const qsizetype commands = page.out.indexOf(".SH COMMANDS\n");
        QVERIFY2(commands >= 0, page.out.constData());
        const QByteArray section =
            page.out.mid(commands, page.out.indexOf("\n.SH ", commands + 1) - commands);
        for (const char* command : {"ports", "info", "get", "set", "factory", "flash", "scan"}) {
            const Run help = run(root_ + "/usr/bin/krvctl", {command, "--help"});
            QCOMPARE(help.status, 0);
            QByteArray synopsis = help.out.left(help.out.indexOf('\n')).mid(int(strlen("Usage: ")));
            synopsis.replace("-", "\\-");
            QVERIFY2(section.contains(".SS \"" + synopsis + "\"\n"), synopsis.constData());
        }
        QVERIFY(section.contains("\\fB\\-\\-allow\\-partial\\-block\\fR"));
        QVERIFY(section.contains("\\fB\\-o\\fR"));
    }

private:
    static QString readFileText(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
};

KRV_TEST_MAIN(TestPackage)
#include "test_package.moc"
