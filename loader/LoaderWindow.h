#pragma once
// TLoaderWindow: what the main windows of krvload-com and krvload-eth share — the image file
// row ("Файл с данными:", Edit1, "..."), the start button "Загрузить", the progress gauge, the
// wait box and the loaded image — and the face they put on a flashing session (FlashSession.h),
// which runs the procedure and its reply countdown (its own timer, object name "Timer1"). Each
// program's TForm1 derives from it, gives the session its link (the serial port, or TCP plus
// UDP) and starts it. The window holds the session's operations and events, none of its parts.
//
// Everything runs on the GUI thread, in handlers wrapped with Guarded() where Qt calls them.
//
// "Загрузить" (SpeedButton2): disabled at start; enabled by "..." confirming a file that opens
// (even while a procedure runs) and by every end of a procedure; disabled when it finds the
// file unreadable or malformed and while a procedure runs.
//
// Test seams: ChooseFileName replaces the file dialog (return "" for "cancelled"); Timer1Timer
// drives the reply countdown by hand.

#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "flash/BootProtocol.h"
#include "flash/FirmwareImage.h"
#include "flash/FlashSession.h"
#include "loader/WaitBox.h"

class QFileDialog;
class QLabel;
class QLineEdit;
class QProgressBar;
class QToolButton;

class TLoaderWindow : public QWidget {
public:
    ~TLoaderWindow() override;

    // ---- controls ---------------------------------------------------------------------------
    QLabel* Label3 = nullptr;
    QLineEdit* Edit1 = nullptr;          // shows the chosen file; read-only, never read
    QToolButton* SpeedButton1 = nullptr; // "..."
    QToolButton* SpeedButton2 = nullptr; // "Загрузить"
    QProgressBar* CGauge1 = nullptr;     // percent 0–100, hidden outside a procedure
    QFileDialog* OpenDialog1 = nullptr;
    TWaitBox* WaitBox = nullptr; // created hidden with the window

    // Asks the user for an image file; "" when cancelled. By default runs OpenDialog1.
    std::function<QString()> ChooseFileName;

    // ---- handlers -----------------------------------------------------------------------------
    // "...": choose a file, remember its path, probe it.
    void SpeedButton1Click();
    // "Загрузить": the program's start of a flashing procedure.
    virtual void SpeedButton2Click() = 0;
    // One tick of the reply countdown, as its timer gives it: the wait box's seconds, or the
    // time-out.
    void Timer1Timer();
    // Cancel of the wait box (the box closes itself afterwards).
    void WaitBoxCancel();
    // The wait box's Cancel: the procedure ends, and a printer that may be left in its
    // bootloader is named with what to do (switch it off and on).
    void WaitBoxCancelledByUser();
    // The window closes: the image buffer is freed.
    void FormClose();
    // Asked before the window closes while a procedure runs: "Yes" ends the procedure as Cancel
    // does and the window closes; "No" (the default) keeps both. A printer left in its
    // bootloader halfway through an image does not start until it is flashed whole.
    bool ConfirmCloseWhileFlashing();

    // ---- state, for the programs' tests ------------------------------------------------------
    const krvload::TFirmwareImage& Image() const { return image_; }
    const QString& ImagePath() const { return imagePath_; }
    // A procedure runs: closing the window asks first.
    bool Flashing() const { return session_->Active(); }

    static inline const QString kErrorCaption = QStringLiteral("ERROR");
    // Spelled so on purpose: it is the caption service engineers know from this box.
    static inline const QString kSuccessCaption = QStringLiteral("SUCCSSES");
    static inline const QString kCloseQuestion = QStringLiteral("Прервать загрузку прошивки?");
    // The file dialog's filters: image files first (chosen when it opens), any file second.
    static inline const QString kImageFileFilter = QStringLiteral("Образ прошивки (*.krvbin)");
    static inline const QString kAnyFileFilter = QStringLiteral("Все файлы (*)");
    // Asked before a file that ends inside a block is flashed (%1 bytes, block %2, %3 bytes of
    // it); "No" is the default.
    static inline const QString kPartialBlockQuestion =
        QStringLiteral("Файл (%1 байт) обрывается внутри блока %2 (%3 байт из 274): возможно, "
                       "он скопирован не полностью. Всё равно загрузить прошивку?");

protected:
    TLoaderWindow(const QString& caption, QSize clientSize, QWidget* parent);
    // The session over this program's link is made (once, in the program's constructor).
    void useLink(krvload::TFlashLink* link);

    // Reads the image at the remembered path into a new image; a procedure still running goes
    // on meanwhile, from its own image. On failure shows its message (and disables "Загрузить")
    // and returns nothing. A file that ends inside a block is taken only when the user answers
    // "Yes" to kPartialBlockQuestion.
    std::optional<krvload::TFirmwareImage> readImageForStart();
    // A procedure still running ends (as Cancel ends it, quietly), then the session takes the
    // new image: current block 0, gauge 0.
    void useLoadedImage(krvload::TFirmwareImage image);
    // The link is open: wait box shown, gauge shown, button off; the session begins (countdown
    // from 150, boot request).
    void beginProcedure();
    // Any end of a procedure: button on, gauge hidden.
    void showProcedureEnded();

    void closeEvent(QCloseEvent* event) override;

    krvload::TFlashSession* session_ = nullptr;
    krvload::TFirmwareImage image_;

private:
    // A procedure still running ends as Cancel ends it (before a new start takes over).
    void endRunningProcedure();
    // Success: "Flash programming complete" (the session releases the link after it). Failure:
    // "Загрузить" enabled, the gauge hidden, the text; an error reply leaves the wait box as it
    // is, every other failure closes it first.
    void showDone();
    // The loader's text, then the failure's detail and the advice (kSwitchOffAndOnText after
    // the boot request went, else kNothingReachedText), each after an empty line.
    void showFailure(krvload::TFlashFailure failure, const QString& text, const QString& detail);
    bool confirmPartialBlock(const krvload::TImageRead& read);
    void buildFileRow();
    QString runOpenDialog();

    QString imagePath_;
};
