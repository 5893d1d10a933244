#pragma once
// Files from outside and files we keep: the two rules every program of the suite follows.
//
//   - Reading: only a regular file is read (a FIFO, a device or a directory could block or never
//     end), and only up to a limit; the type is checked before the file is opened, so a FIFO is
//     never opened at all.
//   - Writing: a file is replaced whole or not at all. The new contents go to a temporary file
//     beside it; only when every write, the flush and the sync succeeded is it renamed over the
//     old one. On any failure the old file stays as it was, the temporary one is removed, and the
//     error says why (a full disk, a size limit, no permission).
//
// Both report failures as text for the user ("not a regular file", "No space left on device"),
// never by exception; a read also says what kind of failure it was, for callers that tell them
// apart.

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <optional>

namespace files {

// The largest file of text (a profile, a journal, a state file) any program reads.
inline constexpr qint64 kTextFileLimit = 1024 * 1024;

// What kept a file from being read.
enum class ReadProblem {
    none,
    cannot_open,      // missing, no permission (error: the system's words)
    not_regular_file, // a FIFO, a device, a directory: never opened
    too_large,        // larger than the limit
    read_failed,      // the read itself failed (error: the system's words)
};

struct ReadResult {
    std::optional<QByteArray> bytes; // empty on failure
    QString error;                   // why, when bytes is empty: "not a regular file" …
    ReadProblem problem = ReadProblem::none;
};

// Reads the regular file `path` whole. Fails without opening it when it is not a regular file
// (following symbolic links), and when it is larger than `limit` bytes.
ReadResult readRegularFile(const QString& path, qint64 limit = kTextFileLimit);

// The checks and the opening of readRegularFile, nothing read: the descriptor (read-only, close
// on exec, non-blocking) is the caller's to close. On failure fd is -1 and problem and error
// say why.
struct OpenResult {
    int fd = -1;
    ReadProblem problem = ReadProblem::none;
    QString error;
};
OpenResult openRegularFile(const QString& path, qint64 limit);

// Replaces `path` with `bytes` as described above. Returns an empty string on success, else why
// it failed. The new file gets `mode` (before the umask) when none existed, else the old file's
// permission bits. SIGXFSZ must be ignored (ignoreFileSizeSignal) for a size limit to show as an
// error rather than end the program.
QString saveWhole(const QString& path, const QByteArray& bytes, int mode = 0644);

// Makes a write beyond RLIMIT_FSIZE fail with EFBIG instead of killing the program.
void ignoreFileSizeSignal();

// The two loops under the rules above, for callers that open their files themselves.
// Both return 0 on success, else the errno of the failure; interrupted calls are retried.

// Writes all `size` bytes at `data` to `fd`, retrying short writes. A write that writes nothing
// is a failure (EIO): the other end takes no more.
int writeAll(int fd, const char* data, qint64 size);
inline int writeAll(int fd, const QByteArray& bytes) {
    return writeAll(fd, bytes.constData(), bytes.size());
}

// Reads `fd` to its end into `bytes`; EFBIG as soon as there is more than `limit` bytes (a file
// that grew while we read it).
int readAtMost(int fd, qint64 limit, QByteArray& bytes);

} // namespace files
