// Bytes from a serial line with parity checking on, as the terminal layer marks them, cut into
// reads at any place. Decoding never grows the input, and the cut does not matter: the bytes
// decoded read by read equal the bytes decoded in one read.

#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzCheck.h"
#include "zcomm/LineInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    // The first byte picks the rules, the second where the reads are cut.
    TInputRules rules;
    rules.marked = true;
    rules.replaceErrors = data[0] & 1;
    rules.discardNull = data[0] & 2;
    rules.errorChar = char(data[0] >> 2);
    const std::size_t cut = data[1] % 16 + 1;
    const std::uint8_t* raw = data + 2;
    const int n = int(size - 2);

    TMarkCarry whole;
    QByteArray once;
    decodeMarkedInput(raw, n, whole, rules, once);
    FUZZ_CHECK(once.size() <= n);

    TMarkCarry carry;
    QByteArray pieces;
    for (int start = 0; start < n; start += int(cut)) {
        const int length = std::min(int(cut), n - start);
        const qsizetype before = pieces.size();
        decodeMarkedInput(raw + start, length, carry, rules, pieces);
        FUZZ_CHECK(pieces.size() - before <= length + 2); // at most the carried bytes more
    }
    FUZZ_CHECK(pieces == once);
    FUZZ_CHECK(carry.size == whole.size);
    return 0;
}
