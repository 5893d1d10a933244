#pragma once
// The emulator's state file: the three setup records the printer holds in its non-volatile
// memory, so that settings stored by a host survive a restart of the emulator.
//
// Format (text, one record a line, 512 hexadecimal digits each):
//     krvsim-state 1
//     set1 <hex>
//     set2printer <hex>
//     set2network <hex>
// saveStateFile() writes a temporary file beside the target and renames it over the target only
// when every write and the sync succeeded (files::saveWhole), so a reader, a crash or a full disk
// leaves either the old file or the new one, never half of one. A file larger than
// files::kTextFileLimit is refused unread.

#include <span>
#include <string>

#include "sim/Protocol.h"

namespace krvsim {

struct StoredRecords {
    Record set1;
    Record set2Printer;
    Record set2Network;
};

enum class StateLoad {
    Loaded,  // records filled from the file
    Missing, // no such file: a first run, records untouched
    Failed,  // unreadable or corrupt: records untouched, error says why
};

StateLoad loadStateFile(const std::string& path, StoredRecords& records, std::string& error);
// Returns false with error filled when the file could not be written; the old file then stays.
bool saveStateFile(const std::string& path, const StoredRecords& records, std::string& error);

// Writes bytes to path through a temporary file and a rename (also used for the firmware the
// bootloader programmed). Returns false with error filled; the old file then stays.
bool writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes,
                         std::string& error);

// The text of a state file, and its parse; exposed for tests.
std::string formatState(const StoredRecords& records);
bool parseState(const std::string& text, StoredRecords& records, std::string& error);

} // namespace krvsim
