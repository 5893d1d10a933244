// krvctl set and factory finding the printer again after its restart: one that restarts slowly is
// looked for until it answers, one restored to its factory set 2 is found at its factory link
// values; the help says how long the search lasts.

#include "CtlPrinterRig.h"
#include "TestMain.h"

class TestCtlReconnect : public QObject {
    Q_OBJECT
    QueueJournalHome journal_; // the journal of the printer queues paused goes here

private slots:
    void initTestCase() { QVERIFY2(journal_.take(), qPrintable(journal_.error())); }
    void init() { Interrupts::instance().reset(); }

    // A printer that restarts slowly (silent for 9.5 s after its 1B 42 answer) is looked for
    // again until it answers: the set is stored and verified.
    void slowRestartStillEndsDone() {
        Printer printer(Link::serial);
        QVERIFY(printer.started);
        SlowRestart slow(*printer.sim, 9500);
        QTemporaryDir dir;
        const Result result =
            runCommand({"set", printer.target(),
                        writeTextFile(dir, "p.ini", "[set2.printer]\ncontrast = 60\n"), "--json"});
        QVERIFY(slow.silenced());
        QCOMPARE(result.status, kExitDone);
        QCOMPARE(printer.held().set2.printer.contrast, 60u);
    }

    // The printer runs its user set at 9600 bit/s; the factory restore of set 2 puts it back at
    // its factory speed, so the reconnect at the values last read finds silence; the factory
    // link values (115200 bit/s, RTS/CTS) on the same device find the printer.
    void factorySet2FindsThePrinterAtItsFactoryValues() {
        Printer printer(Link::serial);
        QVERIFY(printer.started);
        QTemporaryDir dir;
        QCOMPARE(runCommand({"set", printer.target(),
                             writeTextFile(dir, "p.ini",
                                           "[set2.printer]\nserial_speed = 9600\n"
                                           "max_print_speed = 25\n")})
                     .status,
                 kExitDone);
        const QString slowTarget = printer.target();
        QVERIFY2(slowTarget.endsWith("@9600"), qPrintable(slowTarget));
        const Result result = runCommand({"factory", slowTarget, "set2", "--json"});
        QCOMPARE(result.status, kExitDone);
        QVERIFY2(result.err.isEmpty(), qPrintable(result.err));
        const QJsonObject object = jsonOf(result);
        QCOMPARE(object["changed"].toBool(), true);
        QVERIFY2(fieldsOf(object["differences"]).contains("set2.printer.serial_speed"),
                 qPrintable(result.out));
        QVERIFY(printer.target().endsWith("@115200"));
        QCOMPARE(bytesOf(printer.sim->State().set2Printer), bytesOf(krvsim::factorySet2Printer()));
    }

    // The help of set and factory tells how long a printer is looked for after its restart.
    void helpTellsHowLongTheReconnectLooks() {
        const QString bound =
            QStringLiteral("up to %1 s").arg(PrinterSession::kReconnectSearchMs / 1000);
        QVERIFY2(commandHelpText(krvctl::Command::Set).contains(bound),
                 qPrintable(commandHelpText(krvctl::Command::Set)));
        QVERIFY2(commandHelpText(krvctl::Command::Factory).contains(bound),
                 qPrintable(commandHelpText(krvctl::Command::Factory)));
    }
};

KRV_TEST_MAIN(TestCtlReconnect)
#include "test_ctl_reconnect.moc"
