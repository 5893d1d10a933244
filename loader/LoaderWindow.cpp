#include "loader/LoaderWindow.h"
#include "toolkit/widgets/Controls.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QToolButton>

#include "toolkit/core/Guard.h"
#include "toolkit/core/Messages.h"

using namespace krvload;

Q_LOGGING_CATEGORY(lcLoader, "krv.loader", QtWarningMsg)

namespace {

constexpr int kFontPixelHeight = 11;

} // namespace

TLoaderWindow::TLoaderWindow(const QString& caption, QSize clientSize,
                             const QString& errorReplyText, QWidget* parent)
    : QWidget(parent), errorReplyText_(errorReplyText) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(caption);
    setFixedSize(clientSize);
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(kFontPixelHeight);
    setFont(font);

    buildFileRow();

    Timer1 = new TTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->SetInterval(kCountdownTickMs);
    Timer1->OnTimer = [this](QObject*) { RunGuarded([this] { Timer1Timer(); }); };

    WaitBox = new TWaitBox(this);
    WaitBox->setFont(font);
    WaitBox->OnCancel = [this] { WaitBoxCancel(); };

    ChooseFileName = [this] { return runOpenDialog(); };
}

TLoaderWindow::~TLoaderWindow() = default;

void TLoaderWindow::buildFileRow() {
    Label3 = new QLabel(QStringLiteral("Файл с данными:"), this);
    Label3->setObjectName(QStringLiteral("Label3"));
    Label3->move(8, 54);
    Label3->adjustSize(); // an auto-sized label: the whole caption in this platform's font

    Edit1 = new QLineEdit(this);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setGeometry(8, 73, 314, 21);

    SpeedButton1 = makeSpeedButton(this, "SpeedButton1", QStringLiteral("..."), {328, 72, 23, 22});
    connect(SpeedButton1, &QToolButton::clicked, this, Guarded([this] { SpeedButton1Click(); }));
    SpeedButton2 =
        makeSpeedButton(this, "SpeedButton2", QStringLiteral("Загрузить"), {281, 100, 70, 22});
    SpeedButton2->setEnabled(false);
    connect(SpeedButton2, &QToolButton::clicked, this, Guarded([this] { SpeedButton2Click(); }));

    CGauge1 = new QProgressBar(this);
    CGauge1->setObjectName(QStringLiteral("CGauge1"));
    CGauge1->setGeometry(8, 100, 267, 24);
    CGauge1->setRange(0, 100);
    CGauge1->setValue(0);
    CGauge1->hide();

    OpenDialog1 = new QFileDialog(this);
    OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
    OpenDialog1->setFileMode(QFileDialog::ExistingFile);
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
}

QString TLoaderWindow::runOpenDialog() {
    // Opens listing image files; any file may still be picked (no filter).
    OpenDialog1->setDefaultSuffix(QStringLiteral("KRVBIN"));
    OpenDialog1->selectFile(QStringLiteral("*.krvbin"));
    if (OpenDialog1->exec() != QDialog::Accepted)
        return {};
    return OpenDialog1->selectedFiles().value(0);
}

void TLoaderWindow::SpeedButton1Click() {
    const QString path = ChooseFileName();
    if (path.isEmpty())
        return;
    // Remembered even when the probe fails: "Загрузить" loads the path chosen last.
    imagePath_ = path;
    if (!ProbeFile(path)) {
        ApplicationMessageBox(ImageLoadErrorText(TImageLoad::cannot_open), kErrorCaption);
        return;
    }
    Edit1->setText(path);
    SpeedButton2->setEnabled(true);
}

bool TLoaderWindow::loadImageForStart() {
    const TImageLoad result = LoadImage(imagePath_, image_);
    if (result == TImageLoad::loaded)
        return true;
    if (result == TImageLoad::cannot_open)
        WaitBox->Close();
    SpeedButton2->setEnabled(false);
    ApplicationMessageBox(ImageLoadErrorText(result), kErrorCaption);
    return false;
}

void TLoaderWindow::useLoadedImage() {
    procedure_.UseImage(&image_);
    CGauge1->setValue(0);
}

void TLoaderWindow::beginProcedure() {
    WaitBox->ShowBox();
    procedure_.Begin();
    Timer1->SetEnabled(false);
    Timer1->SetEnabled(true);
    CGauge1->show();
    SpeedButton2->setEnabled(false);
}

void TLoaderWindow::showProcedureEnded() {
    SpeedButton2->setEnabled(true);
    CGauge1->hide();
}

void TLoaderWindow::replyArrived() {
    Timer1->SetEnabled(false);
    procedure_.ReplyArrived();
}

void TLoaderWindow::keepCountdownWhileActive() {
    if (procedure_.Active())
        Timer1->SetEnabled(true);
}

void TLoaderWindow::endRunningProcedure() {
    if (!procedure_.Active())
        return;
    WaitBoxCancel();
    WaitBox->Close();
}

void TLoaderWindow::takeReply(QByteArrayView reply) {
    const TReplyStep step = procedure_.Evaluate(reply);
    traceReply(reply, step.reply);
    takeReplyStep(step);
}

void TLoaderWindow::takeReplyStep(const TReplyStep& step) {
    if (step.failed) {
        endWithError();
        return;
    }
    if (step.closeWaitBox)
        WaitBox->Close();
    if (!step.frame.isEmpty()) {
        traceFrame(step.frame);
        if (!sendFrame(step.frame)) {
            qCDebug(lcLoader) << "the frame did not leave whole";
            endWithError();
            return;
        }
    }
    if (step.progressPercent)
        CGauge1->setValue(*step.progressPercent);
    if (step.finished)
        showProcedureEnded();
    if (procedure_.TakeCompleted()) {
        ApplicationMessageBox(QStringLiteral("Flash programming complete"), kSuccessCaption);
        releaseLink();
    }
}

void TLoaderWindow::endWithError() {
    Timer1->SetEnabled(false);
    procedure_.End();
    releaseLink();
    showProcedureEnded();
    ApplicationMessageBox(errorReplyText_, kErrorCaption);
}

void TLoaderWindow::traceFrame(const QByteArray& frame) {
    qCDebug(lcLoader) << "sending" << frame.size()
                      << "bytes:" << frame.first(qMin(4, frame.size())).toHex(' ');
}

void TLoaderWindow::traceReply(QByteArrayView reply, TBootReply kind) {
    qCDebug(lcLoader) << "reply"
                      << reply.first(qMin(qsizetype(8), reply.size())).toByteArray().toHex(' ')
                      << "taken as" << int(kind);
}

void TLoaderWindow::Timer1Timer() {
    Timer1->SetEnabled(false);
    const TTickStep step = procedure_.Tick();
    if (step.secondsLeft) // written whether or not the wait box is shown
        WaitBox->Label2->setText(QString::number(*step.secondsLeft));
    if (!step.timedOut) {
        Timer1->SetEnabled(true);
        return;
    }
    qCDebug(lcLoader) << "no reply in time";
    WaitBox->Close();
    releaseLink();
    ApplicationMessageBox(QStringLiteral("Time Out!!! Connection close"), kErrorCaption);
    showProcedureEnded();
}

void TLoaderWindow::WaitBoxCancel() {
    Timer1->SetEnabled(false);
    procedure_.End();
    releaseLink();
    showProcedureEnded();
}

void TLoaderWindow::FormClose() {
    image_ = TFirmwareImage{};
    procedure_.UseImage(nullptr);
}

bool TLoaderWindow::ConfirmCloseWhileFlashing() {
    if (!procedure_.Active())
        return true;
    if (!AskYesNo(kCloseQuestion, windowTitle()))
        return false;
    // The box ran a nested event loop: the procedure may have ended meanwhile.
    endRunningProcedure();
    return true;
}

void TLoaderWindow::closeEvent(QCloseEvent* event) {
    bool close = true;
    RunGuarded([&] { close = ConfirmCloseWhileFlashing(); });
    if (!close) {
        event->ignore();
        return;
    }
    RunGuarded([this] { FormClose(); });
    WaitBox->Close();
    event->accept();
}
