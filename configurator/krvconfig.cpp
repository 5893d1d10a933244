// krvconfig: the KRV-310 configurator.
#include "toolkit/widgets/Application.h"
#include "configurator/Main.h"

int main(int argc, char** argv) {
    TApplication app(argc, argv);
    app.setApplicationName("krvconfig");
    RunGuarded([&] {
        TForm1 form;
        TApplication::CloseOnTerminationSignals(&form);
        form.show();
        app.exec();
    });
    return 0; // the configurator ends with 0 in every case
}
