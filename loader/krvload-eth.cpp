// krvload-eth: the KRV-310 firmware loader. Its flashing procedure is not built yet: the
// program only opens its window.
#include <QWidget>

#include "Application.h"

int main(int argc, char** argv) {
    TApplication app(argc, argv);
    app.setApplicationName("krvload-eth");
    QWidget form;
    form.setObjectName("Form1");
    form.setWindowTitle("krvload-eth");
    form.show();
    return app.exec();
}
