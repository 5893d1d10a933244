/*
 * Turns a firmware file, or bytes already in memory, into a TFirmwareImage and words the reasons
 * for refusing one. LoadImage() and ImageFromBytes() share headerProblem(), which judges the magic
 * and the size before block data is copied, and both write to the caller's image only after their
 * checks have passed. The block arithmetic depends on the size alone.
 */
#include "flash/FirmwareImage.h"

#include <QFile>
#include <algorithm>

namespace krvload {

std::uint64_t BlockCountOfFileSize(std::uint64_t fileBytes) {
    // Sizes below 8 are caught first because the unsigned subtraction would wrap to a huge count.
    // A file of 600 bytes gives 592 / 274 = 2 blocks.
    if (fileBytes < std::uint64_t(kImageOverheadBytes))
        return 0;
    return (fileBytes - kImageOverheadBytes) / kBlockBytes;
}

std::optional<TPartialBlock> PartialBlockOf(std::uint64_t fileBytes) {
    if (fileBytes < std::uint64_t(kImageOverheadBytes))
        return std::nullopt;
    const std::uint64_t rest = (fileBytes - kImageOverheadBytes) % kBlockBytes;
    if (rest == 0)
        return std::nullopt;
    // For 600 bytes the rest is 592 − 548 = 44, so the file ends in block 2 after 44 bytes.
    return TPartialBlock{BlockCountOfFileSize(fileBytes), std::uint32_t(rest)};
}

namespace {

// What makes an image that starts with `head` and is `fileBytes` long unusable: the wrong
// magic, no block, or more blocks than the printer takes; loaded when nothing does.
TImageLoad headerProblem(QByteArrayView head, std::uint64_t fileBytes) {
    if (head != QByteArrayView(kImageMagic, kImageMagicBytes))
        return TImageLoad::illegal_format;
    // The count stays 64 bits wide until it is checked: 65536 blocks narrowed to 16 bits would
    // read as 0.
    const std::uint64_t count = BlockCountOfFileSize(fileBytes);
    if (count == 0)
        return TImageLoad::no_block;
    if (count > kMaxBlockCount)
        return TImageLoad::too_many_blocks;
    return TImageLoad::loaded;
}

} // namespace

TImageLoad ImageFromBytes(QByteArrayView bytes, TFirmwareImage& image) {
    const QByteArrayView head = bytes.first(std::min(bytes.size(), qsizetype(kImageMagicBytes)));
    if (const TImageLoad problem = headerProblem(head, std::uint64_t(bytes.size()));
        problem != TImageLoad::loaded)
        return problem;
    const std::uint64_t count = BlockCountOfFileSize(std::uint64_t(bytes.size()));
    // The slice fits, since the count left room for magic and trailer; toByteArray() copies it, so
    // the image does not depend on the caller's buffer.
    image.Blocks = bytes.sliced(kImageMagicBytes, qsizetype(count) * kBlockBytes).toByteArray();
    image.BlockCount = std::uint16_t(count);
    return TImageLoad::loaded;
}

TImageLoad LoadImage(const QString& path, TFirmwareImage& image) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return TImageLoad::cannot_open;
    if (const TImageLoad problem =
            headerProblem(file.read(kImageMagicBytes), std::uint64_t(file.size()));
        problem != TImageLoad::loaded)
        return problem;
    const std::uint64_t count = BlockCountOfFileSize(std::uint64_t(file.size()));
    const qsizetype bytes = qsizetype(count) * kBlockBytes;
    // The magic check has moved the file position to 6, so this read starts at block 0.
    QByteArray blocks = file.read(bytes);
    if (blocks.size() != bytes)
        return TImageLoad::read_failed;
    image.Blocks = std::move(blocks);
    image.BlockCount = std::uint16_t(count);
    return TImageLoad::loaded;
}

// The answer holds for this moment only; LoadImage() opens the file again and may still fail.
bool ProbeFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly);
}

QString ImageLoadErrorText(TImageLoad result) {
    switch (result) {
    case TImageLoad::loaded:
        return {};
    case TImageLoad::cannot_open:
        return QStringLiteral("Cannot open input file");
    case TImageLoad::illegal_format:
        return QStringLiteral("Illegal format input file");
    case TImageLoad::no_block:
        return QStringLiteral("Input file holds no firmware block");
    case TImageLoad::too_many_blocks:
        return QStringLiteral("Input file holds more than 65535 firmware blocks");
    case TImageLoad::read_failed:
        return QStringLiteral("Cannot read input file");
    }
    return {};
}

} // namespace krvload
