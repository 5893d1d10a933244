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

namespace {

constexpr int kFontPixelHeight = 11;

// The box for an image that cannot be used: the loaders' text, then the system's words and the
// file they are about.
QString imageFailureText(const QString& path, const TImageRead& read) {
    if (read.Cause.isEmpty())
        return read.Text();
    return read.Text() + QStringLiteral("\n\n") + path + QStringLiteral(": ") + read.Cause;
}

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
    // It shows the file "..." chose, which is what "Загрузить" loads: a path typed in would look
    // like the file to be flashed and never be.
    Edit1->setReadOnly(true);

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
    OpenDialog1->setNameFilters({kImageFileFilter, kAnyFileFilter});
    // A name typed without an extension is an image's: "fw" opens fw.krvbin.
    OpenDialog1->setDefaultSuffix(QStringLiteral("krvbin"));
}

QString TLoaderWindow::runOpenDialog() {
    // Opens listing image files (of any letter case); "Все файлы (*)" lists the others.
    OpenDialog1->selectNameFilter(kImageFileFilter);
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
    if (const TImageRead probe = ProbeImageFile(path); !probe.Loaded()) {
        ApplicationMessageBox(imageFailureText(path, probe), kErrorCaption);
        return;
    }
    Edit1->setText(path);
    SpeedButton2->setEnabled(true);
}

std::optional<TFirmwareImage> TLoaderWindow::readImageForStart() {
    TImageRead read = ReadImageFile(imagePath_);
    if (!read.Loaded()) {
        // A wait box left open by an ended procedure (an error reply before the greeting) goes;
        // that of a procedure still running stays, with its Cancel.
        if (read.Result == TImageLoad::cannot_open && !session_->Active())
            WaitBox->Close();
        SpeedButton2->setEnabled(false);
        ApplicationMessageBox(imageFailureText(imagePath_, read), kErrorCaption);
        return std::nullopt;
    }
    if (read.Cut && !confirmPartialBlock(read))
        return std::nullopt;
    return std::move(read.Image);
}

// A file that ends inside a block was most likely cut short while it was copied: its whole
// blocks would flash as if they were the image. The user decides; "No" is the default. The
// question names the file as it was read, not as it may be by now.
bool TLoaderWindow::confirmPartialBlock(const TImageRead& read) {
    return AskYesNo(
        kPartialBlockQuestion.arg(read.FileBytes).arg(read.Cut->Block).arg(read.Cut->BytesInBlock),
        windowTitle());
}

void TLoaderWindow::useLoadedImage(TFirmwareImage image) {
    // The running procedure ends before the image it sends from is replaced.
    endRunningProcedure();
    image_ = std::move(image);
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
    // An error reply leaves the wait box as it is (until Cancel). Any other end closes it before
    // its box: a countdown that no longer runs must not stay on screen behind the box.
    if (failure != TFlashFailure::error_reply)
        WaitBox->Close();
    if (failure == TFlashFailure::timed_out) {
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
    // Closed before the advice: left behind the box it would show a countdown that stopped.
    WaitBox->Close();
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
