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

// Where the ",FLOW" of a serial name starts, or -1: at its last comma when what follows names a
// flow control (RTS/CTS has a '/' of its own) or stands after the last '/' (a comma in a
// directory's name is no flow: /tmp/a,b/pty).
qsizetype flowSuffixAt(const QString& name) {
    const qsizetype comma = name.lastIndexOf(kFlowSeparator);
    if (comma < 0)
        return -1;
    if (flowControlNamed(QStringView(name).mid(comma + 1)) ||
        comma > name.lastIndexOf(kPathSeparator))
        return comma;
    return -1;
}

// Where the "@BAUD" of a serial name without its flow starts, or -1: after the last '/' only.
qsizetype speedSuffixAt(const QString& name) {
    const qsizetype at = name.lastIndexOf(kSpeedSeparator);
    return at > name.lastIndexOf(kPathSeparator) ? at : -1;
}

// The port of a serial name: NAME or PATH without its "@BAUD" and ",FLOW".
QString portOf(QString name) {
    if (const qsizetype comma = flowSuffixAt(name); comma >= 0)
        name.truncate(comma);
    if (const qsizetype at = speedSuffixAt(name); at >= 0)
        name.truncate(at);
    return name;
}

// `text` is the whole target, for the error texts; `name` what follows the scheme, if any.
TargetParse parseSerial(const QString& text, QString name) {
    FlowControl flow = kFactoryFlowControl;
    if (const qsizetype comma = flowSuffixAt(name); comma >= 0) {
        const QString flowText = name.mid(comma + 1);
        const std::optional<FlowControl> named = flowControlNamed(flowText);
        if (!named)
            return QStringLiteral("target '%1': flow control '%2' is not one of %3")
                .arg(text, flowText, serialFlowList());
        flow = *named;
        name.truncate(comma);
    }
    int speed = kDefaultSerialSpeed;
    if (const qsizetype at = speedSuffixAt(name); at >= 0) {
        const QString speedText = name.mid(at + 1);
        const std::optional<int> parsed = parseDecimal(speedText);
        if (!parsed || !isListedSpeed(*parsed))
            return QStringLiteral("target '%1': speed '%2' is not one of %3")
                .arg(text, speedText, serialSpeedList());
        speed = *parsed;
        name.truncate(at);
    }
    if (name.isEmpty())
        return QStringLiteral("target '%1' names no serial port").arg(text);
    // A name with a '/' is a path as given (./link is opened where krvctl runs); a bare name is
    // a device of /dev, as the port list shows it.
    const QString device = name.contains(kPathSeparator) ? name : kDevicePrefix + name;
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

TargetParse parseTarget(const QString& text, const PortNames& listedPorts) {
    if (text.startsWith(kSerialScheme))
        return parseSerial(text, text.mid(kSerialScheme.size()));
    if (text.startsWith(kTcpScheme))
        return parseTcp(text);
    // A bare device path, as terminal programs take it: /dev/ttyUSB0, ./link@9600.
    const QString port = portOf(text);
    if (port.contains(kPathSeparator))
        return parseSerial(text, text);
    // A bare word is a port only when the port list shows it, whatever the current folder
    // holds: "ttyS0" is /dev/ttyS0 in every folder, a file there is ./ttyS0.
    if (!port.isEmpty() && listedPorts && listedPorts().contains(port))
        return parseSerial(text, text);
    return QStringLiteral("target '%1' is neither a port 'krvctl ports' lists, a device path, "
                          "serial:NAME[@BAUD][,FLOW] nor tcp:HOST[:PORT]")
        .arg(text);
}

QString targetText(const Target& target) {
    if (target.kind == TargetKind::Serial) {
        QString text =
            kSerialScheme + target.device + kSpeedSeparator + QString::number(target.speed);
        if (target.flow != kFactoryFlowControl)
            text += kFlowSeparator + QLatin1StringView(flowControlWord(target.flow));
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
    // The default first, then the handshakes from the most to the least the line does.
    constexpr FlowControl kListed[] = {kFactoryFlowControl, FlowControl::xon_xoff,
                                       FlowControl::none};
    static_assert(std::size(kListed) == kFlowControls.size());
    QStringList names;
    for (FlowControl flow : kListed)
        names << QLatin1StringView(flowControlWord(flow));
    return names.join(QStringLiteral(", "));
}

} // namespace krvctl
