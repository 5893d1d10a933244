/*
 * Does the arithmetic and the wording of a printer scan, without opening a port or a socket
 * itself. One part turns an address or network into a range of hosts and works out how long a
 * sweep over the serial speeds may wait for replies. The other part writes links, found printers,
 * misses, progress and the summary, as JSON through compact() or as plain text. Device texts in
 * the plain table and the miss lines go through escapeControls(). The functions share constants
 * but no changing state.
 */
#include "ctl/Scan.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>
#include <algorithm>
#include <array>
#include <cmath>

#include "ctl/Report.h"
#include "ctl/Target.h"
#include "printer/Identification.h"
#include "printer/Records.h"

namespace krvctl {

namespace {

constexpr int kAddressBits = 32;
constexpr int kPointToPointPrefix = 31; // both addresses are hosts (no network, no broadcast)
constexpr int kColumnGap = 2;
constexpr double kSecondsDecimals = 100.0;

constexpr int kOctets = 4;
constexpr int kOctetBits = 8;
constexpr int kOctetMax = 255;

// "192.168.0.1" as a number; only four decimal octets count.
std::optional<quint32> dottedValue(const QString& text) {
    const QStringList octets = text.split(u'.');
    if (octets.size() != kOctets)
        return std::nullopt;
    quint32 value = 0;
    for (const QString& octet : octets) {
        bool ok = false;
        const int number = octet.toInt(&ok);
        // toInt() alone would let a sign through, so each character must also be a digit. An empty
        // octet, as in "10.0.0.", fails as well. Leading zeros are read as decimal: "010" is 10.
        if (!ok || octet.isEmpty() ||
            !std::all_of(octet.begin(), octet.end(), [](QChar c) { return c.isDigit(); }) ||
            number > kOctetMax)
            return std::nullopt;
        value = value << kOctetBits | quint32(number);
    }
    return value;
}

// Two decimals for the JSON output: 1.237 becomes 1.24.
double roundedSeconds(double seconds) {
    return std::round(seconds * kSecondsDecimals) / kSecondsDecimals;
}

} // namespace

std::vector<int> serialSweepSpeeds() {
    std::vector<int> speeds;
    for (const char* item : kSpeedItems)
        speeds.push_back(QByteArray(item).toInt());
    // The list already starts with the factory speed and goes on from fastest to slowest.
    return speeds;
}

// Rounds up, so the result is never shorter than the time on the line: a product of 9601 at rate
// 9600 gives (9601 + 9599) / 9600 = 2. The product is taken in 64 bits, and a speed below 1 counts
// as 1 to avoid a division by zero.
int lineMs(int speed, int bytes) {
    const qint64 rate = std::max(speed, 1);
    return int((qint64(bytes) * kLineMsBitsPerByte + rate - 1) / rate);
}

// The command and its reply follow each other on the line, so their bytes are added before the
// time is worked out; the fixed slack comes on top.
int modelWaitMs(int speed) {
    return lineMs(speed, printer::kCommandSize + kModelReplyBytes) + kModelReplySlackMs;
}

// Sums the waits of a sweep in which no speed gets an answer. It follows the speed list, so a
// speed added there lengthens the bound by itself.
int serialSweepBoundMs() {
    int total = 0;
    for (int speed : serialSweepSpeeds())
        total += modelWaitMs(speed);
    return total;
}

// One unprintable character is enough to reject the whole text, and so is an empty reply; spaces
// are accepted.
bool isModelText(const QString& text) {
    return !text.isEmpty() &&
           std::all_of(text.begin(), text.end(), [](QChar c) { return c.isPrint(); });
}

std::variant<HostRange, QString> parseNetwork(const QString& text) {
    const qsizetype slash = text.indexOf(u'/');
    const QString addressText = slash < 0 ? text : text.left(slash);
    int prefix = kAddressBits;
    if (slash >= 0) {
        bool ok = false;
        const QString prefixText = text.mid(slash + 1);
        prefix = prefixText.toInt(&ok);
        // The empty test must come before front(), which needs at least one character. The digit
        // test turns away a sign that toInt() would accept.
        if (!ok || prefixText.isEmpty() || !prefixText.front().isDigit() || prefix < 0 ||
            prefix > kAddressBits)
            return QStringLiteral("'%1': the prefix after '/' must be 0..32").arg(text);
    }
    const std::optional<quint32> address = dottedValue(addressText);
    if (!address)
        return QStringLiteral("'%1' is not an IPv4 address or network (192.168.0.0/24)").arg(text);
    // Checked after the address, so the text placed first holds no percent sign that the second
    // arg() could mistake for its place.
    if (prefix < kWidestScanPrefix)
        return QStringLiteral("'%1' is wider than /%2").arg(text).arg(kWidestScanPrefix);
    // Shifting a 32-bit value by 32 is undefined in C++, so prefix 0 gets its mask separately. The
    // size below is 64 bits wide because 2^32 would not fit in 32.
    const quint32 mask = prefix == 0 ? 0 : ~quint32(0) << (kAddressBits - prefix);
    const quint32 network = *address & mask;
    const quint64 size = quint64(1) << (kAddressBits - prefix);
    if (prefix >= kPointToPointPrefix)
        return HostRange{network, quint32(size)};
    // Leaves out the first address, the network itself, and the last, its broadcast address.
    return HostRange{network + 1, quint32(size - 2)};
}

QString dottedAddress(quint32 address) {
    // The leading :: selects the global function of the same name, which takes the octets, and not
    // this one.
    return ::dottedAddress(octetsOfAddress(address));
}

QString serialTargetText(const QString& device, int speed, std::optional<quint32> flowCode) {
    Target target;
    target.device = device;
    target.speed = speed;
    // A code that flowControlOfCode() does not know falls back to the factory flow control. With
    // no code at all, the target keeps the default it was created with.
    if (flowCode)
        target.flow = flowControlOfCode(*flowCode).value_or(kFactoryFlowControl);
    return targetText(target);
}

QString tcpTargetText(const QString& host, int port) {
    // The default port is left out, so the shortest form of the target is printed.
    if (port == kDefaultPrinterTcpPort)
        return QStringLiteral("tcp:%1").arg(host);
    return QStringLiteral("tcp:%1:%2").arg(host).arg(port);
}

QString printerTable(const std::vector<FoundPrinter>& printers) {
    // The headings are the first row, so they count towards the column widths, and an empty list
    // still prints them.
    std::vector<std::array<QString, 4>> rows{{"LINK", "MODEL", "FIRMWARE", "SERIAL"}};
    for (const FoundPrinter& printer : printers)
        rows.push_back({escapeControls(printer.link), escapeControls(printer.model),
                        escapeControls(printer.firmware), escapeControls(printer.serialNumber)});
    std::array<qsizetype, 4> widths{};
    for (const auto& row : rows)
        for (std::size_t column = 0; column < row.size(); ++column)
            widths[column] = std::max(widths[column], row[column].size());
    QString text;
    for (const auto& row : rows) {
        QString line;
        // Stops before the last column, which is appended unpadded so that lines carry no trailing
        // fill.
        for (std::size_t column = 0; column + 1 < row.size(); ++column)
            line += row[column].leftJustified(widths[column] + kColumnGap);
        text += line + row.back() + u'\n';
    }
    return text;
}

QString printerJson(const FoundPrinter& printer) {
    return compact({{"firmware", printer.firmware},
                    {"link", printer.link},
                    {"maker", printer.maker},
                    {"model", printer.model},
                    {"serial_number", printer.serialNumber}});
}

QString summaryJson(const QString& scanKind, const ScanSummary& summary,
                    const std::vector<ScanMiss>& misses) {
    QJsonObject object{{"bootloader", summary.bootloader},
                       {"busy", summary.busy},
                       {"denied", summary.denied},
                       {"errors", summary.errors},
                       {"found", summary.found},
                       {"not_printer", summary.notPrinter},
                       {"refused", summary.refused},
                       {"seconds", roundedSeconds(summary.seconds)},
                       {"silent", summary.silent},
                       {"summary", scanKind},
                       {"tried", summary.tried}};
    // The counts above are written even when zero, but "misses" appears only when there is one to
    // list.
    if (!misses.empty()) {
        QJsonArray list;
        for (const ScanMiss& miss : misses)
            list.append(
                QJsonObject{{"reason", miss.reason}, {"result", miss.result}, {"what", miss.what}});
        object.insert("misses", list);
    }
    return compact(object);
}

QString summaryLine(const ScanSummary& summary) {
    QString text = QStringLiteral("%1 tried, %2 found").arg(summary.tried).arg(summary.found);
    const std::pair<int, const char*> counts[] = {{summary.busy, "busy"},
                                                  {summary.denied, "not permitted"},
                                                  {summary.errors, "failed"},
                                                  {summary.notPrinter, "not a printer"},
                                                  {summary.bootloader, "in a bootloader"},
                                                  {summary.silent, "silent"},
                                                  {summary.refused, "refused"}};
    for (const auto& [count, name] : counts)
        if (count > 0)
            text += QStringLiteral(", %1 %2").arg(count).arg(QLatin1StringView(name));
    return text + QStringLiteral(" in %1 s").arg(summary.seconds, 0, 'f', 1);
}

// Compares the raw texts and escapes the joined line once at the end; escaping the parts first and
// then the line would double their backslashes.
QString missLine(const ScanMiss& miss) {
    // The reasons of a failed open already name the port.
    const QString line = miss.reason.contains(miss.what)
                             ? miss.reason
                             : miss.what + QStringLiteral(": ") + miss.reason;
    return escapeControls(line);
}

// Carries "event" and "scan" where the closing object has "summary", so a script can tell the two
// apart by their keys.
QString progressJson(const QString& scanKind, const ScanProgress& progress) {
    return compact({{"done", progress.done},
                    {"event", "progress"},
                    {"found", progress.found},
                    {"scan", scanKind},
                    {"seconds", roundedSeconds(progress.seconds)},
                    {"total", progress.total}});
}

// Holds numbers only, so it needs no escaping, and it adds no line end of its own.
QString progressLine(const ScanProgress& progress) {
    return QStringLiteral("scanning: %1/%2, %3 found")
        .arg(progress.done)
        .arg(progress.total)
        .arg(progress.found);
}

} // namespace krvctl
