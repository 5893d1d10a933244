#pragma once
// TApplication: the application object of every windowed program. Besides running the event
// loop it shows message boxes as modal windows and any exception that escapes an event handler
// (a click, a timer tick, a posted data notification) in the exception box, and lets the program
// go on: no exception ever unwinds through Qt's event loop.
//
// Every handler the programs connect is wrapped in Guarded() (toolkit/core/Guard.h): the
// exception is caught right at the handler's edge. notify() remains the safety net for anything
// not wrapped.
//
// Qt's own texts (the buttons of the message boxes, "Show Details...", the whole file dialog)
// are Russian as the windows are, whatever the user's locale: the windows' texts are Russian in
// every locale, and a Russian question over "Yes" and "No" reads as a fault. The constructor
// loads Qt's Russian catalogue (qtbase_ru.qm from Qt's translations folder, Debian's package
// qt6-translations-l10n); without it Qt's texts stay English and a warning says why. The
// programs' own texts are not translated (the loaders' English messages stay English).
//
// The keyboard: Enter (Return or the keypad's Enter) on a focused push or tool button clicks
// it, as Space does, in every window (Qt alone does so only for the buttons of dialogs). A held
// key's repeats click nothing more. Buttons keep their texts (no accelerator marks).

#include "toolkit/core/CommandLine.h"
#include "toolkit/core/Guard.h"

#include <QApplication>
#include <exception>
#include <functional>

class TApplication : public QApplication {
public:
    TApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // Qt's own catalogue the constructor loads from Qt's translations folder (qtbase_ru.qm).
    static constexpr char kQtCatalogue[] = "qtbase";
    static constexpr char kQtCatalogueLanguage[] = "ru";

    // SIGINT, SIGTERM and SIGHUP (a closed terminal; not when SIGHUP was ignored at the start, as
    // under nohup) close `window` as if the user had closed it, so that its close handler lets
    // ports go and saves settings before the program ends. The handler writes one byte into a
    // close-on-exec, non-blocking pipe that the GUI thread reads. With no window, every top-level
    // window is closed (RunWindowedProgram sets that up); a later call with the main window takes
    // its place.
    static void CloseOnTerminationSignals(QWidget* window);

    // Shows the exception's message in the exception box.
    static void ShowException(const std::exception& error);
    static void ShowUnknownException();
};

// Starts a windowed program: parses its command line before any display is needed (--help,
// --version and bad usage end here, with their exit status), creates the application object,
// names the program, starts tracing as asked and sets the window icon (a resource path such as
// ":/icons/krvconfig.svg"). SIGPIPE and SIGXFSZ are ignored: a trace reader that goes away or a
// file beyond the size limit gives a failed write, never the end of the program (a flash left
// half-way). run(options) then builds the window and runs the event loop; what it
// returns is the program's exit status.
int RunWindowedProgram(int argc, char** argv, const ProgramDescription& program,
                       const QString& iconPath,
                       const std::function<int(const ProgramOptions&)>& run);
