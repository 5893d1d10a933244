/*
 * Runs one flashing procedure by joining a link, the protocol state and a timer. Replies come in
 * through TakeReply(), are judged by the procedure and acted on by carryOut(), which sends the
 * next frame and raises events; Tick() watches for silence and a lost link. Failures from replies,
 * sending or the link meet in fail(), while a time-out is finished in Tick(). The link must be
 * open before Begin().
 */
#include "flash/FlashSession.h"

#include "toolkit/core/Guard.h"
#include "toolkit/core/Timer.h"

Q_LOGGING_CATEGORY(lcLoader, "krv.loader", QtWarningMsg)

namespace krvload {

// The first four bytes are the frame's header, so block 1 shows as 57 46 01 00.
void TraceFrame(const QByteArray& frame) {
    qCDebug(lcLoader) << "sending" << frame.size()
                      << "bytes:" << frame.first(qMin(4, frame.size())).toHex(' ');
}

namespace {

void traceReply(QByteArrayView reply, TBootReply kind) {
    qCDebug(lcLoader) << "reply"
                      << reply.first(qMin(qsizetype(8), reply.size())).toByteArray().toHex(' ')
                      << "taken as" << int(kind);
}

} // namespace

TFlashSession::TFlashSession(TFlashLink* link, QObject* parent) : QObject(parent), link_(link) {
    link_->setParent(this);
    link_->Session = this;
    replyCountdown_ = new TTimer(this);
    replyCountdown_->setObjectName(QStringLiteral("Timer1"));
    replyCountdown_->SetInterval(kCountdownTickMs);
    replyCountdown_->OnTimer = [this](QObject*) { RunGuarded([this] { Tick(); }); };
}

TFlashSession::~TFlashSession() {
    // Cancel() still needs the link, so it comes before the delete. Left to QObject's child
    // clean-up, the link would go only after procedure_ had been destroyed.
    if (Active())
        Cancel();
    // Before anything else of the session goes: the link may be reached from a listener
    // thread until it is gone.
    delete link_;
}

void TFlashSession::UseImage(const TFirmwareImage* image) {
    image_ = image;
    procedure_.UseImage(image);
}

TLinkOpen TFlashSession::OpenLink() {
    return link_->Open();
}

// The procedure must be active before the boot request goes out: a failure the link reports from
// within SendBootRequest() would otherwise be ignored by LinkFailed().
void TFlashSession::Begin() {
    link_->ClearReplies();
    procedure_.Begin();
    replyCountdown_->SetEnabled(false);
    replyCountdown_->SetEnabled(true);
    mayBeInBootloader_ = true;
    link_->SendBootRequest();
}

TLinkOpen TFlashSession::Start(const TFirmwareImage* image) {
    UseImage(image);
    const TLinkOpen opened = OpenLink();
    if (opened.ok())
        Begin();
    return opened;
}

void TFlashSession::Cancel() {
    replyCountdown_->SetEnabled(false);
    procedure_.End();
    link_->Release();
}

void TFlashSession::Tick() {
    if (const QString lost = link_->Lost(); !lost.isEmpty() && procedure_.Active()) {
        LinkFailed(lost);
        return;
    }
    // The timer rests while the tick is handled, so that a nested event loop in OnWaitSeconds does
    // not bring further ticks.
    replyCountdown_->SetEnabled(false);
    const TTickStep step = procedure_.Tick();
    if (step.secondsLeft && OnWaitSeconds)
        OnWaitSeconds(*step.secondsLeft);
    if (!step.timedOut) {
        replyCountdown_->SetEnabled(true);
        return;
    }
    qCDebug(lcLoader) << "no reply in time";
    link_->Release();
    if (OnFailed)
        OnFailed(TFlashFailure::timed_out, kFlashTimeOutText);
}

void TFlashSession::TakeReply(QByteArrayView reply) {
    // Read before Evaluate(), which sets the block to 0 on a greeting: a restart at block 57 is
    // reported as 57.
    const int block = procedure_.CurrentBlock();
    const TReplyStep step = procedure_.Evaluate(reply);
    if (step.restarted)
        reportRestart(block);
    traceReply(reply, step.reply);
    carryOut(step);
}

// In this order: the wait is over, the frame leaves, the progress; then the end. A frame that
// does not leave whole ends the procedure as an error reply does: the printer holds less than
// the image, so success must not be reported (the end frame above all).
void TFlashSession::carryOut(const TReplyStep& step) {
    if (step.failed) {
        if (step.tooManyRestarts)
            qCDebug(lcLoader) << "the bootloader started over once more than" << kMaxRestarts
                              << "times: given up";
        fail(TFlashFailure::error_reply, link_->ErrorReplyText());
        return;
    }
    if (step.closeWaitBox && OnWaitOver)
        OnWaitOver();
    if (!step.frame.isEmpty()) {
        TraceFrame(step.frame);
        if (!link_->SendFrame(step.frame)) {
            qCDebug(lcLoader) << "the frame did not leave whole";
            if (const QString lost = link_->Lost(); !lost.isEmpty())
                fail(TFlashFailure::link_failed, lost);
            else
                fail(TFlashFailure::frame_lost, link_->ErrorReplyText());
            return;
        }
    }
    if (step.progressPercent && OnProgress)
        OnProgress(procedure_.CurrentBlock(), BlockCount());
    // Reached only when no send failed: a failed one has returned above, after End() cleared the
    // completed flag.
    if (procedure_.TakeCompleted())
        finish();
}

// Success is told only once the end frame has left: until then the printer may not have it.
void TFlashSession::finish() {
    replyCountdown_->SetEnabled(false);
    if (!link_->ReleaseAfterLastFrame()) {
        qCDebug(lcLoader) << "the end frame did not leave the port in time";
        // ReleaseAfterLastFrame() has released the link already and fail() releases it again, so a
        // link's Release() must bear a second call.
        fail(TFlashFailure::frame_lost, link_->ErrorReplyText());
        return;
    }
    mayBeInBootloader_ = false;
    if (OnDone)
        OnDone();
}

void TFlashSession::reportRestart(int atBlock) {
    qCDebug(lcLoader).nospace() << "the bootloader greeted again at block " << atBlock
                                << ": the transfer starts over (restart " << procedure_.Restarts()
                                << " of " << kMaxRestarts << ")";
    if (OnRestarted)
        OnRestarted(procedure_.Restarts(), atBlock);
}

// The event comes last: by then the timer is stopped, the procedure inactive and the link
// released, and nothing done here afterwards can disturb a procedure the handler starts.
void TFlashSession::fail(TFlashFailure failure, const QString& text) {
    replyCountdown_->SetEnabled(false);
    procedure_.End();
    link_->Release();
    if (OnFailed)
        OnFailed(failure, text);
}

void TFlashLink::handReply(QByteArrayView reply) {
    Session->TakeReply(reply);
}

void TFlashLink::handLinkFailure(const QString& reason) {
    Session->LinkFailed(reason);
}

void TFlashSession::LinkFailed(const QString& reason) {
    // fail() ends the procedure, so a second report of the same broken link raises no second
    // event.
    if (!procedure_.Active())
        return;
    qCDebug(lcLoader) << "link failed:" << reason;
    fail(TFlashFailure::link_failed, reason);
}

} // namespace krvload
