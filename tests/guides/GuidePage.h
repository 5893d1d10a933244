#pragma once
// A guide page (Markdown) read the way its reader follows it: the commands it has him type, in
// page order, and the blocks that are the contents of a file rather than commands.
//
// The rules, so that a page can be written for them:
//  - A code block is a ``` fence, or lines indented four columns past the text they follow
//    (past a list item's text, inside a list), after a blank line.
//  - A block with lines that start "$ " is a terminal: those lines are the commands, the lines
//    under each are what it printed ("..." standing for any lines).
//  - Any other block is commands when its first word (after any NAME=value) looks like a
//    program: a lower-case name (krvctl, for, sudo) or a path (build/bin/krvsim). Each line is
//    then one command; a trailing "\" continues it on the next line.
//  - In a command, a "#" that starts a word outside quotes begins the page's note on it.
//  - Every other block is a file's contents, told by its first line: an INI profile
//    ("[section]"), a cupsd.conf-style directive block ("<Limit …>"), JSON ("{"), a YAML
//    document ("key:", or a yaml fence), else plain text (a syntax, a play's output).
//  - Inline code in the text is a command when its first word is one of the suite's programs
//    (also as a path: build/bin/krvctl), a program of a build's bin/ folder, or one of the
//    system's programs the pages have a reader run (see kInlinePrograms), when it has
//    arguments, and when it elides nothing ("…" or "...": the shorthand of a command that is
//    written out elsewhere). Inline code that only names something (`krvctl`, `--json`,
//    `print_width`) is text.

#include <QList>
#include <QString>
#include <QStringList>
#include <variant>

struct PageCommand {
    int line = 0;          // where it starts on the page, from 1
    QString text;          // as the shell takes it (a continued line keeps its "\" and line break)
    QString note;          // the page's trailing note, without its "#"
    QStringList shown;     // the lines a "$ " command is shown printing
    bool prompted = false; // written after "$ "
    bool inlineCode = false; // from the text's inline code, not from a block
};

enum class ContentKind { Ini, Directives, Json, Yaml, Text };

struct PageContent {
    int line = 0; // the block's first line on the page, from 1
    ContentKind kind = ContentKind::Text;
    QString text; // the block's lines, without the indentation that made it a block
};

using PageItem = std::variant<PageCommand, PageContent>;

// Every command and content block of the page, in page order.
QList<PageItem> readGuidePage(const QString& markdown);

// The text on one line, every run of white space one space: how the tables name commands
// and quote a page's words.
QString oneLine(const QString& text);

// The command as the tables name it: one line, its continuation lines joined.
QString commandKey(const PageCommand& command);

// A command's words, its leading NAME=value assignments left out.
QStringList commandWords(const QString& text);
