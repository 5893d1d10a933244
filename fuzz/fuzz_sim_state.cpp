// The emulator's state file as it may be found: edited, cut short, from another version. Reading
// it either gives the three records or says why not; records it gives are written back as a text
// that reads to the same records.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "sim/StateFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    krvsim::StoredRecords records{};
    std::string error;
    if (!krvsim::parseState(text, records, error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    krvsim::StoredRecords again{};
    FUZZ_CHECK(krvsim::parseState(krvsim::formatState(records), again, error));
    FUZZ_CHECK(again.set1 == records.set1 && again.set2Printer == records.set2Printer &&
               again.set2Network == records.set2Network);
    return 0;
}
