// The configurator's window with printer queues on the port it connects to, against a CUPS
// scheduler of the test's own and the printer emulator on a pseudo-terminal: the port is let go
// before its queues are resumed, and a user who may not pause the queues is told so on the
// connection page while the connection still opens.

#include "CategoryWatch.h"
#include "WindowTestMain.h"

#include "PrivateCupsd.h"
#include "QueueJournalHome.h"
#include "SimFixture.h"
#include "configurator/Main.h"
#include "toolkit/core/Messages.h"
#include "zcomm/Zcomm.h"

#include <QLabel>
#include <QLoggingCategory>
#include <QToolButton>

namespace {

const QString kConnected = QStringLiteral("Разорвать соединение");
const QString kQueuesNote = QStringLiteral("Очереди печати не приостановлены: нет прав lpadmin");

// Runs `onResume` when a queue is resumed, while it lives (and keeps the krv.ports messages).
CategoryWatch::Listener onResume(std::function<void()> onResume) {
    return [onResume = std::move(onResume)](QtMsgType type, const QString& text) {
        if (type == QtDebugMsg && text.startsWith(QLatin1String("resume")))
            onResume();
    };
}

} // namespace

class TestQueuesWindow : public QObject {
    Q_OBJECT
    QueueJournalHome journal_;

private slots:
    void initTestCase() {
        if (!QueueJournalHome::runningAsRoot())
            QSKIP(QueueJournalHome::kNeedsRoot);
        QVERIFY2(journal_.take(), qPrintable(journal_.error()));
    }

    // The port's queues resume once, when the user lets the link go, and only after the port is
    // closed. A set-2 change in between reconnects with the queues still paused: a waiting
    // receipt may not start between the two links.
    void portIsClosedBeforeItsQueuesResume_data() {
        QTest::addColumn<bool>("set2Change");
        QTest::newRow("connect, disconnect") << false;
        QTest::newRow("set-2 reconnect in between") << true;
    }
    void portIsClosedBeforeItsQueuesResume() {
        QFETCH(bool, set2Change);
        PrivateCupsd cupsd;
        QVERIFY2(cupsd.start(), qPrintable(cupsd.error()));
        SimOnPty printer;
        QVERIFY(printer.started);
        const QString queue = QStringLiteral("Receipt");
        QVERIFY2(cupsd.addQueue(queue, "serial:/dev/" + printer.name + "?baud=115200"),
                 qPrintable(cupsd.error()));
        BoxRecorder boxes;
        TForm1 form;
        QVERIFY(connectTo(form, printer.name));
        QCOMPARE(form.HeaderControl1->text(), kConnected);
        QVERIFY(cupsd.queue(queue).stopped);

        // A resumed queue may start its job at once: the port must already be free then.
        QList<bool> portHeldAtResume;
        {
            const CategoryWatch ports(
                "krv.ports", onResume([&] { portHeldAtResume << form.TransportIsOpen(); }));
            if (set2Change) {
                QVERIFY(waitForReadDone(form));
                QTest::mouseClick(form.SpeedButton5, Qt::LeftButton); // the link values stay
                QVERIFY(QTest::qWaitFor([&] { return printer.sim->State().restarts == 1; }, 10000));
                QVERIFY(QTest::qWaitFor(
                    [&] {
                        return !form.Session->ReconnectPending() && form.GroupBox7->isEnabled();
                    },
                    20000));
                QVERIFY(form.TransportIsOpen());
                QCOMPARE(portHeldAtResume, QList<bool>{});
                QVERIFY(cupsd.queue(queue).stopped);
            }
            QTest::mouseClick(form.HeaderControl1, Qt::LeftButton);
        }
        QCOMPARE(portHeldAtResume, QList<bool>{false});
        QVERIFY(!form.TransportIsOpen());
        QVERIFY(!cupsd.queue(queue).stopped);
        QVERIFY(boxes.texts().isEmpty());
    }

    void queuesNoteOnTheConnectionPage_data() {
        QTest::addColumn<bool>("mayPause");
        QTest::newRow("pause refused") << false;
        QTest::newRow("pause allowed") << true;
    }
    void queuesNoteOnTheConnectionPage() {
        QFETCH(bool, mayPause);
        PrivateCupsd cupsd(mayPause ? PrivateCupsd::PauseRights::administrators
                                    : PrivateCupsd::PauseRights::nobody);
        QVERIFY2(cupsd.start(), qPrintable(cupsd.error()));
        SimOnPty printer;
        QVERIFY(printer.started);
        QVERIFY2(cupsd.addQueue(QStringLiteral("Receipt"), "serial:/dev/" + printer.name),
                 qPrintable(cupsd.error()));
        BoxRecorder boxes;
        TForm1 form;
        form.show();
        auto* note = form.findChild<QLabel*>(QStringLiteral("LabelQueues"));
        QVERIFY(note);
        QVERIFY(!note->isVisible());

        const CategoryWatch ports("krv.ports");
        QVERIFY(connectTo(form, printer.name));
        // The connection opens either way.
        QCOMPARE(form.HeaderControl1->text(), kConnected);
        QVERIFY(form.TransportIsOpen());
        QCOMPARE(cupsd.queue(QStringLiteral("Receipt")).stopped, mayPause);
        QCOMPARE(note->isVisible(), !mayPause);
        QCOMPARE(note->text(), mayPause ? QString() : kQueuesNote);
        QCOMPARE(ports.lines(QtWarningMsg).filter(QStringLiteral("no lpadmin right")).size(),
                 mayPause ? 0 : 1);
        QCOMPARE(boxes.texts(), QStringList());

        QTest::mouseClick(form.HeaderControl1, Qt::LeftButton);
        QVERIFY(!form.TransportIsOpen());
        QVERIFY(!note->isVisible());
        QVERIFY(!cupsd.queue(QStringLiteral("Receipt")).stopped);
    }
};

KRV_WINDOW_TEST_MAIN(TestQueuesWindow)
#include "test_queues_window.moc"
