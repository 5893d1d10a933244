#pragma once
// What the process holds right now, for tests that prove a link left nothing behind: open
// descriptors (/proc/self/fd) and running threads (/proc/self/task). Each listing holds one
// descriptor of its own while it runs, the same for every call.

#include <cstring>
#include <dirent.h>

inline int countEntries(const char* folder) {
    DIR* dir = ::opendir(folder);
    if (dir == nullptr)
        return -1;
    int n = 0;
    while (const dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ++n;
    ::closedir(dir);
    return n;
}

inline int openDescriptorCount() {
    return countEntries("/proc/self/fd");
}

inline int threadCount() {
    return countEntries("/proc/self/task");
}
