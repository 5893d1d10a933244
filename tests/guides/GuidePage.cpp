/*
 * Turns the Markdown of a guide page into a list of items in page order: the commands a reader is
 * told to run and the contents of other code blocks. One pass over the lines collects paragraphs,
 * whose inline code is searched when they end, and hands fenced or indented blocks over to be
 * split into commands or kept as one piece of content. Whether text counts as a command is judged
 * by its first word once leading variable assignments are dropped. Items carry page lines counted
 * from 1, while the loops index from 0, hence the small offsets.
 */
#include "GuidePage.h"

#include <QRegularExpression>
#include <algorithm>

namespace {

// The suite's own programs, as a page names them bare or by a path (build/bin/krvctl).
const QStringList kSuitePrograms = {"krvctl", "krvsim", "krvconfig", "krvload-com", "krvload-eth"};
// The system's programs a page has its reader run in inline code.
const QStringList kInlinePrograms = {"sudo",
                                     "bash",
                                     "sh",
                                     "cmake",
                                     "ls",
                                     "man",
                                     "cupsenable",
                                     "cupsdisable",
                                     "apt",
                                     "apt-get",
                                     "ansible-playbook",
                                     "lpadmin",
                                     "nft",
                                     "ufw",
                                     "systemctl",
                                     "udevadm"};

constexpr int kCodeIndent = 4; // columns past the text that make an indented code block
// A program and two arguments: with fewer, inline code names a command or an option
// (`krvctl get`, `krvctl --help`, `sudo -E`) rather than giving a command line.
constexpr int kInlineCommandWords = 3;

// Counts spaces only, so a line that starts with a tab has indent 0.
int indentOf(const QString& line) {
    int columns = 0;
    while (columns < line.size() && line.at(columns) == u' ')
        ++columns;
    return columns;
}

bool isBlank(const QString& line) {
    return line.trimmed().isEmpty();
}

// Where the text of a list item starts ("1. ", "- "); -1 for a line that starts none. Inside a
// paragraph (not after a blank line, not in a list) only a bullet or "1." starts a list, as
// in CommonMark: "62002. Each printer" at the start of a line is text.
int listItemTextColumn(const QString& line, bool paragraphGoesOn) {
    static const QRegularExpression item(QStringLiteral(R"(^\s*(?:[-*+]|(\d+)[.)])\s+)"));
    const QRegularExpressionMatch match = item.match(line);
    if (!match.hasMatch() || (paragraphGoesOn && match.hasCaptured(1) && match.captured(1) != u'1'))
        return -1;
    // The match covers the indent, the marker and the spaces after it, so its length is the text's
    // column: "- x" gives 2, "10. x" gives 4.
    return int(match.capturedLength(0));
}

bool isFence(const QString& line) {
    return line.trimmed().startsWith(QStringLiteral("```"));
}

// A program's name (lower case: krvctl, for, sudo) or a path to one (build/bin/krvsim).
bool looksLikeProgram(const QString& word) {
    static const QRegularExpression name(QStringLiteral("^[a-z0-9][a-z0-9_.+-]*$"));
    static const QRegularExpression path(QStringLiteral(R"(^[\w.~+-]*(/[\w.+-]+)+$)"));
    return name.match(word).hasMatch() || path.match(word).hasMatch();
}

bool isInlineCommand(const QString& code) {
    const QStringList words = commandWords(code);
    if (words.size() < kInlineCommandWords || code.contains(u'…') ||
        code.contains(QStringLiteral("...")))
        return false;
    const QString& first = words.first();
    // The last path section lets build/bin/krvctl match as krvctl; the system's programs have to
    // be written bare or under a /bin/ folder.
    return kSuitePrograms.contains(first.section(u'/', -1)) ||
           first.contains(QStringLiteral("/bin/")) || kInlinePrograms.contains(first);
}

// Splits off the page's note: a "#" that starts a word outside quotes and escapes.
PageCommand commandFrom(int line, const QString& written) {
    PageCommand command;
    command.line = line;
    // A null quote means outside quotes; otherwise it holds the character that will close them.
    QChar quote;
    for (qsizetype at = 0; at < written.size(); ++at) {
        const QChar c = written.at(at);
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
            else if (c == u'\\' && quote == u'"')
                ++at;
        } else if (c == u'\\') {
            ++at;
        } else if (c == u'\'' || c == u'"') {
            quote = c;
        } else if (c == u'#' && (at == 0 || written.at(at - 1).isSpace())) {
            // "krvctl get # read it" gives the text "krvctl get" and the note "read it". In "a#b"
            // the "#" follows no space and stays in the text.
            command.text = written.left(at).trimmed();
            command.note = written.mid(at + 1).trimmed();
            return command;
        }
    }
    command.text = written.trimmed();
    return command;
}

ContentKind contentKindOf(const QString& firstLine, const QString& fenceInfo) {
    static const QRegularExpression yamlKey(QStringLiteral(R"(^[\w.-]+:(\s|$))"));
    if (fenceInfo == QLatin1StringView("yaml") || fenceInfo == QLatin1StringView("yml"))
        return ContentKind::Yaml;
    if (fenceInfo == QLatin1StringView("ini") || firstLine.startsWith(u'['))
        return ContentKind::Ini;
    if (firstLine.startsWith(u'<'))
        return ContentKind::Directives;
    if (fenceInfo == QLatin1StringView("json") || firstLine.startsWith(u'{'))
        return ContentKind::Json;
    if (yamlKey.match(firstLine).hasMatch())
        return ContentKind::Yaml;
    return ContentKind::Text;
}

// A code block starting on page line `line` (from 1): its commands or its content.
void readBlock(int line, const QStringList& lines, const QString& fenceInfo,
               QList<PageItem>& items) {
    qsizetype first = 0;
    while (first < lines.size() && isBlank(lines.at(first)))
        ++first;
    if (first == lines.size())
        return;
    // A single "$ " prompt makes the whole block a terminal session, in which lines without a
    // prompt are output rather than commands.
    const bool terminal = std::any_of(lines.begin(), lines.end(), [](const QString& l) {
        return l.startsWith(QStringLiteral("$ "));
    });
    if (terminal) {
        for (qsizetype at = first; at < lines.size(); ++at) {
            const QString& l = lines.at(at);
            if (l.startsWith(QStringLiteral("$ "))) {
                PageCommand command = commandFrom(line + int(at), l.mid(2));
                command.prompted = true;
                items << command;
            } else if (!items.isEmpty() && std::holds_alternative<PageCommand>(items.last()) &&
                       !isBlank(l)) {
                std::get<PageCommand>(items.last()).shown << l.trimmed();
            }
        }
        return;
    }
    const QStringList firstWords = commandWords(lines.at(first));
    // The first line that isn't blank decides for the whole block. With assignments dropped,
    // "LANG=C krvctl get" is judged by krvctl; a line of assignments alone leaves no word and
    // makes the block content.
    if (firstWords.isEmpty() || !looksLikeProgram(firstWords.first())) {
        PageContent content;
        content.line = line + int(first);
        content.kind = contentKindOf(lines.at(first).trimmed(), fenceInfo);
        content.text = lines.mid(first).join(u'\n') + u'\n';
        items << content;
        return;
    }
    for (qsizetype at = first; at < lines.size(); ++at) {
        if (isBlank(lines.at(at)))
            continue;
        // The inner loop moves `at` past the continued lines, so the first one is kept to report
        // the command where it starts. The backslashes and line breaks stay in the text;
        // commandKey folds them.
        const qsizetype start = at;
        QString written = lines.at(at);
        while (written.endsWith(u'\\') && at + 1 < lines.size())
            written += u'\n' + lines.at(++at);
        items << commandFrom(line + int(start), written);
    }
}

// The inline commands of a paragraph that starts on page line `line`.
void readInlineCode(int line, const QString& paragraph, QList<PageItem>& items) {
    static const QRegularExpression span(QStringLiteral("`([^`]+)`"));
    for (const QRegularExpressionMatch& match : span.globalMatch(paragraph)) {
        // A span may run over a line break of the paragraph, so it is folded to one line before it
        // is judged.
        const QString code = oneLine(match.captured(1));
        if (!isInlineCommand(code))
            continue;
        PageCommand command;
        command.line = line + int(paragraph.left(match.capturedStart()).count(u'\n'));
        command.text = code;
        command.inlineCode = true;
        items << command;
    }
}

} // namespace

QString oneLine(const QString& text) {
    return text.simplified();
}

QStringList commandWords(const QString& text) {
    static const QRegularExpression assignment(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*="));
    // Splits at spaces without regard to quotes, so a quoted argument with a space counts as two
    // words. The result can be empty.
    QStringList words = oneLine(text).split(u' ', Qt::SkipEmptyParts);
    while (!words.isEmpty() && assignment.match(words.first()).hasMatch())
        words.removeFirst();
    return words;
}

// Gives a command continued over several lines the same key as when it is written on one. The note
// is not part of the key.
QString commandKey(const PageCommand& command) {
    QString text = command.text;
    return oneLine(text.replace(QStringLiteral("\\\n"), QStringLiteral(" ")));
}

QList<PageItem> readGuidePage(const QString& markdown) {
    const QStringList lines = markdown.split(u'\n');
    QList<PageItem> items;
    QString paragraph;
    int paragraphLine = 0;
    // Has to run before a fenced block is read, or the paragraph's commands would land after the
    // block's. An empty paragraph adds nothing.
    const auto endParagraph = [&] {
        readInlineCode(paragraphLine, paragraph, items);
        paragraph.clear();
    };
    int textColumn = 0; // where the text that a code block is indented past starts
    bool afterBlank = true;
    bool inList = false;
    for (qsizetype at = 0; at < lines.size(); ++at) {
        const QString& l = lines.at(at);
        if (isFence(l)) {
            endParagraph();
            const QString info = l.trimmed().mid(3).trimmed();
            const int fenceIndent = indentOf(l);
            // The fence at index `at` is page line at + 1, so the block's text starts on at + 2.
            const int start = int(at) + 2;
            QStringList block;
            // Ends on the closing fence, which the outer loop then steps over; an unclosed block
            // runs to the end of the page. Lines lose at most the fence's own indent, so a block
            // inside a list item comes out flush.
            for (++at; at < lines.size() && !isFence(lines.at(at)); ++at)
                block << lines.at(at).mid(qMin(fenceIndent, indentOf(lines.at(at))));
            readBlock(start, block, info, items);
            afterBlank = false;
            continue;
        }
        if (isBlank(l)) {
            endParagraph();
            afterBlank = true;
            continue;
        }
        const int codeColumn = textColumn + kCodeIndent;
        // An indented line straight under a paragraph only continues it; code needs a blank line
        // before it. After "1. " the text column is 3, so code starts at column 7.
        if (afterBlank && indentOf(l) >= codeColumn) {
            QStringList block;
            qsizetype end = at;
            while (end < lines.size() &&
                   (isBlank(lines.at(end)) || indentOf(lines.at(end)) >= codeColumn))
                block << lines.at(end++).mid(codeColumn);
            // Blank lines inside the block stay, but trailing ones are dropped and left for the
            // outer loop, which sets afterBlank from them.
            while (!block.isEmpty() && isBlank(block.last()))
                block.removeLast();
            readBlock(int(at) + 1, block, QString(), items);
            // One less than the block's size, because the outer loop adds the last step.
            at += block.size() - 1;
            afterBlank = false;
            continue;
        }
        const int itemColumn = listItemTextColumn(l, !afterBlank && !inList);
        // A wrapped line keeps the column of the text it continues; only a new item or a line
        // after a blank one sets it.
        if (itemColumn >= 0 || afterBlank)
            textColumn = itemColumn >= 0 ? itemColumn : indentOf(l);
        // Blank lines and indented paragraphs don't end a list; an unindented line after a blank
        // one does, unless it starts an item.
        if (itemColumn >= 0)
            inList = true;
        else if (afterBlank && indentOf(l) == 0)
            inList = false;
        if (paragraph.isEmpty())
            paragraphLine = int(at) + 1;
        paragraph += l + u'\n';
        afterBlank = false;
    }
    // The last paragraph may have no blank line or fence after it to end it.
    endParagraph();
    return items;
}
