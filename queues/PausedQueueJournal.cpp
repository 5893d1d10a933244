#include "queues/PausedQueueJournal.h"

#include "queues/StateFile.h"
#include "toolkit/core/Files.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cerrno> // program_invocation_short_name
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

// Why a journal was refused or could not be read; shown unless QT_LOGGING_RULES turns it off.
Q_LOGGING_CATEGORY(lcJournal, "krv.journal", QtWarningMsg)

namespace {

constexpr char kJournalName[] = "paused-queues";
constexpr char kLockName[] = "paused-queues.lock";
constexpr mode_t kJournalMode = 0600;
// Root's journal outlives a reboot: CUPS keeps a paused queue paused across one, so the lines of
// a root run cut by a power failure must still be there at the next start.
constexpr char kRootJournalFolder[] = "/var/lib/krvconfig";
constexpr char kBootIdPath[] = "/proc/sys/kernel/random/boot_id";
// In /proc/<pid>/stat, after the command name in parentheses: the state is the first field
// (field 3 of the file) and the start time the twentieth (field 22).
constexpr size_t kStateField = 0;
constexpr size_t kStartTimeField = 19;

template <typename Number> std::optional<Number> parseDecimal(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::vector<std::string_view> splitOnBlanks(std::string_view text, size_t maxFields) {
    std::vector<std::string_view> fields;
    while (!text.empty() && fields.size() + 1 < maxFields) {
        const size_t blank = text.find(' ');
        fields.push_back(text.substr(0, blank));
        text = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
    }
    if (!text.empty() || fields.size() + 1 == maxFields)
        fields.push_back(text);
    return fields;
}

std::string readBootId() {
    std::string id;
    statefile::ReadWhole(kBootIdPath, id);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    return id;
}

struct ProcessStat {
    char state = 0;
    unsigned long long startTicks = 0;
};

std::optional<ProcessStat> readProcessStat(long long pid) {
    std::string stat;
    if (statefile::ReadWhole("/proc/" + std::to_string(pid) + "/stat", stat) !=
        statefile::ReadResult::read)
        return std::nullopt;
    // The command name may hold blanks and parentheses: the fields start after the last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size())
        return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> tokens;
    for (std::string token; fields >> token;)
        tokens.push_back(token);
    if (tokens.size() <= kStartTimeField || tokens[kStateField].size() != 1)
        return std::nullopt;
    const auto start = parseDecimal<unsigned long long>(tokens[kStartTimeField]);
    if (!start)
        return std::nullopt;
    return ProcessStat{tokens[kStateField][0], *start};
}

std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    const passwd* user = ::getpwuid(::geteuid());
    return user && user->pw_dir ? user->pw_dir : "/";
}

// Why the journal in `folder` may not be used: the folder or a file in it is a link, someone
// else's, or writable by others (journal lines planted for us to act on). Empty when it may.
std::string refusalOf(const std::string& folder) {
    return statefile::UntrustedPlaceReason(folder, {kJournalName, kLockName});
}

// Says why a journal is refused; false when it is not.
bool refuseUntrusted(const std::string& folder) {
    const std::string why = refusalOf(folder);
    if (!why.empty())
        qCWarning(lcJournal, "%s: journal of paused printer queues not used: %s",
                  program_invocation_short_name, why.c_str());
    return !why.empty();
}

// Reads the journal file; says why when it cannot (a file beyond the size limit is refused).
statefile::ReadResult readJournal(const std::string& path, std::string& text) {
    static const std::string tooLarge =
        "larger than " + std::to_string(files::kTextFileLimit) + " bytes";
    const statefile::ReadResult result = statefile::ReadWhole(path, text);
    if (result == statefile::ReadResult::failed)
        qCWarning(lcJournal, "%s: cannot read the journal of paused printer queues %s: %s",
                  program_invocation_short_name, path.c_str(),
                  errno == EFBIG ? tooLarge.c_str() : std::strerror(errno));
    return result;
}

// An exclusive lock on the folder's lock file for as long as it lives; taken or not at all.
class JournalLock {
public:
    explicit JournalLock(const std::string& folder) {
        if (!statefile::MakePrivateFolder(folder) || refuseUntrusted(folder))
            return;
        fd_ = ::open((folder + "/" + kLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                     kJournalMode);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~JournalLock() {
        if (fd_ >= 0)
            ::close(fd_); // closing drops the lock
    }
    JournalLock(const JournalLock&) = delete;
    JournalLock& operator=(const JournalLock&) = delete;
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The entries of a journal file's text, skipping lines that do not parse.
std::vector<PausedQueueEntry> parseJournal(std::string_view text) {
    std::vector<PausedQueueEntry> entries;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (auto entry = ParseJournalLine(text.substr(0, end)))
            entries.push_back(std::move(*entry));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return entries;
}

} // namespace

std::string FormatJournalLine(const PausedQueueEntry& entry) {
    return std::to_string(entry.owner.pid) + ' ' + std::to_string(entry.owner.startTicks) + ' ' +
           entry.owner.bootId + ' ' + entry.queue + '\n';
}

std::optional<PausedQueueEntry> ParseJournalLine(std::string_view line) {
    const std::vector<std::string_view> fields = splitOnBlanks(line, 4);
    if (fields.size() != 4)
        return std::nullopt;
    const auto pid = parseDecimal<long long>(fields[0]);
    const auto start = parseDecimal<unsigned long long>(fields[1]);
    const auto blankFreeName = [](std::string_view s) {
        return !s.empty() && s.find_first_of(" \t\r") == std::string_view::npos;
    };
    if (!pid || *pid <= 0 || !start || !blankFreeName(fields[2]) || !blankFreeName(fields[3]))
        return std::nullopt;
    return PausedQueueEntry{{*pid, *start, std::string(fields[2])}, std::string(fields[3])};
}

std::optional<QueueOwner> CurrentQueueOwner() {
    const long long pid = ::getpid();
    const auto stat = readProcessStat(pid);
    const std::string bootId = readBootId();
    if (!stat || bootId.empty())
        return std::nullopt;
    return QueueOwner{pid, stat->startTicks, bootId};
}

bool QueueOwnerIsRunning(const QueueOwner& owner) {
    const auto stat = readProcessStat(owner.pid);
    return stat && stat->state != 'Z' && stat->state != 'X' &&
           stat->startTicks == owner.startTicks && readBootId() == owner.bootId;
}

std::string DefaultJournalFolder() {
    // Root keeps its own folder whatever the environment says: sudo -E or su without "-" keep a
    // user's XDG_STATE_HOME, which would let him choose where root writes and what root reads.
    if (::geteuid() == 0)
        return kRootJournalFolder;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
        return std::string(state) + "/krvconfig";
    return homeFolder() + "/.local/state/krvconfig";
}

CPausedQueueJournal::CPausedQueueJournal(std::string folder) : folder_(std::move(folder)) {}

std::string CPausedQueueJournal::FilePath() const {
    return folder_ + "/" + kJournalName;
}

template <typename Change> bool CPausedQueueJournal::change(Change change) {
    const JournalLock lock(folder_);
    if (!lock)
        return false;
    std::string text;
    if (readJournal(FilePath(), text) == statefile::ReadResult::failed)
        return false; // never replace a journal we could not read: its lines would be lost
    std::vector<PausedQueueEntry> entries = parseJournal(text);
    change(entries);
    if (entries.empty())
        return statefile::RemoveFile(FilePath());
    std::string updated;
    for (const PausedQueueEntry& entry : entries)
        updated += FormatJournalLine(entry);
    return updated == text || statefile::ReplaceWhole(FilePath(), updated, kJournalMode);
}

bool CPausedQueueJournal::Record(const std::string& queue) {
    const auto owner = CurrentQueueOwner();
    if (!owner)
        return false;
    return change([&](std::vector<PausedQueueEntry>& entries) {
        const PausedQueueEntry entry{*owner, queue};
        if (std::find(entries.begin(), entries.end(), entry) == entries.end())
            entries.push_back(entry);
    });
}

bool CPausedQueueJournal::Forget(const std::string& queue) {
    const auto owner = CurrentQueueOwner();
    if (!owner)
        return false;
    return ForgetEntries({{*owner, queue}});
}

bool CPausedQueueJournal::ForgetEntries(const std::vector<PausedQueueEntry>& gone) {
    return change([&](std::vector<PausedQueueEntry>& entries) {
        std::erase_if(entries, [&](const PausedQueueEntry& entry) {
            return std::find(gone.begin(), gone.end(), entry) != gone.end();
        });
    });
}

std::vector<PausedQueueEntry> CPausedQueueJournal::Entries() const {
    std::string text;
    if (refuseUntrusted(folder_) || readJournal(FilePath(), text) != statefile::ReadResult::read)
        return {};
    return parseJournal(text);
}

std::vector<PausedQueueEntry> CPausedQueueJournal::OrphanedEntries() const {
    std::vector<PausedQueueEntry> orphans = Entries();
    std::erase_if(orphans,
                  [](const PausedQueueEntry& entry) { return QueueOwnerIsRunning(entry.owner); });
    return orphans;
}
