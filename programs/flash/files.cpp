// SPDX-License-Identifier: MIT
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int32_t read_whole_file(const char *path, std::vector<uint8_t> *out) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "corvek-flash: cannot open %s: %s\n", path, strerror(errno));
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    fprintf(stderr, "corvek-flash: %s is not a regular file\n", path);
    close(fd);
    return -1;
  }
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

int32_t output_open(output_file *f, const char *path) {
  f->path = path;
  f->temp = f->path + ".XXXXXX";
  f->fd = mkstemp(f->temp.data());
  if (f->fd < 0) {
    fprintf(stderr, "corvek-flash: cannot create %s: %s\n", f->temp.c_str(), strerror(errno));
    return -1;
  }
  // mkstemp makes the file 0600; give it the usual mode of a new file.
  const mode_t mask = umask(0);
  umask(mask);
  (void)fchmod(f->fd, 0666 & ~mask);
  return 0;
}

int32_t output_commit(output_file *f, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(f->fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fprintf(stderr, "corvek-flash: cannot write %s: %s\n", f->temp.c_str(), strerror(errno));
      output_discard(f);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  if (close(f->fd) != 0) {
    f->fd = -1;
    fprintf(stderr, "corvek-flash: cannot write %s: %s\n", f->temp.c_str(), strerror(errno));
    output_discard(f);
    return -1;
  }
  f->fd = -1;
  if (rename(f->temp.c_str(), f->path.c_str()) != 0) {
    fprintf(stderr, "corvek-flash: cannot rename %s to %s: %s\n", f->temp.c_str(), f->path.c_str(),
            strerror(errno));
    output_discard(f);
    return -1;
  }
  f->temp.clear();
  return 0;
}

void output_discard(output_file *f) {
  if (f->fd >= 0) close(f->fd);
  f->fd = -1;
  if (!f->temp.empty()) unlink(f->temp.c_str());
  f->temp.clear();
}
