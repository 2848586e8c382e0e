// SPDX-License-Identifier: MIT
// The soak: N random sessions through the real stack. Each one runs corvek-access-test,
// corvek-flash (a read, a write, an erase, a reset or an option read) or corvek-gdbserver
// (with a small client: queries, registers, memory, a breakpoint, a step, a run and an
// interrupt, a detach) under corvek-emulate with a random scenario and random wire faults,
// or an interrupted write: corvek-flash writing at the chip's real speed gets SIGINT, SIGTERM,
// SIGHUP or SIGKILL at a random moment, and a second write to the same chip must verify.
// A session fails when a program dies of a signal, ends with a status it does not give for
// a fault, the emulator fails, a sanitizer or valgrind reports, or the session outlives its
// time-out bound. Prints how many ran and failed, and the slowest against its bound.
//
//   corvek_soak N [--seed S] [--from K] [--jobs J] [--valgrind] [--keep]
// Sessions are numbered from K (0); session K of seed S is the same every time, so
// `corvek_soak 1 --seed S --from K --keep` repeats one and keeps its output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

enum program_kind { ACCESS_TEST, FLASH, GDBSERVER, INTERRUPTED_WRITE, KIND_COUNT };
constexpr const char *KIND_NAMES[] = {"access-test", "flash", "gdbserver", "interrupted-write"};

// Seconds a session may take: the base for its program (under a sanitizer or valgrind), and
// what each fault that makes the host wait out a USB time-out (3 s) adds.
constexpr double BASE_BOUND_S[] = {30.0, 60.0, 60.0, 120.0};
constexpr double PER_TIMEOUT_S = 4.0;

struct settings {
  long sessions = 0;
  long first = 0;
  uint64_t seed = 1;
  int jobs = 4;
  bool valgrind = false;
  bool keep = false;
  fs::path work;
};

struct session {
  long number = 0;
  program_kind kind = ACCESS_TEST;
  std::vector<std::string> emulator_args;
  std::vector<std::string> program_args;
  double bound_s = 0;
  int signal = 0;  // INTERRUPTED_WRITE: what the first write gets
  int signal_after_ms = 0;
};

// How the first write of an interrupted-write session ended.
enum write_end { END_NONE, END_COMPLETED, END_STOPPED, END_KILLED, END_COUNT };

struct result {
  bool failed = false;
  std::string why;
  double seconds = 0;
  write_end end = END_NONE;
};

std::string hex(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "0x%x", v);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Random scenarios
// ---------------------------------------------------------------------------------------------

struct chip_choice {
  const char *chip;
  const char *core;
};
constexpr chip_choice CHIPS[] = {{"410", "m3"}, {"414", "m3"}, {"413", "m4"}, {"440", "m0"},
                                 {"449", "m7"}, {"418", "m3"}, {"431", "m4"}};

std::string pick(std::mt19937_64 &rng, std::initializer_list<const char *> items) {
  std::uniform_int_distribution<size_t> d(0, items.size() - 1);
  return *(items.begin() + d(rng));
}

int number(std::mt19937_64 &rng, int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// One wire fault; *timeouts counts the USB time-outs it makes the host wait for.
std::string random_fault(std::mt19937_64 &rng, int *timeouts) {
  const std::string which =
      number(rng, 0, 1) == 0
          ? "cmd=" + std::to_string(number(rng, 1, 40))
          : "op=" +
                pick(rng, {"f1", "f2", "f5", "f2.36", "f2.35", "f2.07", "f2.08", "f2.22", "03"}) +
                ",nth=" + std::to_string(number(rng, 1, 4));
  switch (number(rng, 0, 7)) {
    case 0:
      return "stall,stage=" + pick(rng, {"cbw", "data", "csw"}) + "," + which +
             ",count=" + std::to_string(number(rng, 1, 4));
    case 1:
      if (number(rng, 0, 3) != 0) break;  // each one costs a 3 s time-out: not too many
      ++*timeouts;
      return "no-answer,stage=" + pick(rng, {"cbw", "data", "csw"}) + "," + which;
    case 2: return "short," + which + ",len=" + std::to_string(number(rng, 0, 12));
    case 3:
      return "csw-status," + which + ",status=" + std::to_string(number(rng, 1, 3)) +
             (number(rng, 0, 3) == 0 ? ",sense-fails" : "");
    case 4: return "csw-signature," + which;
    case 5: return "csw-tag," + which;
    case 6: return "overflow," + which + ",len=" + std::to_string(number(rng, 1, 64));
    default:
      return "stall,transfer=" + std::to_string(number(rng, 1, 60)) +
             ",ep=" + pick(rng, {"81", "02", "any"}) +
             ",count=" + std::to_string(number(rng, 1, 3));
  }
  return "csw-tag," + which;
}

std::vector<std::string> random_scenario(std::mt19937_64 &rng, int *timeouts) {
  std::vector<std::string> args = {"--flash-timing", "instant"};
  const chip_choice &chip = CHIPS[number(rng, 0, std::size(CHIPS) - 1)];
  args.insert(args.end(), {"--chip", chip.chip, "--core", chip.core});
  const auto maybe = [&](int one_in, std::initializer_list<const char *> words) {
    if (number(rng, 1, one_in) == 1) args.insert(args.end(), words.begin(), words.end());
  };
  maybe(8, {"--mode", "dfu"});
  maybe(8, {"--mode", "debug"});
  maybe(16, {"--mode-unreadable"});
  maybe(8, {"--kernel-driver", "usb-storage"});
  maybe(8, {"--unconfigured"});
  maybe(40, {"--claim-fails"});
  maybe(40, {"--no-device"});
  maybe(12, {"--halted"});
  maybe(16, {"--nrst-disconnected"});
  maybe(24, {"--reset-stuck"});
  maybe(24, {"--no-vcatch"});
  const int faults = number(rng, 0, 3);
  for (int i = 0; i < faults; ++i) {
    args.push_back("--fault");
    args.push_back(random_fault(rng, timeouts));
  }
  return args;
}

std::vector<std::string> random_flash_command(std::mt19937_64 &rng, const fs::path &dir) {
  const std::string image = (dir / "image.bin").string();
  switch (number(rng, 0, 4)) {
    case 0: return {"read", (dir / "out.bin").string(), "0x08000000", hex(number(rng, 1, 4096))};
    case 1: return {"write", image, "0x08000000"};
    case 2: return {"erase"};
    case 3: return {"--reset", "reset"};
    default: return {"--area", "option", "read"};
  }
}

session random_session(const settings &cfg, long n, const fs::path &dir) {
  std::mt19937_64 rng(cfg.seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(n));
  session s;
  s.number = n;
  s.kind = static_cast<program_kind>(number(rng, 0, KIND_COUNT - 1));
  int timeouts = 0;
  s.emulator_args = random_scenario(rng, &timeouts);
  if (s.kind == FLASH) s.program_args = random_flash_command(rng, dir);
  if (s.kind == GDBSERVER) s.program_args = {"--port", "0"};
  if (s.kind == INTERRUPTED_WRITE) {
    // No wire faults: the write is cut by the signal alone. F1 and F4 parts, at a speed
    // between a fifth of the chips' typical times and the full times.
    const bool f4 = number(rng, 0, 1) == 1;
    s.emulator_args = {
        "--chip",
        f4 ? "413" : "410",
        "--core",
        f4 ? "m4" : "m3",
        "--flash-timing",
        number(rng, 0, 1) == 0 ? "real" : "0.2",
        "--flash-image",
        (dir / "chip.img").string(),
        "--dump",
        std::string(f4 ? "0x40023c10" : "0x40022010") + ",4=" + (dir / "cr.bin").string()};
    s.program_args = {"write", (dir / "image.bin").string(), "0x08000000"};
    const int sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGKILL};
    s.signal = sigs[number(rng, 0, 3)];
    s.signal_after_ms = number(rng, 0, 1500);
    timeouts = 0;
  }
  // A lost CSW or data stage can cost the time-out of each of the retried stages after it.
  s.bound_s = BASE_BOUND_S[s.kind] + PER_TIMEOUT_S * 3 * timeouts;
  return s;
}

// ---------------------------------------------------------------------------------------------
// Running one session
// ---------------------------------------------------------------------------------------------

std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

const char *PROGRAM_PATHS[] = {CORVEK_ACCESS_TEST, CORVEK_FLASH, CORVEK_GDBSERVER, CORVEK_FLASH};

std::vector<std::string> command_line(const settings &cfg, const session &s) {
  std::vector<std::string> argv = {CORVEK_EMULATE};
  argv.insert(argv.end(), s.emulator_args.begin(), s.emulator_args.end());
  argv.push_back("--");
  if (cfg.valgrind) {
    argv.insert(argv.end(), {"valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
                             "--errors-for-leak-kinds=definite",
                             std::string("--suppressions=") + VALGRIND_SUPP});
  }
  argv.push_back(PROGRAM_PATHS[s.kind]);
  argv.insert(argv.end(), s.program_args.begin(), s.program_args.end());
  return argv;
}

// The session's own folder is the programs' XDG_RUNTIME_DIR, so that what corvek-flash notes
// of an interrupted write stays with its session.
pid_t start(const std::vector<std::string> &argv, const fs::path &out, const fs::path &err) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const std::string runtime = out.parent_path().string();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const int in = open("/dev/null", O_RDONLY);
  const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || o < 0 || e < 0) _exit(126);
  dup2(in, 0);
  dup2(o, 1);
  dup2(e, 2);
  execvp(args[0], args.data());
  _exit(127);
}

// Waits for pid until the deadline; kills it (and its children, a group of its own) past it.
bool wait_until(pid_t pid, clock_type::time_point deadline, int *status) {
  for (;;) {
    const pid_t got = waitpid(pid, status, WNOHANG);
    if (got == pid) return true;
    if (clock_type::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, status, 0);
      return false;
    }
    usleep(5000);
  }
}

// The port that corvek-gdbserver logs once it listens; 0 while it does not.
int listening_port(const fs::path &err) {
  const std::string text = read_file(err);
  const size_t at = text.find("listening on 127.0.0.1:");
  return at == std::string::npos ? 0 : atoi(text.c_str() + at + 23);
}

std::string framed(const std::string &body) {
  uint8_t sum = 0;
  for (char c : body) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  char tail[4];
  snprintf(tail, sizeof tail, "#%02x", sum);
  return "$" + body + tail;
}

// Reads until a whole reply packet arrived (or the socket's time-out); false without one.
bool read_reply(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    const size_t hash =
        got.find('#', got.find('$') == std::string::npos ? got.size() : got.find('$'));
    if (got.find('$') != std::string::npos && hash != std::string::npos && hash + 2 < got.size()) {
      return true;
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
}

// A short debugging session; "" when every request got a reply, else what went wrong.
std::string gdb_client(int port, double timeout_s) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{static_cast<time_t>(timeout_s), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return "cannot connect to the GDB server";
  }
  const char *requests[] = {"qSupported:swbreak+;hwbreak+",
                            "?",
                            "g",
                            "m8000000,40",
                            "m20000000,100",
                            "p0f",
                            "Z1,8000100,2",
                            "z1,8000100,2",
                            "s",
                            "qRcmd,68616c74"};
  std::string why;
  for (const char *r : requests) {
    const std::string packet = framed(r);
    if (write(fd, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size()) ||
        !read_reply(fd)) {
      why = std::string("no reply to ") + r;
      break;
    }
  }
  if (why.empty()) {  // run, interrupt, and the stop reply
    const std::string go = framed("c");
    const char interrupt = 0x03;
    if (write(fd, go.data(), go.size()) < 0 || write(fd, &interrupt, 1) != 1 || !read_reply(fd)) {
      why = "no stop reply after an interrupt";
    }
  }
  const std::string detach = framed("D");
  (void)!write(fd, detach.data(), detach.size());
  close(fd);
  return why;
}

bool sanitizer_report(const std::string &err) {
  for (const char *mark : {"AddressSanitizer", "LeakSanitizer", "runtime error:",
                           "UndefinedBehaviorSanitizer", "== Invalid", "definitely lost in"}) {
    if (err.find(mark) != std::string::npos) return true;
  }
  return false;
}

// Exit statuses a program gives for what a fault did to it.
bool status_allowed(program_kind kind, int status) {
  switch (kind) {
    case ACCESS_TEST: return status == 0;  // it reports everything in its log
    case FLASH: return status == 0 || status == 1;
    default: return status == 0 || status == 1;  // 1: the open failed, before listening
  }
}

// The pid of the emulator's child (the program) once it runs; -1 when none appears.
pid_t child_of(pid_t pid, clock_type::time_point deadline) {
  const std::string path =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  while (clock_type::now() < deadline) {
    std::ifstream in(path);
    pid_t child = -1;
    if (in >> child) return child;
    usleep(2000);
  }
  return -1;
}

// An interrupted write, then one that must verify. The first ends done (0), stopped at a safe
// point with 128 + the signal and the controller locked, or killed; the second ends in 0.
result run_interrupted_write(const settings &cfg, const session &s, const fs::path &dir) {
  std::vector<char> image(static_cast<size_t>(48 * 1024));
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13 + s.number);
  std::ofstream(dir / "image.bin", std::ios::binary).write(image.data(), image.size());
  const fs::path out = dir / "stdout", err = dir / "stderr";
  const auto begin = clock_type::now();
  const auto deadline = begin + std::chrono::milliseconds(static_cast<long>(s.bound_s * 500));
  result r;
  int status = 0;
  const pid_t pid = start(command_line(cfg, s), out, err);
  const pid_t tool = child_of(pid, deadline);
  if (tool > 0) {
    usleep(static_cast<useconds_t>(s.signal_after_ms) * 1000);
    kill(tool, s.signal);
  }
  if (!wait_until(pid, deadline, &status)) return {true, "interrupted write outlived its bound", 0};
  const int first = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const std::string first_err = read_file(err);
  const std::string cr = read_file(dir / "cr.bin");
  const bool f4 = s.emulator_args[1] == "413";
  const uint32_t cr_word = cr.size() == 4
                               ? static_cast<uint8_t>(cr[0]) | static_cast<uint8_t>(cr[1]) << 8 |
                                     static_cast<uint8_t>(cr[2]) << 16 |
                                     static_cast<uint32_t>(static_cast<uint8_t>(cr[3])) << 24
                               : 0;
  const bool locked = f4 ? (cr_word & 0x80000000u) != 0 : (cr_word & 0x80u) != 0;
  if (first != 0 && first != 128 + s.signal) {
    r = {true, "interrupted write: exit status " + std::to_string(first), 0};
  } else if (first == 128 + s.signal && s.signal != SIGKILL && !locked) {
    r = {true, "interrupted write left the controller unlocked (CR " + hex(cr_word) + ")", 0};
  } else if (sanitizer_report(first_err)) {
    r = {true, "sanitizer or valgrind report in the interrupted write", 0};
  }
  std::rename(err.c_str(), (dir / "stderr.first").c_str());
  const write_end end = first == 0 ? END_COMPLETED : s.signal == SIGKILL ? END_KILLED : END_STOPPED;
  if (!r.failed) {
    const auto second_deadline =
        clock_type::now() + std::chrono::milliseconds(static_cast<long>(s.bound_s * 500));
    const pid_t again = start(command_line(cfg, s), out, err);
    if (!wait_until(again, second_deadline, &status)) {
      r = {true, "the write after the interruption outlived its bound", 0};
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
               read_file(err).find("verified") == std::string::npos) {
      r = {true, "the write after the interruption did not verify", 0};
    } else if (sanitizer_report(read_file(err))) {
      r = {true, "sanitizer or valgrind report in the write after the interruption", 0};
    }
  }
  r.seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
  r.end = end;
  if (!r.failed && !cfg.keep) fs::remove_all(dir);
  return r;
}

result run_session(const settings &cfg, const session &s, const fs::path &dir) {
  fs::create_directories(dir);
  if (s.kind == INTERRUPTED_WRITE) return run_interrupted_write(cfg, s, dir);
  if (s.kind == FLASH) {
    std::vector<char> image(2048);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + s.number);
    std::ofstream(dir / "image.bin", std::ios::binary).write(image.data(), image.size());
  }
  const fs::path out = dir / "stdout", err = dir / "stderr";
  const auto begin = clock_type::now();
  const auto deadline = begin + std::chrono::milliseconds(static_cast<long>(s.bound_s * 1000));
  const pid_t pid = start(command_line(cfg, s), out, err);
  result r;
  int status = 0;
  bool reaped = false;
  if (s.kind == GDBSERVER) {
    int port = 0;
    while (port == 0 && clock_type::now() < deadline) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        reaped = true;  // it ended before it listened: the open failed
        break;
      }
      usleep(10000);
      port = listening_port(err);
    }
    if (port != 0) {
      const std::string why = gdb_client(port, s.bound_s / 2);
      if (!why.empty()) r = {true, why, 0};
      kill(pid, SIGTERM);  // the emulator passes it on; the server ends cleanly on it
    }
  }
  const bool ended = reaped || wait_until(pid, deadline, &status);
  r.seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
  const std::string err_text = read_file(err);
  if (!ended) {
    r = {true, "outlived its bound", r.seconds};
  } else if (WIFSIGNALED(status)) {
    r = {true, "emulator killed by signal " + std::to_string(WTERMSIG(status)), r.seconds};
  } else if (WEXITSTATUS(status) > 128) {
    r = {true, "program killed by signal " + std::to_string(WEXITSTATUS(status) - 128), r.seconds};
  } else if (WEXITSTATUS(status) == 125) {
    r = {true, "the emulator failed", r.seconds};
  } else if (!status_allowed(s.kind, WEXITSTATUS(status))) {
    r = {true, "exit status " + std::to_string(WEXITSTATUS(status)), r.seconds};
  } else if (sanitizer_report(err_text)) {
    r = {true, "sanitizer or valgrind report", r.seconds};
  }
  if (!r.failed && !cfg.keep) fs::remove_all(dir);
  return r;
}

std::string describe(const settings &cfg, const session &s) {
  std::string text;
  for (const std::string &a : command_line(cfg, s)) text += (text.empty() ? "" : " ") + a;
  return text;
}

int usage() {
  fputs("usage: corvek_soak N [--seed S] [--from K] [--jobs J] [--valgrind] [--keep]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  settings cfg;
  if (argc < 2 || (cfg.sessions = atol(argv[1])) <= 0) return usage();
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seed" && i + 1 < argc) {
      cfg.seed = strtoull(argv[++i], nullptr, 0);
    } else if (a == "--from" && i + 1 < argc) {
      cfg.first = std::max(0L, atol(argv[++i]));
    } else if (a == "--jobs" && i + 1 < argc) {
      cfg.jobs = std::max(1, atoi(argv[++i]));
    } else if (a == "--valgrind") {
      cfg.valgrind = true;
    } else if (a == "--keep") {
      cfg.keep = true;
    } else {
      return usage();
    }
  }
  signal(SIGPIPE, SIG_IGN);
  cfg.work = fs::temp_directory_path() / ("corvek-soak-" + std::to_string(getpid()));
  printf("soak: %ld sessions, seed %llu, %d at a time%s; work in %s\n", cfg.sessions,
         static_cast<unsigned long long>(cfg.seed), cfg.jobs, cfg.valgrind ? ", valgrind" : "",
         cfg.work.c_str());
  fflush(stdout);

  std::atomic<long> next{cfg.first};
  std::mutex lock;
  long ran = 0, failed = 0;
  long ran_by_kind[KIND_COUNT] = {};
  long ends[END_COUNT] = {};
  double slowest_ratio = -1;
  std::string slowest;
  std::vector<std::thread> workers;
  for (int j = 0; j < cfg.jobs; ++j) {
    workers.emplace_back([&] {
      for (long n = next++; n < cfg.first + cfg.sessions; n = next++) {
        const fs::path dir = cfg.work / std::to_string(n);
        const session s = random_session(cfg, n, dir);
        const result r = run_session(cfg, s, dir);
        std::lock_guard<std::mutex> guard(lock);
        ++ran;
        ++ran_by_kind[s.kind];
        ++ends[r.end];
        char line[160];
        snprintf(line, sizeof line, "#%ld %s: %.2f s of its %.0f s bound", n, KIND_NAMES[s.kind],
                 r.seconds, s.bound_s);
        if (r.seconds / s.bound_s > slowest_ratio) {
          slowest_ratio = r.seconds / s.bound_s;
          slowest = line;
        }
        if (r.failed) {
          ++failed;
          printf("FAILED %s (%s)\n  %s\n  output in %s\n", line, r.why.c_str(),
                 describe(cfg, s).c_str(), dir.c_str());
        }
        if (ran % 100 == 0) printf("soak: %ld run, %ld failed\n", ran, failed);
        fflush(stdout);
      }
    });
  }
  for (std::thread &w : workers) w.join();
  printf(
      "soak: interrupted writes: %ld completed before the signal, %ld stopped at a safe point, "
      "%ld killed; each followed by a write that verified unless reported above\n",
      ends[END_COMPLETED], ends[END_STOPPED], ends[END_KILLED]);
  if (failed == 0 && !cfg.keep) fs::remove_all(cfg.work);
  printf(
      "soak: %ld sessions run (%ld access-test, %ld flash, %ld gdbserver, %ld interrupted "
      "writes), %ld failed; slowest %s\n",
      ran, ran_by_kind[ACCESS_TEST], ran_by_kind[FLASH], ran_by_kind[GDBSERVER],
      ran_by_kind[INTERRUPTED_WRITE], failed, slowest.c_str());
  return failed == 0 ? 0 : 1;
}
