// SPDX-License-Identifier: MIT
#include "semihost.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include "logging.h"

// Carries out semihosting calls, by which firmware on the target asks the host for files, console
// text, time and exit. semihost_call picks the operation; most operations read a parameter block
// of words from target memory through the semihost_memory callbacks, check it, act on the host and
// return a semihost_result. Console text and exit or stop requests travel back in that result for
// the caller to act on. The semihost_state holds the handle table, the folder descriptor and the
// last error, so semihost_init must run before the first call and semihost_release after the last.
CORVEK_LOG_TAG("semihost.cpp");

namespace {

// The kind of a slot decides which calls accept it. HOST_FILE slots own a host descriptor; the TT
// and FEATURES kinds keep fd at -1, so closing them closes nothing on the host.
enum handle_kind : uint8_t { FREE, TT_IN, TT_OUT, TT_ERR, FEATURES, HOST_FILE };

// The most one call moves; a write or read of more returns the rest as not done, which the
// firmware's library asks for again.
constexpr uint32_t MAX_TRANSFER = 4096;
// Bounds the scan for a terminating NUL, so that text without one cannot keep the server reading
// through target memory.
constexpr uint32_t MAX_STRING = 4096;
// A longer file name is refused with EINVAL before any of it is read.
constexpr uint32_t MAX_PATH = 1024;
// Bytes fetched per access while looking for a string's NUL, so that a short text costs one memory
// access instead of one per character.
constexpr uint32_t CHUNK = 64;
// The value -1 to firmware that reads r0 as signed, and one that SYS_ISERROR reports as an error.
constexpr uint32_t FAIL = 0xFFFFFFFF;

// "SHFB" and one byte of features: SYS_EXIT_EXTENDED (bit 0), and standard output and error
// apart (bit 1: ":tt" opened for appending is standard error). C libraries open standard
// output and error only when bit 1 says that they can, so without it they print nothing.
constexpr std::array<uint8_t, 5> FEATURES_FILE = {'S', 'H', 'F', 'B', 0x03};

// Handles as the firmware sees them: the index plus one, so that none is 0.
uint32_t handle_number(size_t index) { return static_cast<uint32_t>(index + 1); }

// Turns the firmware's number back into a slot: 1 gives index 0. Numbers beyond the table and
// slots that are free both give null, so a handle used after its close ends in EBADF. The pointer
// refers into the table itself, so changes through it persist.
semihost_handle *find_handle(semihost_state *s, uint32_t number) {
  if (number == 0 || number > s->handles.size()) return nullptr;
  semihost_handle &h = s->handles[number - 1];
  return h.kind == FREE ? nullptr : &h;
}

// Records the error for a later SYS_ERRNO and answers -1. The firmware learns the reason only by
// that second call.
semihost_result fail(semihost_state *s, int err) {
  s->last_errno = static_cast<uint32_t>(err);
  semihost_result r;
  r.r0 = FAIL;
  return r;
}

// Leaves last_errno alone, so SYS_ERRNO still reports the latest failure after calls that
// succeeded.
semihost_result done(uint32_t r0) {
  semihost_result r;
  r.r0 = r0;
  return r;
}

// Reads a parameter block of at most four words, the size of the local buffer; a longer request
// returns false. Words are assembled as little-endian whatever the host's order: bytes 78 56 34 12
// give 0x12345678.
bool read_words(const semihost_memory &mem, uint32_t addr, std::span<uint32_t> out) {
  std::array<uint8_t, 16> bytes{};
  const size_t n = out.size() * 4;
  if (n > bytes.size() || mem.read(mem.ctx, addr, std::span(bytes).first(n)) != 0) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint32_t>(bytes[4 * i]) | static_cast<uint32_t>(bytes[4 * i + 1]) << 8 |
             static_cast<uint32_t>(bytes[4 * i + 2]) << 16 |
             static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
  }
  return true;
}

// The sum is taken in 64 bits because it would wrap in 32: 0xFFFFFFF0 plus 0x20 would become 0x10
// and look like a low address. A length of 0 passes without asking the callback.
bool in_memory(const semihost_memory &mem, uint32_t addr, uint32_t len) {
  if (uint64_t{addr} + len > 0x100000000ULL) return false;
  return len == 0 || mem.valid(mem.ctx, addr, len);
}

// Reads len bytes at addr; false when any lies outside the target's memory.
bool read_bytes(const semihost_memory &mem, uint32_t addr, uint32_t len, std::string &out) {
  // Keeps addr + done below from wrapping round to address 0.
  if (uint64_t{addr} + len > 0x100000000ULL) return false;
  out.resize(len);
  auto *p = reinterpret_cast<uint8_t *>(out.data());
  for (uint32_t done = 0; done < len;) {
    const uint32_t n = std::min(MAX_TRANSFER, len - done);
    if (mem.read(mem.ctx, addr + done, {p + done, n}) != 0) return false;
    done += n;
  }
  return true;
}

// A string that ends at its NUL, at most MAX_STRING bytes: chunks while they are readable,
// bytes near the end of memory.
bool read_string(const semihost_memory &mem, uint32_t addr, std::string &out) {
  out.clear();
  std::array<uint8_t, CHUNK> chunk{};
  while (out.size() < MAX_STRING) {
    const auto at = static_cast<uint64_t>(addr) + out.size();
    if (at >= 0x100000000ULL) return false;
    const auto a = static_cast<uint32_t>(at);
    size_t got = CHUNK;
    // A full chunk can fail merely because it runs past the end of readable memory while the
    // string itself ends before it. The single-byte retry then settles whether this very address
    // is readable, and each further pass tries a chunk first again.
    if (at + CHUNK > 0x100000000ULL || mem.read(mem.ctx, a, chunk) != 0) {
      if (mem.read(mem.ctx, a, std::span(chunk).first(1)) != 0) return false;
      got = 1;
    }
    for (size_t i = 0; i < got; ++i) {
      if (chunk[i] == 0) return true;
      out.push_back(static_cast<char>(chunk[i]));
    }
  }
  return true;  // cut at the bound
}

// Modes come in pairs that differ only in text or binary, which makes no difference here, so mode
// / 2 picks the entry: 4 and 5 both give write, create and truncate. The caller must have refused
// modes above 11, or the index leaves the table.
int open_flags(uint32_t mode) {
  static constexpr std::array<int, 6> FLAGS = {
      O_RDONLY,
      O_RDWR,
      O_WRONLY | O_CREAT | O_TRUNC,
      O_RDWR | O_CREAT | O_TRUNC,
      O_WRONLY | O_CREAT | O_APPEND,
      O_RDWR | O_CREAT | O_APPEND,
  };
  return FLAGS[mode / 2] | O_CLOEXEC | O_NOCTTY;
}

// A name for beneath the folder: relative, with no ".." and no empty component.
bool confined_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
    return false;
  }
  size_t at = 0;
  // The bound is inclusive so that a trailing slash is caught: for "a/" the second pass starts at
  // 2, equal to the size, and finds an empty component.
  while (at <= name.size()) {
    size_t end = name.find('/', at);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(at, end - at);
    // Whole components are compared, so a name such as "..a" passes. Refusing empty ones also
    // rules out "a//b".
    if (part == ".." || part.empty()) return false;
    at = end + 1;
  }
  return true;
}

// Opens name beneath dir: openat2 with RESOLVE_BENEATH, which refuses every path and link
// that leads out; where the kernel lacks it, a walk that follows no symbolic link at all.
int open_beneath(int dir, const std::string &name, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  // openat2 rejects a non-zero mode with EINVAL when the flags do not create a file, unlike
  // openat, which ignores it.
  how.mode = (flags & O_CREAT) != 0 ? 0644 : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
  // Only ENOSYS leads to the walk. Any other error is the kernel's answer about this name, and
  // trying again by the walk would override a refusal.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  int at = dir;
  size_t start = 0;
  // Goes down one component at a time: for "a/b/c.txt" it opens a, then b within a, as path-only
  // directories, and then c.txt with the requested flags. O_NOFOLLOW applies at each step, so no
  // component can redirect the walk.
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string part = name.substr(start, slash - start);
    const int next = slash == std::string::npos
                         ? openat(at, part.c_str(), flags | O_NOFOLLOW, 0644)
                         : openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The close below may change errno, so the result of openat is kept first and put back before
    // returning.
    const int err = errno;
    // Intermediate directories belong to the walk and are closed once the next one is open; dir
    // belongs to the caller and must stay open.
    if (at != dir) close(at);
    if (next < 0 || slash == std::string::npos) {
      errno = err;
      return next;
    }
    at = next;
    start = slash + 1;
  }
}

semihost_result sys_open(semihost_state *s, const semihost_memory &mem, uint32_t arg) {
  std::array<uint32_t, 3> block{};  // name, mode, length
  if (!read_words(mem, arg, block)) return fail(s, EFAULT);
  const uint32_t mode = block[1];
  // The mode bound protects the table lookup in open_flags, and the length bound limits the read
  // of the name.
  if (mode > 11 || block[2] > MAX_PATH) return fail(s, EINVAL);
  std::string name;
  if (!read_bytes(mem, block[0], block[2], name)) return fail(s, EFAULT);
  size_t free_slot = s->handles.size();
  for (size_t i = 0; i < s->handles.size(); ++i) {
    if (s->handles[i].kind == FREE) {
      free_slot = i;
      break;
    }
  }
  // The slot is found before anything is opened, so a full table neither creates or truncates a
  // host file nor leaves a descriptor without an owner.
  if (free_slot == s->handles.size()) return fail(s, EMFILE);
  semihost_handle h{FREE, -1, 0};
  if (name == ":tt") {
    // Modes 0 to 3 are the read modes, 4 to 7 write and 8 to 11 append, so "w" (4) gives standard
    // output and "a" (8) standard error.
    h.kind = mode < 4 ? TT_IN : mode < 8 ? TT_OUT : TT_ERR;
  } else if (name == ":semihosting-features") {
    // Modes 0 and 1 are plain reading; the others would allow writing to a fixed table.
    if (mode > 1) return fail(s, EACCES);
    h.kind = FEATURES;
  } else {
    // Without a folder the firmware has no access to host files, while ":tt" and the features file
    // above still work.
    if (s->files_dir < 0) {
      ILOG("semihosting: refused to open host file '%s': no --semihosting-files folder\n",
           name.c_str());
      return fail(s, EACCES);
    }
    if (!confined_name(name)) {
      WLOG("semihosting: refused to open '%s': outside the semihosting folder\n", name.c_str());
      return fail(s, EPERM);
    }
    const int fd = open_beneath(s->files_dir, name, open_flags(mode));
    if (fd < 0) {
      const int err = errno;
      WLOG("semihosting: cannot open '%s': %s\n", name.c_str(), strerror(err));
      // EXDEV is how openat2 reports a path that leads out of the folder, and ELOOP is what a
      // symbolic link gives in the walk. The firmware sees both as the EPERM that a refused name
      // gets.
      return fail(s, err == EXDEV || err == ELOOP ? EPERM : err);
    }
    h = {HOST_FILE, fd, 0};
  }
  s->handles[free_slot] = h;
  return done(handle_number(free_slot));
}

semihost_result sys_close(semihost_state *s, const semihost_memory &mem, uint32_t arg) {
  std::array<uint32_t, 1> block{};
  if (!read_words(mem, arg, block)) return fail(s, EFAULT);
  semihost_handle *h = find_handle(s, block[0]);
  if (h == nullptr) return fail(s, EBADF);
  // The slot is reset right after this, so the old descriptor number, which the host may reuse,
  // cannot be closed a second time.
  if (h->fd >= 0) close(h->fd);
  *h = {FREE, -1, 0};
  return done(0);
}

// Answers with the number of bytes not written, so 0 means complete. For 5000 bytes to the
// console, 4096 are taken and 904 is returned; the firmware goes on from there.
semihost_result sys_write(semihost_state *s, const semihost_memory &mem, uint32_t arg) {
  std::array<uint32_t, 3> block{};  // handle, buffer, length
  if (!read_words(mem, arg, block)) return fail(s, EFAULT);
  semihost_handle *h = find_handle(s, block[0]);
  if (h == nullptr || h->kind == TT_IN || h->kind == FEATURES) return fail(s, EBADF);
  // Checks the full length before it is cut, so a range that leaves memory fails at once and not
  // after a first part was written.
  if (!in_memory(mem, block[1], block[2])) return fail(s, EFAULT);
  const uint32_t len = std::min(block[2], MAX_TRANSFER);
  std::string data;
  if (!read_bytes(mem, block[1], len, data)) return fail(s, EFAULT);
  semihost_result r = done(block[2] - len);
  if (h->kind == HOST_FILE) {
    const ssize_t n = write(h->fd, data.data(), data.size());
    if (n < 0) return fail(s, errno);
    // The host may take fewer bytes than offered: 1000 taken of 5000 requested gives 4000 left.
    r.r0 = block[2] - static_cast<uint32_t>(n);
    return r;
  }
  r.console = std::move(data);
  return r;
}

// Like sys_write, answers with the number of bytes not delivered: 0 for a full buffer, the whole
// length for end of file.
semihost_result sys_read(semihost_state *s, const semihost_memory &mem, uint32_t arg) {
  std::array<uint32_t, 3> block{};
  if (!read_words(mem, arg, block)) return fail(s, EFAULT);
  semihost_handle *h = find_handle(s, block[0]);
  if (h == nullptr || h->kind == TT_OUT || h->kind == TT_ERR) return fail(s, EBADF);
  if (!in_memory(mem, block[1], block[2])) return fail(s, EFAULT);
  const uint32_t len = std::min(block[2], MAX_TRANSFER);
  std::string data(len, '\0');
  ssize_t n = 0;
  if (h->kind == FEATURES) {
    // sys_seek stores any position for this file, so one past the end must count as nothing left;
    // the subtraction would otherwise wrap to a huge count.
    const uint32_t left = h->pos < FEATURES_FILE.size() ? FEATURES_FILE.size() - h->pos : 0;
    n = std::min(left, len);
    memcpy(data.data(), FEATURES_FILE.data() + h->pos, static_cast<size_t>(n));
    h->pos += static_cast<uint32_t>(n);
  } else if (h->kind == TT_IN) {
    if (s->input_fd < 0) return done(block[2]);  // no input: end of file
    pollfd p{s->input_fd, POLLIN, 0};
    // The zero timeout keeps the server from blocking on the keyboard. With nothing to read the
    // outcome is SEMIHOST_WAIT and no state has changed, so the same call can be made again later.
    if (::poll(&p, 1, 0) == 0) {
      semihost_result r;
      r.outcome = SEMIHOST_WAIT;
      return r;
    }
    n = read(s->input_fd, data.data(), len);
    if (n < 0) return fail(s, errno);
  } else {
    n = read(h->fd, data.data(), len);
    if (n < 0) return fail(s, errno);
  }
  const auto got = static_cast<uint32_t>(n);
  // At end of file there is nothing to store, and the memory callback is not called with an empty
  // span.
  if (got > 0 &&
      mem.write(mem.ctx, block[1], {reinterpret_cast<const uint8_t *>(data.data()), got}) != 0) {
    return fail(s, EFAULT);
  }
  return done(block[2] - got);
}

semihost_result sys_istty(semihost_state *s, const semihost_memory &mem, uint32_t arg) {
  std::array<uint32_t, 1> block{};
  if (!read_words(mem, arg, block)) return fail(s, EFAULT);
  const semihost_handle *h = find_handle(s, block[0]);
  if (h == nullptr) return fail(s, EBADF);
  return done(h->kind == TT_IN || h->kind == TT_OUT || h->kind == TT_ERR ? 1 : 0);
}

semihost_result sys_seek(semihost_state *s, const semihost_memory &mem, uint32_t arg) {
  std::array<uint32_t, 2> block{};
  if (!read_words(mem, arg, block)) return fail(s, EFAULT);
  semihost_handle *h = find_handle(s, block[0]);
  if (h == nullptr) return fail(s, EBADF);
  if (h->kind == FEATURES) {
    // Any position is accepted here; sys_read treats one beyond the end as end of file.
    h->pos = block[1];
    return done(0);
  }
  if (h->kind != HOST_FILE) return fail(s, ESPIPE);
  // The offset is absolute from the start of the file.
  if (lseek(h->fd, static_cast<off_t>(block[1]), SEEK_SET) < 0) return fail(s, errno);
  return done(0);
}

semihost_result sys_flen(semihost_state *s, const semihost_memory &mem, uint32_t arg) {
  std::array<uint32_t, 1> block{};
  if (!read_words(mem, arg, block)) return fail(s, EFAULT);
  const semihost_handle *h = find_handle(s, block[0]);
  if (h == nullptr) return fail(s, EBADF);
  if (h->kind == FEATURES) return done(FEATURES_FILE.size());
  if (h->kind != HOST_FILE) return done(0);
  struct stat st {};
  if (fstat(h->fd, &st) != 0) return fail(s, errno);
  // A larger size would look negative, and so like an error, to firmware that reads the answer as
  // a signed word.
  if (st.st_size > 0x7FFFFFFF) return fail(s, EOVERFLOW);
  return done(static_cast<uint32_t>(st.st_size));
}

// The command line is empty: a NUL in the firmware's buffer and a length of 0. C start-up
// code (newlib's crt0) asks for it and reads the buffer whatever the answer is, so a refusal
// would leave it parsing whatever the buffer held.
semihost_result sys_get_cmdline(semihost_state *s, const semihost_memory &mem, uint32_t arg) {
  std::array<uint32_t, 2> block{};  // buffer, its size
  if (!read_words(mem, arg, block)) return fail(s, EFAULT);
  // A buffer of size 0 has no room even for the NUL.
  if (block[1] == 0) return fail(s, EINVAL);
  constexpr std::array<uint8_t, 1> nul{};
  constexpr std::array<uint8_t, 4> zero{};
  // The second write replaces the size word of the parameter block, at arg + 4, with the resulting
  // length of 0.
  if (!in_memory(mem, block[0], 1) || mem.write(mem.ctx, block[0], nul) != 0 ||
      mem.write(mem.ctx, arg + 4, zero) != 0) {
    return fail(s, EFAULT);
  }
  return done(0);
}

// The heap and stack are unknown to the server: four zero words, which C start-up code takes
// as "use the linker's symbols". Left alone, the block would keep whatever the RAM held and
// the start-up code would set its stack pointer from it.
semihost_result sys_heapinfo(semihost_state *s, const semihost_memory &mem, uint32_t arg) {
  std::array<uint32_t, 1> where{};  // the address of the four-word block
  if (!read_words(mem, arg, where)) return fail(s, EFAULT);
  constexpr std::array<uint8_t, 16> zero{};
  if (!in_memory(mem, where[0], zero.size()) || mem.write(mem.ctx, where[0], zero) != 0) {
    return fail(s, EFAULT);
  }
  return done(0);
}

// Only the application-exit reason ends with an exit code; any other reason becomes SEMIHOST_STOP
// and its code is dropped.
semihost_result sys_exit(semihost_state *s, uint32_t reason, uint32_t code) {
  semihost_result r;
  if (reason == ADP_STOPPED_APPLICATION_EXIT) {
    r.outcome = SEMIHOST_EXIT;
    r.exit_code = static_cast<int32_t>(code);
    return r;
  }
  (void)s;
  ILOG("semihosting: the program stopped with reason 0x%x\n", reason);
  r.outcome = SEMIHOST_STOP;
  return r;
}

}  // namespace

// Starts from a clean state, so one that still holds descriptors needs semihost_release first: the
// assignment forgets them without closing. A null or empty dir is not an error but leaves host
// files unavailable; -1 means that the named folder could not be opened.
int32_t semihost_init(semihost_state *s, const char *dir) {
  *s = {};
  // The descriptor must be -1 in a free slot because closing tests for fd >= 0, and 0 is a valid
  // host descriptor.
  for (semihost_handle &h : s->handles) h = {FREE, -1, 0};
  if (dir == nullptr || *dir == '\0') return 0;
  // O_PATH gives a descriptor that serves as the starting point for opening names beneath it, but
  // not for reading the folder.
  s->files_dir = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (s->files_dir < 0) {
    ELOG("cannot open the semihosting folder %s: %s\n", dir, strerror(errno));
    return -1;
  }
  return 0;
}

// Frees all handles but keeps the folder, so the firmware can open files again without another
// semihost_init.
void semihost_close_files(semihost_state *s) {
  for (semihost_handle &h : s->handles) {
    if (h.fd >= 0) close(h.fd);
    h = {FREE, -1, 0};
  }
}

// Setting files_dir to -1 makes a second release harmless and later opens of host files fail with
// EACCES.
void semihost_release(semihost_state *s) {
  semihost_close_files(s);
  if (s->files_dir >= 0) close(s->files_dir);
  s->files_dir = -1;
}

// For most operations arg is the address of a parameter block, but SYS_WRITEC and SYS_WRITE0 pass
// the address of the text itself and SYS_EXIT passes the reason as the value.
semihost_result semihost_call(semihost_state *s, const semihost_memory &mem, uint32_t op,
                              uint32_t arg) {
  switch (op) {
    case SYS_OPEN: return sys_open(s, mem, arg);
    case SYS_CLOSE: return sys_close(s, mem, arg);
    case SYS_WRITEC: {
      std::string c;
      if (!read_bytes(mem, arg, 1, c)) return fail(s, EFAULT);
      semihost_result r = done(0);
      r.console = std::move(c);
      return r;
    }
    case SYS_WRITE0: {
      std::string text;
      if (!read_string(mem, arg, text)) return fail(s, EFAULT);
      semihost_result r = done(0);
      r.console = std::move(text);
      return r;
    }
    case SYS_WRITE: return sys_write(s, mem, arg);
    case SYS_READ: return sys_read(s, mem, arg);
    case SYS_ISERROR: {
      std::array<uint32_t, 1> block{};
      if (!read_words(mem, arg, block)) return fail(s, EFAULT);
      // The sign bit decides: 0xFFFFFFFF is -1 and gives 1, while 0x7FFFFFFF gives 0.
      return done(static_cast<int32_t>(block[0]) < 0 ? 1 : 0);
    }
    case SYS_ISTTY: return sys_istty(s, mem, arg);
    case SYS_SEEK: return sys_seek(s, mem, arg);
    case SYS_FLEN: return sys_flen(s, mem, arg);
    case SYS_CLOCK: {
      const auto since = std::chrono::steady_clock::now() - s->start;
      // The answer is in hundredths of a second since s->start, rounded down: 1234 ms gives 123.
      // The steady clock keeps it from jumping when the host's time is set.
      return done(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(since).count() / 10));
    }
    case SYS_TIME: return done(static_cast<uint32_t>(time(nullptr)));
    case SYS_ERRNO: return done(s->last_errno);
    case SYS_GET_CMDLINE: return sys_get_cmdline(s, mem, arg);
    case SYS_HEAPINFO: return sys_heapinfo(s, mem, arg);
    // This form has no place for an exit code, so an application exit reports 0; SYS_EXIT_EXTENDED
    // supplies its own code.
    case SYS_EXIT: return sys_exit(s, arg, 0);
    case SYS_EXIT_EXTENDED: {
      std::array<uint32_t, 2> block{};
      if (!read_words(mem, arg, block)) return fail(s, EFAULT);
      return sys_exit(s, block[0], block[1]);
    }
    // An unknown operation still gets an answer, -1 with ENOSYS, so the firmware can carry on.
    default: DLOG("semihosting: operation 0x%x is not supported\n", op); return fail(s, ENOSYS);
  }
}
