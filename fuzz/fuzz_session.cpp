// A printer session fed by a hostile device: the input is a script of what the far end of the
// serial line sends (chunks of any bytes, at any moment), which exchange the user starts (every
// read table, the writes and factory restores of both sets, so the set-2 blocks, the restart
// answer and the reconnect), and which of the session's timers run out (the reply countdown's
// ticks, the pauses, the reconnect's tries). The line is a real pseudo-terminal; the timers are
// run by hand, so that time costs nothing.
//
// Rules: nothing crashes or overruns (the sanitizers), and no exchange outlives its reply limit:
// once a request has left, the session's countdown ticks at most replyLimitTicks of the slowest
// line (and one more) before the exchange is over, however much the device sends meanwhile.

#include <QCoreApplication>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "fuzz/FuzzCheck.h"
#include "session/PrinterSession.h"
#include "toolkit/core/Timer.h"

namespace {

// The far end of the line: a pseudo-terminal's master side, and a descriptor of the slave side
// that keeps it open (no hang-up when the session lets the port go) and counts what waits there.
class Line {
public:
    Line() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        char name[128] = {};
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
            ::ptsname_r(master_, name, sizeof name) != 0)
            return;
        path_ = QString::fromLocal8Bit(name);
        slave_ = ::open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    bool ready() const { return master_ >= 0 && slave_ >= 0; }
    const QString& path() const { return path_; }

    void send(const std::uint8_t* bytes, std::size_t n) {
        [[maybe_unused]] const ssize_t written = ::write(master_, bytes, n);
    }
    // What the session wrote since the last look (thrown away, so that its writes never wait
    // for room); true when it wrote anything.
    bool drainWrites() {
        bool any = false;
        std::uint8_t chunk[1024];
        while (::read(master_, chunk, sizeof chunk) > 0)
            any = true;
        return any;
    }
    int waiting() const {
        int count = 0;
        return ::ioctl(slave_, FIONREAD, &count) == 0 ? count : 0;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    QString path_;
};

// Runs the event loop until the session has read what the line holds (or a short while passed).
void letTheSessionRead(const Line& line) {
    for (int round = 0; round < 200; ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        if (line.waiting() == 0 && round > 0)
            return;
        ::poll(nullptr, 0, 0);
    }
}

// Runs a timer's handler as its tick would, when it is on.
bool fire(TTimer* timer) {
    if (timer == nullptr || !timer->Enabled() || !timer->OnTimer)
        return false;
    timer->OnTimer(timer);
    return true;
}

struct Harness {
    Harness() {
        countdown = session.findChild<TTimer*>(QStringLiteral("replyCountdown"));
        for (const char* name :
             {"blockPause", "reconnectPause", "set1RereadPause", "reconnectRetry"})
            pauses.push_back(session.findChild<TTimer*>(QString::fromLatin1(name)));
    }
    void open() {
        session.Close();
        line.drainWrites();
        session.OpenSerial({line.path(), 115200, FlowControl::none},
                           PrinterSession::FirstRead::nothing);
        ticksSinceWrite = 0;
    }
    // What the session sent since the last look: a write starts the count of ticks anew.
    void noteWrites() {
        if (line.drainWrites())
            ticksSinceWrite = 0;
    }

    Line line;
    PrinterSession session;
    TTimer* countdown = nullptr;
    std::vector<TTimer*> pauses;
    int ticksSinceWrite = 0;
};

RecordBytes recordFrom(const std::uint8_t* data, std::size_t size, std::size_t at) {
    RecordBytes record{};
    for (std::size_t i = 0; i < record.size() && at + i < size; ++i)
        record[i] = data[at + i];
    return record;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static int argc = 1;
    static char name[] = "fuzz_session";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    static Harness harness;
    if (!harness.line.ready())
        return 0;
    harness.open();
    PrinterSession& session = harness.session;

    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t op = data[at++];
        if (op < 0x80) { // a chunk of op + 1 bytes from the device
            const std::size_t n = std::min<std::size_t>(op + 1u, size - at);
            harness.line.send(data + at, n);
            at += n;
            letTheSessionRead(harness.line);
        } else if (op < 0xC0) { // ticks of the reply countdown
            for (int tick = 0; tick < (op & 0x0F) + 1; ++tick) {
                if (fire(harness.countdown))
                    ++harness.ticksSinceWrite;
                harness.noteWrites();
            }
        } else if (op < 0xC4) { // a pause runs out
            fire(harness.pauses[op - 0xC0]);
            letTheSessionRead(harness.line);
        } else { // the user starts an exchange
            switch (op % 9) {
            case 0:
                session.ReadAll();
                break;
            case 1:
                session.ReadInfo();
                break;
            case 2:
                session.ReadSet1();
                break;
            case 3:
                session.ReadSet2();
                break;
            case 4:
                session.WriteSet1(recordFrom(data, size, at));
                break;
            case 5:
                session.FactorySet1();
                break;
            case 6:
                session.WriteSet2(session.Set2()); // what was read, back: the link stays put
                break;
            case 7:
                session.FactorySet2();
                break;
            case 8:
                harness.open();
                break;
            }
        }
        harness.noteWrites();
        // However much came, an exchange never outlives the reply limit of its last request.
        FUZZ_CHECK(!session.ExchangeRunning() ||
                   harness.ticksSinceWrite <= replyLimitTicks(kSlowestLineSpeed) + 1);
    }
    // The wait ends: ticking on, the exchange is over within the limit.
    for (int tick = 0; tick <= replyLimitTicks(kSlowestLineSpeed) + 1 && session.ExchangeRunning();
         ++tick) {
        fire(harness.countdown);
        harness.noteWrites();
        letTheSessionRead(harness.line);
    }
    FUZZ_CHECK(!session.ExchangeRunning());
    session.Close();
    return 0;
}
