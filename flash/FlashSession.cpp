#include "flash/FlashSession.h"

#include "toolkit/core/Guard.h"
#include "toolkit/core/Timer.h"

Q_LOGGING_CATEGORY(lcLoader, "krv.loader", QtWarningMsg)

namespace krvload {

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
    countdown_ = new TTimer(this);
    countdown_->setObjectName(QStringLiteral("Timer1"));
    countdown_->SetInterval(kCountdownTickMs);
    countdown_->OnTimer = [this](QObject*) { RunGuarded([this] { Tick(); }); };
}

TFlashSession::~TFlashSession() {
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
    countdown_->SetEnabled(false);
    countdown_->SetEnabled(true);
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
    countdown_->SetEnabled(false);
    procedure_.End();
    link_->Release();
}

void TFlashSession::Tick() {
    countdown_->SetEnabled(false);
    const TTickStep step = procedure_.Tick();
    if (step.secondsLeft && OnWaitSeconds)
        OnWaitSeconds(*step.secondsLeft);
    if (!step.timedOut) {
        countdown_->SetEnabled(true);
        return;
    }
    qCDebug(lcLoader) << "no reply in time";
    link_->Release();
    if (OnFailed)
        OnFailed(TFlashFailure::timed_out, kFlashTimeOutText);
}

void TFlashSession::BytesArrived() {
    countdown_->SetEnabled(false);
    procedure_.ReplyArrived();
}

void TFlashSession::ResumeCountdown() {
    if (procedure_.Active())
        countdown_->SetEnabled(true);
}

void TFlashSession::StopCountdown() {
    countdown_->SetEnabled(false);
}

void TFlashSession::TakeReply(QByteArrayView reply) {
    const TReplyStep step = procedure_.Evaluate(reply);
    traceReply(reply, step.reply);
    carryOut(step);
}

// In this order: the wait is over, the frame leaves, the progress; then the end. A frame that
// does not leave whole ends the procedure as an error reply does: the printer holds less than
// the image, so success must not be reported (the end frame above all).
void TFlashSession::carryOut(const TReplyStep& step) {
    if (step.failed) {
        fail(TFlashFailure::error_reply, link_->ErrorReplyText());
        return;
    }
    if (step.closeWaitBox && OnWaitOver)
        OnWaitOver();
    if (!step.frame.isEmpty()) {
        TraceFrame(step.frame);
        if (!link_->SendFrame(step.frame)) {
            qCDebug(lcLoader) << "the frame did not leave whole";
            fail(TFlashFailure::frame_lost, link_->ErrorReplyText());
            return;
        }
    }
    if (step.progressPercent && OnProgress)
        OnProgress(procedure_.CurrentBlock(), BlockCount());
    if (procedure_.TakeCompleted()) {
        if (OnDone)
            OnDone();
        link_->ReleaseAfterLastFrame();
    }
}

void TFlashSession::fail(TFlashFailure failure, const QString& text) {
    countdown_->SetEnabled(false);
    procedure_.End();
    link_->Release();
    if (OnFailed)
        OnFailed(failure, text);
}

void TFlashSession::LinkFailed(const QString& reason) {
    if (!procedure_.Active())
        return;
    qCDebug(lcLoader) << "link failed:" << reason;
    fail(TFlashFailure::link_failed, reason);
}

} // namespace krvload
