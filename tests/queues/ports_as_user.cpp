// ports_as_user <user> <port>: takes a snapshot and detaches <port> as <user>, the way krvconfig
// runs for an operator without printer administration rights. Started as root, it gives up root
// before it touches CUPS, then prints what the object recorded:
//   entry=<0|1> detached=<0|1> paused=<queue,queue,...>
// Exit 0 when it ran, 2 on bad arguments, 77 when it could not become <user>.

#include "queues/PortsPrinters.h"

#include <cstdio>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    const passwd* user = ::getpwnam(argv[1]);
    if (!user)
        return 2;
    if (::setgroups(0, nullptr) != 0 || ::setgid(user->pw_gid) != 0 ||
        ::setuid(user->pw_uid) != 0 || ::getuid() == 0)
        return 77;

    const std::string port = argv[2];
    CPortsPrinters printers(false);
    printers.DetachPrinters(port);

    const auto entry = printers.Ports().find(port);
    const bool found = entry != printers.Ports().end();
    std::string paused;
    if (found)
        for (const std::string& name : entry->second.pausedNames)
            paused += (paused.empty() ? "" : ",") + name;
    std::printf("entry=%d detached=%d paused=%s\n", found ? 1 : 0,
                found && entry->second.detached ? 1 : 0, paused.c_str());
    return 0;
}
