#include "ctl/ScanChecks.h"

#include <algorithm>

#include "ctl/Scan.h"
#include "flash/BootProtocol.h"
#include "printer/FlowControl.h"
#include "printer/Identification.h"
#include "session/Sequencer.h"

namespace krvctl {

namespace {

// The printer's reply countdown: the eleventh tick after the request ends its wait.
static_assert(kPrinterReplyLimitMs == (kReplyCountdownTicks + 1) * kCountdownTickMs);

// An identification text longer than this is no KRV printer's; the wait allows for it on the wire.
constexpr int kTextReplyAllowanceBytes = 64;
constexpr qsizetype kLongestTextReplyBytes = kTextReplyAllowanceBytes + 2; // header and 00
constexpr qsizetype kBootReplyBytes = krvload::kReplyMinBytes;
constexpr quint32 kOriginFactory = 0;

using Step = PrinterCheck::Step;

// The identification requests in the order they are asked, with the text each fills in.
struct TextRequest {
    Step step;
    const printer::Command* command;
    const char* name; // for the user
    QString PrinterCheck::*text;
};
const TextRequest kTextRequests[] = {
    {Step::model, &printer::kAskModel, "GS I 43", &PrinterCheck::model},
    {Step::maker, &printer::kAskMaker, "GS I 42", &PrinterCheck::maker},
    {Step::firmware, &printer::kAskFirmware, "GS I 41", &PrinterCheck::firmware},
    {Step::serial_number, &printer::kAskSerialNumber, "GS I 44", &PrinterCheck::serialNumber},
};

const TextRequest* textRequest(Step step) {
    for (const TextRequest& request : kTextRequests)
        if (request.step == step)
            return &request;
    return nullptr; // the set-2 block, or over
}

QString requestName(Step step) {
    const TextRequest* request = textRequest(step);
    return request ? QLatin1StringView(request->name) : QStringLiteral("GS ( E");
}

// The text between an identification reply's header byte and its 00, when it ends in one.
std::optional<QString> textBeforeTerminator(QByteArrayView bytes, qsizetype terminator) {
    if (terminator < 1)
        return std::nullopt; // a 00 with no header byte before it
    return printer::decodeWindows1251(reinterpret_cast<const quint8*>(bytes.data()) + 1,
                                      quint32(terminator - 1));
}

} // namespace

int requestWaitMs(int speed, int requestBytes, int replyBytes) {
    return lineMs(speed, requestBytes + replyBytes) + kPrinterReplyLimitMs;
}

// ---- what came ----------------------------------------------------------------------------------

bool isBootloaderTalk(QByteArrayView bytes) {
    if (bytes.isEmpty() || bytes.size() % kBootReplyBytes != 0)
        return false;
    for (qsizetype at = 0; at < bytes.size(); at += kBootReplyBytes) {
        switch (krvload::ClassifyReply(bytes.sliced(at, kBootReplyBytes))) {
        case krvload::TBootReply::greeting:
        case krvload::TBootReply::acknowledgement:
        case krvload::TBootReply::error_reply:
            break;
        case krvload::TBootReply::incomplete:
        case krvload::TBootReply::unknown:
            return false;
        }
    }
    return true;
}

Answer hearAnswer(QByteArrayView bytes) {
    if (bytes.isEmpty())
        return {};
    // An acknowledgement "OK" 00 00 also ends in 00: the bootloader's replies are told first.
    if (isBootloaderTalk(bytes))
        return {Answer::Kind::bootloader, {}};
    const qsizetype terminator = bytes.indexOf('\0');
    if (terminator >= 0) {
        const std::optional<QString> text = textBeforeTerminator(bytes, terminator);
        if (text && isModelText(*text))
            return {Answer::Kind::model, *text};
        return {Answer::Kind::noise, {}};
    }
    // Longer than any identification reply, or not printable: it will not become one.
    if (bytes.size() > kLongestTextReplyBytes)
        return {Answer::Kind::noise, {}};
    const QString sofar = printer::decodeWindows1251(
        reinterpret_cast<const quint8*>(bytes.data()) + 1, quint32(bytes.size() - 1));
    return {sofar.isEmpty() || isModelText(sofar) ? Answer::Kind::maybeReply : Answer::Kind::noise,
            {}};
}

bool isSet2PrinterLayout(const RecordBytes& record) {
    const quint32 origin = recordField(record, kSet2OriginOffset);
    if (origin != kOriginUserDefined && origin != kOriginFactory)
        return false;
    if (!recordDoubt(RecordKind::set2_printer, record).isEmpty())
        return false;
    if (origin == kOriginFactory)
        return true; // the printer's factory set: its fields are not the stored ones
    const quint32 speedCode = recordField(record, kSet2SpeedCodeOffset);
    const quint32 flow = recordField(record, kSet2FlowControlOffset);
    return speedCode >= 1 && speedCode <= quint32(kSpeedItemCount) &&
           flowControlOfCode(flow).has_value();
}

// ---- the serial speed ---------------------------------------------------------------------------

SpeedSweep::SpeedSweep()
    : speeds_(serialSweepSpeeds()), heardNothing_(speeds_.size(), false),
      rejected_(speeds_.size(), false) {}

std::optional<SpeedSweep::Question> SpeedSweep::question() const {
    if (pass_ == Pass::over)
        return std::nullopt;
    const int speed = speeds_[index_];
    const int full = requestWaitMs(speed, printer::kCommandSize, kModelReplyBytes);
    const bool whole = confirming_ || pass_ == Pass::slow;
    return Question{speed, whole ? full : modelWaitMs(speed), full, confirming_};
}

void SpeedSweep::heard(const Answer& answer) {
    if (pass_ == Pass::over)
        return;
    const int speed = speeds_[index_];
    if (answer.kind != Answer::Kind::nothing && !talkedAt_)
        talkedAt_ = speed;
    if (answer.kind == Answer::Kind::bootloader && !bootloaderAt_)
        bootloaderAt_ = speed;
    if (pass_ == Pass::fast && !confirming_)
        heardNothing_[index_] = answer.kind == Answer::Kind::nothing;
    if (confirming_) {
        confirming_ = false;
        if (answer.kind == Answer::Kind::model && answer.text == candidate_) {
            foundSpeed_ = speed;
            model_ = candidate_;
            pass_ = Pass::over;
            return;
        }
        rejected_[index_] = true;
        nextSpeed();
        return;
    }
    if (answer.kind == Answer::Kind::model) {
        candidate_ = answer.text;
        confirming_ = true; // the same speed once more
        return;
    }
    nextSpeed();
}

void SpeedSweep::nextSpeed() {
    if (pass_ == Pass::fast && ++index_ < speeds_.size())
        return;
    // The slow pass: each speed that was silent before a speed at which the port talked.
    const std::size_t from = pass_ == Pass::fast ? 0 : index_ + 1;
    pass_ = Pass::slow;
    for (std::size_t at = from; at < speeds_.size(); ++at) {
        const bool talkedLater =
            std::any_of(heardNothing_.begin() + qsizetype(at) + 1, heardNothing_.end(),
                        [](bool nothing) { return !nothing; });
        if (heardNothing_[at] && !rejected_[at] && talkedLater) {
            index_ = at;
            return;
        }
    }
    pass_ = Pass::over;
}

SpeedSweep::Outcome SpeedSweep::outcome() const {
    if (pass_ != Pass::over)
        return Outcome::running;
    if (foundSpeed_ != 0)
        return Outcome::found;
    return talkedAt_ ? Outcome::talked : Outcome::silent;
}

// ---- the printer --------------------------------------------------------------------------------

PrinterCheck::PrinterCheck(std::optional<QString> knownModel) {
    if (knownModel) {
        model = *knownModel;
        step_ = Step::maker;
    }
}

QByteArray PrinterCheck::request() const {
    if (const TextRequest* text = textRequest(step_))
        return commandBytes(*text->command);
    return step_ == Step::set2_printer ? commandBytes(readSet2PrinterCommand()) : QByteArray();
}

int PrinterCheck::replyAllowanceBytes() const {
    return step_ == Step::set2_printer ? int(kRecordReplySize) : kTextReplyAllowanceBytes;
}

bool PrinterCheck::take(QByteArrayView bytes) {
    if (over())
        return false;
    reply_.append(bytes.first(std::min(bytes.size(), kReplyBufferSize - reply_.size())));
    if (step_ == Step::set2_printer) {
        if (reply_.size() < qsizetype(kRecordReplySize))
            return false;
        RecordBytes record{};
        std::copy_n(reply_.constData(), record.size(), record.begin());
        if (!isSet2PrinterLayout(record)) {
            fail(QStringLiteral("its answer to GS ( E is no set-2 record"));
            return true;
        }
        flowCode = decodeSet2PrinterRecord(record).flowControl;
        step_ = Step::over;
        return true;
    }
    const qsizetype terminator = reply_.indexOf('\0');
    if (terminator < 0)
        return false;
    // The other texts may hold anything (the output escapes them); the model is the printer's
    // name and nothing but printable characters.
    const std::optional<QString> text = textBeforeTerminator(reply_, terminator);
    const bool isText = text && (step_ != Step::model || isModelText(*text));
    if (!isText) {
        fail(step_ == Step::model
                 ? QStringLiteral("no model in its answer to GS I 43")
                 : QStringLiteral("its answer to %1 is no text").arg(requestName(step_)));
        return true;
    }
    takeText(*text);
    return true;
}

void PrinterCheck::takeText(const QString& text) {
    reply_.clear();
    this->*textRequest(step_)->text = text;
    step_ = Step(int(step_) + 1); // the next request in order
    // A device that repeats one line gives every question the same answer.
    if (step_ == Step::set2_printer && model == maker && maker == firmware &&
        firmware == serialNumber)
        fail(QStringLiteral("the same answer to every GS I request"));
}

void PrinterCheck::timedOut() {
    if (over())
        return;
    if (step_ == Step::model) {
        silentToModel_ = reply_.isEmpty();
        fail(silentToModel_ ? QStringLiteral("no answer to GS I 43")
                            : QStringLiteral("no model in its answer to GS I 43"));
        return;
    }
    if (step_ == Step::set2_printer) {
        fail(QStringLiteral("it answers GS I but not GS ( E"));
        return;
    }
    fail(QStringLiteral("no answer to %1").arg(requestName(step_)));
}

void PrinterCheck::fail(const QString& why) {
    why_ = why;
    step_ = Step::over;
    reply_.clear();
}

} // namespace krvctl
