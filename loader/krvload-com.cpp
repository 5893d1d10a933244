// krvload-com: programs a firmware image into a KRV-310 through its bootloader over RS-232.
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
    return RunWindowedProgram(argc, argv, kProgram, QStringLiteral(":/icons/krvload-com.svg"),
                              [](const ProgramOptions& options) {
                                  loadcom::TForm1 form; // builds the wait box, hidden, with it
                                  // Done before the form is shown, so a port given on the command
                                  // line is already in the list when the window appears; with no
                                  // port given the list stays as the form built it.
                                  if (!options.port.isEmpty()) {
                                      if (auto* ports =
                                              qobject_cast<TPortComboBox*>(form.ComboBox1))
                                          ports->AddPort(options.port);
                                  }
                                  form.show();
                                  // The event loop runs inside the lambda because the form is a
                                  // local: it must outlive the loop, and it is destroyed once exec
                                  // returns.
                                  return QApplication::exec();
                              });
}
