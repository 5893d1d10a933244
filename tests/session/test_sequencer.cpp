// The exchange sequencer driven by tables of test routines: what each routine saw, what was
// written to the link and when the exchange was declared dead.

#include <QTest>

#include "TestMain.h"
#include "session/Sequencer.h"

Q_DECLARE_METATYPE(DeadExchange)

namespace {

// Owner of the test tables: records every call made to it.
class Owner {
public:
    using Seq = ExchangeSequencer<Owner>;

    Owner() : sequencer(*this, timer1) {}

    bool WriteToLink(const quint8* bytes, int length) {
        writes.push_back(QByteArray(reinterpret_cast<const char*>(bytes), length));
        log << "write";
        return writeWhole;
    }
    void LinkLost(DeadExchange why) {
        log << "lost";
        ++lost;
        lostBy = why;
    }

    // A request step: advance, then send one byte naming the step.
    void Ask() {
        log << "ask";
        sequencer.AdvanceStep();
        const quint8 command = 0xA5;
        sequencer.SendToPrinter(&command, 1);
    }
    // A reply step complete at two bytes.
    void Take() {
        log << QString("take%1").arg(sequencer.ReplyLength());
        if (sequencer.ReplyLength() < 2)
            return;
        taken.push_back(QByteArray(reinterpret_cast<const char*>(sequencer.ReplyBuffer()),
                                   int(sequencer.ReplyLength())));
        sequencer.SetReplyLength(0);
        sequencer.NextStep();
    }
    // A reply step that never completes: it only records how much it holds.
    void Hold() { held = sequencer.ReplyLength(); }
    void Other() { log << "other"; }

    TTimer timer1;
    Seq sequencer;
    QStringList log;
    std::vector<QByteArray> writes;
    std::vector<QByteArray> taken;
    quint32 held = 0;
    int lost = 0;
    DeadExchange lostBy = DeadExchange::silence;
    bool writeWhole = true;
};

using Step = Owner::Seq::StepRoutine;
const Step kEmpty[] = {nullptr};
const Step kAskTake[] = {&Owner::Ask, &Owner::Take, &Owner::Ask, &Owner::Take, nullptr};
const Step kAskLast[] = {&Owner::Ask, nullptr};
const Step kAskHold[] = {&Owner::Ask, &Owner::Hold, nullptr};
const Step kOther[] = {&Owner::Other, &Owner::Take, nullptr};

void feed(Owner& owner, const QByteArray& bytes) {
    owner.sequencer.AcceptChunk(reinterpret_cast<const quint8*>(bytes.constData()),
                                int(bytes.size()));
}

} // namespace

class TestSequencer : public QObject {
    Q_OBJECT
private slots:
    void emptyTableOnlyStopsTimer1() {
        Owner owner;
        owner.sequencer.ArmCountdown();
        QVERIFY(owner.timer1.Enabled());
        owner.sequencer.StartSteps(kEmpty);
        QVERIFY(!owner.timer1.Enabled());
        QVERIFY(owner.sequencer.Idle());
        QVERIFY(owner.log.isEmpty());
    }

    void requestAndReplyStepsRunInOrder() {
        Owner owner;
        owner.sequencer.StartSteps(kAskTake);
        QCOMPARE(owner.log, QStringList({"ask", "write"}));
        feed(owner, "\x01");
        feed(owner, "\x02");
        QCOMPARE(owner.taken.size(), size_t(1));
        QCOMPARE(owner.taken[0], QByteArray("\x01\x02"));
        feed(owner, QByteArray("\x03\x04\x05", 3)); // complete at once; extra bytes dropped
        QCOMPARE(owner.taken.size(), size_t(2));
        QVERIFY(owner.sequencer.Idle());
        QCOMPARE(owner.sequencer.ReplyLength(), 0u);
        QVERIFY(!owner.timer1.Enabled());
        QCOMPARE(owner.writes.size(), size_t(2));
    }

    void requestInLastEntryEndsExchangeButSendStillArms() {
        Owner owner;
        owner.sequencer.StartSteps(kAskLast);
        QVERIFY(owner.sequencer.Idle());
        QCOMPARE(owner.writes.size(), size_t(1));
        QVERIFY(owner.timer1.Enabled());
        QCOMPARE(owner.sequencer.Countdown(), kReplyCountdownTicks);
    }

    void expiryOnEleventhTickNotTenth() {
        Owner owner;
        owner.sequencer.StartSteps(kAskHold);
        // Drive the ticks by hand: deterministic, no waiting.
        for (int tick = 1; tick <= 10; ++tick) {
            owner.sequencer.Timer1Timer(&owner.timer1);
            QVERIFY2(owner.lost == 0, qPrintable(QString("lost at tick %1").arg(tick)));
            QVERIFY(owner.timer1.Enabled());
        }
        owner.sequencer.Timer1Timer(&owner.timer1);
        QCOMPARE(owner.lost, 1);
        QVERIFY(owner.sequencer.Idle());
        QVERIFY(!owner.timer1.Enabled());
    }

    void expiryInRealTimeAboutOnePointOneSeconds() {
        Owner owner;
        QElapsedTimer clock;
        clock.start();
        owner.sequencer.StartSteps(kAskHold);
        QVERIFY(QTest::qWaitFor([&] { return owner.lost == 1; }, 5000));
        // Eleven 100 ms periods; generous upper bound for a loaded machine.
        QVERIFY2(clock.elapsed() >= 1050, qPrintable(QString::number(clock.elapsed())));
    }

    void bytesHeldAtExpiryStayInFront() {
        Owner owner;
        owner.sequencer.StartSteps(kAskHold);
        feed(owner, "\x07");
        for (int tick = 0; tick <= kReplyCountdownTicks; ++tick)
            owner.sequencer.Timer1Timer(&owner.timer1);
        QCOMPARE(owner.lost, 1);
        QCOMPARE(owner.sequencer.ReplyLength(), 1u);
    }

    void startingATableWhileAnotherRunsTakesOverNextChunk() {
        Owner owner;
        owner.sequencer.StartSteps(kAskTake); // now waiting in Take
        owner.sequencer.StartSteps(kOther);   // replaces the current step
        owner.log.clear();
        owner.sequencer.AdvanceStep(); // Other -> Take of the new table
        feed(owner, "\x01\x02");
        QCOMPARE(owner.taken.size(), size_t(1));
        QVERIFY(owner.sequencer.Idle()); // the new table ended, not the old one's second Ask
        QCOMPARE(owner.writes.size(), size_t(1));
    }

    // A full buffer whose step still waits can never complete the reply: the next tick ends
    // the exchange as answered by something that is not the printer.
    void chunkLargerThanRoomNeverOverruns() {
        Owner owner;
        owner.sequencer.StartSteps(kAskHold);
        QByteArray big(700, '\x11');
        feed(owner, big);
        QCOMPARE(owner.held, 700u);
        feed(owner, big); // only 324 bytes fit
        QCOMPARE(owner.held, quint32(kReplyBufferSize));
        QCOMPARE(owner.sequencer.ReplyBuffer()[kReplyBufferSize - 1], quint8(0x11));
        QCOMPARE(owner.lost, 0);        // not inside the receive: the owner's handler still runs
        owner.sequencer.ArmCountdown(); // as a receive handler does for every chunk
        owner.sequencer.Timer1Timer(&owner.timer1);
        QCOMPARE(owner.lost, 1);
        QCOMPARE(owner.lostBy, DeadExchange::no_reply);
        QVERIFY(owner.sequencer.Idle());
        feed(owner, big); // no step any more: nothing runs, nothing is written
        QCOMPARE(owner.held, quint32(kReplyBufferSize));
        QCOMPARE(owner.sequencer.ReplyLength(), quint32(kReplyBufferSize));
    }

    // Bytes that form no reply keep arming the countdown, but never the reply limit: the
    // exchange ends on the limit's tick counted from the request, not one tick later.
    void talkingDeviceEndsAtTheReplyLimit_data() {
        QTest::addColumn<int>("lineSpeed");
        QTest::addColumn<int>("limit");
        QTest::newRow("115200") << 115200 << 22;
        QTest::newRow("9600") << 9600 << 24;
        QTest::newRow("600") << 600 << 64;
        QTest::newRow("no line speed (TCP)") << 0 << 64;
    }
    void talkingDeviceEndsAtTheReplyLimit() {
        QFETCH(int, lineSpeed);
        QFETCH(int, limit);
        QCOMPARE(replyLimitTicks(lineSpeed), limit);
        Owner owner;
        owner.sequencer.SetReplyLimitTicks(replyLimitTicks(lineSpeed));
        owner.sequencer.StartSteps(kAskHold);
        for (int tick = 1; tick < limit; ++tick) {
            feed(owner, "A"); // one byte between every two ticks: never a reply
            owner.sequencer.ArmCountdown();
            owner.sequencer.Timer1Timer(&owner.timer1);
            QVERIFY2(owner.lost == 0, qPrintable(QString("lost at tick %1").arg(tick)));
        }
        feed(owner, "A");
        owner.sequencer.ArmCountdown();
        owner.sequencer.Timer1Timer(&owner.timer1);
        QCOMPARE(owner.lost, 1);
        QCOMPARE(owner.lostBy, DeadExchange::no_reply);
        QVERIFY(owner.sequencer.Idle());
    }

    // A request that completes its reply starts the next one with the whole limit: the limit
    // bounds each reply, not the exchange.
    void eachRequestHasTheWholeLimit() {
        Owner owner;
        owner.sequencer.SetReplyLimitTicks(replyLimitTicks(115200));
        owner.sequencer.StartSteps(kAskTake);
        for (int tick = 1; tick < replyLimitTicks(115200); ++tick) {
            feed(owner, tick == 1 ? "\x01" : "");
            owner.sequencer.ArmCountdown();
            owner.sequencer.Timer1Timer(&owner.timer1);
        }
        feed(owner, "\x02"); // the first reply is whole at the last tick but one: the second asks
        QCOMPARE(owner.writes.size(), size_t(2));
        for (int tick = 1; tick <= kReplyCountdownTicks; ++tick)
            owner.sequencer.Timer1Timer(&owner.timer1);
        QCOMPARE(owner.lost, 0);
        owner.sequencer.Timer1Timer(&owner.timer1); // the second request's countdown ends
        QCOMPARE(owner.lost, 1);
        QCOMPARE(owner.lostBy, DeadExchange::silence);
    }

    // Silence right after the request is silence; silence after some bytes of a reply that never
    // completed is an answer that is not the printer's.
    void silenceAfterBytesIsNoReply_data() {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<DeadExchange>("why");
        QTest::newRow("nothing came") << QByteArray() << DeadExchange::silence;
        QTest::newRow("half a reply") << QByteArray("\x01") << DeadExchange::no_reply;
    }
    void silenceAfterBytesIsNoReply() {
        QFETCH(QByteArray, before);
        QFETCH(DeadExchange, why);
        Owner owner;
        owner.sequencer.StartSteps(kAskTake);
        feed(owner, before);
        for (int tick = 0; tick <= kReplyCountdownTicks; ++tick)
            owner.sequencer.Timer1Timer(&owner.timer1);
        QCOMPARE(owner.lost, 1);
        QCOMPARE(owner.lostBy, why);
    }

    // SendToPrinter hands back whether the bytes left whole, and arms the countdown either way.
    void sendToPrinterTellsTheWrite() {
        Owner owner;
        owner.writeWhole = false;
        const quint8 command = 0x01;
        QVERIFY(!owner.sequencer.SendToPrinter(&command, 1));
        QVERIFY(owner.timer1.Enabled());
        owner.writeWhole = true;
        QVERIFY(owner.sequencer.SendToPrinter(&command, 1));
    }

    // A device that kept talking filled the buffer; the next table starts with it empty.
    void startingATableEmptiesTheReplyBuffer() {
        Owner owner;
        owner.sequencer.StartSteps(kAskHold);
        feed(owner, QByteArray(kReplyBufferSize, 'A'));
        QCOMPARE(owner.held, quint32(kReplyBufferSize));
        owner.sequencer.StartSteps(kAskTake);
        QCOMPARE(owner.sequencer.ReplyLength(), 0u);
        feed(owner, "\x01\x02");
        QCOMPARE(owner.taken.size(), size_t(1));
        QCOMPARE(owner.taken[0], QByteArray("\x01\x02"));
    }

    void chunkWithNoExchangeRunsNothing() {
        Owner owner;
        feed(owner, "\x01\x02");
        QVERIFY(owner.log.isEmpty());
        QCOMPARE(owner.sequencer.ReplyLength(), 0u);
    }
};

KRV_TEST_MAIN(TestSequencer)
#include "test_sequencer.moc"
