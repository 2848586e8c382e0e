// SPDX-License-Identifier: MIT
// Does nothing: linked against the GLib, GIO and umockdev libraries that corvek-emulate
// links, its run time is what loading them costs (bench_emulate_startup's floor for that).
#include <umockdev.h>

int main() {
  // One reference, so that no linker drops the library as unused.
  return umockdev_testbed_get_type() == 0 ? 1 : 0;
}
