// ports_hold <port>: takes a snapshot, detaches <port> and holds it, as krvconfig does while it
// is connected, until it is killed or its standard input ends. Prints "held" once the detach
// is done, so that a test knows when to kill it.

#include "queues/PortsPrinters.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    CPortsPrinters printers(false);
    printers.DetachPrinters(argv[1]);
    std::printf("held\n");
    std::fflush(stdout);
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    printers.RestorePrinters(argv[1]);
    return 0;
}
