#pragma once
// TLoaderWindow: what the main windows of krvload-com and krvload-eth share — the image file
// row ("Файл с данными:", Edit1, "..."), the start button "Загрузить", the progress gauge, the
// reply countdown Timer1, the wait box, the loaded image and the state of the flashing
// procedure (BootProtocol.h). Each program's TForm1 derives from it and adds its link (the
// serial port, or TCP plus UDP) and its start.
//
// Everything runs on the GUI thread, in handlers wrapped with Guarded() where Qt calls them.
//
// "Загрузить" (SpeedButton2): disabled at start; enabled by "..." confirming a file that opens
// (even while a procedure runs) and by every end of a procedure; disabled when it finds the
// file unreadable or malformed and while a procedure runs.
//
// Test seam: ChooseFileName replaces the file dialog (return "" for "cancelled").

#include <QLoggingCategory>
#include <QString>
#include <QWidget>
#include <functional>

#include "loader/BootProtocol.h"
#include "loader/FirmwareImage.h"
#include "loader/WaitBox.h"
#include "toolkit/core/Timer.h"

// Tracing of the flashing procedures (frames sent, replies taken); off by default.
Q_DECLARE_LOGGING_CATEGORY(lcLoader)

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
    QLineEdit* Edit1 = nullptr;          // shows the chosen file; never read
    QToolButton* SpeedButton1 = nullptr; // "..."
    QToolButton* SpeedButton2 = nullptr; // "Загрузить"
    QProgressBar* CGauge1 = nullptr;     // percent 0–100, hidden outside a procedure
    QFileDialog* OpenDialog1 = nullptr;
    TTimer* Timer1 = nullptr;    // reply countdown, 100 ms, stopped at start
    TWaitBox* WaitBox = nullptr; // created hidden with the window

    // Asks the user for an image file; "" when cancelled. By default runs OpenDialog1.
    std::function<QString()> ChooseFileName;

    // ---- handlers -----------------------------------------------------------------------------
    // "...": choose a file, remember its path, probe it.
    void SpeedButton1Click();
    // "Загрузить": the program's start of a flashing procedure.
    virtual void SpeedButton2Click() = 0;
    // One tick of the reply countdown: the wait box's seconds, or the time-out.
    void Timer1Timer();
    // Cancel of the wait box (the box closes itself afterwards).
    void WaitBoxCancel();
    // The window closes: the image buffer is freed.
    void FormClose();
    // Asked before the window closes while a procedure runs: "Yes" ends the procedure as Cancel
    // does and the window closes; "No" (the default) keeps both. A printer left in its
    // bootloader halfway through an image does not start until it is flashed whole.
    bool ConfirmCloseWhileFlashing();

    // ---- state, for the programs' tests ------------------------------------------------------
    const krvload::TFirmwareImage& Image() const { return image_; }
    const QString& ImagePath() const { return imagePath_; }
    const krvload::TFlashProcedure& Procedure() const { return procedure_; }

    static inline const QString kErrorCaption = QStringLiteral("ERROR");
    // Spelled so on purpose: it is the caption service engineers know from this box.
    static inline const QString kSuccessCaption = QStringLiteral("SUCCSSES");
    static inline const QString kCloseQuestion = QStringLiteral("Прервать загрузку прошивки?");

protected:
    // errorReplyText: this program's text for an error reply, also used when a frame is lost.
    TLoaderWindow(const QString& caption, QSize clientSize, const QString& errorReplyText,
                  QWidget* parent);

    // Loads the image at the remembered path. On failure shows its message (and disables
    // "Загрузить") and returns false; the previous image stays.
    bool loadImageForStart();
    // The image is loaded: current block 0, gauge 0.
    void useLoadedImage();
    // A procedure starts: wait box shown, countdown from 150 running, gauge shown, button off.
    void beginProcedure();
    // Any end of a procedure: button on, gauge hidden.
    void showProcedureEnded();
    // After bytes came: the countdown starts over at 30 ticks (stopped until re-armed).
    void replyArrived();
    // The countdown runs whenever a procedure is active, so that a reply that is none of the
    // three, or stays short, still ends in the time-out instead of waiting forever.
    void keepCountdownWhileActive();
    // A procedure still running ends as Cancel ends it (before a new start takes over).
    void endRunningProcedure();
    // Evaluates one whole reply and carries out its step, the same way on both links, in this
    // order: close the wait box, send the frame, set the gauge; then the end. A frame that
    // does not leave whole ends the procedure as an error reply does: the printer holds less
    // than the image, so success must not be shown (the end frame above all).
    // Success: "Flash programming complete", then the link is released. Error: the link is
    // released, "Загрузить" enabled, the gauge hidden, then this program's error text; the wait
    // box is left as it is.
    void takeReply(QByteArrayView reply);
    // Traces a frame about to leave and a reply taken.
    static void traceFrame(const QByteArray& frame);
    static void traceReply(QByteArrayView reply, krvload::TBootReply kind);

    // The link's part of every end of a procedure.
    virtual void releaseLink() = 0;
    // Sends one frame on the link; false when it did not leave whole.
    virtual bool sendFrame(const QByteArray& frame) = 0;

    void closeEvent(QCloseEvent* event) override;

    krvload::TFlashProcedure procedure_;
    krvload::TFirmwareImage image_;

private:
    void takeReplyStep(const krvload::TReplyStep& step);
    void endWithError();
    void buildFileRow();
    QString runOpenDialog();

    QString imagePath_;
    const QString errorReplyText_;
};
