// Profiles as people edit them and scripts keep them, over printers holding any speed code and
// print speed. The profile written of a printer's sets reads back to the same bytes over them (a
// profile keeps what a printer holds); any text read over the sets either gives sets or names its
// errors; sets it gives, written out and read back over themselves, come back byte for byte.
//
// Input: the printer's speed code and maximum print speed (32 bits each, little-endian), then
// the profile's text.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "ctl/Profile.h"
#include "fuzz/FuzzCheck.h"

namespace {

bool sameBytes(const krvctl::ProfileSets& a, const krvctl::ProfileSets& b) {
    return encodeSet1Record(a.set1) == encodeSet1Record(b.set1) &&
           encodeSet2PrinterRecord(a.set2.printer) == encodeSet2PrinterRecord(b.set2.printer) &&
           encodeSet2NetworkRecord(a.set2.network) == encodeSet2NetworkRecord(b.set2.network);
}

std::uint32_t littleEndian32(const std::uint8_t* bytes) {
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}

void checkRoundTrip(const krvctl::ProfileSets& sets) {
    using namespace krvctl;
    const ProfileRead again = readProfile(writeProfile(sets.set1, sets.set2), sets.set1, sets.set2);
    FUZZ_CHECK(std::holds_alternative<ProfileSets>(again));
    FUZZ_CHECK(sameBytes(std::get<ProfileSets>(again), sets));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace krvctl;
    constexpr std::size_t kHeldBytes = 8;
    if (size < kHeldBytes)
        return 0;
    ProfileSets held{};
    held.set2.printer.speedCode = littleEndian32(data);
    held.set2.printer.maxPrintSpeed = littleEndian32(data + 4);
    checkRoundTrip(held);

    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + kHeldBytes),
                                           qsizetype(size - kHeldBytes));
    const ProfileRead read = readProfile(text, held.set1, held.set2);
    if (const auto* errors = std::get_if<QStringList>(&read)) {
        FUZZ_CHECK(!errors->isEmpty());
        return 0;
    }
    checkRoundTrip(std::get<ProfileSets>(read));
    return 0;
}
