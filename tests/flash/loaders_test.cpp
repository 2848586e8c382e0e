// SPDX-License-Identifier: MIT
// The loaders' checked-in machine code is what their assembly source assembles to.
#include "loaders.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Compares each assembled loader binary, read whole from LOADER_BIN_DIR, with its array from
// loaders.h. A file that cannot be opened yields an empty vector, not an error, so the test checks
// for emptiness before it compares.
std::vector<uint8_t> assembled(const char *name) {
  std::ifstream in(std::string(LOADER_BIN_DIR) + "/" + name, std::ios::binary);
  // The empty braces become a default-constructed iterator, which marks the end of the stream.
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(loaders, CheckedInBytesMatchTheirSource) {
  const std::vector<uint8_t> f1 = assembled("loader_f1.bin");
  const std::vector<uint8_t> f4 = assembled("loader_f4.bin");
  ASSERT_FALSE(f1.empty());
  ASSERT_FALSE(f4.empty());
  // Copying the array into a vector lets EXPECT_EQ compare length as well as content.
  EXPECT_EQ(f1, std::vector<uint8_t>(LOADER_F1.begin(), LOADER_F1.end()));
  EXPECT_EQ(f4, std::vector<uint8_t>(LOADER_F4.begin(), LOADER_F4.end()));
  const std::vector<uint8_t> crc32 = assembled("loader_crc32.bin");
  const std::vector<uint8_t> l0_erase = assembled("loader_l0_erase.bin");
  ASSERT_FALSE(crc32.empty());
  ASSERT_FALSE(l0_erase.empty());
  EXPECT_EQ(crc32, std::vector<uint8_t>(LOADER_CRC32.begin(), LOADER_CRC32.end()));
  EXPECT_EQ(l0_erase, std::vector<uint8_t>(LOADER_L0_ERASE.begin(), LOADER_L0_ERASE.end()));
  const std::vector<uint8_t> l4_erase = assembled("loader_l4_erase.bin");
  ASSERT_FALSE(l4_erase.empty());
  EXPECT_EQ(l4_erase, std::vector<uint8_t>(LOADER_L4_ERASE.begin(), LOADER_L4_ERASE.end()));
  const std::vector<uint8_t> h7_erase = assembled("loader_h7_erase.bin");
  // An empty result ends the test here, whereas an earlier byte mismatch only records a failure
  // and lets later loaders be compared.
  ASSERT_FALSE(h7_erase.empty());
  EXPECT_EQ(h7_erase, std::vector<uint8_t>(LOADER_H7_ERASE.begin(), LOADER_H7_ERASE.end()));
}

}  // namespace
