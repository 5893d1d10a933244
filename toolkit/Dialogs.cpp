/*
 * Each Show function packs its text into a BoxRecord for showBox, which hands it to the installed
 * interceptor or else runs a modal QMessageBox. The interceptor is a single slot for the whole
 * program. BoxRecorder fills it for its lifetime and then puts the former content back, so nested
 * recorders must end in reverse order of creation.
 */
#include "Dialogs.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QStringList>

namespace {

BoxInterceptor& interceptor() {
    static BoxInterceptor current;
    return current;
}

const QString kErrorCaption = QStringLiteral("Error");

QString applicationCaption() {
    return QCoreApplication::applicationName();
}

void showBox(const BoxRecord& box) {
    if (interceptor()) {
        // Copy first: the interceptor may replace itself.
        BoxInterceptor handler = interceptor();
        handler(box);
        return;
    }
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    if (box.kind == BoxKind::Error || box.kind == BoxKind::Exception)
        icon = QMessageBox::Critical;
    QMessageBox dialog(icon, box.caption, box.text, QMessageBox::Ok);
    dialog.exec(); // nested event loop: timers and notifications keep running underneath
}

} // namespace

BoxInterceptor SetBoxInterceptor(BoxInterceptor handler) {
    // Moving leaves the slot's value unspecified until the next line assigns it.
    BoxInterceptor previous = std::move(interceptor());
    interceptor() = std::move(handler);
    return previous;
}

void ShowMessage(const QString& text) {
    showBox({BoxKind::Plain, text, applicationCaption()});
}

void ApplicationMessageBox(const QString& text, const QString& caption) {
    showBox({BoxKind::Application, text, caption});
}

void ShowErrorBox(const QString& text) {
    showBox({BoxKind::Error, text, kErrorCaption});
}

void ShowExceptionBox(const QString& text) {
    showBox({BoxKind::Exception, text, applicationCaption()});
}

BoxRecorder::BoxRecorder() {
    // The lambda keeps this, so the recorder must stay at one address while installed.
    previous_ = SetBoxInterceptor([this](const BoxRecord& box) { boxes.push_back(box); });
}

BoxRecorder::~BoxRecorder() {
    SetBoxInterceptor(std::move(previous_));
}

QStringList BoxRecorder::texts() const {
    QStringList list;
    for (const BoxRecord& box : boxes)
        list << box.text;
    return list;
}
