#include "toolkit/widgets/MessageBox.h"

#include <QMessageBox>

void ShowBoxInWindow(const BoxRecord& box) {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    if (box.kind == BoxKind::Error || box.kind == BoxKind::Exception)
        icon = QMessageBox::Critical;
    QMessageBox dialog(icon, box.caption, box.text, QMessageBox::Ok);
    dialog.exec(); // nested event loop: timers and notifications keep running underneath
}
