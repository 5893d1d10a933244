/*
 * Rebuilds a drop-down from a fresh scan of the ports and then restores the selection. AddPort and
 * showPopup both rely on FillPortList, which also takes a plain QComboBox but finds added paths
 * only in a TPortComboBox. A selection is recognised by the item's data, the device path, and not
 * by the text shown.
 */
#include "zcomm/PortComboBox.h"

#include "zcomm/PortList.h"

#include <QFileInfo>

namespace {

int indexOfPath(const QComboBox* box, const QString& path) {
    return path.isEmpty() ? -1 : box->findData(path);
}

} // namespace

TPortComboBox::TPortComboBox(QWidget* parent) : QComboBox(parent) {}

void TPortComboBox::AddPort(const QString& path) {
    // A relative path is fixed against the current directory now. Links are not resolved, so a
    // link keeps its own path.
    const QString absolute = QFileInfo(path).absoluteFilePath();
    if (!addedPaths_.contains(absolute))
        addedPaths_ << absolute;
    FillPortList(this);
    // The signal blocker in FillPortList is gone by now, so listeners hear of this selection if it
    // differs from the one the fill left.
    setCurrentIndex(indexOfPath(this, absolute));
    qCDebug(lcPortList) << "added" << absolute << "as" << currentText() << "and selected it";
}

QString TPortComboBox::SelectedPath() const {
    return currentIndex() < 0 ? QString() : currentData().toString();
}

void TPortComboBox::showPopup() {
    FillPortList(this); // an adapter plugged in since the last look shows up now
    QComboBox::showPopup();
}

void FillPortList(QComboBox* box) {
    QList<SerialPortEntry> ports = SerialPorts();
    if (const auto* portBox = qobject_cast<const TPortComboBox*>(box)) {
        for (const QString& path : portBox->addedPaths_) {
            const QString name = SerialPortName(path);
            // Compared by path, so an added port that the system lists too appears once. The
            // others follow the sorted system ports in the order they were added.
            if (std::none_of(ports.begin(), ports.end(),
                             [&](const SerialPortEntry& p) { return p.path == path; }))
                ports.append({name, path, QString()});
        }
    }
    // This, the selected path and the typed text must be read before clear() wipes them.
    const bool firstFill = box->count() == 0;
    const QString selectedPath =
        box->currentIndex() >= 0 ? box->currentData().toString() : QString();
    const QString typed = box->isEditable() ? box->currentText() : QString();

    const QSignalBlocker quiet(box); // a re-read is no choice of the user's
    box->clear();
    for (const SerialPortEntry& port : ports) {
        box->addItem(port.name, port.path);
        if (!port.tooltip.isEmpty())
            box->setItemData(box->count() - 1, port.tooltip, Qt::ToolTipRole);
    }
    // If the selected ttyUSB0 has been unplugged, the first item takes its place, or -1 in an
    // empty list. A box that had items but no selection stays unselected.
    if (firstFill || !selectedPath.isEmpty()) {
        const int kept = indexOfPath(box, selectedPath);
        box->setCurrentIndex(kept >= 0 ? kept : (box->count() > 0 ? 0 : -1));
    } else {
        // Needed because Qt selects the first item by itself when an empty box is filled.
        box->setCurrentIndex(-1);
    }
    if (box->isEditable() && box->currentIndex() < 0)
        box->setEditText(typed);
    qCDebug(lcPortList) << box->objectName() << "lists" << box->count() << "ports, selected"
                        << box->currentText();
}
