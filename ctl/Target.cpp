/*
 * Converts between the text form of a target and a Target value. parseTarget chooses a branch by
 * prefix or by the presence of a '/', and parseSerial or parseTcp then cuts the optional parts off
 * the right end before checking what remains. Each returns a Target or an error text quoting the
 * whole input. targetText goes the other way, and the two list functions supply the accepted
 * choices for the error texts. No mutable state is shared.
 */
#include "ctl/Target.h"

#include <QStringList>
#include <optional>

#include "printer/Records.h"

namespace krvctl {

namespace {

const QString kSerialScheme = QStringLiteral("serial:");
const QString kTcpScheme = QStringLiteral("tcp:");
const QString kDevicePrefix = QStringLiteral("/dev/");
constexpr QChar kSpeedSeparator = u'@';
constexpr QChar kPortSeparator = u':';
constexpr QChar kFlowSeparator = u',';
constexpr QChar kPathSeparator = u'/';

struct FlowName {
    SerialFlow flow;
    QLatin1StringView name;
};
// The order matters: serialFlowList prints it as it stands, and flowName falls back to the first
// entry for a value not in the table.
const FlowName kFlowNames[] = {
    {SerialFlow::RtsCts, QLatin1StringView("rtscts")},
    {SerialFlow::XonXoff, QLatin1StringView("xonxoff")},
    {SerialFlow::None, QLatin1StringView("none")},
};

// The match is exact and case-sensitive, so "RTSCTS" gives nullopt.
std::optional<SerialFlow> flowNamed(const QString& name) {
    for (const FlowName& entry : kFlowNames)
        if (entry.name == name)
            return entry.flow;
    return std::nullopt;
}

QLatin1StringView flowName(SerialFlow flow) {
    for (const FlowName& entry : kFlowNames)
        if (entry.flow == flow)
            return entry.name;
    return kFlowNames[0].name;
}

bool isListedSpeed(int speed) {
    for (const char* item : kSpeedItems)
        if (QString::fromLatin1(item).toInt() == speed)
            return true;
    return false;
}

// Digits only: no sign, no blanks, no "0x", nothing a script could mean differently.
std::optional<int> parseDecimal(const QString& text) {
    // Nine digits at most (999999999) fit a 32-bit int, so toInt below cannot overflow. Leading
    // zeros pass: "0080" is 80.
    if (text.isEmpty() || text.size() > 9)
        return std::nullopt;
    // isDigit also accepts the digits of other scripts; their codes lie above '9', which the
    // second test refuses.
    for (QChar c : text)
        if (!c.isDigit() || c.unicode() > u'9')
            return std::nullopt;
    return text.toInt();
}

// `text` is the whole target, for the error texts; `name` what follows the scheme, if any.
TargetParse parseSerial(const QString& text, QString name) {
    SerialFlow flow = SerialFlow::RtsCts;
    const qsizetype comma = name.lastIndexOf(kFlowSeparator);
    // The flow is cut off before the speed because it stands last: "ttyUSB0@9600,none" leaves
    // "ttyUSB0@9600". A comma before the last '/' belongs to the path, as in "/tmp/a,b/link".
    if (comma >= 0 && comma > name.lastIndexOf(kPathSeparator)) {
        const QString flowText = name.mid(comma + 1);
        const std::optional<SerialFlow> named = flowNamed(flowText);
        // One arg call fills all three places in a single pass, so a "%2" typed in the target
        // stays as typed.
        if (!named)
            return QStringLiteral("target '%1': flow control '%2' is not one of %3")
                .arg(text, flowText, serialFlowList());
        flow = *named;
        name.truncate(comma);
    }
    int speed = kDefaultSerialSpeed;
    const qsizetype at = name.lastIndexOf(kSpeedSeparator);
    if (at >= 0 && at > name.lastIndexOf(kPathSeparator)) {
        const QString speedText = name.mid(at + 1);
        const std::optional<int> parsed = parseDecimal(speedText);
        if (!parsed || !isListedSpeed(*parsed))
            return QStringLiteral("target '%1': speed '%2' is not one of %3")
                .arg(text, speedText, serialSpeedList());
        speed = *parsed;
        name.truncate(at);
    }
    // Tested only after both suffixes are gone, so "serial:@9600" ends here too.
    if (name.isEmpty())
        return QStringLiteral("target '%1' names no serial port").arg(text);
    // A name with a '/' is a path as given (./link is opened where krvctl runs); a bare name is
    // a device of /dev, as the port list shows it.
    const QString device = name.contains(kPathSeparator) ? name : kDevicePrefix + name;
    // The tcp fields keep their empty values, so operator== on two serial targets depends on the
    // serial fields alone.
    Target target{TargetKind::Serial, device, speed, {}, 0};
    target.flow = flow;
    return target;
}

TargetParse parseTcp(const QString& text) {
    QString host = text.mid(kTcpScheme.size());
    // The printer speaks IPv4 only (set 2 holds a four-octet address): an IPv6 address, in
    // brackets or bare, is named as such rather than misread as HOST:PORT.
    if (host.startsWith(u'[') || host.count(kPortSeparator) > 1)
        return QStringLiteral("target '%1': an IPv6 address; printers are reached over IPv4 only: "
                              "name its IPv4 address")
            .arg(text);
    int port = kDefaultPrinterTcpPort;
    // At most one colon is left after the check above. With "host:" the port text is empty, which
    // parseDecimal refuses: a trailing colon does not mean the default port.
    const qsizetype colon = host.indexOf(kPortSeparator);
    if (colon >= 0) {
        const QString portText = host.mid(colon + 1);
        const std::optional<int> parsed = parseDecimal(portText);
        if (!parsed || *parsed < kMinTcpPort || *parsed > kMaxTcpPort)
            return QStringLiteral("target '%1': port '%2' is not a number %3..%4")
                .arg(text, portText)
                .arg(kMinTcpPort)
                .arg(kMaxTcpPort);
        port = *parsed;
        host.truncate(colon);
    }
    if (host.isEmpty())
        return QStringLiteral("target '%1' names no host").arg(text);
    return Target{TargetKind::Tcp, {}, 0, host, port};
}

} // namespace

TargetParse parseTarget(const QString& text) {
    // Schemes are tested before the '/', so "serial:/dev/ttyUSB0" loses its prefix first. A bare
    // "ttyUSB0" matches no branch and is refused.
    if (text.startsWith(kSerialScheme))
        return parseSerial(text, text.mid(kSerialScheme.size()));
    if (text.startsWith(kTcpScheme))
        return parseTcp(text);
    // A bare device path, as terminal programs take it: /dev/ttyUSB0, ./link@9600.
    if (text.contains(kPathSeparator))
        return parseSerial(text, text);
    return QStringLiteral("target '%1' is neither a device path, serial:NAME[@BAUD][,FLOW] nor "
                          "tcp:HOST[:PORT]")
        .arg(text);
}

QString targetText(const Target& target) {
    if (target.kind == TargetKind::Serial) {
        // Speed goes before flow, the order parseSerial expects when it cuts from the right.
        QString text =
            kSerialScheme + target.device + kSpeedSeparator + QString::number(target.speed);
        if (target.flow != SerialFlow::RtsCts)
            text += kFlowSeparator + flowName(target.flow);
        return text;
    }
    return kTcpScheme + target.host + kPortSeparator + QString::number(target.port);
}

QString serialSpeedList() {
    QStringList speeds;
    // The items keep the order of kSpeedItems; nothing is sorted here.
    for (const char* item : kSpeedItems)
        speeds << QString::fromLatin1(item);
    return speeds.join(QStringLiteral(", "));
}

QString serialFlowList() {
    QStringList names;
    for (const FlowName& entry : kFlowNames)
        names << entry.name;
    return names.join(QStringLiteral(", "));
}

} // namespace krvctl
