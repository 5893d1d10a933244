#include "ctl/LineOutput.h"

#include "toolkit/core/Files.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace krvctl {

struct LineOutput::Queue {
    std::mutex lock;
    std::condition_variable wake;
    QByteArray waiting;   // handed over, not yet taken by the writer
    bool writing = false; // the writer holds bytes it has not finished writing
    bool abandoned = false;
    int error = 0; // of the write that failed: nothing more is written after it

    // The writer thread: takes whatever waits, writes it whole, until abandoned.
    void run(int fd) {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            wake.wait(held, [this] { return abandoned || !waiting.isEmpty(); });
            if (abandoned)
                return;
            const QByteArray bytes = std::exchange(waiting, {});
            writing = true;
            held.unlock();
            const int failed = files::writeAll(fd, bytes);
            held.lock();
            writing = false;
            if (failed != 0) {
                error = failed;
                waiting.clear();
            }
        }
    }
};

LineOutput::LineOutput(QTextStream& stream, int fd) : stream_(stream) {
    if (fd < 0)
        return;
    stream_.flush(); // what was printed before keeps its place
    queue_ = std::make_shared<Queue>();
    // The thread's own shared_ptr keeps the queue alive after the destructor; joining instead
    // could block on a stuck write.
    std::thread([queue = queue_, fd] { queue->run(fd); }).detach();
}

LineOutput::~LineOutput() {
    if (!queue_)
        return;
    const std::lock_guard<std::mutex> held(queue_->lock);
    queue_->abandoned = true;
    queue_->wake.notify_all();
}

void LineOutput::write(const QString& text, Line line) {
    if (!queue_) {
        stream_ << text;
        stream_.flush();
        return;
    }
    const std::lock_guard<std::mutex> held(queue_->lock);
    if (queue_->error != 0 || (line == Line::droppable && !queue_->waiting.isEmpty()))
        return;
    queue_->waiting += text.toLocal8Bit();
    queue_->wake.notify_all();
}

int LineOutput::error() const {
    if (!queue_)
        return 0;
    const std::lock_guard<std::mutex> held(queue_->lock);
    return queue_->error;
}

bool LineOutput::drained() const {
    if (!queue_)
        return true;
    const std::lock_guard<std::mutex> held(queue_->lock);
    return queue_->error != 0 || (queue_->waiting.isEmpty() && !queue_->writing);
}

} // namespace krvctl
