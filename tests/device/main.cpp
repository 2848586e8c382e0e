// SPDX-License-Identifier: MIT
// The device tests need umockdev's preload library in the process; run by hand (outside
// ctest), the binary re-executes itself under it first.
#include <gtest/gtest.h>

#include "emulator.h"

int main(int argc, char **argv) {
  emu_reexec_with_preload(argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
