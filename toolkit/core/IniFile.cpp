#include "toolkit/core/IniFile.h"

#include <QFile>
#include <QLoggingCategory>
#include <QStringList>
#include <optional>

#include "toolkit/core/Files.h"
#include "toolkit/core/StrToInt.h"

Q_LOGGING_CATEGORY(lcIniFile, "krv.inifile", QtWarningMsg)

namespace {

const QByteArray kUtf8ByteOrderMark("\xEF\xBB\xBF");

// The file as lines without their endings, and what is needed to write it back alike.
struct IniText {
    QStringList lines;
    QString lineEnd = QStringLiteral("\n");
    bool byteOrderMark = false;
};

// A missing file is an empty text; nullopt means a file is there that cannot be read (a folder,
// no rights), which a write must not replace.
std::optional<IniText> loadText(const QString& fileName) {
    IniText text;
    QFile file(fileName);
    if (!file.exists())
        return text;
    if (!file.open(QIODevice::ReadOnly)) {
        qCDebug(lcIniFile) << "cannot read" << fileName << file.errorString();
        return std::nullopt;
    }
    QByteArray bytes = file.readAll();
    if (bytes.startsWith(kUtf8ByteOrderMark)) {
        text.byteOrderMark = true;
        bytes.remove(0, kUtf8ByteOrderMark.size());
    }
    if (bytes.isEmpty())
        return text;
    text.lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    if (text.lines.last().isEmpty()) // the file's last line ended in a line break
        text.lines.removeLast();
    if (!text.lines.isEmpty() && text.lines.first().endsWith(QLatin1Char('\r')))
        text.lineEnd = QStringLiteral("\r\n");
    for (QString& line : text.lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    }
    return text;
}

// Replaces the file whole (files::saveWhole): on a full disk or past a size limit the old file
// stays as it was. Returns why it failed, empty on success.
QString saveText(const QString& fileName, const IniText& text) {
    QByteArray bytes = text.byteOrderMark ? kUtf8ByteOrderMark : QByteArray();
    for (const QString& line : text.lines)
        bytes += (line + text.lineEnd).toUtf8();
    const QString error = files::saveWhole(fileName, bytes, 0666);
    if (!error.isEmpty())
        qCWarning(lcIniFile) << "cannot write" << fileName << error;
    return error;
}

bool sameName(const QString& a, const QString& b) {
    return QString::compare(a, b, Qt::CaseInsensitive) == 0;
}

// The name of a section header line ("[ CONFIG ]" gives "CONFIG"), or nullopt for other lines.
std::optional<QString> sectionName(const QString& line) {
    const QString trimmed = line.trimmed();
    if (!trimmed.startsWith(QLatin1Char('[')))
        return std::nullopt;
    const qsizetype close = trimmed.indexOf(QLatin1Char(']'));
    return trimmed.mid(1, close < 0 ? -1 : close - 1).trimmed();
}

// Where "=" splits an entry line, or -1 for a comment or any other line.
qsizetype entrySplit(const QString& line) {
    if (line.trimmed().startsWith(QLatin1Char(';')))
        return -1;
    return line.indexOf(QLatin1Char('='));
}

QString entryKey(const QString& line) {
    return line.left(entrySplit(line)).trimmed();
}

// The lines of one section: its header and the index just past its last line.
struct SectionSpan {
    qsizetype header = -1;
    qsizetype end = -1;
};

std::optional<SectionSpan> findSection(const QStringList& lines, const QString& section) {
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const std::optional<QString> name = sectionName(lines[i]);
        if (!name || !sameName(*name, section))
            continue;
        qsizetype end = i + 1;
        while (end < lines.size() && !sectionName(lines[end]))
            ++end;
        return SectionSpan{i, end};
    }
    return std::nullopt;
}

// The line of key's entry within the section, or -1.
qsizetype findEntry(const QStringList& lines, SectionSpan span, const QString& key) {
    for (qsizetype i = span.header + 1; i < span.end; ++i) {
        if (entrySplit(lines[i]) >= 0 && sameName(entryKey(lines[i]), key))
            return i;
    }
    return -1;
}

// The line after the section's last entry (after its header when it has none), so that
// comments and blank lines that lead into the next section stay in front of it.
qsizetype endOfEntries(const QStringList& lines, SectionSpan span) {
    qsizetype after = span.header + 1;
    for (qsizetype i = span.header + 1; i < span.end; ++i) {
        if (entrySplit(lines[i]) >= 0)
            after = i + 1;
    }
    return after;
}

bool hasLineBreak(const QString& text) {
    return text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'));
}

// Names and values that the one-line format could not give back as they were written: a key
// line must not read as a comment or a section header.
bool storable(const QString& section, const QString& key, const QString& value) {
    const QString name = key.trimmed();
    return !hasLineBreak(section) && !hasLineBreak(name) && !hasLineBreak(value) &&
           !section.contains(QLatin1Char(']')) && !name.isEmpty() &&
           !name.contains(QLatin1Char('=')) && !name.startsWith(QLatin1Char(';')) &&
           !name.startsWith(QLatin1Char('['));
}

// Sets the entry in the file's text and writes the file back. Returns why that failed (the file
// cannot be read, or cannot be written), empty on success.
QString writeEntry(const QString& fileName, const QString& section, const QString& key,
                   const QString& value) {
    std::optional<IniText> text = loadText(fileName);
    if (!text)
        return QStringLiteral("cannot be read");
    QStringList& lines = text->lines;
    if (const std::optional<SectionSpan> span = findSection(lines, section)) {
        const qsizetype line = findEntry(lines, *span, key);
        if (line >= 0)
            lines[line] = entryKey(lines[line]) + QLatin1Char('=') + value;
        else
            lines.insert(endOfEntries(lines, *span), key + QLatin1Char('=') + value);
    } else {
        lines << QLatin1Char('[') + section + QLatin1Char(']') << key + QLatin1Char('=') + value;
    }
    return saveText(fileName, *text);
}

} // namespace

TIniFile::TIniFile(const QString& fileName) : fileName_(fileName) {}

QString TIniFile::ReadString(const QString& section, const QString& key,
                             const QString& defaultValue) const {
    const std::optional<IniText> text = loadText(fileName_);
    if (!text)
        return defaultValue;
    const std::optional<SectionSpan> span = findSection(text->lines, section.trimmed());
    if (!span)
        return defaultValue;
    const qsizetype line = findEntry(text->lines, *span, key.trimmed());
    if (line < 0)
        return defaultValue;
    return text->lines[line].mid(entrySplit(text->lines[line]) + 1).trimmed();
}

int TIniFile::ReadInteger(const QString& section, const QString& key, int defaultValue) const {
    return TryStrToInt(ReadString(section, key, QString())).value_or(defaultValue);
}

bool TIniFile::WriteString(const QString& section, const QString& key, const QString& value) {
    errorReason_ = storable(section, key, value)
                       ? writeEntry(fileName_, section.trimmed(), key.trimmed(), value)
                       : QStringLiteral("not storable in this format");
    if (errorReason_.isEmpty())
        return true;
    errorString_ = QStringLiteral("Unable to write to %1").arg(fileName_);
    return false;
}
