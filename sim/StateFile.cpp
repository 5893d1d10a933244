/*
 * Converts the printer's three stored records to and from a line-based hex text, and moves that
 * text to and from disk. Saving passes the result of formatState to writeFileAtomically; loading
 * goes through stat, a size-limited read and parseState, which hands over records only after the
 * whole text has passed. Both directions walk the same kRecords table, so a name always maps to
 * the same member.
 */
#include "sim/StateFile.h"

#include <cerrno>
#include <sstream>
#include <sys/stat.h>

#include <QFile>

#include "toolkit/core/Files.h"

namespace krvsim {

namespace {

constexpr const char* kHeader = "krvsim-state 1";

struct NamedRecord {
    const char* name;
    Record StoredRecords::*record;
};
// formatState writes the records in this order; parseState takes them in any order but needs every
// name. Changing a name makes existing state files fail to load.
constexpr NamedRecord kRecords[] = {
    {"set1", &StoredRecords::set1},
    {"set2printer", &StoredRecords::set2Printer},
    {"set2network", &StoredRecords::set2Network},
};

std::string toHex(const Record& record) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t byte : record) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

int hexDigit(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    return -1;
}

// Takes exactly two digits per byte, so a trailing blank or carriage return is refused; "3A" gives
// 3 << 4 | 10 = 58. On a bad digit the bytes before it are already overwritten, so the caller must
// pass a scratch record.
bool fromHex(const std::string& text, Record& record) {
    if (text.size() != 2 * kRecordSize)
        return false;
    for (std::size_t i = 0; i < kRecordSize; ++i) {
        const int high = hexDigit(text[2 * i]), low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        record[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

} // namespace

std::string formatState(const StoredRecords& records) {
    std::string text = std::string(kHeader) + "\n";
    for (const NamedRecord& named : kRecords)
        text += std::string(named.name) + " " + toHex(records.*named.record) + "\n";
    return text;
}

bool parseState(const std::string& text, StoredRecords& records, std::string& error) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kHeader) {
        error = "first line is not \"" + std::string(kHeader) + "\"";
        return false;
    }
    // Parsing fills a copy, so a failure on a later line leaves the caller's records untouched.
    StoredRecords parsed = records;
    bool seen[std::size(kRecords)] = {};
    int lineNumber = 1;
    while (std::getline(in, line)) {
        ++lineNumber;
        if (line.empty())
            continue;
        const std::size_t space = line.find(' ');
        const std::string name = line.substr(0, space);
        std::size_t index = 0;
        while (index < std::size(kRecords) && name != kRecords[index].name)
            ++index;
        // The order of these tests matters: the index check guards the table access, and the npos
        // check keeps space + 1 from wrapping to 0 and passing the whole line as hex.
        if (index == std::size(kRecords) || space == std::string::npos ||
            !fromHex(line.substr(space + 1), parsed.*kRecords[index].record)) {
            error = "line " + std::to_string(lineNumber) + " is no record of 512 hex digits";
            return false;
        }
        // A repeated name is accepted, and its last line wins.
        seen[index] = true;
    }
    for (std::size_t i = 0; i < std::size(kRecords); ++i)
        if (!seen[i]) {
            error = std::string("record ") + kRecords[i].name + " is missing";
            return false;
        }
    records = parsed;
    return true;
}

StateLoad loadStateFile(const std::string& path, StoredRecords& records, std::string& error) {
    struct stat info {};
    // Only ENOENT counts as a first run; any other stat error goes on to the read below, so it is
    // not mistaken for a missing file.
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT)
        return StateLoad::Missing;
    // A state file is about 1.6 kB; one beyond the limit is refused unread.
    const files::ReadResult read = files::readRegularFile(QFile::decodeName(path.c_str()));
    if (!read.bytes) {
        error = "cannot read state file " + path + ": " + read.error.toStdString();
        return StateLoad::Failed;
    }
    std::string why;
    if (!parseState(read.bytes->toStdString(), records, why)) {
        error = "state file " + path + " is corrupt (" + why + ")";
        return StateLoad::Failed;
    }
    return StateLoad::Loaded;
}

bool writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes,
                         std::string& error) {
    const QString why = files::saveWhole(
        QFile::decodeName(path.c_str()),
        QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
    if (why.isEmpty())
        return true;
    error = "cannot write " + path + ": " + why.toStdString();
    return false;
}

bool saveStateFile(const std::string& path, const StoredRecords& records, std::string& error) {
    const std::string text = formatState(records);
    return writeFileAtomically(
        path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), error);
}

} // namespace krvsim
