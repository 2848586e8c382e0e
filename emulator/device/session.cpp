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
#include "pcap.h"
#include "startup.h"
#include "usbfs.h"

CORVEK_LOG_TAG("session.cpp");

namespace {

// A chip that runs goes on running after the host is done: the files show it a moment later,
// not at the instant of the host's last command. The moment is SETTLE_TIME and at least
// SETTLE_BLOCKS blocks of the core's own running: the core's thread has a low share of the
// CPU, and on a machine busy with other work it may not run at all in SETTLE_TIME. It waits
// at most SETTLE_MOST for them.
constexpr auto SETTLE_TIME = std::chrono::milliseconds(20);
constexpr auto SETTLE_MOST = std::chrono::seconds(2);
constexpr auto SETTLE_POLL = std::chrono::milliseconds(2);
constexpr uint64_t SETTLE_BLOCKS = 1024;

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

// True when the core runs (a locked-up core enters no blocks), with the blocks it has entered
// so far.
bool core_running(emu_usb_device *d, uint64_t *blocks) {
  std::lock_guard<std::mutex> guard(d->lock);
  const emu_core_hold hold(d->fw.core);
  const emu_target &t = d->fw.target;
  if (d->fw.core == nullptr || t.halted || t.idle || t.lockup) return false;
  *blocks = emu_core_blocks_run(d->fw.core);
  return true;
}

void settle(emu_usb_device *d) {
  const auto start = std::chrono::steady_clock::now();
  uint64_t from = 0;
  if (!core_running(d, &from)) return;
  std::this_thread::sleep_for(SETTLE_TIME);
  for (uint64_t blocks = from; core_running(d, &blocks) && blocks - from < SETTLE_BLOCKS &&
                               std::chrono::steady_clock::now() - start < SETTLE_MOST;) {
    std::this_thread::sleep_for(SETTLE_POLL);
  }
}

// The firmware, core and device model of one adapter.
bool make_device(emu_usb_device *d, const emu_scenario &scenario) {
  d->scenario = scenario;
  if (!with_files(d->scenario) || !firmware_init(d->fw, d->scenario)) return false;
  // A target without memories is the bare register model: there is nothing to execute.
  const emu_target &t = d->fw.target;
  if (scenario.core_executes && t.config.chip_memories && !t.flash.main.empty()) {
    d->fw.core = emu_core_create(&d->fw.target);
    if (d->fw.core == nullptr) return false;
  }
  d->dev = d->model->create(&d->fw, d->scenario);
  if (d->dev == nullptr) return false;
  d->configuration = scenario.start_configuration == 0 ? 0 : 1;
  d->driver_bound = !scenario.kernel_driver.empty() && d->configuration == 1;
  return true;
}

void end_device(emu_usb_device *d) {
  usbfs_detach(d);
  if (d->dev != nullptr) d->model->destroy(d->dev);
  d->dev = nullptr;
  emu_core_destroy(d->fw.core);
  d->fw.core = nullptr;
}

int32_t save_device(emu_usb_device *d) {
  // Without files nothing shows the chip's moment after the host (SETTLE_TIME).
  const bool files = !d->scenario.flash_image.empty() || !d->scenario.dumps.empty();
  if (files) settle(d);
  std::lock_guard<std::mutex> guard(d->lock);
  const emu_core_hold hold(d->fw.core);
  const emu_target &t = d->fw.target;
  bool ok = true;
  if (!d->scenario.flash_image.empty()) {
    ok = write_file(d->scenario.flash_image, t.flash.main.data(), t.flash.main.size(),
                    "flash image") &&
         ok;
  }
  for (const emu_dump &dump : d->scenario.dumps) {
    std::vector<uint8_t> bytes;
    if (!d->fw.target.read_block(dump.address, dump.size, bytes)) {
      ELOG("cannot read %u bytes at 0x%08x for %s\n", dump.size, dump.address, dump.path.c_str());
      ok = false;
      continue;
    }
    ok = write_file(dump.path, bytes.data(), bytes.size(), "dump") && ok;
  }
  return ok ? 0 : -1;
}

emu_usb_device *first(emu_session *s) { return s->devices.front().get(); }

}  // namespace

emu_session *emu_start(const emu_scenario &scenario) { return emu_start_bus({scenario}); }

emu_session *emu_start_bus(const std::vector<emu_scenario> &adapters,
                           const std::string &pcap_path) {
  if (adapters.empty()) return nullptr;
  // umockdev ends the process with SIGTRAP where it cannot go on, and leaves its folder
  // behind; short of descriptors it gets there half-way through. Refuse before that.
  std::string why;
  if (!emu_fds_available(static_cast<int>(adapters.size()), &why)) {
    ELOG("cannot start the emulated adapter: %s\n", why.c_str());
    return nullptr;
  }
  emu_guard_glib_errors();
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  auto *s = new emu_session;
  if (!pcap_path.empty() && (s->pcap = emu_pcap_open(pcap_path)) == nullptr) {
    delete s;
    return nullptr;
  }
  // The testbed makes its folder in GLib's temporary folder, which follows TMPDIR (see
  // emu_prefer_memory_testbed), and puts that folder into the environment. It comes before the
  // cores' threads: the engine reads the environment as it translates code, and a read while
  // another thread changes it can follow a freed pointer. Apart from that, the environment is
  // not changed here.
  s->testbed = umockdev_testbed_new();
  // umockdev's socket listener makes its first GTask when the first client connects, and
  // GIO then creates its task context (an eventfd) for good; made now, the file descriptors
  // of this process stay the same across a client's whole life also on an empty bus.
  g_type_ensure(G_TYPE_TASK);
  gchar *root = umockdev_testbed_get_root_dir(s->testbed);
  s->root = root;
  g_free(root);
  emu_guard_testbed(s->root);
  for (const emu_scenario &scenario : adapters) {
    s->devices.push_back(std::make_unique<emu_usb_device>());
    if (!make_device(s->devices.back().get(), scenario)) {
      emu_stop(s);
      return nullptr;
    }
  }
  for (size_t i = 0; i < s->devices.size(); ++i) {
    emu_usb_device *d = s->devices[i].get();
    usbfs_place(d, s->testbed, s->root, static_cast<int32_t>(i + 1));
    d->pcap = s->pcap;
    if (!usbfs_attach(d, d->scenario.device_present)) {
      emu_stop(s);
      return nullptr;
    }
  }
  return s;
}

void emu_stop(emu_session *s) {
  if (s == nullptr) return;
  for (auto &d : s->devices) end_device(d.get());
  (void)emu_pcap_close(s->pcap);
  if (s->testbed != nullptr) g_object_unref(s->testbed);
  emu_guard_testbed("");
  const char *dir = getenv("UMOCKDEV_DIR");
  if (dir != nullptr && s->root == dir) unsetenv("UMOCKDEV_DIR");
  delete s;
}

size_t emu_adapter_count(const emu_session *s) { return s->devices.size(); }

emu_record emu_get_record(emu_session *s) { return emu_get_record_of(s, 0); }

emu_record emu_get_record_of(emu_session *s, size_t adapter) {
  emu_usb_device *d = s->devices.at(adapter).get();
  std::lock_guard<std::mutex> guard(d->lock);
  return d->model->record(d->dev);
}

emu_target emu_get_target(emu_session *s) {
  emu_usb_device *d = first(s);
  std::lock_guard<std::mutex> guard(d->lock);
  const emu_core_hold hold(d->fw.core);
  return d->fw.target;
}

void emu_set_target(emu_session *s, const emu_target &target) {
  emu_usb_device *d = first(s);
  std::lock_guard<std::mutex> guard(d->lock);
  const emu_core_hold hold(d->fw.core);
  d->fw.target = target;
  if (d->fw.core != nullptr && emu_core_rebind(d->fw.core) != 0) {
    ELOG("the core lost its memories\n");
  }
}

int32_t emu_save(emu_session *s) {
  int32_t status = 0;
  for (auto &d : s->devices) {
    if (save_device(d.get()) != 0) status = -1;
  }
  if (emu_pcap_flush(s->pcap) != 0) status = -1;
  return status;
}

int32_t emu_get_mode(emu_session *s) {
  emu_usb_device *d = first(s);
  std::lock_guard<std::mutex> guard(d->lock);
  return d->fw.mode;
}
