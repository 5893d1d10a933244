// INI files as they may be found beside the configurator: edited by hand, written on another
// system, cut short, not text at all. Reading never fails, and a write changes the one entry it
// writes: afterwards that entry reads as written and every entry the configurator keeps reads
// as it did before.

#include <array>
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzCheck.h"
#include "fuzz/InputFile.h"
#include "toolkit/core/IniFile.h"

namespace {

const QString kSection = QStringLiteral("CONFIG");
const std::array<QString, 5> kKeys = {QStringLiteral("INTERFACE_TYPE"), QStringLiteral("COM_PORT"),
                                      QStringLiteral("BAUD_RATE"), QStringLiteral("ETHER_IP"),
                                      QStringLiteral("ETHER_PORT")};
const QString kDefault = QStringLiteral("\x01unset");

std::array<QString, kKeys.size()> readAll(const TIniFile& ini) {
    std::array<QString, kKeys.size()> values;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        values[i] = ini.ReadString(kSection, kKeys[i], kDefault);
        ini.ReadInteger(kSection, kKeys[i], -1);
    }
    return values;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    TIniFile ini(writeInputFile(QStringLiteral("krvconfig.ini"), data + 1, size - 1));
    const std::array<QString, kKeys.size()> before = readAll(ini);
    // The first byte picks the entry to write.
    const std::size_t written = data[0] % kKeys.size();
    const QString value = QStringLiteral("written %1").arg(data[0]);
    FUZZ_CHECK(ini.WriteString(kSection, kKeys[written], value));
    std::array<QString, kKeys.size()> expected = before;
    expected[written] = value;
    FUZZ_CHECK(readAll(ini) == expected);
    return 0;
}
