// krvconfig: the KRV-310 configurator.
#include "configurator/Main.h"
#include "toolkit/core/CommandLine.h"
#include "toolkit/widgets/Application.h"
#include "zcomm/PortComboBox.h"
#include "zcomm/PortList.h"

namespace {

constexpr ProgramDescription kProgram{
    "krvconfig",
    "Reads and writes the identification, status and parameter sets of a KRV-310 receipt "
    "printer over RS-232 or TCP.",
    true};

// --port: the device joins the port list and the connection page shows the serial interface
// with it selected, ready for the connect button.
void selectPortGiven(TForm1& form, const QString& path) {
    if (auto* ports = qobject_cast<TPortComboBox*>(form.ComboBox2))
        ports->AddPort(path);
    form.ComboBox1->setCurrentIndex(TForm1::kSerialInterface);
    form.ComboBox1Change();
}

} // namespace

int main(int argc, char** argv) {
    return RunWindowedProgram(argc, argv, kProgram, QStringLiteral(":/icons/krvconfig.svg"),
                              [](const ProgramOptions& options) {
                                  RunGuarded([&] {
                                      TForm1 form;
                                      TApplication::CloseOnTerminationSignals(&form);
                                      if (!options.port.isEmpty())
                                          selectPortGiven(form, options.port);
                                      form.show();
                                      QApplication::exec();
                                  });
                                  return kExitOk; // the configurator ends with 0 once started
                              });
}
