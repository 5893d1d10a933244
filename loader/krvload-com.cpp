// krvload-com: programs a firmware image into a KRV-310 through its bootloader over RS-232.
#include <QIcon>

#include "loader/ComMain.h"
#include "toolkit/core/CommandLine.h"
#include "toolkit/widgets/Application.h"
#include "zcomm/PortComboBox.h"
#include "zcomm/PortList.h"

namespace {

constexpr ProgramDescription kProgram{
    "krvload-com",
    "Programs a firmware image (*.krvbin) into a KRV-310 receipt printer through its "
    "bootloader over RS-232 (115200 bit/s, 8N1).",
    true};

} // namespace

int main(int argc, char** argv) {
    ProgramOptions options;
    if (const auto status = ParseProgramCommandLine(argc, argv, kProgram, options))
        return *status;
    TApplication app(argc, argv);
    StartProgram(kProgram, options);
    app.setWindowIcon(QIcon(QStringLiteral(":/icons/krvload-com.svg")));
    loadcom::TForm1 form; // builds the wait box, hidden, with it
    if (!options.port.isEmpty()) {
        if (auto* ports = qobject_cast<TPortComboBox*>(form.ComboBox1))
            ports->AddPort(options.port);
    }
    form.show();
    return app.exec();
}
