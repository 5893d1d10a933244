#include "loader/WaitBox.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>

#include "toolkit/core/Guard.h"

namespace {

// Wide enough for "Ожидаем соединения с принтером ..." in bold DejaVu Sans, the font a desktop
// substitutes for Tahoma (34 pixels wider than Tahoma needs); the countdown and Cancel stay in
// the middle.
constexpr int kClientWidth = 372;
constexpr int kClientHeight = 103;
constexpr int kCentreShift = (kClientWidth - 338) / 2;

// Sized in pixels rather than points, so the text keeps fitting the fixed label rectangles
// whatever the screen's DPI.
QFont boldFont(int pixelHeight) {
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(pixelHeight);
    font.setBold(true);
    return font;
}

} // namespace

TWaitBox::TWaitBox(QWidget* mainWindow)
    : QDialog(mainWindow, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("TWaitBox"));
    setWindowTitle(QStringLiteral("WAIT..."));
    setModal(false);
    setFixedSize(kClientWidth, kClientHeight);

    Label1 = new QLabel(QStringLiteral("Ожидаем соединения с принтером ..."), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(8, 39, kClientWidth - 16, 19);
    Label1->setFont(boldFont(16));

    Label2 = new QLabel(QStringLiteral("15"), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setGeometry(140 + kCentreShift, 0, 42, 33); // two bold digits, centred as before
    Label2->setFont(boldFont(27));
    Label2->setAlignment(Qt::AlignCenter);
    Label2->setAutoFillBackground(true);
    QPalette palette = Label2->palette();
    palette.setColor(QPalette::WindowText, Qt::red);
    palette.setColor(QPalette::Window, palette.color(QPalette::ButtonText));
    Label2->setPalette(palette);

    Button1 = new QPushButton(QStringLiteral("Cancel"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(128 + kCentreShift, 70, 75, 25);
    connect(Button1, &QPushButton::clicked, this, Guarded([this] { Button1Click(); }));
}

void TWaitBox::ShowBox() {
    if (QWidget* owner = parentWidget()) {
        // Top-level windows move in screen coordinates, hence the mapping; half of 338 by 103 puts
        // the corner 169 left of and 51 above the centre.
        const QPoint centre = owner->mapToGlobal(owner->rect().center());
        move(centre - QPoint(width() / 2, height() / 2));
    }
    show();
}

void TWaitBox::Close() {
    hide();
}

void TWaitBox::Button1Click() {
    if (OnCancel)
        OnCancel();
    Close();
}

void TWaitBox::reject() {
    Button1->click();
}

void TWaitBox::closeEvent(QCloseEvent* event) {
    event->ignore();
}
