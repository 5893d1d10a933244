#pragma once
// What the process holds right now, for tests that prove a link or a procedure left nothing
// behind: open descriptors (/proc/self/fd) and running threads (/proc/self/task). A listing holds
// one descriptor of its own (an open folder) while it runs, the same for every call.

#include <QDir>
#include <QString>

// Which open descriptors a count takes in.
enum class Descriptors {
    all,        // every one
    notFolders, // all but open folders
    notFiles,   // sockets, pipes, terminals and other devices: no open regular file or folder
};

inline int openDescriptorCount(Descriptors kinds = Descriptors::all) {
    QDir::Filters filter = QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot;
    if (kinds == Descriptors::notFolders)
        filter = QDir::Files | QDir::System | QDir::Hidden;
    else if (kinds == Descriptors::notFiles)
        filter = QDir::System | QDir::Hidden | QDir::NoDotAndDotDot;
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(filter).size());
}

inline int threadCount() {
    return int(QDir(QStringLiteral("/proc/self/task"))
                   .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                   .size());
}
