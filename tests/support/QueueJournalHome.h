#pragma once
// The set-up of a test that runs a window or krvctl against printer queues on its port. Such a test
// needs root (the emulator's port is offered under /dev, and the private cupsd), and the journal of
// the queues the window pauses goes to a folder of the test's own: XDG_STATE_HOME for a user,
// and root's journal folder bound to the same place, so that neither the machine's journal nor
// the user's is touched. In initTestCase:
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
        return keepRootJournalIn(folder_.filePath(QStringLiteral("krvconfig")), error_);
    }
    const QString& error() const { return error_; }

private:
    QTemporaryDir folder_;
    QString error_;
};
