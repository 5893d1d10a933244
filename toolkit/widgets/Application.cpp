#include "toolkit/widgets/Application.h"

#include "toolkit/core/Files.h"
#include "toolkit/widgets/MessageBox.h"

#include <QIcon>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QLoggingCategory>
#include <QPushButton>
#include <QSocketNotifier>
#include <QToolButton>
#include <QTranslator>
#include <QWidget>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcApplication, "krv.application", QtWarningMsg)

namespace {

// Qt's own texts in Russian, whatever the locale (see the header).
void loadQtRussianTexts(QCoreApplication& app) {
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto* catalogue = new QTranslator(&app);
    if (!catalogue->load(QLocale(QString::fromLatin1(TApplication::kQtCatalogueLanguage)),
                         QString::fromLatin1(TApplication::kQtCatalogue), QStringLiteral("_"),
                         folder)) {
        qCWarning(lcApplication).noquote()
            << "Qt's Russian catalogue" << TApplication::kQtCatalogue << "is not in" << folder
            << "(package qt6-translations-l10n): Qt's own buttons and dialogs stay English";
        delete catalogue;
        return;
    }
    app.installTranslator(catalogue);
}

// Enter on a focused push or tool button clicks it. True when the key press was that.
bool clickFocusedButtonOnEnter(QObject* receiver, QEvent* event) {
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
        (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    auto* button = qobject_cast<QAbstractButton*>(receiver);
    if (!button || !button->hasFocus() ||
        !(qobject_cast<QPushButton*>(button) || qobject_cast<QToolButton*>(button)))
        return false;
    if (!key->isAutoRepeat())
        button->click(); // nothing when the button is disabled
    return true;
}

// The write end of a pipe the signal handler writes to: the only thing a handler may safely do.
int signalPipeWriteEnd = -1;

void onTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipeWriteEnd, &byte, 1);
}

} // namespace

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    loadQtRussianTexts(*this);
    SetBoxPresenter(ShowBoxInWindow);
    SetExceptionReporter(ShowExceptionBox);
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    bool handled = false;
    RunGuarded([&] {
        handled =
            clickFocusedButtonOnEnter(receiver, event) || QApplication::notify(receiver, event);
    });
    return handled;
}

void TApplication::CloseOnTerminationSignals(QWidget* window) {
    int fds[2];
    // Close-on-exec: a program the window starts must not hold our pipe; non-blocking: a burst
    // of signals that fills the pipe must not block the handler, nor an empty pipe the reader.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    signalPipeWriteEnd = fds[1];
    QObject* owner = window ? static_cast<QObject*>(window) : qApp;
    auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [window, fd = fds[0]] {
        char byte;
        while (::read(fd, &byte, 1) == 1) {
        }
        if (window)
            window->close();
        else
            QApplication::closeAllWindows();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed terminal must not leave the port held: SIGHUP closes the window too, unless the
    // program was started to outlive its terminal (nohup: an ignored SIGHUP stays ignored).
    struct sigaction hangUp {};
    sigaction(SIGHUP, nullptr, &hangUp);
    if (hangUp.sa_handler != SIG_IGN)
        sigaction(SIGHUP, &action, nullptr);
}

void TApplication::ShowException(const std::exception& error) {
    ShowExceptionBox(QString::fromUtf8(error.what()));
}

void TApplication::ShowUnknownException() {
    ShowExceptionBox(QStringLiteral("Unknown exception"));
}

int RunWindowedProgram(int argc, char** argv, const ProgramDescription& program,
                       const QString& iconPath,
                       const std::function<int(const ProgramOptions&)>& run) {
    ProgramOptions options;
    if (const auto status = ParseProgramCommandLine(argc, argv, program, options))
        return *status;
    // A reader of the trace that goes away (krvload-com --verbose 2>&1 | head) must not end a
    // flash half-way: the lines it no longer reads are lost, the program goes on.
    std::signal(SIGPIPE, SIG_IGN);
    // A settings file beyond the file size limit is a failed write, not the end of the program.
    files::ignoreFileSizeSignal();
    TApplication app(argc, argv);
    TApplication::CloseOnTerminationSignals(nullptr); // until the program names its main window
    StartProgram(program, options);
    app.setWindowIcon(QIcon(iconPath));
    return run(options);
}
