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

bool isListedSpeed(int speed) {
    for (const char* item : kSpeedItems)
        if (QString::fromLatin1(item).toInt() == speed)
            return true;
    return false;
}

// Digits only: no sign, no blanks, no "0x", nothing a script could mean differently.
std::optional<int> parseDecimal(const QString& text) {
    if (text.isEmpty() || text.size() > 9)
        return std::nullopt;
    for (QChar c : text)
        if (!c.isDigit() || c.unicode() > u'9')
            return std::nullopt;
    return text.toInt();
}

TargetParse parseSerial(const QString& text) {
    QString name = text.mid(kSerialScheme.size());
    int speed = kDefaultSerialSpeed;
    const qsizetype at = name.lastIndexOf(kSpeedSeparator);
    if (at >= 0) {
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
    const QString device = name.startsWith(u'/') ? name : kDevicePrefix + name;
    return Target{TargetKind::Serial, device, speed, {}, 0};
}

TargetParse parseTcp(const QString& text) {
    QString host = text.mid(kTcpScheme.size());
    int port = kDefaultPrinterTcpPort;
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
    if (text.startsWith(kSerialScheme))
        return parseSerial(text);
    if (text.startsWith(kTcpScheme))
        return parseTcp(text);
    return QStringLiteral("target '%1' is neither serial:NAME[@BAUD] nor tcp:HOST[:PORT]")
        .arg(text);
}

QString targetText(const Target& target) {
    if (target.kind == TargetKind::Serial)
        return kSerialScheme + target.device + kSpeedSeparator + QString::number(target.speed);
    return kTcpScheme + target.host + kPortSeparator + QString::number(target.port);
}

QString serialSpeedList() {
    QStringList speeds;
    for (const char* item : kSpeedItems)
        speeds << QString::fromLatin1(item);
    return speeds.join(QStringLiteral(", "));
}

} // namespace krvctl
