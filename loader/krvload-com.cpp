// krvload-com: programs a firmware image into a KRV-310 through its bootloader over RS-232.
#include "toolkit/widgets/Application.h"
#include "loader/ComMain.h"

int main(int argc, char** argv) {
    TApplication app(argc, argv);
    app.setApplicationName("krvload-com");
    loadcom::TForm1 form; // builds the wait box, hidden, with it
    form.show();
    return app.exec();
}
