#pragma once
// Message boxes: what the programs tell the user, and the one place that decides how it is
// shown. In a windowed program the widgets layer installs a presenter that shows each as a modal
// box; it runs a nested event loop while it is open, so timer ticks and data notifications are
// still handled underneath it, and the call returns when the user presses OK. Without a
// presenter (a program with no windows) each box becomes a line on stderr.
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
    Question,    // AskYesNo: text, caption, "Yes" and "No" with "No" the default
};

struct BoxRecord {
    BoxKind kind;
    QString text;
    QString caption;
    QString detail;           // the technical cause behind text, shown on request; empty when none
    mutable bool yes = false; // Question: the answer, set by whoever shows or intercepts it
};

using BoxInterceptor = std::function<void(const BoxRecord&)>;
using BoxPresenter = std::function<void(const BoxRecord&)>;

// Installs the presenter that shows boxes to the user. Returns the previous one.
BoxPresenter SetBoxPresenter(BoxPresenter presenter);

// Installs the interceptor (an empty one shows real boxes again). Returns the previous one.
BoxInterceptor SetBoxInterceptor(BoxInterceptor interceptor);

// detail: the cause behind text (the system's error and what to do about it), shown as the
// box's detailed text; without a presenter it is a second line on stderr.
void ShowMessage(const QString& text, const QString& detail = {});
void ApplicationMessageBox(const QString& text, const QString& caption);
void ShowErrorBox(const QString& text);
void ShowExceptionBox(const QString& text);
// Asks a question; true when the answer is "Yes". Without a presenter or interceptor: "No".
bool AskYesNo(const QString& text, const QString& caption);

// Collects every box shown during its lifetime instead of showing it.
class BoxRecorder {
public:
    BoxRecorder();
    ~BoxRecorder();
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

    std::vector<BoxRecord> boxes;
    bool answerYes = false; // how questions are answered
    // Runs as each box is shown, before it is answered and recorded: a test looks at the windows
    // as the user sees them under the box, or runs the event loop as an open box lets it run.
    std::function<void(const BoxRecord&)> whileShown;

    QStringList texts() const;
    void clear() { boxes.clear(); }

private:
    BoxInterceptor previous_;
};
