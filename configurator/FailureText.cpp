/*
 * Turns a LinkFailure into the text shown as the detail of a failure box. failureDetail picks the
 * way: a port that did not open goes through portText, which sorts by openError, and other kinds
 * go through textIdOf to a string-table number. Whatever text results is then joined with the
 * system's own words, if there are any.
 */
#include "configurator/FailureText.h"

#include "printer/StringTable.h"
#include "zsocket/Zsocket.h"

namespace {

using Kind = LinkFailure::Kind;

// Two endings follow the same first sentence: advice to join the group when DialoutWouldHelp says
// so, otherwise the device's owner, group and mode. The second ending reads failure.access, so it
// has to be set by then.
QString withDeviceAccess(const LinkFailure& failure, const QString& where) {
    const QString text = LoadStr(text::kNoAccessText).arg(where);
    if (DialoutWouldHelp(failure.access))
        return text + u' ' + LoadStr(text::kJoinDialoutText);
    // One arg call with three values fills the places in a single pass, so a percent sign in a
    // name is not taken for a place.
    return text + u' ' +
           LoadStr(text::kDeviceOwnerText)
               .arg(failure.access->owner, failure.access->group, failure.access->mode);
}

QString portText(const LinkFailure& failure, const QString& where) {
    switch (failure.openError) {
    case no_device:
        return LoadStr(text::kNoDeviceText).arg(where);
    case port_busy:
        return LoadStr(text::kPortBusyText).arg(where);
    case access_denied:
        return withDeviceAccess(failure, where);
    case settings_refused:
        return LoadStr(text::kSettingsRefusedText).arg(where);
    case thread_failed:
        return LoadStr(text::kThreadFailedText).arg(where);
    case open_ok:
    case open_failed:
        break;
    }
    return LoadStr(text::kOpenFailedText).arg(where);
}

// 0 means that the kind has no text here. port_not_opened is among those because failureDetail
// sends it to portText before asking.
int textIdOf(Kind kind) {
    switch (kind) {
    case Kind::host_not_found:
        return text::kHostNotFoundText;
    case Kind::lookup_try_again:
        return text::kNameServerSilentText;
    case Kind::host_ipv6_only:
        return text::kIpv6OnlyText;
    case Kind::lookup_failed:
        return text::kLookupFailedText;
    case Kind::lookup_timed_out:
        return text::kLookupTimedOutText;
    case Kind::refused:
        return text::kRefusedText;
    case Kind::timed_out:
        return text::kConnectTimedOutText;
    case Kind::connection_failed:
        return text::kConnectionFailedText;
    case Kind::no_host:
        return text::kNoHostText;
    case Kind::hung_up:
        return text::kHungUpText;
    case Kind::closed_by_peer:
        return text::kPeerClosedText;
    case Kind::held_off:
        return text::kHeldOffText;
    case Kind::write_failed:
        return text::kWriteFailedText;
    case Kind::no_reply:
        return text::kNoReplyText;
    case Kind::none:
    case Kind::port_not_opened:
    case Kind::silent:
        break;
    }
    return 0;
}

} // namespace

QString failureDetail(const LinkFailure& failure, const QString& where) {
    QString detail;
    if (failure.kind == Kind::port_not_opened)
        detail = portText(failure, where);
    else if (const int id = textIdOf(failure.kind); id != 0)
        // The texts without a place for the port or the limit take none (and the port's name,
        // put in last, is never looked at for places).
        detail =
            LoadStr(id)
                .replace(QLatin1StringView("%2"), QString::number(TZSocket::kConnectLimitSeconds))
                .replace(QLatin1StringView("%1"), where);
    if (failure.systemText.isEmpty())
        return detail;
    // With no text of ours the system's words stand alone, without an empty line above them. When
    // both are empty, the early return has already given an empty string.
    return detail.isEmpty() ? failure.systemText : detail + u'\n' + failure.systemText;
}
