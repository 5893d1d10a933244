/*
 * Routes every message box to one of three outlets: the interceptor if set, else the presenter,
 * else stderr. The public functions only build a BoxRecord and pass it to showBox, which returns
 * once the chosen outlet has. Both handlers are process-wide and unlocked, and an answer travels
 * back inside the record itself.
 */
#include "toolkit/core/Messages.h"

#include <QCoreApplication>
#include <QStringList>
#include <cstdio>

namespace {

// A function-local static is built on first use, so a handler can be installed even during static
// initialization.
BoxInterceptor& interceptor() {
    static BoxInterceptor current;
    return current;
}

BoxPresenter& presenter() {
    static BoxPresenter current;
    return current;
}

const QString kErrorCaption = QStringLiteral("Error");

QString applicationCaption() {
    return QCoreApplication::applicationName();
}

void showBox(const BoxRecord& box) {
    // Copy first: an interceptor or presenter may replace itself while it runs.
    if (interceptor()) {
        BoxInterceptor handler = interceptor();
        handler(box);
        return;
    }
    if (presenter()) {
        BoxPresenter show = presenter();
        show(box);
        return;
    }
    std::fprintf(stderr, "%s: %s\n", box.caption.toLocal8Bit().constData(),
                 box.text.toLocal8Bit().constData());
    if (!box.detail.isEmpty())
        std::fprintf(stderr, "%s\n", box.detail.toLocal8Bit().constData());
}

} // namespace

BoxInterceptor SetBoxInterceptor(BoxInterceptor handler) {
    // A moved-from std::function has an unspecified value, so the slot is assigned right after.
    BoxInterceptor previous = std::move(interceptor());
    interceptor() = std::move(handler);
    return previous;
}

BoxPresenter SetBoxPresenter(BoxPresenter show) {
    BoxPresenter previous = std::move(presenter());
    presenter() = std::move(show);
    return previous;
}

void ShowMessage(const QString& text, const QString& detail) {
    showBox({BoxKind::Plain, text, applicationCaption(), detail});
}

void ApplicationMessageBox(const QString& text, const QString& caption) {
    showBox({BoxKind::Application, text, caption, {}});
}

void ShowErrorBox(const QString& text) {
    showBox({BoxKind::Error, text, kErrorCaption, {}});
}

void ShowExceptionBox(const QString& text) {
    showBox({BoxKind::Exception, text, applicationCaption(), {}});
}

bool AskYesNo(const QString& text, const QString& caption) {
    const BoxRecord box{BoxKind::Question, text, caption, {}};
    // The handler receives this very object by const reference and can still set the mutable yes;
    // if nobody does, it stays false.
    showBox(box);
    return box.yes;
}

BoxRecorder::BoxRecorder() {
    previous_ = SetBoxInterceptor([this](const BoxRecord& box) {
        if (whileShown)
            whileShown(box);
        // Answered before the copy is stored, so the caller and the recorded box agree.
        box.yes = answerYes;
        boxes.push_back(box);
    });
}

BoxRecorder::~BoxRecorder() {
    // Puts back whatever was installed before, so nested recorders must end in reverse order of
    // creation.
    SetBoxInterceptor(std::move(previous_));
}

QStringList BoxRecorder::texts() const {
    QStringList list;
    for (const BoxRecord& box : boxes)
        list << box.text;
    return list;
}
