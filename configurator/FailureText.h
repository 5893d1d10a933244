#pragma once
// The window's words for why a link failed, for the detail of its boxes: Russian texts of the
// string table, made from the failure's kind and naming the port or the printer's address, and
// after them, on a line of their own, the system's own words for the error when it has them
// ("No such file or directory"). Silence needs no detail: the box's text says it.

#include <QString>

#include "session/LinkFailure.h"

// `where` is the device path of a serial port, or the printer's host for a look-up and
// "host:port" for a connection (the caller knows which link it opened).
QString failureDetail(const LinkFailure& failure, const QString& where);
