// krvctl set and factory when the reconnect after the printer's restart finds no printer: a
// refused connect at the new port, and a printer gone after its factory restore; the failure says
// where the printer listens and how to reach it.

#include "CtlPrinterRig.h"
#include "TestMain.h"

class TestCtlLostPrinter : public QObject {
    Q_OBJECT
    QueueJournalHome journal_; // the journal of the printer queues paused goes here

private slots:
    void initTestCase() { QVERIFY2(journal_.take(), qPrintable(journal_.error())); }
    void init() { Interrupts::instance().reset(); }

    // The printer is told a TCP port that is taken here: it stays where it was after its
    // restart, and the reconnect at the new port is refused.
    void reconnectRefusedAfterTheRestart() {
        Printer printer(Link::tcp);
        QVERIFY(printer.started);
        const int taken = ::socket(AF_INET, SOCK_STREAM, 0); // bound, never listening
        const quint16 port = bindToLoopback(taken);
        QVERIFY(port != 0);
        QTemporaryDir dir;
        const QString profile = QStringLiteral("[set2.network]\ntcp_port = %1\n").arg(port);
        const Result result =
            runCommand({"set", printer.target(), writeTextFile(dir, "p.ini", profile), "--json"});
        ::close(taken);
        QCOMPARE(result.status, kExitPrinterFailed);
        QVERIFY2(result.err.contains("no link at the new values after the restart"),
                 qPrintable(result.err));
        QCOMPARE(printer.sim->State().restarts, 1);
        // Where the printer now listens: the values the change gave it.
        const QString where = QStringLiteral("115200 bit/s, RTS/CTS; 127.0.0.1:%1").arg(port);
        QVERIFY2(result.err.contains(where), qPrintable(result.err));
        const QJsonObject reconnect = jsonOf(result)["reconnect"].toObject();
        QCOMPARE(reconnect["address"].toString(), QString("127.0.0.1"));
        QCOMPARE(reconnect["port"].toInt(), int(port));
        QCOMPARE(reconnect["speed"].toInt(), 115200);
        QCOMPARE(reconnect["flow_control"].toString(), QString("rts-cts"));
        QCOMPARE(reconnect["factory"].toBool(), false);
    }

    // The printer is gone when the reconnect after its factory restore comes (its port with
    // it): the failure says that it may be at its factory link values and how to reach it.
    void factorySet2ReconnectFails() {
        Printer printer(Link::serial);
        QVERIFY(printer.started);
        const QString factoryTarget = printer.target();
        QVERIFY(factoryTarget.endsWith("@115200"));
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (printer.sim && printer.sim->State().restarts == 1)
                printer.sim.reset(); // its pseudo-terminal goes with it
        });
        watch.start(1);
        const Result result = runCommand({"factory", factoryTarget, "set2", "--json"});
        watch.stop();
        QVERIFY(!printer.sim);
        QCOMPARE(result.status, kExitPrinterFailed);
        QVERIFY2(result.err.contains("may now be at its factory link values"),
                 qPrintable(result.err));
        QVERIFY2(result.err.contains("krvctl scan"), qPrintable(result.err));
        QVERIFY2(result.err.contains(factoryTarget), qPrintable(result.err));
        const QJsonObject reconnect = jsonOf(result)["reconnect"].toObject();
        QCOMPARE(reconnect["factory"].toBool(), true);
        QCOMPARE(reconnect["speed"].toInt(), 115200);
        QCOMPARE(reconnect["flow_control"].toString(), QString("rts-cts"));
        QCOMPARE(stringsOf(jsonOf(result)["written"].toObject()["sets"]), QStringList{"set2"});
    }
};

KRV_TEST_MAIN(TestCtlLostPrinter)
#include "test_ctl_lost_printer.moc"
