#pragma once
// CPausedQueueJournal: the printer queues this program has paused and not yet resumed, kept on
// disk so that they can be resumed after the program died holding the port (a kill -9, a power
// cut of the session): CUPS itself keeps a paused queue paused for good.
//
// File "paused-queues" in the journal's folder, one line per paused queue:
//
//     <pid> <start ticks> <boot id> <queue name>\n
//     4711 912345 0f3c2a4e-6b1d-4e1f-9a59-8c9a7d2b1e33 Receipt
//
// The owner of a line is one process: its pid, its start time (field 22 of /proc/<pid>/stat,
// clock ticks since boot) and the kernel's boot id. A pid is reused once its process is gone, so
// the pid alone would mistake a stranger for the owner; the start time tells the two apart
// within one boot, and the boot id across reboots (the folder may outlive a reboot). CUPS queue
// names hold no blanks, so the name is simply the rest of the line.
//
// A line is written before its queue is paused and removed after its queue was resumed; the
// next start of the program resumes the queues of lines whose owner is gone
// (ResumeOrphanedPrinters in PortsPrinters.h). Every change rereads the file, changes it and
// replaces it whole (statefile::ReplaceWhole, mode 0600), under an exclusive lock on
// "paused-queues.lock", so that two copies of the program, each on its own port, do not undo
// each other's lines. A file that is empty is deleted.
//
// Where the folder is (DefaultJournalFolder): for root always /var/lib/krvconfig, which outlives a
// reboot as CUPS's stopped queues do, whatever the environment says (sudo -E keeps a user's
// XDG_STATE_HOME); for anyone else $XDG_STATE_HOME/krvconfig when XDG_STATE_HOME is set, else
// ~/.local/state/krvconfig. It is made with mode 0700 on the first write.
//
// Trust: the folder, the journal and its lock file must be the running user's own and writable
// by nobody else, and none of them a symbolic link (statefile::UntrustedReason); otherwise the
// journal is neither read nor written, and a warning (category krv.journal) says why. A journal
// larger than 1 MB is refused the same way.
//
// Failures are values: a journal that cannot be written returns false, and the caller decides.
// Threads: an object may be used from one thread at a time; several objects and processes may
// share a folder.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One process, as the journal names its owner.
struct QueueOwner {
    long long pid = 0;
    unsigned long long startTicks = 0;
    std::string bootId;
    bool operator==(const QueueOwner&) const = default;
};

// One line of the journal.
struct PausedQueueEntry {
    QueueOwner owner;
    std::string queue;
    bool operator==(const PausedQueueEntry&) const = default;
};

// The line of an entry, with its "\n".
std::string FormatJournalLine(const PausedQueueEntry& entry);
// The entry of one line (without its "\n"), or nothing when the line is not one: a missing
// field, a pid or start time that is not a decimal number, a boot id or a queue name that is
// empty or holds a blank.
std::optional<PausedQueueEntry> ParseJournalLine(std::string_view line);

// This process; nothing only when /proc cannot be read.
std::optional<QueueOwner> CurrentQueueOwner();
// Whether the process named by `owner` still runs: the same pid, start time and boot id, and
// not a zombie (a killed process whose parent has not collected it yet is gone all the same).
bool QueueOwnerIsRunning(const QueueOwner& owner);

// The journal's folder as described above.
std::string DefaultJournalFolder();

class CPausedQueueJournal {
public:
    explicit CPausedQueueJournal(std::string folder);

    std::string FilePath() const;

    // Adds a line for `queue` owned by this process. False when the journal cannot be written.
    bool Record(const std::string& queue);
    // Removes this process's lines for `queue`. True when none is left (also when there was none).
    bool Forget(const std::string& queue);
    // Removes exactly these lines (whoever owns them). True when none of them is left.
    bool ForgetEntries(const std::vector<PausedQueueEntry>& entries);

    // All lines that can be read, in file order; none when there is no journal. Lines that do not
    // parse are skipped (and dropped by the next change).
    std::vector<PausedQueueEntry> Entries() const;
    // The lines whose owner is no longer running.
    std::vector<PausedQueueEntry> OrphanedEntries() const;

private:
    template <typename Change> bool change(Change change);

    std::string folder_;
};
