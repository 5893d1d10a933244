/*
 * Builds the text that krvctl prints, either a single line of JSON or plain text for a terminal.
 * Most JSON reports start from commandObject() or eventObject(), gain the keys that apply to their
 * case, and end in compact(), which serialises them. Optional arguments decide which of the extra
 * keys appear. Plain tables and version texts pass through escapeControls() instead, and the
 * remaining helpers choose the output language and reword socket failures. The functions keep no
 * state between calls apart from one constant regular expression.
 */
#include "ctl/Report.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <algorithm>
#include <array>
#include <cmath>

#include "flash/FirmwareImage.h"
#include "printer/StringTable.h"
#include "zsocket/WinSockErrors.h"
#include "zsocket/Zsocket.h"

namespace krvctl {

namespace {

constexpr int kBitsPerByte = 8;
constexpr char16_t kDeleteCharacter = 0x7F; // DEL, then the C1 controls up to 9F
constexpr char16_t kLastC1Control = 0x9F;
constexpr int kColumnGap = 2; // spaces between the columns of a table
constexpr int kMsPerSecond = 1000;
constexpr int kPercent = 100;
constexpr double kRateDecimals = 10.0; // kbit/s to one decimal

// Qt keeps the keys of a QJsonObject sorted, so the order in which callers add theirs does not
// change the printed line.
QJsonObject commandObject(Command command, const Target& target) {
    return {{"command", commandName(command)}, {"target", targetText(target)}};
}

QJsonObject eventObject(const char* event, const Target& target) {
    return {{"event", QLatin1StringView(event)}, {"target", targetText(target)}};
}

QString setKind(bool userDefined) {
    return userDefined ? QStringLiteral("user") : QStringLiteral("factory");
}

// The differences, each with its two values under the names the command gives them.
QJsonArray differenceArray(const ProfileDiff& diff, const char* heldKey, const char* newKey) {
    // With no differences this stays an empty array, so the caller's key is still written, as [].
    // The first key takes printerValue and the second profileValue: a set report calls them
    // "printer" and "profile", a factory report "before" and "after".
    QJsonArray differences;
    for (const ProfileDifference& difference : diff.differences)
        differences.append(QJsonObject{{"field", difference.field},
                                       {QLatin1StringView(heldKey), difference.printerValue},
                                       {QLatin1StringView(newKey), difference.profileValue}});
    return differences;
}

// Goes by the two flags and not by the length of the difference list, so in setReport() "changed"
// is true exactly when "sets" has an entry.
bool anyDifference(const ProfileDiff& diff) {
    return diff.set1Differs || diff.set2Differs;
}

// The service page's texts in English, by their number in the string table.
struct EnglishWord {
    // serviceWord() searches by this number, so the rows may stand in any order.
    int textId;
    // Read as Latin-1 by serviceWord(), so a character outside that set would come out wrong.
    const char* text;
};
const EnglishWord kEnglishWords[] = {
    {text::kFirstGridLabelId + 0, "Model"},
    {text::kFirstGridLabelId + 1, "Maker"},
    {text::kFirstGridLabelId + 2, "Firmware version"},
    {text::kFirstGridLabelId + 3, "Serial number"},
    {text::kFirstGridLabelId + 4, "Parameter set 1"},
    {text::kFirstGridLabelId + 5, "Parameter set 2"},
    {text::kDrawerLabel, "Cash drawer"},
    {text::kClosed, "closed"},
    {text::kOpen, "open"},
    {text::kCoverLabel, "Paper compartment cover"},
    {text::kPrinterStateLabel, "Printer state"},
    {text::kError, "error"},
    {text::kNormal, "normal"},
    {text::kNearEndLabel, "Paper near-end sensor"},
    {text::kNearEnd, "near end"},
    {text::kPaperLabel, "Paper sensor"},
    {text::kPaperOut, "paper out"},
    {text::kFactoryText, "factory"},
    {text::kUserDefinedText, "user"},
};

} // namespace

QString compact(const QJsonObject& object) {
    const QString json = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    // Outside the strings JSON has no such characters: each one found is inside a string.
    QString escaped;
    escaped.reserve(json.size());
    for (QChar c : json) {
        if (c.unicode() >= kDeleteCharacter && c.unicode() <= kLastC1Control)
            escaped += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            escaped += c;
    }
    return escaped;
}

QString portsTable(const std::vector<PortEntry>& ports) {
    // Cells are escaped before they are measured: one control character prints as four, so widths
    // taken from the raw text would break the alignment.
    std::vector<std::array<QString, 3>> rows;
    std::array<qsizetype, 3> widths{};
    for (const PortEntry& port : ports) {
        rows.push_back({escapeControls(port.name), escapeControls(port.path),
                        escapeControls(port.description)});
        for (std::size_t column = 0; column < rows.back().size(); ++column)
            widths[column] = std::max(widths[column], rows.back()[column].size());
    }
    QString text;
    for (const auto& row : rows) {
        // With the names "ttyS0" and "ttyUSB0" the widest is 7, so each name is padded to 9 and
        // the path starts in the tenth column.
        QString line = row[0].leftJustified(widths[0] + kColumnGap) +
                       row[1].leftJustified(widths[1] + kColumnGap) + row[2];
        // A port without a description would otherwise end in the padding of its path column.
        while (line.endsWith(u' '))
            line.chop(1);
        text += line + u'\n';
    }
    return text;
}

// A port list has no target, so the object is built here without commandObject(). The texts go in
// unescaped, because escapeControls() would double the backslashes in the values that scripts read
// back.
QString portsReport(const std::vector<PortEntry>& ports) {
    QJsonArray list;
    for (const PortEntry& port : ports)
        list.append(QJsonObject{
            {"name", port.name}, {"path", port.path}, {"description", port.description}});
    return compact({{"command", commandName(Command::Ports)}, {"ports", list}});
}

QString infoReport(const Target& target, const PrinterInfo& info) {
    QJsonObject object = commandObject(Command::Info, target);
    object["identification"] = QJsonObject{{"model", info.model},
                                           {"maker", info.maker},
                                           {"firmware", info.firmware},
                                           {"serial_number", info.serialNumber}};
    object["status"] = QJsonObject{{"drawer_closed", info.status.drawerClosed},
                                   {"cover_open", info.status.coverOpen},
                                   {"error", info.status.error},
                                   {"paper_near_end", info.status.paperNearEnd},
                                   {"paper_out", info.status.paperOut}};
    // Each set is entered only if it was read, and the key is dropped when neither was. A script
    // can thus tell "not read" from "factory".
    QJsonObject sets;
    if (info.set1UserDefined)
        sets[setName(FactorySet::Set1)] = setKind(*info.set1UserDefined);
    if (info.set2UserDefined)
        sets[setName(FactorySet::Set2)] = setKind(*info.set2UserDefined);
    if (!sets.isEmpty())
        object["parameter_sets"] = sets;
    return compact(object);
}

QString setReport(const Target& target, const ProfileDiff& diff, bool dryRun,
                  const std::optional<Target>& newTarget) {
    QJsonObject object = commandObject(Command::Set, target);
    QJsonArray sets;
    if (diff.set1Differs)
        sets.append(setName(FactorySet::Set1));
    if (diff.set2Differs)
        sets.append(setName(FactorySet::Set2));
    // This key and the next three are written in every case, dry run or not; only "new_target"
    // depends on its argument.
    object["changed"] = anyDifference(diff);
    object["differences"] = differenceArray(diff, "printer", "profile");
    object["dry_run"] = dryRun;
    object["sets"] = sets;
    if (newTarget)
        object["new_target"] = targetText(*newTarget);
    return compact(object);
}

// Whatever is not Set1 is named "set2", so a further enum value would need its own case here.
QString setName(FactorySet set) {
    return set == FactorySet::Set1 ? QStringLiteral("set1") : QStringLiteral("set2");
}

QString factoryReport(const Target& target, FactorySet set, const ProfileDiff& diff,
                      const std::optional<Target>& newTarget) {
    QJsonObject object = commandObject(Command::Factory, target);
    object["changed"] = anyDifference(diff);
    object["differences"] = differenceArray(diff, "before", "after");
    object["set"] = setName(set);
    if (newTarget)
        object["new_target"] = targetText(*newTarget);
    return compact(object);
}

QString failureReport(Command command, const Target& target, const QString& reason) {
    QJsonObject object = commandObject(command, target);
    object["error"] = reason;
    return compact(object);
}

namespace {

QJsonObject reconnectObject(const ReconnectPlace& reconnect) {
    return {{"address", reconnect.address},
            {"factory", reconnect.factory},
            {"flow_control", QLatin1StringView(flowControlWord(reconnect.flow))},
            {"port", reconnect.port},
            {"speed", reconnect.speed}};
}

// Lists set 1 before set 2 whatever order the caller learned them in.
QJsonArray setNames(bool set1, bool set2) {
    QJsonArray sets;
    if (set1)
        sets.append(setName(FactorySet::Set1));
    if (set2)
        sets.append(setName(FactorySet::Set2));
    return sets;
}

} // namespace

// Extends the short failure object with what had already happened to the printer. Each optional
// part is tested before it is dereferenced, and an absent one leaves its key out.
QString failureReport(Command command, const Target& target, const QString& reason,
                      const DoneBeforeFailure& done,
                      const std::optional<ReconnectPlace>& reconnect) {
    QJsonObject object = commandObject(command, target);
    object["error"] = reason;
    if (reconnect)
        object["reconnect"] = reconnectObject(*reconnect);
    // Turns the list of verified sets into one yes or no per set, the form setNames() takes.
    const auto verified = [&](FactorySet set) {
        return std::find(done.verified.begin(), done.verified.end(), set) != done.verified.end();
    };
    // Written unconditionally: empty arrays say that no set went out whole before the failure.
    object["written"] =
        QJsonObject{{"differences", differenceArray(done.written, "printer", "profile")},
                    {"sets", setNames(done.written.set1Differs, done.written.set2Differs)},
                    {"verified", setNames(verified(FactorySet::Set1), verified(FactorySet::Set2))}};
    // Tests whether a count is held, not whether it is above zero, so 0 stored blocks is still
    // reported.
    if (done.set2Blocks)
        object["set2_blocks_stored"] = *done.set2Blocks;
    if (done.cut)
        object["printer_may_hold_part_of"] = setName(*done.cut);
    return compact(object);
}

QString flashStartedEvent(const Target& target, const QString& imageFile, int blockCount) {
    QJsonObject object = eventObject("started", target);
    object["image"] = imageFile;
    object["blocks"] = blockCount;
    return compact(object);
}

// For 100 of 300 blocks after 20000 ms, at 274 bytes a block: 33 percent; 100 * 274 * 8 / 20000 =
// 10.96, written as 11 kbit/s; and 20000 * 200 / 100 / 1000 = 40 seconds left.
QString flashProgressEvent(const Target& target, const FlashProgress& progress) {
    QJsonObject object = eventObject("progress", target);
    object["done"] = progress.done;
    object["total"] = progress.total;
    // The product is taken in 64 bits so that a large block count cannot overflow. The division
    // rounds down, so 100 appears only once done reaches total, and a total of 0 gives 0 instead
    // of a division by zero.
    object["percent"] =
        progress.total > 0 ? int(qint64(progress.done) * kPercent / progress.total) : 0;
    // Both values are divisors below: elapsedMs for the rate and done for the time left. Until
    // both are above zero the rate is 0 and the time left is null.
    const bool measured = progress.done > 0 && progress.elapsedMs > 0;
    // Bits per millisecond are kilobits per second.
    const double kbps = measured
                            ? double(qint64(progress.done) * krvload::kBlockBytes * kBitsPerByte) /
                                  double(progress.elapsedMs)
                            : 0.0;
    object["kbps"] = std::round(kbps * kRateDecimals) / kRateDecimals;
    if (measured) {
        // Held at zero so that a done count beyond the total cannot give a negative time.
        const qint64 blocksLeft = std::max(0, progress.total - progress.done);
        object["eta_s"] = qint64(std::llround(double(progress.elapsedMs) * double(blocksLeft) /
                                              double(progress.done) / kMsPerSecond));
    } else {
        object["eta_s"] = QJsonValue::Null;
    }
    return compact(object);
}

// Both texts go into one arg() call, which fills the two places in a single pass. With chained
// calls, a "%2" inside the printer's own version text would be taken for a place to fill.
QString versionsText(const FirmwareVersions& versions) {
    return QStringLiteral("before: %1, after: %2")
        .arg(versions.before ? escapeControls(*versions.before)
                             : QStringLiteral("unknown (no answer)"),
             escapeControls(versions.after));
}

QString flashDoneEvent(const Target& target, const std::optional<FirmwareVersions>& versions) {
    QJsonObject object = eventObject("done", target);
    // Without versions neither key is written. With them "firmware_before" is always there, as
    // null when the printer gave no answer before the flash.
    if (versions) {
        object["firmware_before"] =
            versions->before ? QJsonValue(*versions->before) : QJsonValue(QJsonValue::Null);
        object["firmware_after"] = versions->after;
    }
    return compact(object);
}

QString flashFailedEvent(const Target& target, const QString& reason, const QString& advice) {
    QJsonObject object = eventObject("failed", target);
    object["reason"] = reason;
    object["advice"] = advice;
    return compact(object);
}

// ---- plain output -------------------------------------------------------------------------------

Language languageOf(const QString& lcAll, const QString& lcMessages, const QString& lang) {
    // The first value that is not empty decides alone, even if it is not Russian: LC_ALL "C" with
    // LANG "ru_RU.UTF-8" gives English.
    for (const QString* value : {&lcAll, &lcMessages, &lang})
        if (!value->isEmpty())
            return value->startsWith(QLatin1StringView("ru")) ? Language::Russian
                                                              : Language::English;
    return Language::English;
}

// An unset variable reads as an empty string, so languageOf() passes over unset and empty ones
// alike.
Language languageFromEnvironment() {
    return languageOf(qEnvironmentVariable("LC_ALL"), qEnvironmentVariable("LC_MESSAGES"),
                      qEnvironmentVariable("LANG"));
}

QString serviceWord(int textId, Language language) {
    // A number without a row in kEnglishWords falls through to the string table's own text, so a
    // new label needs a row there to appear in English.
    if (language == Language::English)
        for (const EnglishWord& word : kEnglishWords)
            if (word.textId == textId)
                return QLatin1StringView(word.text);
    return LoadStr(textId);
}

// The result can be read back without doubt: a real ESC becomes \x1b, while a device that sends
// those four characters literally gets \\x1b. Line feeds are escaped too, so one text cannot
// spread over several lines. Escaping twice would double the backslashes again, so apply it once.
QString escapeControls(const QString& text) {
    QString escaped;
    escaped.reserve(text.size());
    for (QChar c : text) {
        if (c == u'\\')
            escaped += QLatin1StringView("\\\\");
        else if (c.category() == QChar::Other_Control) // C0, DEL and C1
            escaped += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            escaped += c;
    }
    return escaped;
}

QString tcpFailureText(const QString& sessionReason, const QString& host) {
    // The session's own words may stand before the socket's: "no link at ...: <socket text>".
    const qsizetype split = sessionReason.lastIndexOf(QLatin1StringView(": "));
    const QString prefix = split < 0 ? QString() : sessionReason.left(split + 2);
    const QString socketText = sessionReason.mid(prefix.size());
    // Captures the wording and the number in the closing parentheses, here "Connection refused"
    // and "10061". Being static, it is compiled once.
    static const QRegularExpression numbered(QStringLiteral("^(.*) \\((\\d+)\\)$"));
    const QRegularExpressionMatch match = numbered.match(socketText);
    const QString timedOut = QStringLiteral("connection timed out after %1 s")
                                 .arg(TZSocket::kConnectLimitMs / kMsPerSecond);
    // Without a number only the "no answer from " wording is recognised, as a timeout. Other
    // reasons go back whole, prefix included.
    if (!match.hasMatch())
        return socketText.startsWith(QLatin1StringView("no answer from ")) ? prefix + timedOut
                                                                           : sessionReason;
    // Several numbers share one wording, since the socket class has its own codes for a time limit
    // and an unknown host beside those of Windows Sockets.
    switch (match.captured(2).toInt()) {
    case kWsaEConnRefused:
        return prefix + QStringLiteral("Connection refused");
    case kWsaETimedOut:
    case TZSocket::kErrorTimeLimit:
        return prefix + timedOut;
    case TZSocket::kErrorHostNotFound:
    case kWsaHostNotFound:
    case kWsaTryAgain:
    case kWsaNoRecovery:
    case kWsaNoData:
        return prefix + QStringLiteral("host not found: %1").arg(host);
    default:
        // An unlisted number is dropped and the socket's own wording kept.
        return prefix + match.captured(1);
    }
}

} // namespace krvctl
