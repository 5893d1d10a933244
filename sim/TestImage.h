#pragma once
// Firmware images for trying the loaders against the emulator (krvsim --make-image).
//
// The layout is the one both loaders read: "KRVBIN", then BLOCKS blocks of 274 bytes, then a
// two-byte trailer. The contents mean nothing to the emulator's bootloader, which stores what
// it is sent; they are chosen so that a mix-up is visible: block k starts with its number (16
// bits, little-endian) and continues with a pattern that depends on k and the offset.

#include <cstdint>
#include <string>

#include "sim/Protocol.h"

namespace krvsim {

constexpr std::size_t kTestImageBlockBytes = kBlockSize; // 274
constexpr int kTestImageMostBlocks = 0xFFFF; // FFFF numbers the end frame: at most 65535 blocks

// The whole file for 1 .. kTestImageMostBlocks blocks.
Bytes makeTestImage(int blocks);
// Block k of it, as the bootloader programs it.
Bytes testImageBlock(int k);

// Writes makeTestImage(blocks) to path (through a temporary file and a rename).
bool writeTestImage(const std::string& path, int blocks, std::string& error);

} // namespace krvsim
