#pragma once
// LineOutput: lines for standard output or standard error that the event loop hands over without
// ever waiting for the reader. A pipe nobody reads (`krvctl flash … | less` left unscrolled, a
// stopped SSH window) must not stop the sessions: their time limits keep counting, their replies
// are taken, Ctrl-C ends the run.
//
// With a descriptor, lines are queued and a writer thread of their own writes them, blocking only
// itself. A line is either kept (it is written, however late) or droppable (progress: it is left
// out while the queue still holds lines the reader has not taken). Without a descriptor (the
// tests' strings) each line goes to the stream at once.
//
// The writer thread holds only the queue; destroying the LineOutput abandons what is queued, and a
// writer still stuck in a write ends with the process. A write that fails (a reader that went
// away, EPIPE; a full disk, ENOSPC; a closed descriptor) makes every later line vanish quietly;
// error() keeps why, for the program's end to tell.

#include <QString>
#include <QTextStream>
#include <memory>

namespace krvctl {

class LineOutput {
public:
    enum class Line { kept, droppable };

    // fd < 0: lines go to `stream` at once; else `stream` is flushed and fd is written.
    LineOutput(QTextStream& stream, int fd);
    ~LineOutput();
    LineOutput(const LineOutput&) = delete;
    LineOutput& operator=(const LineOutput&) = delete;

    // `text` is written as it stands (line ends included).
    void write(const QString& text, Line line);
    // Every line handed over has been written (or a write failed).
    bool drained() const;
    // The errno of the first write that failed, 0 while none did.
    int error() const;

private:
    struct Queue;
    QTextStream& stream_;
    std::shared_ptr<Queue> queue_; // null without a descriptor
};

} // namespace krvctl
