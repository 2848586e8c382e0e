// SPDX-License-Identifier: MIT
// Machine code of the SRAM programming loaders, assembled from loaders/loader_f1.s and
// loaders/loader_f4.s, of the CRC-32 routine that verifies on the target, from
// loaders/loader_crc32.s, and of the page erase routines of the L0/L1 parts, from
// loaders/loader_l0_erase.s, of the L4/G0/G4/WB/WL parts, from loaders/loader_l4_erase.s, and
// the sector erase routine of the H7 parts, from loaders/loader_h7_erase.s
// (the flashing tests assemble the sources again and compare).
#pragma once

#include <cstdint>
#include <span>

// Header of each of the loader's two buffers: byte count, flash address, result, and the
// pages to erase first (start, end; the page families' loader).
inline constexpr uint32_t LOADER_HEADER_SIZE = 20;
inline constexpr uint32_t LOADER_COUNT_END = 0xFFFFFFFF;  // no more data: the loader stops

// Every routine reads its parameters from the words right after its code (each code is a
// whole number of words), which the host writes with the code; the core needs only its PC
// (and the Thumb state) to start one.

// The programming loaders' parameters: the two buffers, SR, and the page size (the page
// families' loader).
extern const std::span<const uint8_t> LOADER_F1;
extern const std::span<const uint8_t> LOADER_F4;
inline constexpr uint32_t LOADER_PARAM_BUFFER0 = 0;
inline constexpr uint32_t LOADER_PARAM_SR = 4;
inline constexpr uint32_t LOADER_PARAM_BUFFER1 = 8;
inline constexpr uint32_t LOADER_PARAM_PAGE = 12;
inline constexpr uint32_t LOADER_PARAMS_SIZE = 16;

// CRC-32 of ranges of target memory: the list of {address, count} word pairs, their number
// (0 at the routine's end), and the 256-word table; each count is replaced by its range's CRC.
extern const std::span<const uint8_t> LOADER_CRC32;
inline constexpr uint32_t CRC32_PARAM_LIST = 0;
inline constexpr uint32_t CRC32_PARAM_COUNT = 4;
inline constexpr uint32_t CRC32_PARAM_TABLE = 8;
inline constexpr uint32_t CRC32_PARAMS_SIZE = 12;
inline constexpr uint32_t CRC32_RANGE_SIZE = 8;

// L0/L1 page erase of a run of pages: first page, end, page size, SR, SR's error bits, then
// the result: where it stopped (past the last page erased, or at the page whose erase failed;
// the host sets it to 0 before) and the last SR.
extern const std::span<const uint8_t> LOADER_L0_ERASE;
inline constexpr uint32_t L0_ERASE_PARAM_RESULT = 20;
inline constexpr uint32_t L0_ERASE_PARAMS_SIZE = 28;

// L4/G0/G4/WB/WL page erase of runs of pages: SR, its error bits, the result (the host sets
// it to L4_ERASE_RUNNING; 0 at the end, or the SR of a failed erase, with that page's CR value
// after it), then the runs, each the CR value of its first page and its number of pages, up to
// one of 0 pages.
extern const std::span<const uint8_t> LOADER_L4_ERASE;
inline constexpr uint32_t L4_ERASE_PARAM_SR = 0;
inline constexpr uint32_t L4_ERASE_PARAM_ERRORS = 4;
inline constexpr uint32_t L4_ERASE_PARAM_RESULT = 8;
inline constexpr uint32_t L4_ERASE_PARAM_RUNS = 16;
inline constexpr uint32_t L4_ERASE_RUN_SIZE = 8;
inline constexpr uint32_t L4_ERASE_RUNNING = 0xFFFFFFFF;

// H7 sector erase of runs of sectors: SR's busy bits, its error bits, the result (the host
// sets it to H7_ERASE_RUNNING; 0 at the end, or the SR of a failed erase, with that sector's
// CR value and the address of its bank's CR after it), CR's START bit, the step of CR's sector
// number, then the runs, each the CR value of its first sector, its number of sectors and the
// address of its bank's CR, up to one of 0 sectors.
extern const std::span<const uint8_t> LOADER_H7_ERASE;
inline constexpr uint32_t H7_ERASE_PARAM_BUSY = 0;
inline constexpr uint32_t H7_ERASE_PARAM_ERRORS = 4;
inline constexpr uint32_t H7_ERASE_PARAM_RESULT = 8;
inline constexpr uint32_t H7_ERASE_PARAM_START = 20;
inline constexpr uint32_t H7_ERASE_PARAM_STEP = 24;
inline constexpr uint32_t H7_ERASE_PARAM_RUNS = 28;
inline constexpr uint32_t H7_ERASE_RUN_SIZE = 12;
inline constexpr uint32_t H7_ERASE_RUNNING = 0xFFFFFFFF;
