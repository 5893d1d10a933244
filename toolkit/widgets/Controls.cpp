/*
 * Each factory constructs its control with the parent, passes it through named() for the steps
 * they share, and then applies what its own type needs. A non-null parent owns the control from
 * then on, so the pointer handed back is for use, not for deletion.
 */
#include "toolkit/widgets/Controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

namespace {

template <typename Control>
Control* named(Control* control, const char* name, const QRect& geometry) {
    // With a null or empty name the control keeps Qt's default, an empty object name.
    if (name && *name)
        control->setObjectName(QString::fromLatin1(name));
    control->setGeometry(geometry);
    return control;
}

} // namespace

QToolButton* makeSpeedButton(QWidget* parent, const char* name, const QString& text,
                             const QRect& geometry) {
    auto* button = named(new QToolButton(parent), name, geometry);
    button->setText(text);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

QLabel* makeLabel(QWidget* parent, const char* name, const QString& text, const QRect& geometry) {
    return named(new QLabel(text, parent), name, geometry);
}

QLineEdit* makeEdit(QWidget* parent, const char* name, const QRect& geometry, int maxLength) {
    auto* edit = named(new QLineEdit(parent), name, geometry);
    edit->setMaxLength(maxLength);
    return edit;
}

QComboBox* makeCombo(QWidget* parent, const char* name, const QStringList& items,
                     const QRect& geometry) {
    auto* combo = named(new QComboBox(parent), name, geometry);
    // Qt makes the first item current when items enter an empty combo box, so a non-empty list
    // starts at index 0.
    combo->addItems(items);
    return combo;
}

QCheckBox* makeCheckBox(QWidget* parent, const char* name, const QString& text,
                        const QRect& geometry) {
    return named(new QCheckBox(text, parent), name, geometry);
}
