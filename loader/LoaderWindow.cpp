#include "loader/LoaderWindow.h"
#include "toolkit/widgets/Controls.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QToolButton>

#include "toolkit/core/Guard.h"
#include "toolkit/core/Messages.h"

using namespace krvload;

namespace {

constexpr int kFontPixelHeight = 11;

} // namespace

TLoaderWindow::TLoaderWindow(const QString& caption, QSize clientSize, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(caption);
    setFixedSize(clientSize);
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(kFontPixelHeight);
    setFont(font);

    buildFileRow();

    WaitBox = new TWaitBox(this);
    WaitBox->setFont(font);
    WaitBox->OnCancel = [this] { WaitBoxCancelledByUser(); };

    ChooseFileName = [this] { return runOpenDialog(); };
}

TLoaderWindow::~TLoaderWindow() = default;

void TLoaderWindow::useLink(TFlashLink* link) {
    session_ = new TFlashSession(link, this);
    // written whether or not the wait box is shown
    session_->OnWaitSeconds = [this](std::uint32_t seconds) {
        WaitBox->Label2->setText(QString::number(seconds));
    };
    session_->OnWaitOver = [this] { WaitBox->Close(); };
    session_->OnProgress = [this](int done, int total) { CGauge1->setValue(done * 100 / total); };
    session_->OnDone = [this] { showDone(); };
    session_->OnFailed = [this](TFlashFailure failure, const QString& text, const QString& detail) {
        showFailure(failure, text, detail);
    };
}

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
        return confirmPartialBlock();
    if (result == TImageLoad::cannot_open)
        WaitBox->Close();
    SpeedButton2->setEnabled(false);
    ApplicationMessageBox(ImageLoadErrorText(result), kErrorCaption);
    return false;
}

// A file that ends inside a block was most likely cut short while it was copied: its whole
// blocks would flash as if they were the image. The user decides; "No" is the default.
bool TLoaderWindow::confirmPartialBlock() {
    const qint64 fileSize = QFileInfo(imagePath_).size();
    const std::optional<TPartialBlock> partial = PartialBlockOf(std::uint64_t(fileSize));
    if (!partial)
        return true;
    return AskYesNo(
        kPartialBlockQuestion.arg(fileSize).arg(partial->Block).arg(partial->BytesInBlock),
        windowTitle());
}

void TLoaderWindow::useLoadedImage() {
    session_->UseImage(&image_);
    CGauge1->setValue(0);
}

void TLoaderWindow::beginProcedure() {
    WaitBox->ShowBox();
    CGauge1->show();
    SpeedButton2->setEnabled(false);
    session_->Begin();
}

void TLoaderWindow::showProcedureEnded() {
    SpeedButton2->setEnabled(true);
    CGauge1->hide();
}

void TLoaderWindow::endRunningProcedure() {
    if (!session_->Active())
        return;
    WaitBoxCancel();
    WaitBox->Close();
}

void TLoaderWindow::showDone() {
    showProcedureEnded();
    ApplicationMessageBox(kFlashCompleteText, kSuccessCaption);
}

void TLoaderWindow::showFailure(TFlashFailure failure, const QString& text, const QString& detail) {
    // The loader's own text first, then why, then what to do: the bootloader greets only when
    // it starts, so a printer left in it answers no new request (or nothing reached it).
    QString shown = text;
    for (const QString& paragraph : {detail, session_->AdviceAfterEnd()})
        if (!paragraph.isEmpty())
            shown += QStringLiteral("\n\n") + paragraph;
    if (failure == TFlashFailure::timed_out) {
        WaitBox->Close();
        ApplicationMessageBox(shown, kErrorCaption);
        showProcedureEnded();
        return;
    }
    showProcedureEnded();
    ApplicationMessageBox(shown, kErrorCaption);
}

void TLoaderWindow::Timer1Timer() {
    session_->Tick();
}

void TLoaderWindow::WaitBoxCancel() {
    session_->Cancel();
    showProcedureEnded();
}

void TLoaderWindow::WaitBoxCancelledByUser() {
    const bool wasRunning = session_->Active(); // else its failure box has said it already
    WaitBoxCancel();
    // Once the boot request went the printer may sit in its bootloader, which greets only when
    // it starts: the next "Загрузить" would wait for a greeting that never comes. Before that,
    // nothing reached the printer.
    if (wasRunning && !session_->AdviceAfterEnd().isEmpty())
        ApplicationMessageBox(session_->AdviceAfterEnd(), kErrorCaption);
}

void TLoaderWindow::FormClose() {
    image_ = TFirmwareImage{};
    session_->UseImage(nullptr);
}

bool TLoaderWindow::ConfirmCloseWhileFlashing() {
    if (!Flashing())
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
