#pragma once
// krvctl's words for why a link failed: one wording for each failure, whichever command met it
// (info, get, set, factory, flash and its --verify), made from the failure's kind. Where
// the system has words for it they are the system's own ("Connection refused", never a
// Windows Sockets number); the host or port the user named is in the text where it helps.
//
//   a serial port that would not open  the serial component's line: "/dev/ttyUSB0: no such
//                                       device (No such file or directory). Check ..."
//   a host name                         "HOST: host not found", "HOST: the name server did not
//                                       answer (Temporary failure in name resolution): try
//                                       again later", "HOST: has IPv6 addresses only ...",
//                                       "HOST: no answer to the host name look-up within 5 s"
//   a TCP connect                       "Connection refused", "connection timed out after 5 s",
//                                       "No route to host"
//   an exchange                         "the printer does not answer", "the device answers, but
//                                       not as the printer does ...", "the line hung up: the
//                                       device went away ...",
//                                       "the printer closed the connection", "a request did not
//                                       leave whole (the line was held off past the write's
//                                       limit)"

#include <QString>

#include "ctl/Target.h"
#include "session/LinkFailure.h"
#include "zsocket/HostLookup.h"

namespace krvctl {

// The reason of a failure when the printer stayed silent to the end.
inline const QString kSilentReason = QStringLiteral("the printer does not answer");
// The reason when bytes came, but none that formed the reply: another device on the port (a
// modem, a GPS), a wrong line speed, a printer that does not speak this protocol.
inline const QString kNotPrinterReason =
    QStringLiteral("the device answers, but not as the printer does (what it sends is no reply)");

// Why a look-up of `host` found no IPv4 address (kind not `found`); systemText: the system's
// words for it, when it has them.
QString lookupFailureText(const QString& host, THostLookupKind kind, const QString& systemText);
// A look-up of `host` that had no answer within the socket's connect limit.
QString lookupTimedOutText(const QString& host);

// Why the link to `target` failed.
QString failureText(const LinkFailure& failure, const Target& target);

// A block of `set` ("set1", "set2") that did not leave whole, and why: "set2 did not leave whole
// (the line was held off past the write's limit): nothing more was sent".
QString writeFailureText(const QString& set, const LinkFailure& failure, const Target& target);

} // namespace krvctl
