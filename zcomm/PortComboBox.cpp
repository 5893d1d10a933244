#include "zcomm/PortComboBox.h"

#include "zcomm/PortList.h"

#include <QFileInfo>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QPainter>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QStylePainter>

namespace {

int indexOfPath(const QComboBox* box, const QString& path) {
    return path.isEmpty() ? -1 : box->findData(path);
}

QString elidedToWidth(const QString& text, const QFont& font, int width) {
    return QFontMetricsF(font).elidedText(text, Qt::ElideMiddle, width);
}

// The edit of a box the user may type a port name into. A name wider than the edit is drawn
// elided in the middle, the text itself staying whole, unless the user is typing in it: then it
// is the usual edit, cursor and all. (The box has the window's first focus, so that focus alone
// must not show the name cut to its tail.)
class PortNameEdit : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

    QString shownText() const {
        if (hasFocus() && isModified())
            return text();
        return elidedToWidth(text(), font(), textRoom().width());
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        const QString shown = shownText();
        if (shown == text()) {
            QLineEdit::paintEvent(event);
            return;
        }
        QPainter painter(this);
        QStyleOptionFrame panel;
        initStyleOption(&panel);
        style()->drawPrimitive(QStyle::PE_PanelLineEdit, &panel, &painter, this);
        painter.setPen(
            palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
        painter.drawText(textRoom(), int(Qt::AlignLeft | Qt::AlignVCenter), shown);
    }

private:
    // Where QLineEdit draws its text: its contents less its text margins and the 2-pixel
    // horizontal, 1-pixel vertical margin of its own.
    QRect textRoom() const {
        QStyleOptionFrame panel;
        initStyleOption(&panel);
        return style()
            ->subElementRect(QStyle::SE_LineEditContents, &panel, this)
            .marginsRemoved(textMargins())
            .adjusted(2, 1, -2, -1);
    }
};

} // namespace

TPortComboBox::TPortComboBox(QWidget* parent, Entry entry) : QComboBox(parent) {
    if (entry == Entry::Typed)
        setLineEdit(new PortNameEdit(this));
    connect(this, &QComboBox::currentIndexChanged, this, [this] { showSelectedPathAsToolTip(); });
    connect(this, &QComboBox::editTextChanged, this, [this] { showSelectedPathAsToolTip(); });
}

void TPortComboBox::AddPort(const QString& path) {
    const QString absolute = QFileInfo(path).absoluteFilePath();
    if (!addedPaths_.contains(absolute))
        addedPaths_ << absolute;
    FillPortList(this);
    setCurrentIndex(indexOfPath(this, absolute));
    showSelectedPathAsToolTip();
    qCDebug(lcPortList) << "added" << absolute << "as" << currentText() << "and selected it";
}

QString TPortComboBox::SelectedPath() const {
    return currentIndex() < 0 ? QString() : currentData().toString();
}

QString TPortComboBox::ShownText() const {
    if (const auto* edit = dynamic_cast<const PortNameEdit*>(lineEdit()))
        return edit->shownText();
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // The label is drawn a pixel in from each side of the edit field.
    const QRect field =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    return elidedToWidth(currentText(), font(), field.width() - 2);
}

void TPortComboBox::showPopup() {
    FillPortList(this); // an adapter plugged in since the last look shows up now
    QComboBox::showPopup();
}

void TPortComboBox::paintEvent(QPaintEvent* event) {
    if (isEditable()) {
        QComboBox::paintEvent(event);
        return;
    }
    // As QComboBox paints itself, with the name elided to fit.
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    option.currentText = ShownText();
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

// The whole device path of the port the box shows (in a typed box, of the port its text names),
// with the adapter's description, if any, below it.
void TPortComboBox::showSelectedPathAsToolTip() {
    const int index = isEditable()
                          ? findText(currentText(), Qt::MatchFixedString | Qt::MatchCaseSensitive)
                          : currentIndex();
    if (index < 0) {
        setToolTip(QString());
        return;
    }
    QString tip = itemData(index).toString();
    if (const QString description = itemData(index, Qt::ToolTipRole).toString();
        !description.isEmpty())
        tip += QLatin1Char('\n') + description;
    setToolTip(tip);
}

void FillPortList(QComboBox* box) {
    QList<SerialPortEntry> ports = SerialPorts();
    auto* portBox = qobject_cast<TPortComboBox*>(box);
    if (portBox) {
        for (const QString& path : portBox->addedPaths_) {
            const QString name = SerialPortName(path);
            if (std::none_of(ports.begin(), ports.end(),
                             [&](const SerialPortEntry& p) { return p.path == path; }))
                ports.append({name, path, QString()});
        }
    }
    const bool firstFill = box->count() == 0;
    const QString selectedPath =
        box->currentIndex() >= 0 ? box->currentData().toString() : QString();
    const QString typed = box->isEditable() ? box->currentText() : QString();

    {
        const QSignalBlocker quiet(box); // a re-read is no choice of the user's
        box->clear();
        for (const SerialPortEntry& port : ports) {
            box->addItem(port.name, port.path);
            if (!port.tooltip.isEmpty())
                box->setItemData(box->count() - 1, port.tooltip, Qt::ToolTipRole);
        }
        if (firstFill || !selectedPath.isEmpty()) {
            const int kept = indexOfPath(box, selectedPath);
            box->setCurrentIndex(kept >= 0 ? kept : (box->count() > 0 ? 0 : -1));
        } else {
            box->setCurrentIndex(-1);
        }
        if (box->isEditable() && box->currentIndex() < 0)
            box->setEditText(typed);
    }
    if (portBox)
        portBox->showSelectedPathAsToolTip();
    qCDebug(lcPortList) << box->objectName() << "lists" << box->count() << "ports, selected"
                        << box->currentText();
}
