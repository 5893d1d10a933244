#pragma once
// TIniFile: a settings (INI) file of sections and KEY=value entries, with the forgiving rules
// people who edit such files by hand expect: any letter case, blanks ignored, everything the
// program does not know about kept as it was.
//
// File format, one item a line:
//     [SECTION]          a section header; blanks inside the brackets are ignored
//     KEY=value          an entry of the section above it; blanks around KEY and value are ignored
//     ; anything         a comment (as is any other line without "=")
// Lines may end in "\n" or "\r\n"; a written file keeps the ending its first line had ("\n" for a
// new file). A UTF-8 byte-order mark at the start is skipped and kept.
//
// Text encoding: the file is read and written as UTF-8, the encoding of everything else on the
// systems we run on, so a Russian text typed into a field comes back unchanged.
//
// Names: section and key names are matched without regard to letter case ("config" finds
// [CONFIG], "com_port" finds COM_PORT=). Where a section or a key occurs twice, the first one
// counts, for reading and for writing.
//
// No state is cached: every read reads the file and every write reads it, changes the one line
// and writes it back, so two programs sharing the file never undo each other's entries. An
// object is only the file's name.
//
// Values are plain text: no quotes are stripped, no escapes are known, and blanks at the ends of
// a value do not survive a write and a read.
//
// One thread at a time: nothing guards two writers of the same file against each other (the
// configurator writes it once, from the GUI thread, when its window closes).

#include <QString>

class TIniFile {
public:
    // No file needs to exist: reads of a missing file give their defaults, the first write
    // creates it.
    explicit TIniFile(const QString& fileName);

    QString FileName() const { return fileName_; }

    // The value of key in section, or defaultValue when the file, the section or the key is
    // missing (or the file cannot be read). A key that is present with nothing after "=" gives
    // the empty text, not the default.
    QString ReadString(const QString& section, const QString& key,
                       const QString& defaultValue) const;

    // The value read as an integer: decimal with an optional sign, or hexadecimal after "0x"
    // or "$" (StrToInt's rules). Anything else, an empty value included, gives defaultValue.
    int ReadInteger(const QString& section, const QString& key, int defaultValue) const;

    // Sets key in section to value. The file's other sections, keys, comments and blank lines
    // stay as they are and where they are; an existing key keeps its place and its spelling;
    // a missing key is added after the last entry of its section, a missing section at the end
    // of the file.
    //
    // The file is replaced as a whole (files::saveWhole): the new text goes to a temporary file in
    // the same folder, which is renamed over the old one only when every write and the sync to
    // disk succeeded, so a crash, a full disk or a file size limit never leaves half a file.
    // A replaced file keeps its permissions; a new one gets those of any new file (0666 less the
    // umask).
    //
    // Returns false, with the file unchanged, when the file cannot be written (folder missing or
    // read-only, the name taken by a folder, an existing file that cannot be read and would be
    // lost) or when the names or the value cannot be stored in this format: a line break
    // anywhere, an empty key, "=" in the key or a key that would read as a comment or a section
    // (";" or "[" first), "]" in the section. ErrorString() then says so.
    [[nodiscard]] bool WriteString(const QString& section, const QString& key,
                                   const QString& value);

    // "Unable to write to <file name>": the text of the last failed write, empty before one.
    QString ErrorString() const { return errorString_; }
    // Why the last write failed, as the system says it ("No space left on device"); empty after
    // a write that succeeded.
    QString ErrorReason() const { return errorReason_; }

private:
    QString fileName_;
    QString errorString_;
    QString errorReason_;
};
