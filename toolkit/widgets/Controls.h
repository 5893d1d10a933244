#pragma once
// Factories for the windows' small controls. Each gives the control its name (the objectName
// that the windows, the docs and the tests share: "Edit7", "SpeedButton3") and its place; the
// windows then set only what is particular to them.

#include <QRect>
#include <QString>
#include <QStringList>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QToolButton;
class QWidget;

// A speed button: a flat button that never takes the keyboard focus, so clicking it leaves the
// focus where the user was typing.
QToolButton* makeSpeedButton(QWidget* parent, const char* name, const QString& text,
                             const QRect& geometry);

// name may be empty for a label nobody refers to.
QLabel* makeLabel(QWidget* parent, const char* name, const QString& text, const QRect& geometry);

// maxLength limits what the user can type; a value set by the program is shown whole.
QLineEdit* makeEdit(QWidget* parent, const char* name, const QRect& geometry, int maxLength);

QComboBox* makeCombo(QWidget* parent, const char* name, const QStringList& items,
                     const QRect& geometry);

QCheckBox* makeCheckBox(QWidget* parent, const char* name, const QString& text,
                        const QRect& geometry);
