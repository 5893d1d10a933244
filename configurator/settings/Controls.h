#pragma once
// Two controls of the settings pages that Qt has no exact counterpart for.
//
// TTrackBar: a horizontal slider with the track bar's vocabulary. Position, Min and Max as on a
// slider (setting Max below the position moves the position down, which is a change like any
// other: valueChanged is emitted); SelEnd marks the end of the selection range, drawn as a band
// under the groove from Min to SelEnd.
//
// TRadioGroup: a captioned group box holding one radio button per item, stacked top to bottom.
// ItemIndex is the checked item, -1 when none is; SetItemIndex(-1) clears the choice.

#include <QGroupBox>
#include <QSlider>
#include <QStringList>
#include <vector>

class QButtonGroup;
class QRadioButton;

class TTrackBar : public QSlider {
    Q_OBJECT
public:
    explicit TTrackBar(QWidget* parent = nullptr);

    int Position() const { return value(); }
    void SetPosition(int position) { setValue(position); }
    int Min() const { return minimum(); }
    int Max() const { return maximum(); }
    void SetMax(int max) { setMaximum(max); }

    int SelEnd() const { return selEnd_; }
    void SetSelEnd(int selEnd);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int selEnd_ = 0;
};

class TRadioGroup : public QGroupBox {
    Q_OBJECT
public:
    TRadioGroup(const QString& caption, const QStringList& items, QWidget* parent = nullptr);

    int ItemIndex() const;
    void SetItemIndex(int index);
    QRadioButton* Item(int index) const { return buttons_.at(std::size_t(index)); }
    int ItemCount() const { return int(buttons_.size()); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeItems();

    QButtonGroup* group_;
    std::vector<QRadioButton*> buttons_;
};
