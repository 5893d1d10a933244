// The scan's checks fed whatever a device sends: what one question brought (hearAnswer), the
// printer's questions with their replies in chunks of any size and waits that end (PrinterCheck),
// and the speed sweep with any answer to each of its questions (SpeedSweep). Their rules: an
// answer is a model only with a printable model text before a 00, and a reply still under way
// only while it may become one; the check asks each of its five requests at most once, and
// names a printer only with a printable model, four texts that are not all the same and a
// set-2 record in its layout; the sweep ends within its passes, asking each speed at most four
// times, and finds only a speed of the printer's list.
//
// Input: one byte says how much of the rest is the question's answer; then the check's
// operations (a byte of 255 ends the current wait, any other byte n takes the next n % 64 + 1
// bytes as a chunk), and from a byte of 254 on the sweep's answers, one byte each.

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <set>

#include "ctl/Scan.h"
#include "ctl/ScanChecks.h"
#include "fuzz/FuzzCheck.h"
#include "printer/FlowControl.h"

using namespace krvctl;

namespace {

constexpr std::uint8_t kTimeOut = 255;
constexpr std::uint8_t kSweepFollows = 254;
constexpr int kChunkMask = 63;
constexpr int kQuestionsPerSpeed = 4; // fast, its confirmation, slow, its confirmation

void checkAnswer(QByteArrayView bytes) {
    const Answer answer = hearAnswer(bytes);
    switch (answer.kind) {
    case Answer::Kind::nothing:
        FUZZ_CHECK(bytes.isEmpty());
        break;
    case Answer::Kind::model:
        FUZZ_CHECK(isModelText(answer.text));
        FUZZ_CHECK(bytes.contains('\0'));
        break;
    case Answer::Kind::maybeReply:
        FUZZ_CHECK(!bytes.contains('\0'));
        break;
    case Answer::Kind::bootloader:
        FUZZ_CHECK(isBootloaderTalk(bytes));
        break;
    case Answer::Kind::noise:
        FUZZ_CHECK(!bytes.isEmpty());
        break;
    }
}

// Returns where the sweep's part starts.
std::size_t runCheck(const std::uint8_t* data, std::size_t size, std::size_t at) {
    PrinterCheck check;
    std::set<PrinterCheck::Step> asked;
    while (at < size && !check.over()) {
        if (asked.count(check.step()) == 0) {
            FUZZ_CHECK(!check.request().isEmpty());
            asked.insert(check.step());
        }
        const std::uint8_t op = data[at++];
        if (op == kSweepFollows)
            return at;
        if (op == kTimeOut) {
            check.timedOut();
            continue;
        }
        const std::size_t length =
            std::min<std::size_t>(std::size_t(op & kChunkMask) + 1, size - at);
        const PrinterCheck::Step before = check.step();
        const bool taken =
            check.take(QByteArrayView(reinterpret_cast<const char*>(data + at), qsizetype(length)));
        FUZZ_CHECK(taken == (check.step() != before));
        at += length;
    }
    FUZZ_CHECK(asked.size() <= 5);
    if (check.isPrinter()) {
        FUZZ_CHECK(isModelText(check.model));
        FUZZ_CHECK(!(check.model == check.maker && check.maker == check.firmware &&
                     check.firmware == check.serialNumber));
        FUZZ_CHECK(check.flowCode && flowControlOfCode(*check.flowCode));
        FUZZ_CHECK(check.why().isEmpty());
    } else if (check.over()) {
        FUZZ_CHECK(!check.why().isEmpty());
        FUZZ_CHECK(check.request().isEmpty());
    }
    while (at < size && data[at] != kSweepFollows)
        ++at;
    return at + 1;
}

void runSweep(const std::uint8_t* data, std::size_t size, std::size_t at) {
    SpeedSweep sweep;
    const std::vector<int> speeds = serialSweepSpeeds();
    const std::size_t most = speeds.size() * kQuestionsPerSpeed;
    std::size_t questions = 0;
    while (const std::optional<SpeedSweep::Question> question = sweep.question()) {
        FUZZ_CHECK(++questions <= most);
        FUZZ_CHECK(question->shortWaitMs <= question->fullWaitMs);
        FUZZ_CHECK(std::find(speeds.begin(), speeds.end(), question->speed) != speeds.end());
        FUZZ_CHECK(sweep.outcome() == SpeedSweep::Outcome::running);
        // Past the input every question stays silent, so the sweep must end by itself.
        const std::uint8_t pick = at < size ? data[at++] : 0;
        Answer answer;
        answer.kind = Answer::Kind(pick % 5);
        if (answer.kind == Answer::Kind::model)
            answer.text = (pick & 0x80) ? QStringLiteral("KRV-310") : QStringLiteral("KRV-311");
        sweep.heard(answer);
    }
    FUZZ_CHECK(sweep.outcome() != SpeedSweep::Outcome::running);
    if (sweep.outcome() == SpeedSweep::Outcome::found)
        FUZZ_CHECK(std::find(speeds.begin(), speeds.end(), sweep.foundSpeed()) != speeds.end());
    else
        FUZZ_CHECK(sweep.foundSpeed() == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t answerBytes = std::min<std::size_t>(data[0], size - 1);
    checkAnswer(QByteArrayView(reinterpret_cast<const char*>(data + 1), qsizetype(answerBytes)));
    const std::size_t sweepAt = runCheck(data, size, 1 + answerBytes);
    runSweep(data, size, sweepAt);
    return 0;
}
