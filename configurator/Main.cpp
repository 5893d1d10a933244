#include "Main.h"

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
    setObjectName("Form1");
    setWindowTitle(QStringLiteral("KRV-310 Конфигуратор (v.1.01)"));
}
