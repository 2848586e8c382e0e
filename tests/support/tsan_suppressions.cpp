// SPDX-License-Identifier: MIT
// ThreadSanitizer's suppressions for the tests of a -DCORVEK_TSAN=ON tree: GLib and umockdev
// are not built with the sanitizer, so the umockdev testbed's worker thread and GLib's own
// locking show as races. Nothing of corvek's is suppressed. Compiled into each test program
// of such a tree (an interface source of the test support library).
extern "C" const char *__tsan_default_suppressions();
extern "C" const char *__tsan_default_suppressions() {
  return "race:libglib-2.0.so.0\n"
         "race:libumockdev.so.0\n";
}
