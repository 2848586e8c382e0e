// SPDX-License-Identifier: MIT
// The emulated adapter's session in this process: a umockdev testbed with the device on it
// (usbfs.cpp), and copies of the device's state taken under the session's lock.
#include <sys/prctl.h>
#include <umockdev.h>

#include <cstdlib>
#include <mutex>

#include "adapter.h"
#include "emulator.h"
#include "logging.h"
#include "startup.h"
#include "usbfs.h"

emu_session *emu_start(const emu_scenario &scenario) {
  // umockdev ends the process with SIGTRAP where it cannot go on, and leaves its folder
  // behind; short of descriptors it gets there half-way through. Refuse before that.
  std::string why;
  if (!emu_fds_available(&why)) {
    ELOG("cannot start the emulated adapter: %s\n", why.c_str());
    return nullptr;
  }
  emu_guard_glib_errors();
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  auto *s = new emu_session;
  s->scenario = scenario;
  adapter_init(s->dev, scenario);
  s->configuration = scenario.start_configuration == 0 ? 0 : 1;
  s->driver_bound = !scenario.kernel_driver.empty() && s->configuration == 1;
  s->testbed = umockdev_testbed_new();
  // umockdev's socket listener makes its first GTask when the first client connects, and
  // GIO then creates its task context (an eventfd) for good; made now, the file descriptors
  // of this process stay the same across a client's whole life also on an empty bus.
  g_type_ensure(G_TYPE_TASK);
  gchar *root = umockdev_testbed_get_root_dir(s->testbed);
  s->root = root;
  g_free(root);
  emu_guard_testbed(s->root);
  if (!usbfs_attach(s, scenario.device_present)) {
    emu_stop(s);
    return nullptr;
  }
  return s;
}

void emu_stop(emu_session *s) {
  if (s == nullptr) return;
  usbfs_detach(s);
  g_object_unref(s->testbed);
  emu_guard_testbed("");
  const char *dir = getenv("UMOCKDEV_DIR");
  if (dir != nullptr && s->root == dir) unsetenv("UMOCKDEV_DIR");
  delete s;
}

emu_record emu_get_record(emu_session *s) {
  std::lock_guard<std::mutex> guard(s->lock);
  return s->dev.record;
}

emu_target emu_get_target(emu_session *s) {
  std::lock_guard<std::mutex> guard(s->lock);
  return s->dev.target;
}

void emu_set_target(emu_session *s, const emu_target &target) {
  std::lock_guard<std::mutex> guard(s->lock);
  s->dev.target = target;
}

int32_t emu_get_mode(emu_session *s) {
  std::lock_guard<std::mutex> guard(s->lock);
  return s->dev.mode;
}
