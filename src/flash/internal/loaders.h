// SPDX-License-Identifier: MIT
// Machine code of the SRAM programming loaders, assembled from loaders/loader_f1.s and
// loaders/loader_f4.s (the flashing tests assemble the sources again and compare).
#pragma once

#include <cstdint>
#include <span>

// Header of each of the loader's two buffers: byte count, flash address, result.
inline constexpr uint32_t LOADER_HEADER_SIZE = 12;
inline constexpr uint32_t LOADER_COUNT_END = 0xFFFFFFFF;  // no more data: the loader stops

extern const std::span<const uint8_t> LOADER_F1;
extern const std::span<const uint8_t> LOADER_F4;
