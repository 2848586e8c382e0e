// SPDX-License-Identifier: MIT
// The emulated adapter's session in this process: a umockdev testbed with the device on it
// (usbfs.cpp), and copies of the device's state taken under the session's lock.
#include <sys/prctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core.h"
#include "device_model.h"
#include "emulator.h"
#include "firmware.h"
#include "logging.h"
#include "startup.h"
#include "usbfs.h"

CORVEK_LOG_TAG("session.cpp");

namespace {

constexpr auto SETTLE_TIME = std::chrono::milliseconds(20);

// A file's bytes; none when it does not exist (yet).
bool read_image(const std::string &path, std::vector<uint8_t> &out) {
  out.clear();
  FILE *in = fopen(path.c_str(), "rb");
  if (in == nullptr) {
    if (errno == ENOENT) return true;
    ELOG("cannot read %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  uint8_t buf[65536];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0) out.insert(out.end(), buf, buf + n);
  const bool ok = ferror(in) == 0;
  fclose(in);
  if (!ok) ELOG("cannot read %s\n", path.c_str());
  return ok;
}

bool write_file(const std::string &path, const uint8_t *data, size_t size, const char *what) {
  FILE *out = fopen(path.c_str(), "wb");
  if (out == nullptr) {
    ELOG("cannot write the %s %s: %s\n", what, path.c_str(), strerror(errno));
    return false;
  }
  const bool written = size == 0 || fwrite(data, 1, size, out) == size;
  if (fclose(out) != 0 || !written) {
    ELOG("cannot write the %s %s\n", what, path.c_str());
    return false;
  }
  return true;
}

// The scenario with the files of its loads read and the flash image as the first load.
bool with_files(emu_scenario &scenario) {
  for (emu_load &load : scenario.loads) {
    if (load.path.empty()) continue;
    if (!read_image(load.path, load.data)) return false;
    if (access(load.path.c_str(), R_OK) != 0) {
      ELOG("cannot read %s: %s\n", load.path.c_str(), strerror(errno));
      return false;
    }
  }
  if (scenario.flash_image.empty()) return true;
  emu_load image;
  image.address = EMU_FLASH_BASE;
  if (!read_image(scenario.flash_image, image.data)) return false;
  scenario.loads.insert(scenario.loads.begin(), std::move(image));
  return true;
}

bool core_running(emu_session *s) {
  std::lock_guard<std::mutex> guard(s->lock);
  const emu_core_hold hold(s->fw.core);
  const emu_target &t = s->fw.target;
  return s->fw.core != nullptr && !t.halted && !t.idle;
}

}  // namespace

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
  if (!with_files(s->scenario) || !firmware_init(s->fw, s->scenario)) {
    delete s;
    return nullptr;
  }
  // A target without memories is the bare register model: there is nothing to execute.
  const emu_target &t = s->fw.target;
  if (scenario.core_executes && t.config.chip_memories && !t.flash.main.empty()) {
    s->fw.core = emu_core_create(&s->fw.target);
    if (s->fw.core == nullptr) {
      delete s;
      return nullptr;
    }
  }
  s->dev = s->model->create(&s->fw, s->scenario);
  if (s->dev == nullptr) {
    emu_core_destroy(s->fw.core);
    delete s;
    return nullptr;
  }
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
  s->model->destroy(s->dev);
  s->dev = nullptr;
  emu_core_destroy(s->fw.core);
  s->fw.core = nullptr;
  g_object_unref(s->testbed);
  emu_guard_testbed("");
  const char *dir = getenv("UMOCKDEV_DIR");
  if (dir != nullptr && s->root == dir) unsetenv("UMOCKDEV_DIR");
  delete s;
}

emu_record emu_get_record(emu_session *s) {
  std::lock_guard<std::mutex> guard(s->lock);
  return s->model->record(s->dev);
}

emu_target emu_get_target(emu_session *s) {
  std::lock_guard<std::mutex> guard(s->lock);
  const emu_core_hold hold(s->fw.core);
  return s->fw.target;
}

void emu_set_target(emu_session *s, const emu_target &target) {
  std::lock_guard<std::mutex> guard(s->lock);
  const emu_core_hold hold(s->fw.core);
  s->fw.target = target;
  if (s->fw.core != nullptr && emu_core_rebind(s->fw.core) != 0) {
    ELOG("the core lost its memories\n");
  }
}

int32_t emu_save(emu_session *s) {
  // A chip that runs goes on running after the host is done: the files show it a moment
  // later, not at the instant of the host's last command.
  if (core_running(s)) std::this_thread::sleep_for(SETTLE_TIME);
  std::lock_guard<std::mutex> guard(s->lock);
  const emu_core_hold hold(s->fw.core);
  const emu_target &t = s->fw.target;
  bool ok = true;
  if (!s->scenario.flash_image.empty()) {
    ok = write_file(s->scenario.flash_image, t.flash.main.data(), t.flash.main.size(),
                    "flash image") &&
         ok;
  }
  for (const emu_dump &dump : s->scenario.dumps) {
    std::vector<uint8_t> bytes;
    if (!s->fw.target.read_block(dump.address, dump.size, bytes)) {
      ELOG("cannot read %u bytes at 0x%08x for %s\n", dump.size, dump.address, dump.path.c_str());
      ok = false;
      continue;
    }
    ok = write_file(dump.path, bytes.data(), bytes.size(), "dump") && ok;
  }
  return ok ? 0 : -1;
}

int32_t emu_get_mode(emu_session *s) {
  std::lock_guard<std::mutex> guard(s->lock);
  return s->fw.mode;
}
