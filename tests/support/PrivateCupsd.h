#pragma once
// PrivateCupsd: a CUPS scheduler of the test's own, so that printer-queue tests never touch the
// machine's queues or /etc/cups.
//
// start() writes cupsd.conf and cups-files.conf into a fresh temporary folder (server root,
// spool, cache, state, logs and printcap all inside it), runs `cupsd -f` there listening only on
// a Unix socket in that folder, waits until the socket answers and points libcups (for the
// calling thread) at it. The scheduler is tied to the test process: it gets SIGTERM when the test
// process dies, however it dies, and stop() (also run by the destructor) ends it.
//
// Admin policy: only members of group root may pause, resume, add or delete queues; everyone
// else may list queues and print. Over the Unix socket the scheduler knows the caller's user from
// the socket's peer credentials, so root is let in without a password and `nobody` is refused.
// With PauseRights::nobody, no one at all may pause or resume a queue (root still sets queues
// up): a machine where the program's user lacks the lpadmin right, for a test run as root.
//
// Queues are set up with the CUPS command-line tools (lpadmin, cupsdisable, cupsenable) and looked
// at with plain IPP requests, independently of the code under test.

#include <QString>
#include <QStringList>

#include <memory>
#include <sys/types.h>

class QTemporaryDir;

class PrivateCupsd {
public:
    enum class PauseRights { administrators, nobody };

    explicit PrivateCupsd(PauseRights pauseRights = PauseRights::administrators);
    ~PrivateCupsd();
    PrivateCupsd(const PrivateCupsd&) = delete;
    PrivateCupsd& operator=(const PrivateCupsd&) = delete;

    // Starts the scheduler; false, with the reason in error(), if it does not answer in time.
    bool start();
    void stop();
    // Stops the scheduler and starts it again over the same folder: the queues and their states
    // (a paused queue stays paused) are what the scheduler kept, as after a restart of the service.
    bool restart();
    bool running() const { return pid_ > 0; }

    QString socketPath() const;
    QString folder() const;
    // The last failure of start() or of a tool, with the tail of the scheduler's error log.
    QString error() const { return error_; }

    // Queue administration; false (see error()) when the tool fails.
    bool addQueue(const QString& name, const QString& deviceUri);
    bool deleteQueue(const QString& name);
    bool deleteAllQueues();
    // Pauses the queue; with `reason`, that is the queue's state message (cupsdisable -r).
    bool disableQueue(const QString& name, const QString& reason = {});
    bool enableQueue(const QString& name);

    struct QueueState {
        bool exists = false;
        bool stopped = false;
        QString deviceUri;
        QString stateMessage;
    };
    QueueState queue(const QString& name) const;
    QStringList queueNames() const;

    // Sends `bytes` as a raw job to the queue; the job id, or 0 on failure.
    int submitJob(const QString& queueName, const QByteArray& bytes);
    // The job's IPP job-state (3 pending … 9 completed), or 0 if the job is unknown.
    int jobState(int jobId) const;

private:
    bool runTool(const QString& program, const QStringList& args);
    bool answers() const;
    QString logTail() const;

    std::unique_ptr<QTemporaryDir> dir_;
    pid_t pid_ = -1;
    PauseRights pauseRights_;
    QString error_;
};

// Root's journal of paused printer queues is always /var/lib/krvconfig. A test run as root keeps
// it in `folder` instead (made with mode 0700 when missing): from this call on, the calling
// thread, the threads it starts and the processes they start run in a mount namespace of their
// own in which `folder` is bound over /var/lib/krvconfig, so the machine's journal is never
// touched. /var/lib/krvconfig is made on the machine (empty, mode 0700) when it is not there, as
// the mount needs a place. False, with the reason in `why`, when that cannot be done (not root,
// no right to make a namespace). A later call binds its own folder in place of the earlier one.
bool keepRootJournalIn(const QString& folder, QString& why);
