// krvctl info and set interrupted (SIGINT, SIGTERM through the program's own handler) during a
// read and while the printer restarts: the command ends with 130 or 143, the link is free at once
// for the next command, and the printer queues on the port run again (as root, with a private
// cupsd).

#include "CtlPrinterRig.h"
#include "DeviceLinks.h"
#include "TestMain.h"

class TestCtlInterrupts : public QObject {
    Q_OBJECT
    QueueJournalHome journal_; // the journal of the printer queues paused goes here

private slots:
    void initTestCase() { QVERIFY2(journal_.take(), qPrintable(journal_.error())); }
    void init() { Interrupts::instance().reset(); }

    void interruptReleasesTheLink_data() {
        QTest::addColumn<Link>("link");
        QTest::addColumn<bool>("inRestartPause");
        for (Link link : {Link::serial, Link::tcp}) {
            const char* name = link == Link::serial ? "serial" : "tcp";
            QTest::addRow("%s, during a read", name) << link << false;
            QTest::addRow("%s, while the printer restarts", name) << link << true;
        }
    }
    void interruptReleasesTheLink() {
        QFETCH(Link, link);
        QFETCH(bool, inRestartPause);
        // During a read each reply leaves late (within the countdown), so the exchange is still
        // running when the signal comes. Otherwise the signal comes once set 2's network block
        // is in: the printer restarts and the session waits some 7 s to reconnect.
        Printer printer(link, inRestartPause ? krvsim::Faults{} : repliesLate());
        QVERIFY(printer.started);
        QTemporaryDir dir;
        const QStringList arguments =
            inRestartPause
                ? QStringList{"set", printer.target(),
                              writeTextFile(dir, "p.ini", "[set2.printer]\ncontrast = 60\n"),
                              "--json"}
                : QStringList{"info", printer.target(), "--json"};
        const QByteArray due = inRestartPause ? QByteArray::fromHex("1d284502000578") : "";
        QTimer signal;
        QObject::connect(&signal, &QTimer::timeout, [&] {
            const QByteArray received = printer.received();
            if (!received.isEmpty() && received.contains(due)) {
                signal.stop();
                Interrupts::instance().raise(SIGINT);
            }
        });
        signal.start(10);
        const Result result = runCommand(arguments);
        QCOMPARE(result.status, 130);
        QCOMPARE(jsonOf(result)["error"].toString(), "interrupted");
        if (link == Link::serial) {
            TZComm port;
            port.Port = printer.sim->SlavePath().c_str();
            QVERIFY2(port.OpenConnection() != 0,
                     qPrintable(describeOpenFailure(port.LastOpenError(), port.Port)));
            port.CloseConnection();
        }
        // The printer is free for the next command at once.
        Interrupts::instance().reset();
        QCOMPARE(runCommand({"info", printer.target()}).status, kExitDone);
    }

    // The machine's printer queue on the port is paused while krvctl holds the port and runs
    // again once an interrupt has ended the command.
    void interruptResumesThePrinterQueues() {
        if (::geteuid() != 0)
            QSKIP("needs root: the emulator's port under /dev and a private cupsd");
        PrivateCupsd cupsd;
        QVERIFY2(cupsd.start(), qPrintable(cupsd.error()));
        krvsim::SimOptions options;
        options.serial = true;
        options.serialLink = ("/dev/" + uniqueLinkName()).toStdString();
        options.faults = repliesLate();
        krvsim::Emulator sim(options);
        std::string error;
        QVERIFY2(sim.Start(error), error.c_str());
        const QString device = QString::fromStdString(sim.SerialLinkPath());
        QVERIFY(!device.isEmpty());
        const QString queue = QStringLiteral("Receipt");
        QVERIFY2(cupsd.addQueue(queue, "serial:" + device + "?baud=115200"),
                 qPrintable(cupsd.error()));

        std::optional<bool> pausedDuringExchange;
        QTimer signal;
        QObject::connect(&signal, &QTimer::timeout, [&] {
            if (!sim.Received(krvsim::LinkKind::Serial).empty()) {
                signal.stop();
                pausedDuringExchange = cupsd.queue(queue).stopped;
                Interrupts::instance().raise(SIGTERM);
            }
        });
        signal.start(10);
        const Result result = runCommand({"info", "serial:" + device});
        QCOMPARE(result.status, 143);
        QCOMPARE(pausedDuringExchange, std::optional<bool>(true));
        QVERIFY(!cupsd.queue(queue).stopped);
    }
};

KRV_TEST_MAIN(TestCtlInterrupts)
#include "test_ctl_interrupts.moc"
