// SPDX-License-Identifier: MIT
#include "startup.h"

#include <fcntl.h>
#include <ftw.h>
#include <glib.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "logging.h"

CORVEK_LOG_TAG("startup.cpp");

namespace {

// Fixed storage: the log writer may run while memory or descriptors are short.
char guarded_root[4096] = "";

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  return remove(path) == 0 ? 0 : -1;
}

// The text of a log record's MESSAGE field.
const char *message_of(const GLogField *fields, gsize count) {
  for (gsize i = 0; i < count; ++i) {
    if (strcmp(fields[i].key, "MESSAGE") == 0 && fields[i].value != nullptr) {
      return static_cast<const char *>(fields[i].value);
    }
  }
  return "(no message)";
}

GLogWriterOutput write_log(GLogLevelFlags level, const GLogField *fields, gsize count,
                           gpointer data) {
  if ((level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) == 0) {
    return g_log_writer_default(level, fields, count, data);
  }
  ELOG("umockdev failed: %s\n", message_of(fields, count));
  if (guarded_root[0] != '\0') (void)emu_remove_tree(guarded_root);
  _exit(EMU_EXIT_FAILED);
}

}  // namespace

bool emu_fds_available(int adapters, std::string *why) {
  const int needed = EMU_FDS_NEEDED + EMU_FDS_PER_ADAPTER * (adapters > 1 ? adapters - 1 : 0);
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  const int max_fd = limit.rlim_cur > 65536 ? 65536 : static_cast<int>(limit.rlim_cur);
  int free_fds = 0;
  for (int fd = 0; fd < max_fd && free_fds < needed; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) ++free_fds;
  }
  if (free_fds >= needed) return true;
  char text[160];
  snprintf(text, sizeof text,
           "only %d file descriptors free under the limit of %d, the emulator needs %d "
           "(raise ulimit -n)",
           free_fds, max_fd, needed);
  *why = text;
  return false;
}

void emu_guard_glib_errors() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  g_log_set_writer_func(write_log, nullptr, nullptr);
}

void emu_guard_testbed(const std::string &root) {
  snprintf(guarded_root, sizeof guarded_root, "%s", root.c_str());
}

std::string emu_testbed_parent() {
  if (getenv("TMPDIR") != nullptr) return "";
  const char *runtime = getenv("XDG_RUNTIME_DIR");
  for (const char *dir : {runtime, "/dev/shm"}) {
    if (dir == nullptr || dir[0] != '/') continue;
    struct statfs fs {};
    struct stat st {};
    if (statfs(dir, &fs) != 0 || fs.f_type != TMPFS_MAGIC) continue;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || access(dir, W_OK | X_OK) != 0) continue;
    return dir;
  }
  return "";
}

namespace {
bool tmpdir_ours = false;
}  // namespace

void emu_prefer_memory_testbed() {
  const std::string parent = emu_testbed_parent();
  if (!parent.empty() && setenv("TMPDIR", parent.c_str(), 1) == 0) tmpdir_ours = true;
}

bool emu_tmpdir_is_ours() { return tmpdir_ours; }

// umockdev's testbed starts a thread of its own and then sets UMOCKDEV_DIR. Adding a variable
// makes setenv move the environment's array and free the old one, which a thread that reads
// the environment at that moment (that thread, or a core's engine as it translates code) goes
// on reading: a crash now and then. A variable that is there already gets its new value in
// place, and both the old and the new value stay readable.
void emu_reserve_testbed_variable() {
  if (getenv("UMOCKDEV_DIR") == nullptr) (void)setenv("UMOCKDEV_DIR", "", 0);
}

bool emu_remove_tree(const std::string &root) {
  if (root.empty()) return true;
  (void)nftw(root.c_str(), remove_entry, 4, FTW_DEPTH | FTW_PHYS);
  return access(root.c_str(), F_OK) != 0;
}
