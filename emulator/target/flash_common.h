// SPDX-License-Identifier: MIT
// Pieces that both flash controller models use: the unlock key sequence, register access of
// part of a word, and the scaled duration of an operation.
#pragma once

#include <cmath>
#include <cstdint>

#include "flash_controller.h"

// KEYR and OPTKEYR: two keys in order open the lock; any other value closes it until reset.
struct emu_flash_key_lock {
  bool locked = true;
  bool locked_out = false;  // a wrong key was written
  bool first_key_seen = false;

  // Returns true when the write opened the lock.
  bool write(uint32_t value, uint32_t key1, uint32_t key2) {
    if (!locked || locked_out) return false;  // an open lock ignores further keys
    if (!first_key_seen && value == key1) {
      first_key_seen = true;
      return false;
    }
    if (first_key_seen && value == key2) {
      first_key_seen = false;
      locked = false;
      return true;
    }
    first_key_seen = false;
    locked_out = true;
    return false;
  }
  void lock() {
    locked = true;
    first_key_seen = false;
  }
  void reset() { *this = emu_flash_key_lock{}; }
};

// True for an access of 1, 2 or 4 bytes within one register word.
inline bool emu_flash_reg_access_ok(uint32_t offset, uint32_t size) {
  return (size == 1 || size == 2 || size == 4) && offset % size == 0;
}

// The bytes of `word` that an access of `size` bytes at `offset` reads.
inline uint32_t emu_flash_reg_part(uint32_t word, uint32_t offset, uint32_t size) {
  const uint32_t shift = (offset & 3) * 8;
  const uint32_t mask = size == 4 ? 0xFFFFFFFFu : ((1u << (size * 8)) - 1);
  return (word >> shift) & mask;
}

// The whole register word after a write of `size` bytes at `offset` into `word`.
inline uint32_t emu_flash_reg_merge(uint32_t word, uint32_t offset, uint32_t size, uint32_t value) {
  const uint32_t shift = (offset & 3) * 8;
  const uint32_t mask = size == 4 ? 0xFFFFFFFFu : ((1u << (size * 8)) - 1);
  return (word & ~(mask << shift)) | ((value & mask) << shift);
}

// A typical time in microseconds, scaled; 0 for an instant controller.
inline uint64_t emu_flash_scaled_ns(double typical_us, double scale) {
  const double ns = typical_us * 1000.0 * scale;
  return ns > 0 ? static_cast<uint64_t>(std::llround(ns)) : 0;
}

// Flips one bit of a freshly programmed range when it covers the weak cell.
inline void emu_flash_apply_corruption(const emu_flash_controller_setup &setup, uint32_t address,
                                       uint32_t size) {
  if (!setup.corrupt || setup.corrupt_address < address ||
      setup.corrupt_address - address >= size) {
    return;
  }
  setup.flash[setup.corrupt_address - FLASH_MAIN_BASE] ^= 0x01;
}
