// Image files as the user may pick them: anything with any length. A file either loads as
// exactly the whole 274-byte blocks after "KRVBIN", or is refused with no image; its blocks
// then travel in block frames of exactly 278 bytes. The same bytes in memory give the same.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "flash/BootProtocol.h"
#include "flash/FirmwareImage.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/InputFile.h"

using namespace krvload;

namespace {

TImageLoad expectedResult(const std::uint8_t* data, std::size_t size) {
    if (size < std::size_t(kImageMagicBytes) || std::memcmp(data, kImageMagic, kImageMagicBytes))
        return TImageLoad::illegal_format;
    const std::uint64_t blocks = BlockCountOfFileSize(size);
    if (blocks == 0)
        return TImageLoad::no_block;
    if (blocks > kMaxBlockCount)
        return TImageLoad::too_many_blocks;
    return TImageLoad::loaded;
}

void checkFrames(const TFirmwareImage& image) {
    for (std::uint16_t k = 0; k < image.BlockCount; ++k) {
        const QByteArray frame = BlockFrame(k, image.Block(k));
        FUZZ_CHECK(frame.size() == kFrameBytes);
        FUZZ_CHECK(frame.sliced(kFrameHeaderBytes) == image.Block(k));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString path = writeInputFile(QStringLiteral("image.krvbin"), data, size);
    const TImageRead read = ReadImageFile(path);
    FUZZ_CHECK(read.Result == expectedResult(data, size));
    FUZZ_CHECK(read.Text().isEmpty() == read.Loaded());
    const TImageRead inMemory =
        ImageFromBytes(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
    FUZZ_CHECK(inMemory.Result == read.Result && inMemory.Image.Blocks == read.Image.Blocks);
    if (!read.Loaded()) {
        FUZZ_CHECK(read.Image.Empty() && read.Image.Blocks.isEmpty());
        return 0;
    }
    FUZZ_CHECK(read.FileBytes == size);
    FUZZ_CHECK(read.Cut == PartialBlockOf(size));
    const TFirmwareImage& image = read.Image;
    FUZZ_CHECK(image.BlockCount == BlockCountOfFileSize(size));
    const qsizetype blockBytes = qsizetype(image.BlockCount) * kBlockBytes;
    FUZZ_CHECK(image.Blocks == QByteArrayView(data + kImageMagicBytes, blockBytes));
    checkFrames(image);
    return 0;
}
