// The fleet playbooks run by ansible-playbook, as a user runs them: against localhost over a
// local connection, with the built krvctl driving krvsim over TCP on 127.0.0.1. Everything the
// runs write stays in the test's temporary folder (Ansible's home, temporary files, the hosts'
// copies of the profile, the printer's state file).

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

#include "TestMain.h"
#include "ctl/Profile.h"
#include "printer/Records.h"
#include "sim/Protocol.h"
#include "sim/StateFile.h"

namespace {

constexpr int kProgramDeadlineMs = 10000;
// A play starts Python a few times over and writes parameter set 2 with its pause and restart.
constexpr int kPlayDeadlineMs = 240000;
// An image file: "KRVBIN", the 274-byte blocks, a two-byte trailer.
constexpr int kImageMagicBytes = 6;
constexpr int kImageTrailerBytes = 2;

// The profile the plays apply: a few fields of set 1 and of set 2's printer block. The network
// block is left out, so the printer stays where the plays reach it.
const char* const kShopProfile = "; receipts at the tills\n"
                                 "[set1]\n"
                                 "print_width = 512\n"
                                 "line_spacing = 30\n"
                                 "font = B\n"
                                 "\n"
                                 "[set2.printer]\n"
                                 "contrast = 60\n"
                                 "auto_cutter = on\n"
                                 "buzzer = drawer-1\n";

bool writeText(const QString& path, const QByteArray& text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

QByteArray readText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What a play printed: its exit status and its whole output.
struct Play {
    int exitCode = -1;
    QByteArray output;
};

// "changed=N" of the host's line in the play recap; -1 when there is no recap.
int recapCount(const QByteArray& output, const char* what) {
    const QRegularExpression recap(QStringLiteral("localhost\\s+:.*\\b%1=(\\d+)").arg(what));
    const QRegularExpressionMatch match = recap.match(QString::fromUtf8(output));
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// The status line under a task's header: "changed: [localhost] => (item=…)" gives "changed".
QString taskStatus(const QByteArray& output, const QString& task) {
    const QRegularExpression status("TASK \\[" + QRegularExpression::escape(task) +
                                    "\\] \\**\\n(\\w+):");
    const QRegularExpressionMatch match = status.match(QString::fromUtf8(output));
    return match.hasMatch() ? match.captured(1) : QString();
}

// The emulator's factory sets as the pages read them, for the fields a profile leaves alone.
Set1Record emulatorFactorySet1() {
    return decodeSet1Record(krvsim::factorySet1());
}

Set2PrinterRecord emulatorFactorySet2Printer() {
    return decodeSet2PrinterRecord(krvsim::factorySet2Printer());
}

} // namespace

class TestFleetPlaybooks : public QObject {
    Q_OBJECT

    QString ansiblePlaybook_;
    QTemporaryDir dir_;
    QString printerState_;
    std::unique_ptr<QProcess> printer_;
    quint16 printerPort_ = 0;

    QString path(const QString& name) const { return dir_.filePath(name); }
    QString target() const { return "tcp:127.0.0.1:" + QString::number(printerPort_); }

    // ansible-playbook writes nowhere but the temporary folder, in plain text, no retry files.
    QProcessEnvironment ansibleEnvironment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", path("home"));
        env.insert("ANSIBLE_HOME", path("home/.ansible"));
        env.insert("ANSIBLE_LOCAL_TEMP", path("ansible-local"));
        env.insert("ANSIBLE_REMOTE_TEMP", path("ansible-remote"));
        env.insert("TMPDIR", path("tmp"));
        env.insert("PYTHONDONTWRITEBYTECODE", "1");
        env.insert("ANSIBLE_NOCOLOR", "1");
        env.insert("ANSIBLE_FORCE_COLOR", "0");
        env.insert("ANSIBLE_NOCOWS", "1");
        env.insert("ANSIBLE_DEPRECATION_WARNINGS", "0");
        env.insert("ANSIBLE_RETRY_FILES_ENABLED", "0");
        env.insert("ANSIBLE_PYTHON_INTERPRETER", "auto_silent");
        env.insert("ANSIBLE_STDOUT_CALLBACK", "default");
        return env;
    }

    Play runPlay(const QString& playbook, const QStringList& extra) const {
        QProcess play;
        play.setProcessEnvironment(ansibleEnvironment());
        play.setWorkingDirectory(dir_.path());
        play.setProcessChannelMode(QProcess::MergedChannels);
        play.start(ansiblePlaybook_, QStringList{"-i", "localhost,", "-c", "local",
                                                 QStringLiteral(KRV_FLEET_DIR "/") + playbook, "-e",
                                                 "krvctl=" KRV_KRVCTL_PATH} +
                                         extra);
        Play result;
        if (!play.waitForFinished(kPlayDeadlineMs)) {
            play.kill();
            play.waitForFinished();
            result.output = "(the play did not end in time)\n";
        }
        result.output += play.readAll();
        result.exitCode = play.exitStatus() == QProcess::NormalExit ? play.exitCode() : -1;
        return result;
    }

    // With no profileDir the play keeps the profile where it does by default.
    Play applyProfile(const QString& profile, const QString& profileDir, bool check = false) {
        QStringList extra{"-e", "krv_target=" + target(), "-e", "krv_profile=" + profile};
        if (!profileDir.isEmpty())
            extra << "-e"
                  << "krv_profile_dir=" + profileDir;
        if (check)
            extra << "--check";
        return runPlay("apply-profile.yml", extra);
    }

    // A fresh printer on a free port of 127.0.0.1 that keeps its sets in printerState_.
    void startPrinter() {
        stopPrinter();
        QFile::remove(printerState_);
        printer_ = std::make_unique<QProcess>();
        printer_->start(KRV_KRVSIM_PATH,
                        {"--tcp", "127.0.0.1:0", "--boot-port", "0", "--state", printerState_});
        QVERIFY(printer_->waitForStarted());
        QByteArray err;
        const QRegularExpression listening("TCP 127\\.0\\.0\\.1:(\\d+),");
        QRegularExpressionMatch match;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         err += printer_->readAllStandardError();
                         match = listening.match(QString::fromUtf8(err));
                         return match.hasMatch() || printer_->state() == QProcess::NotRunning;
                     },
                     kProgramDeadlineMs) &&
                     match.hasMatch(),
                 err.constData());
        printerPort_ = static_cast<quint16>(match.captured(1).toUInt());
    }

    void stopPrinter() {
        if (!printer_)
            return;
        if (printer_->state() != QProcess::NotRunning && printer_->processId() > 0) {
            ::kill(static_cast<pid_t>(printer_->processId()), SIGTERM);
            printer_->waitForFinished(kProgramDeadlineMs);
        }
        printer_.reset();
    }

    krvsim::StoredRecords storedRecords() {
        krvsim::StoredRecords records{};
        std::string error;
        const krvsim::StateLoad load =
            krvsim::loadStateFile(printerState_.toStdString(), records, error);
        if (load != krvsim::StateLoad::Loaded)
            qWarning("state file: %s",
                     load == krvsim::StateLoad::Missing ? "missing" : error.c_str());
        return records;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        for (const char* folder : {"home", "ansible-local", "ansible-remote", "tmp", "controller"})
            QVERIFY(QDir(dir_.path()).mkpath(folder));
        printerState_ = path("printer.state");
        ansiblePlaybook_ = QStandardPaths::findExecutable("ansible-playbook");
        if (ansiblePlaybook_.isEmpty())
            QSKIP("ansible-playbook is not installed (Debian's ansible-core; "
                  "scripts/install-deps.sh installs it)");
    }

    void cleanupTestCase() { stopPrinter(); }

    // The example fleet profiles are profiles krvctl takes, and leave each
    // printer's network block alone (one profile serves a whole group of printers).
    void exampleProfilesAreValid() {
        const QDir profiles(KRV_FLEET_DIR "/profiles");
        const QStringList files = profiles.entryList({"*.ini"}, QDir::Files);
        QVERIFY(!files.isEmpty());
        const krvctl::Set2 base{set2PrinterFactoryDisplay(), set2NetworkDefaults()};
        for (const QString& file : files) {
            const krvctl::ProfileRead read = krvctl::readProfile(
                QString::fromUtf8(readText(profiles.filePath(file))), set1FactoryDisplay(), base);
            const auto* errors = std::get_if<QStringList>(&read);
            QVERIFY2(!errors, qPrintable(file + ": " + (errors ? errors->join("; ") : "")));
            const auto& sets = std::get<krvctl::ProfileSets>(read);
            QVERIFY2(sets.set1 != set1FactoryDisplay() || sets.set2.printer != base.printer,
                     qPrintable(file + " changes nothing"));
            QVERIFY2(sets.set2.network == base.network, qPrintable(file));
        }
    }

    void playbooksAndInventoryParse() {
        for (const char* playbook : {"apply-profile.yml", "flash-firmware.yml"}) {
            const Play play = runPlay(playbook, {"--syntax-check", "-e", "krv_target=tcp:x", "-e",
                                                 "krv_profile=x", "-e", "krv_image=x"});
            QVERIFY2(play.exitCode == 0, play.output.constData());
        }
        QProcess inventory;
        inventory.setProcessEnvironment(ansibleEnvironment());
        inventory.start(QFileInfo(ansiblePlaybook_).dir().filePath("ansible-inventory"),
                        {"-i", KRV_FLEET_DIR "/inventory.example.yml", "--list"});
        QVERIFY(inventory.waitForFinished(kPlayDeadlineMs));
        const QByteArray hosts = inventory.readAllStandardOutput();
        QCOMPARE(inventory.exitCode(), 0);
        // Every host names its printer and its group's profile, one of the examples.
        QVERIFY(hosts.count("\"krv_target\"") > 0);
        QCOMPARE(hosts.count("\"krv_target\""), hosts.count("\"krv_profile\""));
        QVERIFY(hosts.contains("\"krv_profile\": \"profiles/till.ini\""));
        QVERIFY(hosts.contains("\"krv_profile\": \"profiles/kitchen.ini\""));
    }

    // Check mode reads and writes nothing; the first real run writes the printer and reports
    // it changed; the second finds nothing to do. The profile's copy on the host counts as a
    // change of its own where the host does not hold it yet.
    void applyProfileTwice_data() {
        QTest::addColumn<bool>("hostHoldsProfile");
        QTest::addColumn<int>("changedFirst");
        QTest::newRow("a host that holds the profile") << true << 1;
        QTest::newRow("a new host") << false << 2;
    }
    void applyProfileTwice() {
        QFETCH(bool, hostHoldsProfile);
        QFETCH(int, changedFirst);
        startPrinter();
        if (QTest::currentTestFailed())
            return;
        const QString profile = path("controller/shop.ini");
        QVERIFY(writeText(profile, kShopProfile));
        const QString hostDir = hostHoldsProfile ? path("controller") : path("host");
        if (!hostHoldsProfile) {
            QDir(hostDir).removeRecursively();
            QVERIFY(QDir().mkpath(hostDir));
        }
        const QString onHost = hostDir + "/shop.ini";
        // A folder the host has already keeps its mode (it may be /tmp, or kept private).
        const QFileDevice::Permissions folderMode =
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
        QVERIFY(QFile::setPermissions(hostDir, folderMode));

        const Play check = applyProfile(profile, hostDir, true);
        QVERIFY2(check.exitCode == 0, check.output.constData());
        QCOMPARE(recapCount(check.output, "changed"), changedFirst);
        QCOMPARE(taskStatus(check.output, "Write the sets that differ"), QString("changed"));
        QVERIFY2(check.output.contains("set1.print_width: 576 → 512"), check.output.constData());
        QVERIFY(!QFile::exists(printerState_)); // nothing stored
        QCOMPARE(QFile::exists(onHost), hostHoldsProfile);
        QCOMPARE(
            QDir(path("tmp")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).filter(".ini"),
            QStringList{}); // the staged copy is gone

        const Play first = applyProfile(profile, hostDir);
        QVERIFY2(first.exitCode == 0, first.output.constData());
        QCOMPARE(recapCount(first.output, "changed"), changedFirst);
        QCOMPARE(taskStatus(first.output, "Write the sets that differ"), QString("changed"));
        QCOMPARE(readText(onHost), QByteArray(kShopProfile));
        // Owner, group and others (the "user" bits only repeat the owner's for the test's user).
        QCOMPARE(QFileInfo(hostDir).permissions() & QFileDevice::Permissions(0x7077), folderMode);

        const krvsim::StoredRecords stored = storedRecords();
        Set1Record set1 = emulatorFactorySet1();
        set1.userDefined = true;
        set1.printAreaWidth = 512;
        set1.lineSpacing = 30;
        set1.font = 1;
        QCOMPARE(decodeSet1Record(stored.set1), set1);
        Set2PrinterRecord printer = emulatorFactorySet2Printer();
        printer.userDefined = true;
        printer.contrast = 60;
        printer.autoCutter = 1;
        printer.buzzer = encodeBuzzer(true, 1);
        QCOMPARE(decodeSet2PrinterRecord(stored.set2Printer), printer);
        // The printer is still where the play reaches it.
        const Set2NetworkRecord network = decodeSet2NetworkRecord(stored.set2Network);
        QCOMPARE(network.ipAddress, krvsim::parseIpv4("127.0.0.1").value());
        QCOMPARE(network.port, std::int32_t{printerPort_});

        const Play second = applyProfile(profile, hostDir);
        QVERIFY2(second.exitCode == 0, second.output.constData());
        QCOMPARE(recapCount(second.output, "changed"), 0);
        QCOMPARE(recapCount(second.output, "failed"), 0);
        QCOMPARE(taskStatus(second.output, "Write the sets that differ"), QString("ok"));
        QCOMPARE(decodeSet1Record(storedRecords().set1), set1);
    }

    // The emulated printers of a flash, on the factory ports of 127.0.0.2 and 127.0.0.3, each
    // with its extra options; each writes what it was flashed with to flashed-ADDRESS.
    void startFlashPrinters(std::vector<std::unique_ptr<QProcess>>& printers,
                            const QList<QStringList>& options) {
        const char* const addresses[] = {"127.0.0.2", "127.0.0.3"};
        for (qsizetype at = 0; at < options.size(); ++at) {
            const QString address = QString::fromLatin1(addresses[at]);
            QFile::remove(path("flashed-" + address)); // a file of an earlier play
            printers.push_back(std::make_unique<QProcess>());
            printers.back()->start(KRV_KRVSIM_PATH,
                                   QStringList{"--tcp", address + ":62002", "--firmware-out",
                                               path("flashed-" + address)} +
                                       options[at]);
            QByteArray err;
            QVERIFY2(QTest::qWaitFor(
                         [&] {
                             err += printers.back()->readAllStandardError();
                             return err.contains("bootloader frames on UDP port 62000") ||
                                    printers.back()->state() == QProcess::NotRunning;
                         },
                         kProgramDeadlineMs) &&
                         printers.back()->state() == QProcess::Running,
                     err.constData());
        }
    }

    // The flash play on both printers with a test image of 40 blocks; the image's bytes in
    // `imageBytes`. The image is kept in the host's folder path("host"), or with
    // defaultFolder where the play keeps it by default.
    Play flashBoth(const QList<QStringList>& printerOptions, QByteArray& imageBytes,
                   bool defaultFolder = false) {
        stopPrinter();
        const QString image = path("controller/firmware.krvbin");
        QProcess make;
        make.start(KRV_KRVSIM_PATH, {"--make-image", image, "40"});
        if (!make.waitForFinished(kProgramDeadlineMs) || make.exitCode() != 0)
            return {};
        imageBytes = readText(image);
        std::vector<std::unique_ptr<QProcess>> printers;
        startFlashPrinters(printers, printerOptions);
        if (QTest::currentTestFailed() || !QDir().mkpath(path("host")))
            return {};
        QStringList extra{"-e", R"({"krv_target": ["tcp:127.0.0.2", "tcp:127.0.0.3"]})", "-e",
                          "krv_image=" + image};
        if (!defaultFolder)
            extra << "-e"
                  << "krv_image_dir=" + path("host");
        const Play play = runPlay("flash-firmware.yml", extra);
        for (const auto& printer : printers) {
            ::kill(static_cast<pid_t>(printer->processId()), SIGTERM);
            printer->waitForFinished(kProgramDeadlineMs);
        }
        return play;
    }

    // Two printers of one host flashed at once, each on a loopback address of its own with the
    // factory ports: both hold the image's blocks exactly, and the play names how each ended.
    void flashTwoPrinters() {
        QByteArray imageBytes;
        const Play play = flashBoth({{}, {}}, imageBytes);
        QVERIFY(imageBytes.size() > kImageMagicBytes + kImageTrailerBytes);
        QVERIFY2(play.exitCode == 0, play.output.constData());
        QCOMPARE(recapCount(play.output, "changed"), 2); // the image copied, the printers flashed
        QCOMPARE(recapCount(play.output, "failed"), 0);
        const QByteArray blocks = imageBytes.mid(
            kImageMagicBytes, imageBytes.size() - kImageMagicBytes - kImageTrailerBytes);
        for (const char* address : {"127.0.0.2", "127.0.0.3"}) {
            QVERIFY2(play.output.contains(QByteArray("tcp:") + address + ":62002: done"),
                     play.output.constData());
            QCOMPARE(readText(path(QString("flashed-") + address)), blocks);
        }
    }

    // Each play as the guide shows it, with no folder given: the folder the play keeps its
    // file in by default (the user's ~/.local/share/krvctl) is made when the host has none,
    // the file is copied there and krvctl is given its whole path.
    void playsRunWithTheirDefaults() {
        const QString folder = path("home/.local/share/krvctl");
        QVERIFY(QDir(path("home/.local")).removeRecursively() || !QDir(folder).exists());

        startPrinter();
        if (QTest::currentTestFailed())
            return;
        const QString profile = path("controller/shop.ini");
        QVERIFY(writeText(profile, kShopProfile));
        // Check mode on a host that has no folder yet: it reads the printer and makes nothing.
        const Play check = applyProfile(profile, QString(), true);
        QVERIFY2(check.exitCode == 0, check.output.constData());
        QVERIFY2(check.output.contains("set1.print_width: 576 → 512"), check.output.constData());
        QVERIFY(!QDir(folder).exists());
        QVERIFY(!QFile::exists(printerState_));

        const Play apply = applyProfile(profile, QString());
        QVERIFY2(apply.exitCode == 0, apply.output.constData());
        QCOMPARE(taskStatus(apply.output, "Write the sets that differ"), QString("changed"));
        QCOMPARE(readText(folder + "/shop.ini"), QByteArray(kShopProfile));
        QCOMPARE(decodeSet1Record(storedRecords().set1).printAreaWidth, std::uint32_t{512});

        QVERIFY(QDir(path("home/.local")).removeRecursively());
        QByteArray imageBytes;
        const Play flash = flashBoth({{}, {}}, imageBytes, true);
        QVERIFY2(flash.exitCode == 0, flash.output.constData());
        QCOMPARE(recapCount(flash.output, "failed"), 0);
        QCOMPARE(readText(folder + "/firmware.krvbin"), imageBytes);
        QCOMPARE(readText(path("flashed-127.0.0.2")),
                 imageBytes.mid(kImageMagicBytes,
                                imageBytes.size() - kImageMagicBytes - kImageTrailerBytes));
    }

    // One printer flashed and the other failed: the host failed, yet changed (a printer holds
    // the new image), and the failure names the printer that failed.
    void flashOneFailedOneDone() {
        QByteArray imageBytes;
        const Play play = flashBoth({{}, {"--error-at-block", "5"}}, imageBytes);
        QVERIFY(imageBytes.size() > kImageMagicBytes + kImageTrailerBytes);
        QVERIFY2(play.exitCode != 0, play.output.constData());
        QCOMPARE(recapCount(play.output, "failed"), 1);
        // Changed by the flash (the image may have been on the host from an earlier play).
        QCOMPARE(taskStatus(play.output, "Run krvctl flash"), QString("changed"));
        QVERIFY(recapCount(play.output, "changed") >= 1);
        QVERIFY2(play.output.contains("krvctl flash ended with status 1; failed: "
                                      "tcp:127.0.0.3:62002"),
                 play.output.constData());
        QCOMPARE(readText(path("flashed-127.0.0.2")),
                 imageBytes.mid(kImageMagicBytes,
                                imageBytes.size() - kImageMagicBytes - kImageTrailerBytes));
    }

    // Any status but 0 fails the host, with krvctl's status and reason in the output, and the
    // printer keeps what it had.
    void failuresFailTheHost_data() {
        QTest::addColumn<QByteArray>("profile");
        QTest::addColumn<bool>("refusedConnection");
        QTest::addColumn<int>("status");
        QTest::newRow("a value out of range")
            << QByteArray("[set1]\nprint_width = 577\n") << false << 2;
        QTest::newRow("a refused connection") << QByteArray(kShopProfile) << true << 3;
    }
    void failuresFailTheHost() {
        QFETCH(QByteArray, profile);
        QFETCH(bool, refusedConnection);
        QFETCH(int, status);
        startPrinter();
        if (QTest::currentTestFailed())
            return;
        if (refusedConnection)
            stopPrinter(); // its port is free: nobody listens there now
        const QString file = path("controller/bad.ini");
        QVERIFY(writeText(file, profile));
        QVERIFY(QDir().mkpath(path("host")));
        const Play play = applyProfile(file, path("host"));
        QVERIFY2(play.exitCode != 0, play.output.constData());
        QCOMPARE(recapCount(play.output, "failed"), 1);
        QCOMPARE(taskStatus(play.output, "Write the sets that differ"), QString("failed"));
        QVERIFY2(play.output.contains("\"rc\": " + QByteArray::number(status)),
                 play.output.constData());
        QVERIFY(!QFile::exists(printerState_));
    }
};

KRV_TEST_MAIN(TestFleetPlaybooks)
#include "test_fleet_playbooks.moc"
