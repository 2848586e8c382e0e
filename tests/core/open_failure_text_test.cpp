// SPDX-License-Identifier: MIT
// The words every program uses for a failed open: each reason names what to do about it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "backends.h"

namespace {

// Checks the sentence that corvek_open_failure_text makes of a failed open, as whole strings, over
// a table with one row per situation. This helper fills the fields that the rows share, with "v1"
// as the backend's name, and leaves the others zero. A row that also needs the list of attached
// adapters or a detail text gets that field written afterwards, before the table is built.
corvek_open_failure failure(corvek_open_error error, const char *serial, const char *path) {
  corvek_open_failure f{};
  f.error = error;
  snprintf(f.backend, sizeof f.backend, "v1");
  snprintf(f.serial, sizeof f.serial, "%s", serial);
  snprintf(f.path, sizeof f.path, "%s", path);
  return f;
}

TEST(open_failure_text, EachReasonSaysWhatToDo) {
  // This failure and the next are built ahead of the table because failure() takes no argument for
  // their extra field: present lists the serial numbers that are attached, detail becomes the
  // words after the colon.
  corvek_open_failure wrong = failure(CORVEK_OPEN_WRONG_SERIAL, "CV1X", "");
  snprintf(wrong.present, sizeof wrong.present, "CV1A, CV1B");
  corvek_open_failure failed = failure(CORVEK_OPEN_FAILED, "CV1A", "1-2");
  snprintf(failed.detail, sizeof failed.detail, "its interface could not be claimed");
  struct text_case {
    corvek_open_failure why;
    const char *text;
  };
  // An empty serial or path drops its words: both give "the v1 adapter CV1A at 1-4.2", a path
  // alone "the v1 adapter at 1-3", a serial alone "the v1 adapter CV1A".
  const text_case cases[] = {
      {failure(CORVEK_OPEN_NO_ADAPTER, "", ""),
       "no v1 adapter found: none is attached (is it plugged in?)"},
      {failure(CORVEK_OPEN_NO_ADAPTER, "CV1X", ""),
       "no v1 adapter with serial number CV1X: no adapter is attached"},
      {wrong, "no v1 adapter with serial number CV1X; attached: CV1A, CV1B"},
      {failure(CORVEK_OPEN_CLAIMED, "CV1A", "1-4.2"),
       "the v1 adapter CV1A at 1-4.2 is in use by another program (a running corvek-gdbserver "
       "or corvek-flash?); end it, or choose another adapter with --serial"},
      {failure(CORVEK_OPEN_ACCESS_DENIED, "", "1-3"),
       "no permission to open the v1 adapter at 1-3: install the udev rule 49-corvek-v1.rules "
       "(see the README, \"Installing\"), then plug the adapter in again"},
      {failure(CORVEK_OPEN_STORAGE_DRIVER, "CV1A", "1-3"),
       "the v1 adapter CV1A at 1-3 is held by the kernel's usb-storage driver, which would not "
       "let go: install corvek-usb-storage.conf (the quirk usb-storage quirks=483:3744:i) and "
       "plug the adapter in again"},
      {failure(CORVEK_OPEN_NO_ANSWER, "CV1A", ""),
       "the v1 adapter CV1A does not answer as a debug adapter"},
      {failed, "cannot open the v1 adapter CV1A at 1-2: its interface could not be claimed"},
  };
  for (const text_case &c : cases) {
    EXPECT_EQ(corvek_open_failure_text(c.why), c.text);
  }
}

}  // namespace
