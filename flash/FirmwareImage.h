#pragma once
// The firmware image file both loaders program into the printer, and how they read it.
//
// Layout of a file (offsets from its start):
//
//   0            6          "KRVBIN", no terminator, case as written
//   6            274 × N    blocks 0 … N−1, back to back in block-number order
//   6 + 274 × N  2          trailer; never read nor checked
//
// N = (file size − 8) ÷ 274, rounded down: bytes after the last whole block (up to 2 + 273) are
// ignored. The block contents are opaque here; they travel unchanged in the block frames of the
// bootloader (BootProtocol.h). The loaders only read image files; nothing here writes one.
//
// The block count travels as a 16-bit number and block number 0xFFFF is the end frame's, so an
// image holds 1 … 65535 blocks: a file with no whole block, or with more than 65535, is refused
// before any connection is opened (the exchange starts with block 0 and its progress divides by
// the block count).

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <cstdint>
#include <optional>

namespace krvload {

inline constexpr char kImageMagic[] = "KRVBIN";
inline constexpr qsizetype kImageMagicBytes = 6;
inline constexpr qsizetype kBlockBytes = 274;
inline constexpr qsizetype kTrailerBytes = 2;
inline constexpr qsizetype kImageOverheadBytes = kImageMagicBytes + kTrailerBytes; // 8
inline constexpr std::uint32_t kMaxBlockCount = 65535;

// A loaded image: blocks 0 … BlockCount−1, 274 bytes each, block k at byte 274 × k.
struct TFirmwareImage {
    QByteArray Blocks;
    std::uint16_t BlockCount = 0;

    bool Empty() const { return BlockCount == 0; }
    QByteArrayView Block(std::uint16_t k) const {
        return QByteArrayView(Blocks).sliced(qsizetype(k) * kBlockBytes, kBlockBytes);
    }
};

// The one reader of image files, for both windows and krvctl. Its rules:
//   - only a regular file is read: a FIFO, a device or a directory is refused before it is
//     opened (opening a FIFO waits for a writer; a device may never end);
//   - a file too large for 65535 blocks is refused before it is read;
//   - the magic, then at least one whole block;
//   - each read makes a new image: an image a running procedure sends from never changes under
//     it, and a failed read leaves every image as it was;
//   - a file that ends inside a block loads (its whole blocks), and the read says where it ends:
//     the caller decides (krvctl refuses it unless told otherwise, the windows ask).
// Failures are values: a kind, the loaders' text for it, and the system's words behind it.
enum class TImageLoad {
    loaded,
    cannot_open,      // the file does not open for reading (missing, no permission)
    not_regular_file, // a FIFO, a device, a directory: never opened
    illegal_format,   // shorter than 6 bytes, or the first six bytes are not "KRVBIN"
    no_block,         // no whole 274-byte block after the magic
    too_many_blocks,  // more than 65535 blocks (17,956,872 bytes or more): never read
    read_failed,      // the file opened but could not be read
};

// Where a file that is not exactly 8 + 274 × N bytes ends: inside block `Block` (numbered from
// 0, the first block the loaders do not send), after `BytesInBlock` of its bytes (1 … 273, the
// trailer counted as the file's last two bytes). Such a file is usually cut short (a copy that
// stopped early): its whole blocks would flash as if they were the image.
struct TPartialBlock {
    std::uint64_t Block = 0;
    std::uint32_t BytesInBlock = 0;
    bool operator==(const TPartialBlock&) const = default;
};

// What one read of an image file gave.
struct TImageRead {
    TImageLoad Result = TImageLoad::loaded;
    // The system's words behind cannot_open, not_regular_file and read_failed ("No such file
    // or directory", "not a regular file"); "" otherwise.
    QString Cause;
    TFirmwareImage Image;             // loaded: the new image; empty otherwise
    std::uint64_t FileBytes = 0;      // loaded: the size of the file as it was read
    std::optional<TPartialBlock> Cut; // loaded: where a file of the wrong size ends

    bool Loaded() const { return Result == TImageLoad::loaded; }
    // The loaders' text for the failure ("" when loaded).
    QString Text() const;
};

// The number of whole blocks a file of fileBytes holds; 0 when it is shorter than 8 bytes.
// Not limited to 16 bits: the caller refuses more than kMaxBlockCount.
std::uint64_t BlockCountOfFileSize(std::uint64_t fileBytes);

// The block a file of fileBytes ends inside, or nothing when its size is 8 + 274 × N (or below
// 8 bytes, which no block reaches). Pure: the size decides alone.
std::optional<TPartialBlock> PartialBlockOf(std::uint64_t fileBytes);

// The words for a file that ends inside a block: "5000 bytes is not 8 + 274 x N: the file
// ends inside block 18 and may be cut short".
QString PartialBlockText(std::uint64_t fileBytes, const TPartialBlock& cut);

// The largest file that holds no more than kMaxBlockCount blocks.
inline constexpr qint64 kMaxImageFileBytes =
    kImageOverheadBytes + kBlockBytes * (qint64(kMaxBlockCount) + 1) - 1;

// Reads the image file at path anew, by the rules above.
TImageRead ReadImageFile(const QString& path);

// The image held by a file's whole contents, by the same checks.
TImageRead ImageFromBytes(QByteArrayView bytes);

// The reader's first step alone, for a file just chosen: Loaded() when path is a regular file
// that opens for reading; nothing is read and the size is not checked.
TImageRead ProbeImageFile(const QString& path);

// The loaders' text for a failure ("" for `loaded`); the windows' caption is always "ERROR".
QString ImageLoadErrorText(TImageLoad result);

} // namespace krvload
