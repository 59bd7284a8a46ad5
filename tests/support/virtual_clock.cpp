// Replaces the C library's sleep() and usleep() in the test programs (and, preloaded, in the
// update program under end-to-end test) with a clock that only counts.
//
// Preloaded, it can also show what a watcher of the program's files sees while the program
// waits: with VIRTUAL_CLOCK_WATCH set to a space-separated list of paths and
// VIRTUAL_CLOCK_WATCH_LOG to a log file, every wait of 100 ms or more appends one line:
// "<microseconds> <path>=<content> ..." where the content is "-" for a missing file and line
// feeds are written as "\n".
//
// With VIRTUAL_CLOCK_KILL_AT_WAIT set to a number of microseconds, the first wait at least that
// long kills the process (SIGKILL) as it begins: a power cut during a long wait, such as the
// hold after an update's PASS.
#include "virtual_clock.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t kWatchedDelayUs = 100000;

void AppendContent(std::FILE* log, const char* path) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) {
    std::fputc('-', log);
    return;
  }
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
    if (c == '\n') {
      std::fputs("\\n", log);
    } else {
      std::fputc(c, log);
    }
  }
  std::fclose(file);
}

// The settings below come from the environment the program was started with: read once, since a
// sweep waits millions of times.
void LogWatchedFiles(uint64_t microseconds) {
  static const char* const watch = std::getenv("VIRTUAL_CLOCK_WATCH");
  static const char* const log_path = std::getenv("VIRTUAL_CLOCK_WATCH_LOG");
  if (watch == nullptr || log_path == nullptr || microseconds < kWatchedDelayUs) return;
  std::FILE* log = std::fopen(log_path, "a");
  if (log == nullptr) return;
  std::fprintf(log, "%llu", static_cast<unsigned long long>(microseconds));
  char path[512];
  for (const char* start = watch; *start != '\0';) {
    const size_t length = std::strcspn(start, " ");
    if (length > 0 && length < sizeof(path)) {
      std::memcpy(path, start, length);
      path[length] = '\0';
      std::fprintf(log, " %s=", path);
      AppendContent(log, path);
    }
    start += length;
    if (*start == ' ') ++start;
  }
  std::fputc('\n', log);
  std::fclose(log);
}

uint64_t now_us;
int waits_to_interrupt = 0;
uint64_t interrupted_permille = 500;
std::vector<uint64_t>& DelayLog() {
  static std::vector<uint64_t> log;
  return log;
}

// Lets `microseconds` pass, or the interrupted share of it; returns whether the wait was
// interrupted, and in `*p_left` the time it had left (0 when the interruption came late).
bool Delay(uint64_t microseconds, uint64_t* p_left) {
  static const char* const kill_at = std::getenv("VIRTUAL_CLOCK_KILL_AT_WAIT");
  if (kill_at != nullptr && *kill_at != '\0') {
    if (microseconds >= std::strtoull(kill_at, nullptr, 10)) raise(SIGKILL);
  }
  uint64_t passed = microseconds;
  bool interrupted = false;
  if (waits_to_interrupt > 0) {
    --waits_to_interrupt;
    interrupted = true;
    passed = microseconds * interrupted_permille / 1000;
  }
  LogWatchedFiles(passed);
  now_us += passed;
  DelayLog().push_back(passed);
  *p_left = passed < microseconds ? microseconds - passed : 0;
  return interrupted;
}

}  // namespace

namespace virtual_clock {

void Reset() {
  now_us = 0;
  waits_to_interrupt = 0;
  interrupted_permille = 500;
  DelayLog().clear();
}

const std::vector<uint64_t>& Delays() { return DelayLog(); }

void Advance(uint64_t microseconds) { now_us += microseconds; }

void InterruptNextWaits(int count, uint64_t permille) {
  waits_to_interrupt = count;
  interrupted_permille = permille;
}

}  // namespace virtual_clock

// Defined without <unistd.h> so that the C library's declarations do not clash with these.
extern "C" {

__attribute__((visibility("default"))) uint64_t virtual_clock_now_us(void) { return now_us; }

__attribute__((visibility("default"))) unsigned int sleep(unsigned int seconds) {
  uint64_t left = 0;
  Delay(static_cast<uint64_t>(seconds) * 1000000u, &left);
  return static_cast<unsigned int>(left / 1000000u);
}

__attribute__((visibility("default"))) int usleep(unsigned int microseconds) {
  uint64_t left = 0;
  if (!Delay(microseconds, &left)) return 0;
  errno = EINTR;
  return -1;
}

// A wait on no descriptor is a delay; one with descriptors, or without a timeout, is the kernel's.
// A signal that is pending and that the wait's mask lets through ends the wait at once, as the
// kernel would: it is delivered, and the call fails with EINTR.
__attribute__((visibility("default"))) int ppoll(struct pollfd* fds, nfds_t count,
                                                 const struct timespec* timeout,
                                                 const sigset_t* mask) {
  if (count == 0 && timeout != nullptr) {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    bool deliverable = false;
    for (int number = 1; number < NSIG; ++number) {
      if (sigismember(&pending, number) == 1 && (mask == nullptr || sigismember(mask, number) == 0)) {
        deliverable = true;
      }
    }
    if (!deliverable) {
      uint64_t left = 0;
      if (!Delay(static_cast<uint64_t>(timeout->tv_sec) * 1000000u +
                     static_cast<uint64_t>(timeout->tv_nsec) / 1000u,
                 &left)) {
        return 0;
      }
      errno = EINTR;
      return -1;
    }
    static const struct timespec kNoWait = {0, 0};
    timeout = &kNoWait;
  }
  struct timespec copy {};
  if (timeout != nullptr) copy = *timeout;
  return static_cast<int>(syscall(SYS_ppoll, fds, count, timeout != nullptr ? &copy : nullptr,
                                  mask, NSIG / 8));
}

}
