// krvload-eth: programs a firmware image into a KRV-310 on the local network: the boot request
// over TCP, the bootloader exchange over UDP.
#include "loader/EthMain.h"
#include "toolkit/core/CommandLine.h"
#include "toolkit/widgets/Application.h"

namespace {

constexpr ProgramDescription kProgram{
    "krvload-eth",
    "Programs a firmware image (*.krvbin) into a KRV-310 receipt printer over Ethernet: the "
    "boot request over TCP, the blocks over UDP (replies to local port 62001).",
    false};

} // namespace

int main(int argc, char** argv) {
    return RunWindowedProgram(argc, argv, kProgram, QStringLiteral(":/icons/krvload-eth.svg"),
                              [](const ProgramOptions&) {
                                  loadeth::TForm1 form; // builds the wait box, hidden, with it
                                  form.show();
                                  return QApplication::exec();
                              });
}
