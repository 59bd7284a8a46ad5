/*
 * Sets up the signal dispositions of an update run and remembers the first held signal. Install
 * formats one diagnostic per held signal, ignores SIGPIPE and SIGHUP, then sends the held signals
 * to a handler that writes the prepared text and records the signal number in a flag that Received
 * reads. Deferred blocks the same set for its lifetime. Install must run before a held signal is
 * expected, since the handler writes only text that Install has already formatted.
 */
#include "signal_guard.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "diagnostic.h"

namespace signal_guard {
namespace {

struct HeldSignal {
  int number;
  const char* name;
};
constexpr HeldSignal kHeld[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGQUIT, "SIGQUIT"}};
constexpr int kHeldCount = sizeof(kHeld) / sizeof(kHeld[0]);

// Prepared before any signal can arrive: a handler may not format text.
char notices[kHeldCount][160];
int notice_lengths[kHeldCount];

volatile sig_atomic_t first_received = 0;

sigset_t HeldSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const HeldSignal& held : kHeld) sigaddset(&set, held.number);
  return set;
}

// Only the first held signal is recorded and reported; later ones return at once. errno is saved
// and restored because write may change it under the code that the signal interrupted.
void OnHeldSignal(int number) {
  if (first_received != 0) return;
  first_received = number;
  const int saved_errno = errno;
  for (int i = 0; i < kHeldCount; ++i) {
    if (kHeld[i].number == number && notice_lengths[i] > 0) {
      const ssize_t written = write(STDERR_FILENO, notices[i], static_cast<size_t>(notice_lengths[i]));
      (void)written;
    }
  }
  errno = saved_errno;
}

}  // namespace

void Install(const char* module, int line) {
  for (int i = 0; i < kHeldCount; ++i) {
    notice_lengths[i] = fusekit::FormatReport(
        notices[i], sizeof(notices[i]), module, line,
        "Received %s: the update goes on until the device is consistent", kHeld[i].name);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGHUP, &ignore, nullptr);

  struct sigaction hold {};
  hold.sa_handler = OnHeldSignal;
  hold.sa_mask = HeldSet();  // one handler at a time
  hold.sa_flags = SA_RESTART;
  for (const HeldSignal& held : kHeld) sigaction(held.number, &hold, nullptr);
  // A signal blocked by whoever started the program would otherwise wait until its exit.
  const sigset_t set = HeldSet();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

int Received() { return first_received; }

Deferred::Deferred() {
  const sigset_t set = HeldSet();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

Deferred::~Deferred() {
  const sigset_t set = HeldSet();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace signal_guard
