#pragma once
// Whole-file reads and replacements for the configurator's own small files (its settings and
// its journal of paused printer queues).
//
// Such a file may sit in a folder that other users can write to (a portable copy unpacked into
// a shared folder, a state folder pointed somewhere odd). Another user could plant a symbolic
// link under the file's name, aimed at one of ours, and wait for us to write through it. So:
//   - reads open the file with O_NOFOLLOW: a link in the file's own name is refused, not read;
//   - a replacement writes a new file, created exclusively (O_CREAT | O_EXCL, which never
//     follows a link) under a fresh name in the same folder, flushes it to disk and renames it
//     over the old name. A crash or a full disk leaves the old file or the new one, never half a
//     file, and the rename replaces a name, never the file a link points to.
// Links in the folders above the file are followed, as any path is: a program folder may well be
// reached through a link.
//
// Paths are byte strings in the system's file name encoding. Failures are values; errno is left
// as the failing call set it. Any thread; nothing is cached.

#include <initializer_list>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace statefile {

enum class ReadResult {
    read,    // `bytes` holds the whole file
    missing, // there is no file (nor folder) of that name: a first run
    failed,  // anything else: a link, a folder, no permission, an I/O error
};

// Reads the whole regular file at `path` into `bytes`, up to files::kTextFileLimit (1 MB): a
// journal or a settings file is a few hundred bytes, and a file beyond the limit is refused
// unread (errno EFBIG).
ReadResult ReadWhole(const std::string& path, std::string& bytes);

// Replaces the file at `path` with `bytes`, as described above. A replaced file keeps its
// permission bits; a new one is created with `newFileMode` less the umask. False when the folder
// cannot be written, the name is taken by something other than a regular file (a folder, a
// link), or the write fails; the old file is then unchanged.
bool ReplaceWhole(const std::string& path, std::string_view bytes, mode_t newFileMode);

// Deletes the file at `path` (a link of that name is deleted, not followed). True when it is gone,
// also when it was never there.
bool RemoveFile(const std::string& path);

// Makes the folder `path` and its missing parents with mode 0700 (less the umask), as state and
// configuration folders are made. True when `path` then is a folder.
// A link in the place of `path` itself is not followed: it is no folder of ours.
bool MakePrivateFolder(const std::string& path);

// Why this process may not trust the folder or file at `path` with what it keeps there, or
// nothing when it may (also when there is nothing at `path`): a symbolic link (not followed), an
// owner other than the effective user, or write permission for the group or others. A file that
// someone else can change could plant lines for us to act on, or be replaced under us.
std::string UntrustedReason(const std::string& path);

// The same rule for a place: the folder `folder` and each of the files `names` in it, the folder
// first; the first reason found, or nothing when all may be trusted. The one rule that the
// journal of paused queues and the configurator's settings file are kept by.
std::string UntrustedPlaceReason(const std::string& folder,
                                 std::initializer_list<std::string_view> names);

// The folder part of `path` ("." for a bare name) and the name part.
std::string FolderOf(const std::string& path);
std::string NameOf(const std::string& path);

} // namespace statefile
