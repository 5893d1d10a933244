// krvctl's bash completion, run by bash as it runs it at a Tab: the commands, each command's
// options (those its own --help lists), targets (every port 'krvctl ports' names, alone and as
// serial:NAME, tcp:, device paths), images and profiles by their endings; a target split at its
// colon by bash completed as one word; and the completion loaded by bash-completion's own loader
// from the folder the package installs it in.

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include "ProgramRun.h"
#include "TestMain.h"

namespace {

constexpr int kBashDeadlineMs = 30000;
const QString kCompletionFile = QStringLiteral(KRV_COMPLETION_FILE);
const QString kBashCompletionLoader = QStringLiteral("/usr/share/bash-completion/bash_completion");

QString binDir() {
    return QCoreApplication::applicationDirPath();
}

// The folder of the krvctl the completion runs: the built one, but for `krvctl ports`, which
// lists the fixed ports of kStubPorts, so that what is offered does not depend on the machine's
// ports (other programs make and remove pty links under /dev while the test runs).
const char* const kStubPorts = "ttyS0    /dev/ttyS0\n"
                               "ttyUSB0  /dev/ttyUSB0  FT232R USB UART, serial number A10KX3\n";
const QStringList kStubPortNames = {"ttyS0", "ttyUSB0"};

// Kept apart from the folder the completion runs in, whose files it lists.
const QTemporaryDir stubBin;

bool writeStubKrvctl() {
    QFile stub(stubBin.filePath("krvctl"));
    if (!stub.open(QIODevice::WriteOnly))
        return false;
    stub.write(QStringLiteral("#!/bin/sh\n"
                              "[ \"$1\" = ports ] && [ $# -eq 1 ] && { printf '%1'; exit 0; }\n"
                              "exec '%2/krvctl' \"$@\"\n")
                   .arg(QString::fromLatin1(kStubPorts).replace("\n", "\\n"), binDir())
                   .toUtf8());
    return stub.setPermissions(stub.permissions() | QFileDevice::ExeOwner);
}

// bash with the given PATH folder first (the stub's, or the built programs').
krvtest::Run runBash(const QString& script, const QString& workDir, const QString& bin) {
    QProcess bash;
    QProcessEnvironment env = krvtest::withoutDisplay();
    env.insert("PATH", bin + ":" + env.value("PATH"));
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
    bash.setProcessEnvironment(env);
    bash.setWorkingDirectory(workDir);
    bash.start("bash", {"--norc", "--noprofile", "-c", script});
    return krvtest::finish(bash, kBashDeadlineMs);
}

krvtest::Run runBash(const QString& script, const QString& workDir) {
    return runBash(script, workDir, stubBin.path());
}

// What the completion offers for the words of a command line, the last one being completed,
// split as bash splits them (COMP_WORDBREAKS makes "serial:tty" three words).
QStringList complete(const QStringList& words, const QString& workDir) {
    QString array;
    for (const QString& word : words)
        array += " '" + QString(word).replace("'", "'\\''") + "'";
    const QString script = QStringLiteral("source '%1' || exit 9\n"
                                          "COMP_WORDS=(%2)\n"
                                          "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                                          "_krvctl\n"
                                          "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
                               .arg(kCompletionFile, array);
    const krvtest::Run run = runBash(script, workDir);
    if (run.status != 0)
        qWarning().noquote() << krvtest::describe(run);
    return QString::fromLocal8Bit(run.out).split('\n', Qt::SkipEmptyParts);
}

// The option names of a command's help, as a reader of the help sees them: the lines under
// "Options:" that begin with a dash.
QSet<QString> helpOptions(const QString& command) {
    QProcess krvctl;
    krvctl.start(krvtest::krvctlBinary(), {command, "--help"});
    const krvtest::Run run = krvtest::finish(krvctl, kBashDeadlineMs);
    const QStringList lines = QString::fromLocal8Bit(run.out).split('\n');
    QSet<QString> options;
    bool inOptions = false;
    static const QRegularExpression option(QStringLiteral("^-[-a-z]+"));
    for (const QString& line : lines) {
        if (line == "Options:") {
            inOptions = true;
            continue;
        }
        if (!inOptions)
            continue;
        if (line.isEmpty())
            break;
        if (!line.startsWith("  -"))
            continue;
        for (const QString& field : line.split(' ', Qt::SkipEmptyParts)) {
            const QRegularExpressionMatch match = option.match(field);
            if (!match.hasMatch())
                break;
            options.insert(match.captured());
        }
    }
    return options;
}

QSet<QString> setOf(const QStringList& list) {
    return QSet<QString>(list.begin(), list.end());
}

QStringList prefixed(const QString& prefix, const QStringList& names) {
    QStringList out;
    for (const QString& name : names)
        out << prefix + name;
    return out;
}

} // namespace

class TestCompletion : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

private slots:
    void initTestCase() {
        QVERIFY(QFile::exists(kCompletionFile));
        QVERIFY(dir_.isValid());
        for (const char* name : {"shop.ini", "till.ini", "fw.krvbin", "notes.txt"}) {
            QFile file(dir_.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QVERIFY(QDir(dir_.path()).mkdir("profiles"));
        QVERIFY(stubBin.isValid() && writeStubKrvctl());
    }

    void registersItsFunction() {
        const krvtest::Run run = runBash(
            QStringLiteral("source '%1' && complete -p krvctl").arg(kCompletionFile), dir_.path());
        QCOMPARE(run.status, 0);
        QCOMPARE(QString::fromLocal8Bit(run.out).trimmed(), QString("complete -F _krvctl krvctl"));
    }

    // Every option a command's help names, and nothing else, after a dash.
    void optionsAreThoseOfTheHelp_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("mustHave");
        QTest::newRow("ports") << "ports" << QStringList{"--json", "--help"};
        QTest::newRow("info") << "info" << QStringList{"--json", "--verbose", "--log-file"};
        QTest::newRow("get") << "get" << QStringList{"-o", "--verbose"};
        QTest::newRow("set") << "set" << QStringList{"--dry-run", "--json"};
        QTest::newRow("factory") << "factory" << QStringList{"--json"};
        QTest::newRow("flash") << "flash"
                               << QStringList{"--allow-partial-block", "--verify", "--json"};
        QTest::newRow("scan") << "scan" << QStringList{"--port", "--json"};
    }
    void optionsAreThoseOfTheHelp() {
        QFETCH(QString, command);
        QFETCH(QStringList, mustHave);
        const QSet<QString> offered = setOf(complete({"krvctl", command, "-"}, dir_.path()));
        const QSet<QString> help = helpOptions(command);
        for (const QString& option : mustHave)
            QVERIFY2(help.contains(option), qPrintable(option)); // the help's reading holds
        QCOMPARE(offered, help);
        // With a tracing option before the command and an operand after it, the same list.
        QCOMPARE(setOf(complete({"krvctl", "--verbose", command, "x", "-"}, dir_.path())), help);
    }

    void operands_data() {
        QTest::addColumn<QStringList>("words");
        QTest::addColumn<QStringList>("expected"); // the exact set offered
        const QStringList ports = kStubPortNames;
        const QStringList files = {"profiles/", "shop.ini", "till.ini", "fw.krvbin", "notes.txt"};
        QTest::newRow("command") << QStringList{"krvctl", ""}
                                 << QStringList{"ports",   "info",  "get", "set",
                                                "factory", "flash", "scan"};
        QTest::newRow("command begun") << QStringList{"krvctl", "fa"} << QStringList{"factory"};
        QTest::newRow("after tracing")
            << QStringList{"krvctl", "--verbose", "sc"} << QStringList{"scan"};
        QTest::newRow("target") << QStringList{"krvctl", "info", ""}
                                << ports + prefixed("serial:", ports) + QStringList{"tcp:"} + files;
        QTest::newRow("target after the colon")
            << QStringList{"krvctl", "get", "serial", ":", ""} << ports;
        QTest::newRow("tcp begun") << QStringList{"krvctl", "info", "tc"} << QStringList{"tcp:"};
        QTest::newRow("profile") << QStringList{"krvctl", "set", "tcp", ":", "10.0.0.9", ""}
                                 << QStringList{"profiles/", "shop.ini", "till.ini"};
        QTest::newRow("profile begun")
            << QStringList{"krvctl", "set", "/dev/ttyS0", "s"} << QStringList{"shop.ini"};
        QTest::newRow("nothing after the profile")
            << QStringList{"krvctl", "set", "/dev/ttyS0", "shop.ini", ""} << QStringList{};
        QTest::newRow("factory set")
            << QStringList{"krvctl", "factory", "tcp", ":", "h", ""} << QStringList{"set1", "set2"};
        QTest::newRow("image") << QStringList{"krvctl", "flash", ""}
                               << QStringList{"profiles/", "fw.krvbin"};
        QTest::newRow("image after an option") << QStringList{"krvctl", "flash", "--verify", ""}
                                               << QStringList{"profiles/", "fw.krvbin"};
        QTest::newRow("targets after the image")
            << QStringList{"krvctl", "flash", "fw.krvbin", "tcp", ":", "h", "t"}
            << QStringList{"ttyS0", "ttyUSB0", "tcp:", "till.ini"}; // a device path: any file
        QTest::newRow("scan kinds")
            << QStringList{"krvctl", "scan", ""} << QStringList{"serial", "tcp"};
        QTest::newRow("scan ports") << QStringList{"krvctl", "scan", "serial", ""} << ports + files;
        QTest::newRow("scan network") << QStringList{"krvctl", "scan", "tcp", ""} << QStringList{};
        QTest::newRow("output file")
            << QStringList{"krvctl", "get", "/dev/ttyS0", "-o", ""} << files;
        QTest::newRow("log file") << QStringList{"krvctl", "--log-file", "n"}
                                  << QStringList{"notes.txt"};
        QTest::newRow("port number")
            << QStringList{"krvctl", "scan", "tcp", "--port", ""} << QStringList{};
    }
    void operands() {
        QFETCH(QStringList, words);
        QFETCH(QStringList, expected);
        QCOMPARE(setOf(complete(words, dir_.path())), setOf(expected));
    }

    // The ports offered are those the real `krvctl ports` lists, by their names as it prints
    // them. Other programs may make or remove a port link meanwhile (tests running beside this
    // one do), so a port counts when `krvctl ports` lists it both before and after the
    // completion ran.
    void portsAreThoseKrvctlLists() {
        const QString script = QStringLiteral("source '%1' || exit 9\n"
                                              "krvctl ports | awk 'NF { print \"before \" $1 }'\n"
                                              "COMP_WORDS=(krvctl scan serial '')\n"
                                              "COMP_CWORD=3\n"
                                              "_krvctl\n"
                                              "printf 'offered %s\\n' \"${COMPREPLY[@]}\"\n"
                                              "krvctl ports | awk 'NF { print \"after \" $1 }'\n")
                                   .arg(kCompletionFile);
        const krvtest::Run run = runBash(script, dir_.path(), binDir());
        QVERIFY2(run.status == 0, qPrintable(krvtest::describe(run)));
        QMap<QString, QSet<QString>> seen; // "before", "offered", "after" -> names
        for (const QString& line : QString::fromLocal8Bit(run.out).split('\n', Qt::SkipEmptyParts))
            seen[line.section(' ', 0, 0)].insert(line.section(' ', 1));
        const QSet<QString> listed = seen.value("before") & seen.value("after");
        QVERIFY(!listed.isEmpty()); // the machine lists at least its built-in ports
        QVERIFY2(seen.value("offered").contains(listed), qPrintable(krvtest::describe(run)));
    }

    // bash-completion loads a command's completion by its name from the completions folder of
    // each data folder: installed as the package installs it, krvctl's is found there.
    void bashCompletionFindsIt() {
        if (!QFile::exists(kBashCompletionLoader))
            QSKIP("bash-completion is not installed (scripts/install-deps.sh installs it)");
        QTemporaryDir data;
        QVERIFY(QDir(data.path()).mkpath("bash-completion/completions"));
        QVERIFY(QFile::copy(kCompletionFile, data.filePath("bash-completion/completions/krvctl")));
        const QString script =
            QStringLiteral("export XDG_DATA_DIRS='%1'\n"
                           "source '%2' || exit 9\n"
                           "complete -p krvctl 2>/dev/null && exit 8\n" // not yet: loaded on use
                           "__load_completion krvctl || exit 7\n"
                           "complete -p krvctl\n")
                .arg(data.path(), kBashCompletionLoader);
        const krvtest::Run run = runBash(script, dir_.path());
        QVERIFY2(run.status == 0, qPrintable(krvtest::describe(run)));
        QCOMPARE(QString::fromLocal8Bit(run.out).trimmed(), QString("complete -F _krvctl krvctl"));
    }
};

KRV_TEST_MAIN(TestCompletion)
#include "test_completion.moc"
