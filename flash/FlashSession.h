#pragma once
// TFlashSession: one flashing procedure against one printer, with no window: the bootloader
// exchange of BootProtocol.h over a link (TFlashLink: the serial line, or the boot request over
// TCP and the frames over UDP), the reply countdown, and events that a window turns into its
// wait box, gauge and boxes and krvctl into its lines.
//
//   UseImage ─► OpenLink ─► Begin: what the link holds is discarded, countdown 150 ticks, boot
//     request
//     greeting ─► OnWaitOver, block 0 ─► acknowledgements ─► OnProgress, next block … end frame
//     ─► the end frame has left, the link is released ─► OnDone
//   a greeting mid-transfer ─► OnRestarted, block 0 again (at most kMaxRestarts times)
//   error reply, one restart too many, a block whose own acknowledgement never came, a frame
//     that did not leave (the end frame included), the countdown run out, a link that broke or
//     went away ─► link released ─► OnFailed(kind, the loader's text, why in more words)
//   Cancel ends a running procedure quietly (countdown stopped, link released).
//
// Which reply counts for which frame (and when a frame is sent again, with SetResend) is the
// procedure's (BootProtocol.h); the session carries it out and traces it.
//
// The reply countdown (a timer of the session's own, object name "Timer1", 100 ms a tick) follows
// the loaders' rules: 15 s for the greeting from the boot request, 3 s for each later reply from
// the last reply taken. It runs without a break from Begin to the end: bytes that form no reply
// neither stop nor restart it.
//
// A procedure that sent its boot request and ended without success (Cancel, a failure halfway
// through the image, a greeting that never came) may leave the printer in its bootloader, which
// greets only when it starts: MayBeWaitingInBootloader() says so, and kSwitchOffAndOnText is
// what the user is told. Until the boot request has left (a boot connection refused or never
// made) nothing reached the printer, and kNothingReachedText says so instead.
//
// Threads: everything runs on the owner's thread, every event too. Events may run a nested
// event loop (a modal box): the session does nothing more for that reply until they return.
// Only Active() may be read from another thread (the UDP listener's).

#include <QByteArray>
#include <QByteArrayView>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>

#include "flash/BootProtocol.h"
#include "flash/FirmwareImage.h"

class TTimer;

// Tracing of the flashing procedures (frames sent, replies taken); off by default.
Q_DECLARE_LOGGING_CATEGORY(lcLoader)

namespace krvload {

inline const QString kFlashTimeOutText = QStringLiteral("Time Out!!! Connection close");
inline const QString kFlashCompleteText = QStringLiteral("Flash programming complete");
inline const QString kCannotOpenConnectionText = QStringLiteral("Cannot open connection");
inline const QString kSwitchOffAndOnText =
    QStringLiteral("The printer may be waiting in its bootloader: switch it off and on before "
                   "flashing it again.");

inline const QString kNothingReachedText =
    QStringLiteral("Nothing reached the printer: it did not get the boot request and is not "
                   "waiting in its bootloader.");
// Why a procedure failed, in more words than the loader's own text (OnFailed's detail).
inline const QString kStartedOverText =
    QStringLiteral("The bootloader started over too often: it greeted again in the middle of the "
                   "image %1 times.")
        .arg(kMaxRestarts + 1);
inline const QString kBlockNotAcknowledgedText =
    QStringLiteral("Block %1 was not acknowledged: the bootloader numbers its acknowledgements, "
                   "and the one taken for block %1 named another block.");
inline const QString kGreetingFromElsewhereText =
    QStringLiteral("A greeting came from %1, not from the printer's address %2.");

enum class TFlashFailure {
    error_reply,      // the bootloader answered "E"
    started_over,     // it greeted once more than kMaxRestarts allows in the middle of the image
    not_acknowledged, // a block's own acknowledgement never came (the numbering, BootProtocol.h)
    frame_lost,       // a frame did not leave whole (the end frame: did not leave the port in time)
    timed_out,        // no reply within the countdown
    link_failed,      // the link broke: the boot connection before the exchange, or the serial
                      // port went away (hang-up, or the error the port reports) at any time
};

enum class TLinkOpenResult {
    opened,
    reply_port_unavailable, // Ethernet: the local UDP port for the replies cannot be bound
    link_unavailable,       // the serial port, or the boot connection, cannot be opened
};

struct TLinkOpen {
    TLinkOpenResult result = TLinkOpenResult::opened;
    QString reason; // for the user: what could not be opened and why ("" when opened)
    bool ok() const { return result == TLinkOpenResult::opened; }
};

class TFlashSession;

// How one session reaches its printer. The link collects replies and hands each whole one to
// its session (handReply), or tells it that the link broke (handLinkFailure); nothing else
// reaches the session's procedure. Its components (port, sockets, timers) are its children;
// the session it is given to owns it.
class TFlashLink : public QObject {
public:
    TFlashLink() = default;
    // Opens what the exchange needs; nothing is left open on failure.
    virtual TLinkOpen Open() = 0;
    // A procedure begins: replies held from before, and what the port holds unread, are
    // dropped (a stale acknowledgement of an interrupted procedure must not count).
    virtual void ClearReplies() = 0;
    // Sends the boot request; a lost one ends in the greeting's time-out (or handLinkFailure).
    // Once it has left, the link says so (handBootRequestSent).
    virtual void SendBootRequest() = 0;
    // Sends one frame; false when it did not leave whole.
    virtual bool SendFrame(const QByteArray& frame) = 0;
    // The link's part of every end of a procedure.
    virtual void Release() = 0;
    // Success: the end frame must reach the printer before the link is let go. True once it
    // has left; false when it did not in time (what is left is discarded). Released either way.
    virtual bool ReleaseAfterLastFrame() {
        Release();
        return true;
    }
    // Why the link can no longer carry the exchange ("" while it can): a port that went away.
    // Asked at every countdown tick and when a frame did not leave.
    virtual QString Lost() const { return {}; }
    // This loader's text for an error reply (also shown when a frame is lost).
    virtual QString ErrorReplyText() const = 0;
    // At a time-out with no greeting: what the link saw that may explain it ("" if nothing).
    virtual QString NoGreetingDetail() const { return {}; }

protected:
    // The boot request has left for the printer.
    void handBootRequestSent();
    // One whole reply of at least 4 bytes, for the session's procedure.
    void handReply(QByteArrayView reply);
    // The link cannot carry the exchange (reason for the user): the procedure fails.
    void handLinkFailure(const QString& reason);

    // The session that owns the link (set when it takes the link over).
    TFlashSession* Session = nullptr;

private:
    friend class TFlashSession;
};

class TFlashSession : public QObject {
public:
    // Takes link over (it becomes the session's child).
    explicit TFlashSession(TFlashLink* link, QObject* parent = nullptr);
    ~TFlashSession() override;
    TFlashSession(const TFlashSession&) = delete;
    TFlashSession& operator=(const TFlashSession&) = delete;

    // ---- the owner's side ---------------------------------------------------------------------
    // The image the next procedure sends (must outlive it); current block 0.
    void UseImage(const TFirmwareImage* image);
    // Frames sent again when their acknowledgement is late (off by default; BootProtocol.h).
    void SetResend(bool resend) { procedure_.SetResend(resend); }
    TLinkOpen OpenLink();
    // The procedure starts on an opened link: countdown 150 ticks, boot request.
    void Begin();
    // UseImage, OpenLink and, when it opened, Begin.
    TLinkOpen Start(const TFirmwareImage* image);
    // Ends a running procedure without an event: countdown stopped, link released.
    void Cancel();
    // One countdown tick. The countdown timer runs it; a test may drive it by hand so that a
    // time-out needs no 15 s of real time (the running timer still ticks as well).
    void Tick();

    // A procedure runs (from Begin to its end): what the close question asks about.
    bool Active() const { return procedure_.Active(); }
    // The last procedure's boot request has left for the printer.
    bool BootRequestSent() const { return bootRequestSent_; }
    // The last procedure sent its boot request and ended without success.
    bool MayBeWaitingInBootloader() const { return bootRequestSent_ && !done_; }
    // What the user is told after the last procedure ended without success:
    // kSwitchOffAndOnText once its boot request had left, else kNothingReachedText ("" before
    // any procedure and after success).
    QString AdviceAfterEnd() const;
    // The block the procedure sends or waits for (0 before the first acknowledgement); after an
    // end, the block it ended at.
    int CurrentBlock() const { return procedure_.CurrentBlock(); }
    std::uint16_t BlockCount() const { return image_ ? image_->BlockCount : 0; }

    // ---- events (each may be empty) -----------------------------------------------------------
    // The wait box's figure: seconds left, once a second while the countdown runs.
    std::function<void(std::uint32_t secondsLeft)> OnWaitSeconds;
    // The greeting or an acknowledgement came: the wait for the bootloader is over.
    std::function<void()> OnWaitOver;
    // Block `done` − 1 was acknowledged and block `done` sent (done < total).
    std::function<void(int done, int total)> OnProgress;
    // A greeting came mid-transfer: the bootloader started over and the transfer starts again
    // at block 0 (restart: 1 … kMaxRestarts; atBlock: the block whose reply was the greeting).
    std::function<void(int restart, int atBlock)> OnRestarted;
    // The end frame has left the port and the link is released: the printer holds the image.
    std::function<void()> OnDone;
    // The procedure failed; the link is already released. text: the loader's own; detail: why,
    // where the text alone does not say it (kStartedOverText …), else "".
    std::function<void(TFlashFailure failure, const QString& text, const QString& detail)> OnFailed;

private:
    friend class TFlashLink; // the link's side: BootRequestLeft, TakeReply and LinkFailed

    void BootRequestLeft();
    // One whole reply of at least 4 bytes. Only a reply the procedure takes sets the countdown
    // anew.
    void TakeReply(QByteArrayView reply);
    // The link cannot carry the exchange (reason for the user): the procedure fails.
    void LinkFailed(const QString& reason);
    void carryOut(const TReplyStep& step);
    void failStep(const TReplyStep& step);
    void fail(TFlashFailure failure, const QString& text, const QString& detail = {});
    void finish();
    void reportRestart(int atBlock);

    TFlashLink* link_;
    const TFirmwareImage* image_ = nullptr;
    TFlashProcedure procedure_;
    TTimer* replyCountdown_ = nullptr; // object name "Timer1"; runs from Begin to every end
    bool begun_ = false;               // a procedure began since the session was made
    bool bootRequestSent_ = false;     // by the last procedure
    bool done_ = false;                // the last procedure succeeded
};

// Traces a frame about to leave.
void TraceFrame(const QByteArray& frame);

} // namespace krvload
