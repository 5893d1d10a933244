#pragma once
// LinkFailure: why the link to a printer failed, as a value. The printer session forms it from
// what its components said (the serial port's open failure and line state, the socket's error
// with its errno, the host look-up's kind) and hands it to the faces in its events; each face
// words it for its user from the kind (the window in Russian from its string table, krvctl in
// English), naming the port or host it asked for. Nobody parses a failure's text.
//
// It sits with the session because it carries the serial component's own account of a port
// that would not open (its kind and the device's owner, group and mode) and is formed where the
// serial port and the socket meet; both faces sit on the session.

#include <QString>
#include <optional>

#include "zcomm/Zcomm.h"

struct LinkFailure {
    enum class Kind {
        none,
        // The serial port would not open: openError says why (no device, busy, no rights ...).
        port_not_opened,
        // The TCP connection would not open, or broke.
        no_host,           // no host or no port given
        host_not_found,    // the name server knows no such host
        lookup_try_again,  // the name server did not answer: not "no such host", try again
        host_ipv6_only,    // the host has IPv6 addresses only; the printers speak IPv4
        lookup_failed,     // the look-up itself failed (systemText says how)
        lookup_timed_out,  // no answer to the host name look-up within the connect limit
        refused,           // nobody listens at that port (the printer is not there)
        timed_out,         // the connect went unanswered for the connect limit
        connection_failed, // any other failure of the connection (unreachable, reset ...)
        // On an open link, during an exchange.
        hung_up,        // the device went away: the serial line hung up (an adapter pulled,
                        // the far end of the line closed)
        closed_by_peer, // the printer closed its TCP connection
        held_off,       // bytes did not leave: the line was held off by flow control past the
                        // write's limit
        write_failed,   // the write failed for another reason (systemText says which)
        silent,         // nothing came back within the reply countdown
        no_reply,       // the device answers, but not as the printer does: what it sent
                        // within the reply limit was no reply
    };

    Kind kind = Kind::none;
    int systemError = 0; // the errno behind it, 0 when there is none
    QString systemText;  // the system's own words for it (strerror, a look-up's words), or empty
    // port_not_opened: the serial component's kind, and for access_denied who may use the device.
    TOpenError openError = open_ok;
    std::optional<TDeviceAccess> access;

    // The serial component's account of a port that would not open, as it gave it.
    TOpenFailure openFailure() const { return {openError, systemError, systemText, access}; }
    static LinkFailure ofOpen(const TOpenFailure& failure) {
        return {Kind::port_not_opened, failure.systemError, failure.systemMessage, failure.kind,
                failure.access};
    }
    static LinkFailure of(Kind kind, int systemError = 0, const QString& systemText = {}) {
        return {kind, systemError, systemText, open_ok, std::nullopt};
    }
};
