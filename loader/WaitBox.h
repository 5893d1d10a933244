#pragma once
// TWaitBox: the small window both loaders show while they wait for the printer's bootloader to
// greet them. It counts the seconds left in Label2 (written by the window's countdown tick) and
// offers Cancel (Button1), which ends the procedure through OnCancel and then closes the box.
//
// Not modal: the main window stays usable while it is shown. It has no close button, and the
// window manager does not close it: only Cancel (the button, Escape, or Enter while Cancel has
// the focus, as it has when the box opens), the greeting, the first acknowledgement or the
// time-out do (Close()).

#include <QDialog>
#include <functional>

class QLabel;
class QPushButton;

class TWaitBox : public QDialog {
public:
    explicit TWaitBox(QWidget* mainWindow);

    // Shows the box at the centre of the main window.
    void ShowBox();
    // Hides it; nothing happens when it is not shown.
    void Close();

    // Button1Click: runs OnCancel (the main window ends its procedure), then closes the box.
    void Button1Click();

    // Set by the main window: what Cancel does before the box closes.
    std::function<void()> OnCancel;

    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr; // the countdown, seconds left
    QPushButton* Button1 = nullptr;

protected:
    void reject() override;                       // Escape: Cancel
    void closeEvent(QCloseEvent* event) override; // the window manager: the box stays
};
