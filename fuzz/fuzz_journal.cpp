// The journal of paused printer queues as it may be found on disk: cut short, edited, written
// by a newer version. Every line either parses or is skipped; a line that parses gives back the
// same entry once formatted and parsed again, and the formatted line is one line.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "queues/PausedQueueJournal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (const auto entry = ParseJournalLine(line)) {
            const std::string formatted = FormatJournalLine(*entry);
            FUZZ_CHECK(formatted.find('\n') == formatted.size() - 1);
            const auto again =
                ParseJournalLine(std::string_view(formatted).substr(0, formatted.size() - 1));
            FUZZ_CHECK(again && *again == *entry);
        }
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return 0;
}
