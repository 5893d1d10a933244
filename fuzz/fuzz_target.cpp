// Targets as people type them on krvctl's command line: any text either parses or is refused
// with a reason; a target that parses is written back as a text that parses to the same target.

#include <cstddef>
#include <cstdint>

#include "ctl/Target.h"
#include "fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace krvctl;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const TargetParse parsed = parseTarget(text);
    if (const auto* target = std::get_if<Target>(&parsed)) {
        const TargetParse again = parseTarget(targetText(*target));
        FUZZ_CHECK(std::holds_alternative<Target>(again));
        FUZZ_CHECK(std::get<Target>(again) == *target);
    }
    return 0;
}
