// SPDX-License-Identifier: MIT
#include "interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "files.h"
#include "flashing.h"

namespace {

constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The handler and the normal flow share only these two flags, so both are volatile sig_atomic_t,
// which a handler may read and write.
volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_changing = 0;

// Ends the process as `sig` would, its output's temporary file removed first.
void end_now(int sig) {
  output_remove_temp_now();
  signal(sig, SIG_DFL);
  // The signal is blocked while its own handler runs, so this one stays pending and ends the
  // process, by the default action set above, once on_signal returns.
  raise(sig);
}

void on_signal(int sig) {
  // A signal outside a change, or a second one during it, ends the process. A first one during a
  // change is only recorded, and the tool goes on until the flash module stops.
  if (g_signal != 0 || g_changing == 0) {
    if (g_signal == 0) g_signal = sig;
    end_now(sig);
    return;
  }
  g_signal = sig;
  flash_request_stop();
}

std::string note_path() {
  const char *dir = getenv("XDG_RUNTIME_DIR");
  // An unset or relative directory falls back to /tmp.
  if (dir == nullptr || dir[0] != '/') dir = "/tmp";
  return std::string(dir) + "/corvek-flash-interrupted-" + std::to_string(getuid());
}

}  // namespace

void interrupt_leave_note(unsigned chip_id, unsigned first, unsigned last) {
  FILE *f = fopen(note_path().c_str(), "w");
  if (f == nullptr) return;
  fprintf(f, "0x%03x 0x%08x-0x%08x\n", chip_id, first, last);
  fclose(f);
}

std::string interrupt_find_note(unsigned chip_id) {
  FILE *f = fopen(note_path().c_str(), "r");
  if (f == nullptr) return "";
  unsigned chip = 0, first = 0, last = 0;
  const int got = fscanf(f, "%x %x-%x", &chip, &first, &last);
  fclose(f);
  // A malformed note or another chip's counts as none.
  if (got != 3 || chip != chip_id) return "";
  // The text takes 21 characters and its terminator.
  char text[32];
  snprintf(text, sizeof text, "0x%08x-0x%08x", first, last);
  return text;
}

void interrupt_remove_note() { (void)unlink(note_path().c_str()); }

void interrupt_install() {
  for (int sig : SIGNALS) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART is needed: the USB transfers wait in poll, which libusb restarts itself.
    (void)sigaction(sig, &sa, nullptr);
  }
}

void interrupt_begin_change() { g_changing = 1; }

void interrupt_end_change() { g_changing = 0; }

int interrupt_signal() { return g_signal; }

int interrupt_exit_status(int sig) { return 128 + sig; }
