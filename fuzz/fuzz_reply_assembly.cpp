// Replies as they come off a line: cut into chunks of any size, longer than any reply, junk
// after the end. The sequencer assembles them in its reply buffer for the current step: the
// buffer always holds the bytes received since the step began, in order, never more than it
// has room for, and a step that ends its reply starts the next one empty.

#include <QCoreApplication>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "session/Sequencer.h"

namespace {

// A script of replies: each reply step waits for `wanted` bytes, checks what the sequencer holds
// against what was fed since the step began, and ends its reply.
class Script {
public:
    explicit Script(std::size_t wanted) : wanted_(wanted), sequencer_(*this, timer_) {}

    bool WriteToLink(const quint8*, int) { return true; }
    void LinkLost(DeadExchange) {}

    void Request() {
        sequencer_.AdvanceStep();
        sequencer_.SendToPrinter(nullptr, 0);
    }
    void Reply() {
        const quint32 held = sequencer_.ReplyLength();
        FUZZ_CHECK(held <= quint32(kReplyBufferSize));
        FUZZ_CHECK(held == std::min<std::size_t>(fed_.size(), kReplyBufferSize));
        FUZZ_CHECK(std::equal(fed_.begin(), fed_.begin() + held, sequencer_.ReplyBuffer()));
        if (held < wanted_ && held < quint32(kReplyBufferSize))
            return; // incomplete: the next chunk is appended
        sequencer_.SetReplyLength(0);
        fed_.clear();
        sequencer_.NextStep();
    }

    void Start() {
        static const ExchangeSequencer<Script>::StepRoutine kSteps[] = {
            &Script::Request, &Script::Reply, &Script::Request, &Script::Reply, nullptr};
        sequencer_.StartSteps(kSteps);
    }
    // One chunk from the line; what the step will see is recorded first.
    void Feed(const quint8* bytes, int n) {
        if (!sequencer_.Idle())
            fed_.insert(fed_.end(), bytes, bytes + n);
        sequencer_.AcceptChunk(bytes, n);
    }

private:
    std::size_t wanted_;
    std::vector<quint8> fed_;
    TTimer timer_;
    ExchangeSequencer<Script> sequencer_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static int argc = 1;
    static char name[] = "fuzz_reply_assembly";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv); // the countdown's timer needs one
    if (size < 2)
        return 0;
    // The first byte gives the reply's length (up to past the buffer), each chunk's length the
    // byte before it.
    Script script(std::size_t(data[0]) * 8 + 1);
    script.Start();
    std::size_t at = 1;
    while (at < size) {
        const std::size_t length = std::min<std::size_t>(data[at] * 4u, size - at - 1);
        script.Feed(data + at + 1, int(length));
        at += length + 1;
    }
    return 0;
}
