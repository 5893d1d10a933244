// comm_hold <device>: opens <device> through TZComm, as the programs open a printer's port, and
// holds it until it is killed or its standard input ends. Prints "held" once the port is open
// (exit 1, with the reason on stderr, when it cannot be opened), so that a test knows when to
// kill it.

#include "zcomm/Zcomm.h"

#include <QCoreApplication>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    QCoreApplication application(argc, argv);
    TZComm port;
    port.Port = argv[1];
    port.BaudRate = 115200;
    if (!port.OpenConnection()) {
        std::fprintf(stderr, "%s\n",
                     qPrintable(describeOpenFailure(port.LastOpenError(), port.Port)));
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    port.CloseConnection();
    return 0;
}
