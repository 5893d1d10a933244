#pragma once
// The set-up of a test that runs a window or krvctl on a port, which pause the port's printer
// queues: the journal of the queues paused goes to a folder of the test's own, XDG_STATE_HOME for
// a user and, as root, root's journal folder bound to the same place, so that neither the
// machine's journal nor the user's is touched. A test against printer queues needs root (the
// emulator's port is offered under /dev, and the private cupsd). In initTestCase:
//
//     if (!QueueJournalHome::runningAsRoot())
//         QSKIP(QueueJournalHome::kNeedsRoot);
//     QVERIFY2(journal_.take(), qPrintable(journal_.error()));

#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <unistd.h>

#include "PrivateCupsd.h"

class QueueJournalHome {
public:
    static constexpr const char* kNeedsRoot =
        "needs root: the emulator's port under /dev and the private cupsd";

    static bool runningAsRoot() { return ::geteuid() == 0; }

    // From here on the journal is kept in the test's folder; false, with error(), when that
    // cannot be done.
    bool take() {
        if (!folder_.isValid()) {
            error_ = QStringLiteral("no temporary folder: ") + folder_.errorString();
            return false;
        }
        qputenv("XDG_STATE_HOME", QFile::encodeName(folder_.path()));
        // Root's journal folder, bound in a mount namespace of the test's own.
        return !runningAsRoot() ||
               keepRootJournalIn(folder_.filePath(QStringLiteral("krvconfig")), error_);
    }
    const QString& error() const { return error_; }

private:
    QTemporaryDir folder_;
    QString error_;
};
