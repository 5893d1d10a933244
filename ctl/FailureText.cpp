#include "ctl/FailureText.h"

#include "zsocket/Zsocket.h"

namespace krvctl {

namespace {

using Kind = LinkFailure::Kind;

constexpr int kConnectLimitSeconds = TZSocket::kConnectLimitSeconds;

// " (words)" after a phrase of ours, when the system had words for it.
QString systemWords(const LinkFailure& failure) {
    return failure.systemText.isEmpty() ? QString()
                                        : QStringLiteral(" (%1)").arg(failure.systemText);
}

bool isLineFailure(Kind kind) {
    return kind == Kind::hung_up || kind == Kind::held_off || kind == Kind::write_failed;
}

// Why the serial line stopped carrying bytes: a hang-up, a hold by flow control, a failed write.
QString lineCause(const LinkFailure& failure) {
    switch (failure.kind) {
    case Kind::hung_up:
        // The kind says it all: the system's "Input/output error" would add nothing.
        return QStringLiteral("the line hung up: the device went away, pulled out or closed at "
                              "the far end");
    case Kind::held_off:
        return QStringLiteral("the line was held off past the write's limit");
    default:
        return QStringLiteral("the write failed") + systemWords(failure);
    }
}

QString connectFailureText(const LinkFailure& failure) {
    switch (failure.kind) {
    case Kind::refused:
        return failure.systemText.isEmpty() ? QStringLiteral("Connection refused")
                                            : failure.systemText;
    case Kind::timed_out:
        return QStringLiteral("connection timed out after %1 s").arg(kConnectLimitSeconds);
    case Kind::no_host:
        return QStringLiteral("no host or port to connect to");
    default:
        return failure.systemText.isEmpty() ? QStringLiteral("the connection failed")
                                            : failure.systemText;
    }
}

} // namespace

QString lookupFailureText(const QString& host, THostLookupKind kind, const QString& systemText) {
    switch (kind) {
    case THostLookupKind::not_found:
    case THostLookupKind::found:
        break;
    case THostLookupKind::try_again:
        return QStringLiteral("%1: the name server did not answer%2: try again later")
            .arg(host, systemText.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(systemText));
    case THostLookupKind::ipv6_only:
        return QStringLiteral("%1: has IPv6 addresses only; printers are reached over IPv4: name "
                              "its IPv4 address")
            .arg(host);
    case THostLookupKind::failed:
        return QStringLiteral("%1: cannot look the host up: %2").arg(host, systemText);
    }
    return QStringLiteral("%1: host not found").arg(host);
}

QString lookupTimedOutText(const QString& host) {
    return QStringLiteral("%1: no answer to the host name look-up within %2 s")
        .arg(host)
        .arg(kConnectLimitSeconds);
}

QString failureText(const LinkFailure& failure, const Target& target) {
    switch (failure.kind) {
    case Kind::none:
        return {};
    case Kind::port_not_opened:
        return describeOpenFailure(failure.openFailure(), target.device.toLocal8Bit());
    case Kind::host_not_found:
        return lookupFailureText(target.host, THostLookupKind::not_found, failure.systemText);
    case Kind::lookup_try_again:
        return lookupFailureText(target.host, THostLookupKind::try_again, failure.systemText);
    case Kind::host_ipv6_only:
        return lookupFailureText(target.host, THostLookupKind::ipv6_only, failure.systemText);
    case Kind::lookup_failed:
        return lookupFailureText(target.host, THostLookupKind::failed, failure.systemText);
    case Kind::lookup_timed_out:
        return lookupTimedOutText(target.host);
    case Kind::no_host:
    case Kind::refused:
    case Kind::timed_out:
    case Kind::connection_failed:
        return connectFailureText(failure);
    case Kind::silent:
        return kSilentReason;
    case Kind::no_reply:
        return kNotPrinterReason;
    case Kind::closed_by_peer:
        return QStringLiteral("the printer closed the connection");
    case Kind::hung_up:
        return lineCause(failure);
    case Kind::held_off:
    case Kind::write_failed:
        return QStringLiteral("a request did not leave whole (%1)").arg(lineCause(failure));
    }
    return {};
}

QString writeFailureText(const QString& set, const LinkFailure& failure, const Target& target) {
    // Over TCP the connection's own failure (a reset) says why.
    return QStringLiteral("%1 did not leave whole (%2): nothing more was sent")
        .arg(set, isLineFailure(failure.kind) ? lineCause(failure) : failureText(failure, target));
}

} // namespace krvctl
