// krvctl factory over both links: each set restored and read back as the window does, the other
// set left alone, the printer found where its restart left it, and a second restore that changes
// nothing.

#include "CtlPrinterRig.h"
#include "TestMain.h"

class TestCtlFactory : public QObject {
    Q_OBJECT
    QueueJournalHome journal_; // the journal of the printer queues paused goes here

private slots:
    void initTestCase() { QVERIFY2(journal_.take(), qPrintable(journal_.error())); }
    void init() { Interrupts::instance().reset(); }

    void factory_data() {
        QTest::addColumn<Link>("link");
        QTest::addColumn<QString>("set");
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("difference");
        for (Link link : {Link::serial, Link::tcp}) {
            const char* name = link == Link::serial ? "serial" : "tcp";
            QTest::addRow("set1 %s", name) << link << "set1"
                                           << "[set1]\nprint_width = 512\n"
                                           << "set1.print_width";
            QTest::addRow("set2 %s", name) << link << "set2"
                                           << "[set2.printer]\ncontrast = 60\n"
                                           << "set2.printer.contrast";
        }
    }
    void factory() {
        QFETCH(Link, link);
        QFETCH(QString, set);
        QFETCH(QString, profile);
        QFETCH(QString, difference);
        Printer printer(link);
        QVERIFY(printer.started);
        QTemporaryDir dir;
        QCOMPARE(runCommand({"set", printer.target(), writeTextFile(dir, "p.ini", profile)}).status,
                 kExitDone);
        const krvsim::PrinterState user = printer.sim->State();

        const Result result = runCommand({"factory", printer.target(), set, "--json"});
        QCOMPARE(result.status, kExitDone);
        const QJsonObject object = jsonOf(result);
        QCOMPARE(object["changed"].toBool(), true);
        QCOMPARE(object["set"].toString(), set);
        const QJsonArray differences = object["differences"].toArray();
        QVERIFY(!differences.isEmpty());
        QVERIFY2(std::any_of(differences.begin(), differences.end(),
                             [&](const QJsonValue& d) {
                                 return d.toObject()["field"].toString() == difference;
                             }),
                 qPrintable(result.out));
        const krvsim::PrinterState after = printer.sim->State();
        if (set == "set1") {
            QCOMPARE(bytesOf(after.set1), bytesOf(krvsim::factorySet1()));
            QCOMPARE(bytesOf(after.set2Printer), bytesOf(user.set2Printer));
            // As in the window: everything read at once after the restore, then set 1 again
            // after the pause.
            const QByteArray received = printer.received();
            const qsizetype restoredAt =
                received.lastIndexOf(QByteArray::fromHex("1d2845020005761b40"));
            QVERIFY(restoredAt >= 0);
            QCOMPARE(received.mid(restoredAt).count(QByteArray::fromHex("1d284502000674")),
                     qsizetype(2));
            QVERIFY(!object.contains("new_target"));
        } else {
            QCOMPARE(bytesOf(after.set2Printer), bytesOf(krvsim::factorySet2Printer()));
            QCOMPARE(bytesOf(after.set1), bytesOf(user.set1));
            // The printer restarted: the target that reaches it now.
            QCOMPARE(object["new_target"].toString(), printer.target());
        }

        // A second restore finds the factory set in place: nothing changes, and the plain
        // output says so.
        if (set != "set1")
            return; // set 2 takes a restart; set 1 shows it as well
        const Result again = runCommand({"factory", printer.target(), set, "--json"});
        QCOMPARE(again.status, kExitDone);
        QCOMPARE(jsonOf(again)["changed"].toBool(), false);
        const Result plain = runCommand({"factory", printer.target(), set});
        QCOMPARE(plain.status, kExitDone);
        QCOMPARE(plain.out, QStringLiteral("changed: nothing\n"));
    }
};

KRV_TEST_MAIN(TestCtlFactory)
#include "test_ctl_factory.moc"
