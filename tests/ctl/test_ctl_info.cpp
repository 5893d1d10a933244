// krvctl info and get against the emulator: the service page's lines, the identification and
// status in plain text and JSON, and the exit status and words of each way a command fails
// before or while it reads (a silent printer, a missing port, a refused connect, a port held by
// another program, an output file that cannot be written).

#include "CtlPrinterRig.h"
#include "TestMain.h"

// Each slot whose name ends in _data fills the table for the slot of the same name, and Qt Test
// then runs that slot once per row. Only serviceLinesOfAReading works on a reading built by hand.
// The other tests run a command through runCommand and judge its exit status, its text and, for
// several, what the emulated printer received.
class TestCtlInfo : public QObject {
    Q_OBJECT
    QueueJournalHome journal_; // the journal of the printer queues paused goes here

private slots:
    // Qt Test calls this once, before the first test. A failure here stops the tests from running,
    // so no command runs without the journal's home in place.
    void initTestCase() { QVERIFY2(journal_.take(), qPrintable(journal_.error())); }
    // Runs before every test function and every data row. Interrupts is one instance shared by the
    // whole process, so without the reset its state would carry over from one row to the next.
    void init() { Interrupts::instance().reset(); }

    void serviceLinesOfAReading() {
        PrinterReading reading;
        reading.model = "KRV-310";
        reading.maker = "KRV";
        reading.firmware = "1.01";
        reading.serialNumber = "31000001";
        // All three status bytes share 0x12, and the bits added to it carry the meaning. Here 0x12
        // | 0x04 gives 0x16, which must read as a closed drawer.
        reading.drawerStatus = 0x12 | 0x04;  // drawer closed
        // A closed cover is shown by the absence of a bit, while 0x40 alone raises the error, so
        // the byte 0x52 must give "closed" and "error" together.
        reading.offlineStatus = 0x12 | 0x40; // cover closed, error
        reading.paperStatus = 0x12 | 0x08;   // near end, paper present
        // One non-zero byte is enough for set 1 to be reported as the user's, while the all-zero
        // record given for set 2 is reported as factory.
        RecordBytes user{};
        user[0] = 1;
        reading.set1 = user;
        reading.set2Printer = RecordBytes{};
        QCOMPARE(serviceText(reading, Language::Russian),
                 QStringLiteral("Модель принтера: KRV-310\n"
                                "Производитель: KRV\n"
                                "Версия ПО: 1.01\n"
                                "Серийный номер принтера: 31000001\n"
                                "Набор параметров 1: пользовательский\n"
                                "Набор параметров 2: по-умолчанию\n"
                                "Денежный ящик: Закрыт\n"
                                "Крышка бумажного отсека: Закрыт\n"
                                "Состояние принтера: Ошибка\n"
                                "Датчик близкого конца бумаги: Скоро конец\n"
                                "Датчик наличия бумаги: Норма\n"));
        // The same page in English, and what the printer sent with its control characters
        // escaped: an escape sequence in a model name must not reach the user's terminal.
        reading.model = QStringLiteral("KRV\x1b]0;owned\x07-310\\");
        // The escape byte comes out as the four characters \x1b and the bell as \x07. The model's
        // own backslash is doubled, so a real backslash cannot be mistaken for the start of an
        // escape.
        QCOMPARE(serviceText(reading, Language::English),
                 QStringLiteral("Model: KRV\\x1b]0;owned\\x07-310\\\\\n"
                                "Maker: KRV\n"
                                "Firmware version: 1.01\n"
                                "Serial number: 31000001\n"
                                "Parameter set 1: user\n"
                                "Parameter set 2: factory\n"
                                "Cash drawer: closed\n"
                                "Paper compartment cover: closed\n"
                                "Printer state: error\n"
                                "Paper near-end sensor: near end\n"
                                "Paper sensor: normal\n"));
        // The same three bytes must decode to the same facts as the text above. The flags differ
        // in sense: drawerClosed is true when closed, coverOpen is true when open.
        const PrinterInfo info = printerInfo(reading);
        QVERIFY(info.status.drawerClosed);
        QVERIFY(!info.status.coverOpen);
        QVERIFY(info.status.error);
        QVERIFY(info.status.paperNearEnd);
        QVERIFY(!info.status.paperOut);
        // Comparing with a filled optional also rejects an empty one, so set 2 must be known to be
        // factory, not merely unknown.
        QCOMPARE(info.set1UserDefined, std::optional<bool>(true));
        QCOMPARE(info.set2UserDefined, std::optional<bool>(false));
    }

    void info_data() { addLinkRows(); }
    void info() {
        QFETCH(Link, link);
        Printer printer(link);
        QVERIFY(printer.started);
        // The maker's name in the printer's Cyrillic code page: "КРВ".
        printer.sim->SetTexts("KRV-310T", "\xCA\xD0\xC2", "2.07", "31000042");
        // Paper out and an open cover are set while error stays false, so the expected "Норма"
        // shows that the printer state is not derived from the other sensors. Near end and paper
        // out are both on, and each must be reported on its own line.
        printer.sim->SetStatus({.drawer = false,
                                .coverOpen = true,
                                .error = false,
                                .paperNearEnd = true,
                                .paperOut = true});

        // The page's own labels where messages are Russian (English elsewhere: see above).
        qputenv("LC_ALL", "ru_RU.UTF-8");
        const Result plain = runCommand({"info", printer.target()});
        // Done before the first check, because a failing QCOMPARE returns from the function at
        // once and would leave the Russian locale set for later tests.
        qunsetenv("LC_ALL");
        QCOMPARE(plain.status, kExitDone);
        QCOMPARE(plain.out, QStringLiteral("Модель принтера: KRV-310T\n"
                                           "Производитель: КРВ\n"
                                           "Версия ПО: 2.07\n"
                                           "Серийный номер принтера: 31000042\n"
                                           "Набор параметров 1: по-умолчанию\n"
                                           "Набор параметров 2: по-умолчанию\n"
                                           "Денежный ящик: Открыт\n"
                                           "Крышка бумажного отсека: Открыт\n"
                                           "Состояние принтера: Норма\n"
                                           "Датчик близкого конца бумаги: Скоро конец\n"
                                           "Датчик наличия бумаги: Бумага отсутствует\n"));

        // Asks the same printer a second time. The JSON keys and the word "factory" are fixed
        // identifiers, whereas the maker remains the decoded Cyrillic text because it is data from
        // the printer.
        const Result json = runCommand({"info", printer.target(), "--json"});
        QCOMPARE(json.status, kExitDone);
        const QJsonObject object = jsonOf(json);
        QCOMPARE(object["command"].toString(), "info");
        QCOMPARE(object["target"].toString(), printer.target());
        const QJsonObject identification = object["identification"].toObject();
        QCOMPARE(identification["model"].toString(), "KRV-310T");
        QCOMPARE(identification["maker"].toString(), "КРВ");
        QCOMPARE(identification["firmware"].toString(), "2.07");
        QCOMPARE(identification["serial_number"].toString(), "31000042");
        const QJsonObject status = object["status"].toObject();
        QCOMPARE(status["drawer_closed"].toBool(), false);
        QCOMPARE(status["cover_open"].toBool(), true);
        QCOMPARE(status["error"].toBool(), false);
        QCOMPARE(status["paper_near_end"].toBool(), true);
        QCOMPARE(status["paper_out"].toBool(), true);
        QCOMPARE(object["parameter_sets"].toObject()["set1"].toString(), "factory");
        // Reading the information, in either form, must not make the printer store anything.
        QVERIFY(!printer.receivedStore());
    }

    // Four commands with four failures each give 16 rows. The status column is more than the
    // expected result: failures() also uses it to decide whether an emulator is started.
    void failures_data() {
        QTest::addColumn<Link>("link");
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("reason");
        for (const char* command : {"info", "get", "set", "factory"}) {
            QTest::addRow("%s silent serial", command)
                << Link::serial << command << kExitPrinterFailed << "the printer does not answer";
            QTest::addRow("%s silent tcp", command)
                << Link::tcp << command << kExitPrinterFailed << "the printer does not answer";
            // With no port or no connection the exit status is the link's, unlike the silent rows,
            // where the link opens and the printer is at fault.
            QTest::addRow("%s missing port", command)
                << Link::serial << command << kExitLinkFailed << "no such device";
            QTest::addRow("%s refused tcp", command)
                << Link::tcp << command << kExitLinkFailed << "refused";
        }
    }
    void failures() {
        QFETCH(Link, link);
        QFETCH(QString, command);
        QFETCH(int, status);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QStringList arguments{command};
        QString target;
        // Declared outside the branch so that the emulator lives until the command has finished.
        // It stays null in the link rows, which is why the last check tests it first.
        std::unique_ptr<Printer> silent;
        if (status == kExitPrinterFailed) {
            // It takes the first command and answers nothing from then on.
            silent = std::make_unique<Printer>(link, silentAfterFirstCommand());
            QVERIFY(silent->started);
            target = silent->target();
        } else {
            // Neither target may exist: the process number makes the device name unlikely to match
            // a real one, and the TCP row needs a port where nothing listens.
            target = link == Link::serial
                         ? QStringLiteral("serial:/dev/ttyKRVnone%1").arg(::getpid())
                         : QStringLiteral("tcp:127.0.0.1:%1").arg(freeLoopbackPort());
        }
        arguments << target;
        // These two commands need a further argument, a parameter file or the name of a set. With
        // it present, the run gets as far as the link or the printer instead of failing on its
        // arguments.
        if (command == "set")
            arguments << writeTextFile(dir, "p.ini", "[set1]\nprint_width = 512\n");
        if (command == "factory")
            arguments << "set1";
        if (command != "get")
            arguments << "--json";

        const Result result = runCommand(arguments);
        QCOMPARE(result.status, status);
        // The target is parsed and turned back into text, so the message is compared with the
        // program's own spelling of it. std::get throws if the target did not parse.
        QVERIFY2(
            result.err.startsWith("krvctl: " + targetText(std::get<Target>(parseTarget(target)))) &&
                result.err.contains(reason),
            qPrintable(result.err));
        // Only get runs without --json. For the others one failure is told twice, as a line in the
        // error text and as an object on the output, and both must carry the reason.
        if (command != "get") {
            const QJsonObject failure = jsonOf(result);
            QCOMPARE(failure["command"].toString(), command);
            QVERIFY2(failure["error"].toString().contains(reason), qPrintable(result.out));
        }
        // Matters most for set and factory: once the printer has gone silent, they must give up
        // before sending a store.
        if (silent)
            QVERIFY(!silent->receivedStore());
    }

    void portHeldByAnotherProgram() {
        Printer printer(Link::serial);
        QVERIFY(printer.started);
        TZComm other;
        other.Port = printer.sim->SlavePath().c_str();
        // A non-zero result means the port was opened. It must stay open while the command runs,
        // so it is closed only after runCommand returns.
        QVERIFY(other.OpenConnection() != 0);
        const Result result = runCommand({"info", printer.target(), "--json"});
        other.CloseConnection();
        QCOMPARE(result.status, kExitLinkFailed);
        QVERIFY2(result.err.contains("in use by another program"), qPrintable(result.err));
        QVERIFY(jsonOf(result)["error"].toString().contains("in use by another program"));
        // The command must give up before it sends a byte, since those bytes would mix with the
        // other program's traffic.
        QVERIFY(printer.received().isEmpty());
    }

    void getLeavesNoFileWhenThePrinterFails() {
        Printer silent(Link::serial, silentAfterFirstCommand());
        QVERIFY(silent.started);
        QTemporaryDir dir;
        const QString path = dir.filePath("shop.ini");
        const Result result = runCommand({"get", silent.target(), "-o", path});
        QCOMPARE(result.status, kExitPrinterFailed);
        // Hidden files are listed too, so a temporary file with a leading dot left behind would
        // fail the test just as a partial shop.ini would.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    // The run could not give its output, as when standard output cannot be written: status 1.
    void getToAFileThatCannotBeWritten() {
        Printer printer(Link::tcp);
        QVERIFY(printer.started);
        QTemporaryDir dir;
        // The parent folder is missing, so the file cannot be created whatever rights the user
        // running the tests has.
        const QString path = dir.filePath("no-such-folder/shop.ini");
        const Result result = runCommand({"get", printer.target(), "-o", path});
        QCOMPARE(result.status, kExitOutputFailed);
        // The message names the output path where the link and printer failures name the target.
        QVERIFY2(result.err.startsWith("krvctl: " + path + ": "), qPrintable(result.err));
        QVERIFY(!QFile::exists(path));
        QVERIFY(printer.received().isEmpty()); // found out before the printer was asked
    }
};

// The class has Q_OBJECT and is defined in a .cpp file, so the moc output must be included below,
// after the class definition.
KRV_TEST_MAIN(TestCtlInfo)
#include "test_ctl_info.moc"
