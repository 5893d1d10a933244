/*
 * Paints a slider's selection band and stacks a group box's radio buttons. The band's end is
 * stored as given and limited to the slider's range only when painted, so a later range change
 * needs no correction here. Button ids equal positions in the button list, which ties reading the
 * choice to setting it.
 */
#include "configurator/settings/Controls.h"

#include <QButtonGroup>
#include <QPainter>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionSlider>

TTrackBar::TTrackBar(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    setTickPosition(QSlider::NoTicks);
}

void TTrackBar::SetSelEnd(int selEnd) {
    if (selEnd_ == selEnd)
        return;
    selEnd_ = selEnd;
    update();
}

void TTrackBar::paintEvent(QPaintEvent* event) {
    QSlider::paintEvent(event);
    if (selEnd_ <= minimum())
        return;
    // The selection band runs under the groove from the lower end to SelEnd, as far as the
    // range reaches.
    QStyleOptionSlider option;
    initStyleOption(&option);
    const QRect groove =
        style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
    const QRect handle =
        style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
    // The handle's centre travels the groove less one handle width, so the band starts half a
    // handle in and ends under the centre: with range 0 to 10 and span 200, SelEnd 5 gives 100.
    const int span = groove.width() - handle.width();
    const int end =
        QStyle::sliderPositionFromValue(minimum(), maximum(), std::min(selEnd_, maximum()), span);
    QPainter painter(this);
    // Keeps the two-pixel band inside the widget when the groove lies near its bottom.
    const int y = std::min(height() - 2, groove.bottom() + 2);
    painter.fillRect(QRect(groove.left() + handle.width() / 2, y, end, 2),
                     palette().color(QPalette::Highlight));
}

TRadioGroup::TRadioGroup(const QString& caption, const QStringList& items, QWidget* parent)
    : QGroupBox(caption, parent), group_(new QButtonGroup(this)) {
    for (int i = 0; i < items.size(); ++i) {
        auto* button = new QRadioButton(items[i], this);
        group_->addButton(button, i);
        buttons_.push_back(button);
    }
    placeItems();
}

int TRadioGroup::ItemIndex() const {
    return group_->checkedId();
}

// An index outside the items, not just -1, clears the choice.
void TRadioGroup::SetItemIndex(int index) {
    if (index >= 0 && index < ItemCount()) {
        buttons_[std::size_t(index)]->setChecked(true);
        return;
    }
    // An exclusive group keeps one button checked; clearing the choice needs it relaxed.
    group_->setExclusive(false);
    for (QRadioButton* button : buttons_)
        button->setChecked(false);
    group_->setExclusive(true);
}

void TRadioGroup::resizeEvent(QResizeEvent* event) {
    QGroupBox::resizeEvent(event);
    placeItems();
}

void TRadioGroup::placeItems() {
    // Items share the space under the caption in equal rows, as the radio group lays them out.
    constexpr int kCaptionHeight = 16;
    constexpr int kSideMargin = 8;
    // Without items the row height below would divide by zero.
    if (buttons_.empty())
        return;
    // A height of 64 with two items gives (64 - 16 - 4) / 2 = 22, so buttons start at 16 and 38,
    // each 20 high.
    const int rowHeight = std::max(18, (height() - kCaptionHeight - 4) / ItemCount());
    for (int i = 0; i < ItemCount(); ++i)
        buttons_[std::size_t(i)]->setGeometry(kSideMargin, kCaptionHeight + i * rowHeight,
                                              width() - 2 * kSideMargin, std::min(rowHeight, 20));
}
