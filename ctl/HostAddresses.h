#pragma once
// The hosts of flash's tcp targets, looked up before any printer is sent to its bootloader.
//
// getaddrinfo() cannot be interrupted and may wait for a name server for long, so every host is
// looked up at once, each on a worker thread of its own (zsocket/HostLookup.h). The calling
// thread runs an event loop meanwhile, so that Ctrl-C and SIGTERM are taken; the wait ends when
// every answer is in, when TZSocket::kConnectLimitMs has passed, or as soon as `stopped` holds,
// whichever comes first. A look-up still running then is abandoned and finishes on its own.
//
// The resolver is passed in: the command passes the system's (SystemHostLookup, the one
// getaddrinfo wrapper of the suite); a test passes one that never answers. The bootloader takes
// its frames over IPv4 only, so a host with IPv6 addresses alone is named as such, not as a host
// that was not found; a name server that did not answer is not a host that does not exist. Each
// problem is worded as every command words it (FailureText.h).

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "zsocket/HostLookup.h"

namespace krvctl {

struct HostAddress {
    std::optional<std::uint32_t> address; // the host's first IPv4 address, host byte order
    QString problem;                      // else why there is none, naming the host
};

// One entry per host, in the order given; nullopt when `stopped` held before every answer was
// in (the command was interrupted). A host with no answer in time has its problem like the
// others: "HOST: no answer to the host name look-up within 5 s".
std::optional<std::vector<HostAddress>> lookUpHosts(const QStringList& hosts,
                                                    const THostResolver& resolver,
                                                    const std::function<bool()>& stopped);

} // namespace krvctl
