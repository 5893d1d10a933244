// krvctl info and set when the line fails under them: a silent printer, a line that hangs up, one
// held off by flow control and a TCP connection the printer closes, each named for what it is;
// a write held off ends at once with nothing more sent, and says what to do.

#include "CtlPrinterRig.h"
#include "TestMain.h"

class TestCtlLineCauses : public QObject {
    Q_OBJECT
    QueueJournalHome journal_; // the journal of the printer queues paused goes here

private slots:
    void initTestCase() { QVERIFY2(journal_.take(), qPrintable(journal_.error())); }
    void init() { Interrupts::instance().reset(); }

    // A printer that says nothing, a serial line that hangs up (the emulator's end of the
    // pseudo-terminal closes, as when an adapter is pulled out), a line held off by flow control
    // and a TCP connection the printer closes, met in a read (info) or in a write (set): each is
    // named for what happened, on the error stream and in the JSON, never as another.
    void lineCausesAreToldApart_data() {
        QTest::addColumn<Link>("link");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<bool>("writing");
        QTest::addColumn<QString>("reason");
        QTest::newRow("silent, read")
            << Link::serial << "silent" << false << "the printer does not answer";
        QTest::newRow("hung up, read")
            << Link::serial << "hung up" << false << "the line hung up: the device went away";
        QTest::newRow("held off, read")
            << Link::serial << "held off" << false
            << "a request did not leave whole (the line was held off past the write's limit)";
        QTest::newRow("hung up, write")
            << Link::serial << "hung up" << true
            << "set2 did not leave whole (the line hung up: the device went away";
        QTest::newRow("closed, read")
            << Link::tcp << "hung up" << false << "the printer closed the connection";
    }
    void lineCausesAreToldApart() {
        QFETCH(Link, link);
        QFETCH(QString, cause);
        QFETCH(bool, writing);
        QFETCH(QString, reason);
        // A read's replies come late, so that the line goes between a request and its reply.
        Printer printer(link, writing ? krvsim::Faults{} : repliesLate());
        QVERIFY(printer.started);
        const std::string device = printer.sim->SlavePath();
        // Once the write is under way (the set-2 printer block has arrived), or the open's first
        // request has reached the printer.
        const QByteArray mark = writing ? QByteArray::fromHex("1d284502000575") : QByteArray();
        std::unique_ptr<LineHold> hold;
        bool done = false;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (done || printer.received().isEmpty() || !printer.received().contains(mark))
                return;
            done = true;
            if (cause == "hung up") {
                printer.sim.reset(); // its end of the line closes
            } else if (cause == "held off") {
                hold = std::make_unique<LineHold>(device);
            } else {
                krvsim::Faults silent;
                silent.silenceAfterCommands = 0;
                printer.sim->SetFaults(silent);
            }
        });
        watch.start(1);
        QTemporaryDir dir;
        QStringList arguments{writing ? "set" : "info", printer.target()};
        if (writing)
            arguments << writeTextFile(dir, "p.ini", "[set2.printer]\ncontrast = 60\n");
        const Result result = runCommand(arguments << "--json");
        watch.stop();
        QVERIFY(done);
        if (cause == "held off")
            QVERIFY(hold && hold->held());
        QCOMPARE(result.status, kExitPrinterFailed);
        QVERIFY2(result.err.contains(reason), qPrintable(result.err));
        QVERIFY2(jsonOf(result)["error"].toString().contains(reason), qPrintable(result.out));
    }

    // The line is held off while a set is written: the write ends at once, nothing more goes to
    // the printer (no second block, no restart), and the failure names the set.
    void heldLineEndsTheWrite_data() { addSetRows(); }
    void heldLineEndsTheWrite() {
        QFETCH(QString, profile);
        QFETCH(QString, set);
        // Replies late, so that the hold below is in place before the last one comes back.
        Printer printer(Link::serial, repliesLate());
        QVERIFY(printer.started);
        const krvsim::PrinterState before = printer.sim->State();
        // Held once the last request of the read that confirms the set before it is written has
        // reached the printer (the set's record is asked for a second time): its reply still
        // comes back, the write that follows cannot leave.
        const QByteArray lastAsked =
            QByteArray::fromHex(set == "set1" ? "1d284502000674" : "1d284502000678");
        std::unique_ptr<LineHold> hold;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (!hold && printer.received().count(lastAsked) == 2)
                hold = std::make_unique<LineHold>(printer.sim->SlavePath());
        });
        watch.start(1);
        QTemporaryDir dir;
        const Result result =
            runCommand({"set", printer.target(), writeTextFile(dir, "p.ini", profile), "--json"});
        watch.stop();
        QVERIFY(hold && hold->held());
        hold.reset();
        QCOMPARE(result.status, kExitPrinterFailed);
        QVERIFY2(result.err.contains(set + " did not leave whole (the line was held off past the "
                                           "write's limit)"),
                 qPrintable(result.err));
        QVERIFY2(jsonOf(result)["error"].toString().startsWith(set), qPrintable(result.out));
        // Part of the block may be in the printer, waiting for its rest: what to do.
        QVERIFY2(result.err.contains("the printer may hold part of " + set +
                                     " and wait for its rest: switch the printer off and on, "
                                     "then apply " +
                                     set + " again"),
                 qPrintable(result.err));
        QCOMPARE(jsonOf(result)["printer_may_hold_part_of"].toString(), set);
        QTest::qWait(1500); // a second block would have followed a second after the first
        QVERIFY(!printer.receivedStore());
        const krvsim::PrinterState after = printer.sim->State();
        QCOMPARE(after.restarts, 0);
        QCOMPARE(bytesOf(after.set1), bytesOf(before.set1));
        QCOMPARE(bytesOf(after.set2Printer), bytesOf(before.set2Printer));
    }
};

KRV_TEST_MAIN(TestCtlLineCauses)
#include "test_ctl_line_causes.moc"
