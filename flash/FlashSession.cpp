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

const char* replyName(TBootReply kind) {
    switch (kind) {
    case TBootReply::greeting:
        return "greeting";
    case TBootReply::acknowledgement:
        return "acknowledgement";
    case TBootReply::error_reply:
        return "error reply";
    case TBootReply::incomplete:
    case TBootReply::unknown:
        break;
    }
    return "no reply";
}

const char* useName(TReplyUse use) {
    switch (use) {
    case TReplyUse::taken:
        return "taken";
    case TReplyUse::no_frame:
        return "dropped: no block frame is outstanding";
    case TReplyUse::held:
        return "held: it names another block, and the numbering is not known yet";
    case TReplyUse::other_block:
        return "dropped: it names another block";
    case TReplyUse::repeated_greeting:
        return "dropped: the same greeting again";
    case TReplyUse::resent: // a resend comes from a tick, not a reply: the tick traces it
    case TReplyUse::not_evaluated:
        break;
    }
    return "not evaluated";
}

void traceReply(QByteArrayView reply, const TReplyStep& step, int awaited) {
    qCDebug(lcLoader).nospace().noquote()
        << "reply " << reply.first(qMin(qsizetype(8), reply.size())).toByteArray().toHex(' ')
        << " (" << replyName(step.reply) << ", block " << awaited
        << " awaited): " << useName(step.use);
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

void TFlashSession::Begin() {
    link_->ClearReplies();
    procedure_.Begin();
    replyCountdown_->SetEnabled(false);
    replyCountdown_->SetEnabled(true);
    begun_ = true;
    bootRequestSent_ = false;
    done_ = false;
    link_->SendBootRequest();
}

void TFlashSession::BootRequestLeft() {
    if (procedure_.Active())
        bootRequestSent_ = true;
}

QString TFlashSession::AdviceAfterEnd() const {
    if (!begun_ || done_)
        return {};
    return bootRequestSent_ ? kSwitchOffAndOnText : kNothingReachedText;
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
    if (!procedure_.Active())
        return; // a tick that was due when the procedure ended
    if (const QString lost = link_->Lost(); !lost.isEmpty()) {
        LinkFailed(lost);
        return;
    }
    replyCountdown_->SetEnabled(false);
    const int awaited = procedure_.CurrentBlock();
    const TTickStep step = procedure_.Tick();
    if (step.secondsLeft && OnWaitSeconds)
        OnWaitSeconds(*step.secondsLeft);
    if (step.step) {
        if (step.step->use == TReplyUse::resent)
            qCDebug(lcLoader).nospace()
                << "no acknowledgement of block " << awaited << " yet: the frame is sent again";
        else
            qCDebug(lcLoader).nospace()
                << "the held acknowledgement (naming block " << step.step->named
                << ") counts for block " << awaited << ": its own did not come";
        carryOut(*step.step);
        if (procedure_.Active())
            replyCountdown_->SetEnabled(true);
        return;
    }
    if (!step.timedOut) {
        replyCountdown_->SetEnabled(true);
        return;
    }
    qCDebug(lcLoader) << "no reply in time";
    fail(TFlashFailure::timed_out, kFlashTimeOutText,
         procedure_.Greeted() ? QString() : link_->NoGreetingDetail());
}

void TFlashSession::TakeReply(QByteArrayView reply) {
    const int block = procedure_.CurrentBlock();
    const TReplyStep step = procedure_.Evaluate(reply);
    if (step.restarted)
        reportRestart(block);
    traceReply(reply, step, block);
    carryOut(step);
}

// In this order: the wait is over, the frame leaves, the progress; then the end. A frame that
// does not leave whole ends the procedure as an error reply does: the printer holds less than
// the image, so success must not be reported (the end frame above all).
void TFlashSession::carryOut(const TReplyStep& step) {
    if (step.failed) {
        failStep(step);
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
    if (procedure_.TakeCompleted())
        finish();
}

// Success is told only once the end frame has left: until then the printer may not have it.
void TFlashSession::finish() {
    replyCountdown_->SetEnabled(false);
    if (!link_->ReleaseAfterLastFrame()) {
        qCDebug(lcLoader) << "the end frame did not leave the port in time";
        fail(TFlashFailure::frame_lost, link_->ErrorReplyText());
        return;
    }
    done_ = true;
    if (OnDone)
        OnDone();
}

// The procedure ended on a reply: an error reply, a greeting too many, or a block whose own
// acknowledgement never came. The loader's text comes first, the reason after it.
void TFlashSession::failStep(const TReplyStep& step) {
    if (step.tooManyRestarts) {
        qCDebug(lcLoader) << "the bootloader started over once more than" << kMaxRestarts
                          << "times: given up";
        fail(TFlashFailure::started_over, link_->ErrorReplyText(), kStartedOverText);
    } else if (step.unacknowledgedBlock) {
        qCDebug(lcLoader) << "block" << *step.unacknowledgedBlock
                          << "was counted on an acknowledgement naming another block";
        fail(TFlashFailure::not_acknowledged, link_->ErrorReplyText(),
             kBlockNotAcknowledgedText.arg(*step.unacknowledgedBlock));
    } else {
        fail(TFlashFailure::error_reply, link_->ErrorReplyText());
    }
}

void TFlashSession::reportRestart(int atBlock) {
    qCDebug(lcLoader).nospace() << "the bootloader greeted again at block " << atBlock
                                << ": the transfer starts over (restart " << procedure_.Restarts()
                                << " of " << kMaxRestarts << ")";
    if (OnRestarted)
        OnRestarted(procedure_.Restarts(), atBlock);
}

void TFlashSession::fail(TFlashFailure failure, const QString& text, const QString& detail) {
    replyCountdown_->SetEnabled(false);
    procedure_.End();
    link_->Release();
    if (OnFailed)
        OnFailed(failure, text, detail);
}

void TFlashLink::handBootRequestSent() {
    Session->BootRequestLeft();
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
