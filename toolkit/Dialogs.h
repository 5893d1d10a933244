#pragma once
// Modal message boxes. Each runs a nested event loop while it is open, so timer ticks and data
// notifications are still handled underneath it; the call returns when the user presses OK.
//
// Tests (and anything else that must never block) install an interceptor: every box is then
// handed to it instead of being shown, and the call returns at once as if OK had been pressed.

#include <QString>
#include <functional>
#include <vector>

enum class BoxKind {
    Plain,       // ShowMessage: text and OK, the application's name as caption
    Application, // ApplicationMessageBox: text, caption of the caller's choice, OK
    Error,       // ShowErrorBox: error icon, caption "Error", OK
    Exception,   // the application's exception box, for an exception that escaped a handler
};

struct BoxRecord {
    BoxKind kind;
    QString text;
    QString caption;
};

using BoxInterceptor = std::function<void(const BoxRecord&)>;

// Installs the interceptor (an empty one shows real boxes again). Returns the previous one.
BoxInterceptor SetBoxInterceptor(BoxInterceptor interceptor);

void ShowMessage(const QString& text);
void ApplicationMessageBox(const QString& text, const QString& caption);
void ShowErrorBox(const QString& text);
void ShowExceptionBox(const QString& text);

// Collects every box shown during its lifetime instead of showing it.
class BoxRecorder {
public:
    BoxRecorder();
    ~BoxRecorder();
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

    std::vector<BoxRecord> boxes;

    QStringList texts() const;
    void clear() { boxes.clear(); }

private:
    BoxInterceptor previous_;
};
