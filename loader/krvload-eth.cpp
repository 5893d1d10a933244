// krvload-eth: programs a firmware image into a KRV-310 on the local network: the boot request
// over TCP, the bootloader exchange over UDP.
#include "toolkit/widgets/Application.h"
#include "loader/EthMain.h"

int main(int argc, char** argv) {
    TApplication app(argc, argv);
    app.setApplicationName("krvload-eth");
    loadeth::TForm1 form; // builds the wait box, hidden, with it
    form.show();
    return app.exec();
}
