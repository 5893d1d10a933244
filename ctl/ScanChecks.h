#pragma once
// How `krvctl scan` tells a KRV printer from a device that merely talks. Pure: the bytes that
// came and the ends of waits go in, the next question and in the end the verdict come out; the
// caller owns the link, empties its input before each question and keeps the clock.
//
// Serial speed (SpeedSweep). The model question GS I 43 goes out at each speed of the printer's
// list, 115200 first. Each speed waits modelWaitMs; while the bytes that came may be the start of
// a model reply (a header byte and printable text so far) the wait at that speed is a whole
// request's wait, requestWaitMs from the question: a printer that answers late is not cut off by
// the next speed's purge. Bytes that cannot become a reply extend nothing, and once bytes show
// they will not, the wait is the short one again. A model reply counts
// only when the question asked once more at that speed brings the same model: a late answer to
// the question of an earlier speed is not credited to the speed it fell into. Speeds that stayed
// silent before a speed at which the port talked are asked again at the end, each with a whole
// request's wait: on a real line a late reply arrives garbled at the next speed, and the printer's
// own speed then answers only when given the time.
//
// The printer (PrinterCheck), at the speed found or over a TCP connection: the identification
// requests GS I 43, 42, 41, 44 and the read of the set-2 printer block (GS ( E, "u"), one at a
// time, each with one wait that bytes never extend. A device counts as a KRV printer only when
// its replies answer their requests: every identification reply is one (a header byte, its
// text, 00; the model's text printable), the four are not one and the same text (a device
// repeating a line gives every question the same one), and the set-2 record reads back in its
// layout.
//
// A device whose answers are the bootloader's replies (the greeting "SKRV", an acknowledgement
// "OK", an error reply "E", four bytes each) is no firmware: most likely a printer left waiting
// in its bootloader.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "printer/Records.h"

namespace krvctl {

// A command's bytes, as the links send them.
template <std::size_t N> QByteArray commandBytes(const std::array<std::uint8_t, N>& command) {
    return QByteArray(reinterpret_cast<const char*>(command.data()), qsizetype(command.size()));
}

// What the printer gives a request before its reply countdown ends it: 11 ticks of 100 ms.
inline constexpr int kPrinterReplyLimitMs = 1100;

// A request's whole wait at `speed` bit/s: the request and a reply of `replyBytes` on the wire
// (10 bits a byte, rounded up to whole ms) plus kPrinterReplyLimitMs.
int requestWaitMs(int speed, int requestBytes, int replyBytes);

// ---- what came --------------------------------------------------------------------------------

// The bytes a question brought so far.
struct Answer {
    enum class Kind {
        nothing,    // no byte
        model,      // a whole identification reply with a model's text (in `text`)
        maybeReply, // not whole yet, but it may still become a model reply (a header byte and
                    // printable text, no longer than an identification reply can be)
        bootloader, // nothing but the bootloader's four-byte replies
        noise,      // bytes that are no model reply and cannot become one
    };
    Kind kind = Kind::nothing;
    QString text;
};
Answer hearAnswer(QByteArrayView bytes);

// Nothing but whole four-byte bootloader replies (greeting, acknowledgement, error reply).
bool isBootloaderTalk(QByteArrayView bytes);

// The set-2 printer block in the layout the printer keeps it: origin 0 or 1 (the factory set or
// a stored one), for a stored set a speed code 1..11 and a flow control 0..2 (what the scan reads
// from it), and zero in every byte from the fields' end (44) to the record's last two, which are
// a field of their own.
bool isSet2PrinterLayout(const RecordBytes& record);

// ---- the serial speed ---------------------------------------------------------------------------

class SpeedSweep {
public:
    struct Question {
        int speed = 0;
        int shortWaitMs = 0;     // the wait while no reply has started
        int fullWaitMs = 0;      // the wait once one has (counted from the question)
        bool confirming = false; // a model answered at this speed: asked once more
    };

    SpeedSweep();

    // The question to ask now (at its speed, input emptied first); none once the sweep is over.
    std::optional<Question> question() const;
    // The wait of the current question ended (or its model came): what it brought.
    void heard(const Answer& answer);

    enum class Outcome { running, found, talked, silent };
    Outcome outcome() const;
    int foundSpeed() const { return foundSpeed_; }
    const QString& model() const { return model_; }
    // The first speed at which any byte came; the first at which the bootloader's replies came.
    std::optional<int> talkedAt() const { return talkedAt_; }
    std::optional<int> bootloaderAt() const { return bootloaderAt_; }

private:
    enum class Pass { fast, slow, over };
    void nextSpeed();

    std::vector<int> speeds_;
    std::vector<bool> heardNothing_; // per speed, in the fast pass
    std::vector<bool> rejected_;     // a model there was not confirmed
    Pass pass_ = Pass::fast;
    std::size_t index_ = 0;
    bool confirming_ = false;
    QString candidate_;
    int foundSpeed_ = 0;
    QString model_;
    std::optional<int> talkedAt_;
    std::optional<int> bootloaderAt_;
};

// ---- the printer --------------------------------------------------------------------------------

class PrinterCheck {
public:
    enum class Step { model, maker, firmware, serial_number, set2_printer, over };

    // From the model question, or after it when the speed sweep has the model already.
    explicit PrinterCheck(std::optional<QString> knownModel = std::nullopt);

    Step step() const { return step_; }
    // The current request's bytes; empty once the check is over.
    QByteArray request() const;
    // The longest reply the current request's wait allows for on the wire.
    int replyAllowanceBytes() const;
    // Bytes that came after the request went out; true when its reply is taken (the next request
    // is due, or the check is over).
    bool take(QByteArrayView bytes);
    // The current request's wait ended before its reply was whole.
    void timedOut();

    bool over() const { return step_ == Step::over; }
    bool isPrinter() const { return over() && why_.isEmpty(); }
    // Why it is not a printer, for "something answers, not a KRV printer (WHY)"; empty while it
    // may still be one.
    const QString& why() const { return why_; }
    // The model question brought no byte at all.
    bool silentToModel() const { return silentToModel_; }

    QString model, maker, firmware, serialNumber;
    std::optional<quint32> flowCode; // from the set-2 printer block

private:
    void takeText(const QString& text);
    void fail(const QString& why);

    Step step_ = Step::model;
    QByteArray reply_;
    QString why_;
    bool silentToModel_ = false;
};

} // namespace krvctl
