/*
 * Builds a reproducible firmware image for tests: a magic, numbered blocks whose content follows
 * from their number alone, and a trailer.
 */
#include "sim/TestImage.h"

#include "sim/StateFile.h"

namespace krvsim {

namespace {

constexpr char kMagic[] = "KRVBIN";
constexpr std::uint8_t kTrailer[] = {0x0D, 0x0A};

} // namespace

Bytes testImageBlock(int k) {
    Bytes block(kTestImageBlockBytes);
    // The block number comes first, low byte first: 300 is stored as 2C 01.
    block[0] = static_cast<std::uint8_t>(k & 0xFF);
    block[1] = static_cast<std::uint8_t>((k >> 8) & 0xFF);
    for (std::size_t i = 2; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>((k * 31 + i * 7) & 0xFF);
    return block;
}

Bytes makeTestImage(int blocks) {
    // Copies six characters, leaving out the string's terminating zero.
    Bytes image(kMagic, kMagic + 6);
    image.reserve(6 + static_cast<std::size_t>(blocks) * kTestImageBlockBytes + 2);
    for (int k = 0; k < blocks; ++k) {
        const Bytes block = testImageBlock(k);
        image.insert(image.end(), block.begin(), block.end());
    }
    image.insert(image.end(), std::begin(kTrailer), std::end(kTrailer));
    return image;
}

bool writeTestImage(const std::string& path, int blocks, std::string& error) {
    // Checked before makeTestImage casts the count to an unsigned size; block numbers, counted
    // from 0, must also fit two bytes.
    if (blocks < 1 || blocks > kTestImageMostBlocks) {
        error = "an image holds 1 to 65535 blocks";
        return false;
    }
    return writeFileAtomically(path, makeTestImage(blocks), error);
}

} // namespace krvsim
