// SPDX-License-Identifier: MIT
// Machine code of the SRAM programming loaders, assembled from loaders/loader_f1.s and
// loaders/loader_f4.s, of the CRC-32 routine that verifies on the target, from
// loaders/loader_crc32.s, and of the page erase routines of the L0/L1 parts, from
// loaders/loader_l0_erase.s, and of the L4/G0/G4/WB/WL parts, from loaders/loader_l4_erase.s
// (the flashing tests assemble the sources again and compare).
#pragma once

#include <cstdint>
#include <span>

// Header of each of the loader's two buffers: byte count, flash address, result, and the
// pages to erase first (start, end; the page families' loader).
inline constexpr uint32_t LOADER_HEADER_SIZE = 20;
inline constexpr uint32_t LOADER_COUNT_END = 0xFFFFFFFF;  // no more data: the loader stops

extern const std::span<const uint8_t> LOADER_F1;
extern const std::span<const uint8_t> LOADER_F4;

// CRC-32 of ranges of target memory: r0 = list of {address, count} word pairs, r1 = their
// number, r2 = the 256-word table; each count is replaced by its range's CRC.
extern const std::span<const uint8_t> LOADER_CRC32;
inline constexpr uint32_t CRC32_RANGE_SIZE = 8;

// L0/L1 page erase of a run of pages: r0 = first page, r1 = end, r2 = page size, r3 = SR,
// r4 = SR's error bits; ends at its BKPT with r0 past the last page erased (or at the page
// whose erase failed, SR in r5).
extern const std::span<const uint8_t> LOADER_L0_ERASE;

// L4/G0/G4/WB/WL page erase of runs of pages; its parameters (SR, its error bits, the result,
// the runs) follow its code, as loaders/loader_l4_erase.s describes. Ends at its BKPT.
extern const std::span<const uint8_t> LOADER_L4_ERASE;
