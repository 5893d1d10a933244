#pragma once
// The address and TCP command port a printer leaves the factory with: what its network block
// holds until a user stores others, and what the configurator and krvctl offer until the user
// gives others. A header of its own, so that faces that only need these two values take in
// nothing else of the protocol.

#include <array>
#include <cstdint>

inline constexpr std::array<std::uint8_t, 4> kPrinterFactoryAddress = {192, 168, 0, 100}; // a.b.c.d
inline constexpr int kPrinterFactoryTcpPort = 62002;
