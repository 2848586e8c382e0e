// SPDX-License-Identifier: MIT
#include "files.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Following a symlink to a symlink is given up after this many links, as the kernel does.
constexpr int MAX_LINKS = 40;

const char *type_name(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Opens a regular file for reading without waiting on it; -1 with a message when *quiet is
// false.
int open_regular(const char *path, struct stat *st, bool quiet) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (!quiet) fprintf(stderr, "corvek-flash: cannot open %s: %s\n", path, strerror(errno));
    return -1;
  }
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    if (!quiet) {
      fprintf(stderr, "corvek-flash: %s is %s, not a regular file: refused\n", path,
              type_name(st->st_mode));
    }
    close(fd);
    return -1;
  }
  return fd;
}

// The temporary file of the output being written, for a signal handler: set while one exists.
char g_temp_path[PATH_MAX + 16];
volatile sig_atomic_t g_temp_set = 0;

void remember_temp(const std::string &temp) {
  g_temp_set = 0;
  if (temp.size() >= sizeof g_temp_path) return;
  memcpy(g_temp_path, temp.c_str(), temp.size() + 1);
  g_temp_set = 1;
}

void forget_temp() { g_temp_set = 0; }

constexpr int GUARDED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

void on_signal(int sig) {
  output_remove_temp_now();
  signal(sig, SIG_DFL);
  raise(sig);
}

// The file that `path` names once its symlinks are followed; it may not exist. -1 with a
// message for a loop or a link that cannot be read.
int32_t follow_links(const char *path, std::string *target) {
  *target = path;
  for (int i = 0; i < MAX_LINKS; ++i) {
    struct stat st {};
    if (lstat(target->c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    char link[PATH_MAX];
    const ssize_t n = readlink(target->c_str(), link, sizeof link - 1);
    if (n < 0) {
      fprintf(stderr, "corvek-flash: cannot read the symlink %s: %s\n", target->c_str(),
              strerror(errno));
      return -1;
    }
    link[n] = '\0';
    if (link[0] == '/') {
      *target = link;
    } else {
      const size_t slash = target->rfind('/');
      *target = (slash == std::string::npos ? std::string() : target->substr(0, slash + 1)) + link;
    }
  }
  fprintf(stderr, "corvek-flash: %s: %s\n", path, strerror(ELOOP));
  return -1;
}

}  // namespace

int32_t read_whole_file(const char *path, std::vector<uint8_t> *out) {
  struct stat st {};
  const int fd = open_regular(path, &st, false);
  if (fd < 0) return -1;
  if (static_cast<uint64_t>(st.st_size) > MAX_IMAGE_FILE) {
    fprintf(stderr, "corvek-flash: %s is %lld bytes, larger than any flash image\n", path,
            static_cast<long long>(st.st_size));
    close(fd);
    return -1;
  }
  out->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out->size()) {
    const ssize_t n = read(fd, out->data() + done, out->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fprintf(stderr, "corvek-flash: cannot read %s: %s\n", path,
              n < 0 ? strerror(errno) : "the file shrank while read");
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  return 0;
}

file_kind file_kind_of(std::span<const uint8_t> bytes) {
  if (bytes.size() >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' &&
      bytes[3] == 'F') {
    return FILE_ELF;
  }
  // A HEX record, after any blank lines: the colon, at least the count, address, type and
  // checksum, to the line end.
  size_t at = 0;
  while (at < bytes.size() && (bytes[at] == '\n' || bytes[at] == '\r')) ++at;
  if (at == bytes.size() || bytes[at] != ':') return FILE_RAW;
  size_t digits = 0;
  for (size_t i = at + 1; i < bytes.size(); ++i) {
    const uint8_t c = bytes[i];
    if (c == '\n' || c == '\r') break;
    if (!isxdigit(c)) return FILE_RAW;
    ++digits;
  }
  return digits >= 10 && digits % 2 == 0 ? FILE_IHEX : FILE_RAW;
}

const char *file_kind_name(file_kind kind) {
  switch (kind) {
    case FILE_ELF: return "an ELF file";
    case FILE_IHEX: return "an Intel HEX file";
    case FILE_RAW: break;
  }
  return "a raw image";
}

int32_t peek_file_kind(const char *path, file_kind *kind) {
  struct stat st {};
  const int fd = open_regular(path, &st, true);
  if (fd < 0) return -1;
  uint8_t head[600];
  ssize_t n = 0;
  do {
    n = read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0) return -1;
  *kind = file_kind_of({head, static_cast<size_t>(n)});
  return 0;
}

int32_t output_open(output_file *f, const char *path) {
  *f = output_file{{}, {}, -1, false};
  if (follow_links(path, &f->path) != 0) return -1;
  struct stat st {};
  const bool exists = stat(f->path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    fprintf(stderr, "corvek-flash: cannot write %s: %s\n", path, strerror(errno));
    return -1;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    fprintf(stderr, "corvek-flash: %s is a directory: refused\n", path);
    return -1;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // A device node or a FIFO takes the bytes as it is; it is never created or replaced.
    // Opened without waiting, so that a FIFO nobody reads is refused rather than waited on;
    // the writes then wait as usual.
    f->fd = open(f->path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (f->fd < 0 && errno == ENXIO && S_ISFIFO(st.st_mode)) {
      fprintf(stderr, "corvek-flash: %s is a FIFO that no process reads: refused\n", path);
      return -1;
    }
    if (f->fd < 0) {
      fprintf(stderr, "corvek-flash: cannot open %s (%s): %s\n", path, type_name(st.st_mode),
              strerror(errno));
      return -1;
    }
    const int flags = fcntl(f->fd, F_GETFL);
    if (flags >= 0) (void)fcntl(f->fd, F_SETFL, flags & ~O_NONBLOCK);
    f->straight = true;
    return 0;
  }
  f->temp = f->path + ".XXXXXX";
  f->fd = mkostemp(f->temp.data(), O_CLOEXEC);
  if (f->fd < 0) {
    fprintf(stderr, "corvek-flash: cannot create %s: %s\n", f->temp.c_str(), strerror(errno));
    f->temp.clear();
    return -1;
  }
  remember_temp(f->temp);
  // mkstemp makes the file 0600: give it the mode of the file it replaces, or the usual mode
  // of a new file.
  mode_t mode = st.st_mode & 07777;
  if (!exists) {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  (void)fchmod(f->fd, mode);
  return 0;
}

int32_t output_commit(output_file *f, std::span<const uint8_t> bytes) {
  const std::string &name = f->straight ? f->path : f->temp;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(f->fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fprintf(stderr, "corvek-flash: cannot write %s: %s\n", name.c_str(),
              n < 0 ? strerror(errno) : "no room");
      output_discard(f);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  const int closed = close(f->fd);
  f->fd = -1;
  if (closed != 0) {
    fprintf(stderr, "corvek-flash: cannot write %s: %s\n", name.c_str(), strerror(errno));
    output_discard(f);
    return -1;
  }
  if (f->straight) return 0;
  if (rename(f->temp.c_str(), f->path.c_str()) != 0) {
    fprintf(stderr, "corvek-flash: cannot rename %s to %s: %s\n", f->temp.c_str(), f->path.c_str(),
            strerror(errno));
    output_discard(f);
    return -1;
  }
  forget_temp();
  f->temp.clear();
  return 0;
}

void output_discard(output_file *f) {
  if (f->fd >= 0) close(f->fd);
  f->fd = -1;
  forget_temp();
  if (!f->temp.empty()) unlink(f->temp.c_str());
  f->temp.clear();
}

void output_remove_temp_now() {
  if (g_temp_set != 0) {
    g_temp_set = 0;
    unlink(g_temp_path);
  }
}

void output_guard_signals() {
  for (int sig : GUARDED_SIGNALS) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    (void)sigaction(sig, &sa, nullptr);
  }
}
