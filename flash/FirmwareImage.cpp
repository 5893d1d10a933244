/*
 * Turns the contents of a firmware file into an image of whole blocks, or into a result that says
 * why not. ReadImageFile and ImageFromBytes both end in imageOf, so a file and a buffer pass the
 * same checks. ProbeImageFile only finds out whether the file can be opened and does not look at
 * its contents.
 */
#include "flash/FirmwareImage.h"

#include <limits>
#include <unistd.h>

#include "toolkit/core/Files.h"

namespace krvload {

std::uint64_t BlockCountOfFileSize(std::uint64_t fileBytes) {
    // The subtraction below is unsigned and would wrap to a huge count for a file shorter than the
    // overhead.
    if (fileBytes < std::uint64_t(kImageOverheadBytes))
        return 0;
    // Rounds down: 1000 bytes less 8 leave 992, which is 3 whole blocks of 274.
    return (fileBytes - kImageOverheadBytes) / kBlockBytes;
}

std::optional<TPartialBlock> PartialBlockOf(std::uint64_t fileBytes) {
    if (fileBytes < std::uint64_t(kImageOverheadBytes))
        return std::nullopt;
    const std::uint64_t rest = (fileBytes - kImageOverheadBytes) % kBlockBytes;
    if (rest == 0)
        return std::nullopt;
    // Blocks count from 0, so the number of whole blocks is also the index of the cut one: 1000
    // bytes hold blocks 0 to 2 and 170 bytes of block 3.
    return TPartialBlock{BlockCountOfFileSize(fileBytes), std::uint32_t(rest)};
}

QString PartialBlockText(std::uint64_t fileBytes, const TPartialBlock& cut) {
    return QStringLiteral("%1 bytes is not 8 + 274 x N: the file ends inside block %2 and may be "
                          "cut short")
        .arg(fileBytes)
        .arg(cut.Block);
}

QString TImageRead::Text() const {
    return ImageLoadErrorText(Result);
}

namespace {

TImageRead failed(TImageLoad result, const QString& cause = {}) {
    TImageRead read;
    read.Result = result;
    read.Cause = cause;
    return read;
}

TImageLoad loadOf(files::ReadProblem problem) {
    // There is no default case; a value outside the enumerators falls to the return below and
    // counts as a failed read.
    switch (problem) {
    case files::ReadProblem::none:
        return TImageLoad::loaded;
    case files::ReadProblem::cannot_open:
        return TImageLoad::cannot_open;
    case files::ReadProblem::not_regular_file:
        return TImageLoad::not_regular_file;
    case files::ReadProblem::too_large:
        return TImageLoad::too_many_blocks;
    case files::ReadProblem::read_failed:
        return TImageLoad::read_failed;
    }
    return TImageLoad::read_failed;
}

// The system's words are kept where they say more than the loaders' text.
TImageRead failedToRead(files::ReadProblem problem, const QString& error) {
    const TImageLoad result = loadOf(problem);
    return failed(result, result == TImageLoad::too_many_blocks ? QString() : error);
}

// The checks, on a file's whole contents; the image keeps the bytes' own buffer.
TImageRead imageOf(QByteArray bytes) {
    const std::uint64_t fileBytes = std::uint64_t(bytes.size());
    if (!bytes.startsWith(QByteArrayView(kImageMagic, kImageMagicBytes)))
        return failed(TImageLoad::illegal_format);
    const std::uint64_t count = BlockCountOfFileSize(fileBytes);
    if (count == 0)
        return failed(TImageLoad::no_block);
    // Must come before the narrowing to 16 bits below, where 65536 blocks would become 0.
    if (count > kMaxBlockCount)
        return failed(TImageLoad::too_many_blocks);
    // The tail goes first, while the length still includes the magic; removing the magic first
    // would leave extra bytes after the last block.
    bytes.truncate(kImageMagicBytes + qsizetype(count) * kBlockBytes);
    bytes.remove(0, kImageMagicBytes);
    TImageRead read;
    read.Image.Blocks = std::move(bytes);
    read.Image.BlockCount = std::uint16_t(count);
    read.FileBytes = fileBytes;
    // A cut block does not fail the load: the whole blocks before it are kept, and the caller
    // learns of the rest here.
    read.Cut = PartialBlockOf(fileBytes);
    return read;
}

} // namespace

TImageRead ImageFromBytes(QByteArrayView bytes) {
    // toByteArray copies, so the image does not depend on the caller's buffer.
    return imageOf(bytes.toByteArray());
}

TImageRead ReadImageFile(const QString& path) {
    files::ReadResult file = files::readRegularFile(path, kMaxImageFileBytes);
    if (!file.bytes)
        return failedToRead(file.problem, file.error);
    return imageOf(std::move(*file.bytes));
}

TImageRead ProbeImageFile(const QString& path) {
    // The largest possible limit keeps size from failing the probe; a file that is too large shows
    // up only in ReadImageFile.
    const files::OpenResult opened =
        files::openRegularFile(path, std::numeric_limits<qint64>::max());
    if (opened.fd < 0)
        return failedToRead(opened.problem, opened.error);
    ::close(opened.fd);
    return {};
}

QString ImageLoadErrorText(TImageLoad result) {
    switch (result) {
    case TImageLoad::loaded:
        return {};
    // Both cases share one text for the user; Result still tells them apart.
    case TImageLoad::cannot_open:
    case TImageLoad::not_regular_file:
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
