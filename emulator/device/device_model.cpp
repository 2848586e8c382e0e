// SPDX-License-Identifier: MIT
// What every device model answers alike: the standard string descriptors.
#include "device_model.h"

#include <algorithm>
#include <vector>

int32_t emu_string_descriptor(std::string_view serial, uint8_t index, uint8_t *data, size_t len) {
  std::vector<uint8_t> desc;
  if (index == 0) {
    desc = {4, 0x03, 0x09, 0x04};
  } else if (index == 3) {
    // The length byte counts the two header bytes plus two per character, so 126 characters give
    // 254, the largest even value that fits; a longer serial is cut there.
    const size_t chars = std::min<size_t>(serial.size(), 126);
    desc.push_back(static_cast<uint8_t>(2 + 2 * chars));
    desc.push_back(0x03);
    for (size_t i = 0; i < chars; ++i) {
      desc.push_back(static_cast<uint8_t>(serial[i]));
      desc.push_back(0);
    }
  } else {
    return -1;
  }
  // A short buffer gets only the beginning, while the length byte still states the full size.
  const size_t n = std::min(len, desc.size());
  std::copy_n(desc.begin(), n, data);
  return static_cast<int32_t>(n);
}
