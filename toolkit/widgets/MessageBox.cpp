#include "toolkit/widgets/MessageBox.h"

#include <QMessageBox>

void ShowBoxInWindow(const BoxRecord& box) {
    if (box.kind == BoxKind::Question) {
        box.yes = QMessageBox::question(nullptr, box.caption, box.text,
                                        QMessageBox::Yes | QMessageBox::No,
                                        QMessageBox::No) == QMessageBox::Yes;
        return;
    }
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    if (box.kind == BoxKind::Error || box.kind == BoxKind::Exception)
        icon = QMessageBox::Critical;
    QMessageBox dialog(icon, box.caption, box.text, QMessageBox::Ok);
    if (!box.detail.isEmpty())
        dialog.setDetailedText(box.detail); // behind "Show Details...", for the service engineer
    dialog.exec(); // nested event loop: timers and notifications keep running underneath
}
