#include "signal_guard.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "diagnostic.h"

namespace signal_guard {
namespace {

struct NamedSignal {
  int number;
  const char* name;
};
constexpr NamedSignal kIgnored[] = {{SIGPIPE, "SIGPIPE"}, {SIGHUP, "SIGHUP"},
                                    {SIGXFSZ, "SIGXFSZ"}, {SIGTSTP, "SIGTSTP"},
                                    {SIGTTIN, "SIGTTIN"}, {SIGTTOU, "SIGTTOU"}};
constexpr NamedSignal kHeldNamed[] = {
    {SIGINT, "SIGINT"},       {SIGTERM, "SIGTERM"}, {SIGQUIT, "SIGQUIT"},
    {SIGUSR1, "SIGUSR1"},     {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"},
    {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGXCPU, "SIGXCPU"},
    {SIGIO, "SIGIO"},         {SIGPWR, "SIGPWR"},   {SIGSTKFLT, "SIGSTKFLT"}};

// Signal numbers index the notices; the real-time signals end below 65 on Linux.
constexpr int kSignalLimit = 65;
constexpr int kNoticeSize = 160;

// Prepared before any signal can arrive: a handler may not format text. A length of 0 marks a
// signal that is not held.
char notices[kSignalLimit][kNoticeSize];
int notice_lengths[kSignalLimit];
sigset_t held_set;

volatile sig_atomic_t first_received = 0;

void OnHeldSignal(int number) {
  if (first_received != 0) return;
  first_received = number;
  const int saved_errno = errno;
  if (number > 0 && number < kSignalLimit && notice_lengths[number] > 0) {
    const ssize_t written =
        write(STDERR_FILENO, notices[number], static_cast<size_t>(notice_lengths[number]));
    (void)written;
  }
  errno = saved_errno;
}

bool IgnoredAtStart(int number) {
  struct sigaction current {};
  return sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void Hold(int number, const char* name, const char* module, int line) {
  if (number <= 0 || number >= kSignalLimit || IgnoredAtStart(number)) return;
  const int length = fusekit::FormatReport(
      notices[number], kNoticeSize, module, line,
      "Received %s: the update goes on until the device is consistent", name);
  notice_lengths[number] = length > 0 ? length : 0;
  sigaddset(&held_set, number);
}

}  // namespace

void Install(const char* module, int line) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const NamedSignal& ignored : kIgnored) sigaction(ignored.number, &ignore, nullptr);

  sigemptyset(&held_set);
  for (const NamedSignal& held : kHeldNamed) Hold(held.number, held.name, module, line);
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) {
    char name[24];
    std::snprintf(name, sizeof(name), "SIGRTMIN+%d", number - SIGRTMIN);
    Hold(number, name, module, line);
  }

  struct sigaction hold {};
  hold.sa_handler = OnHeldSignal;
  hold.sa_mask = held_set;  // one handler at a time
  hold.sa_flags = SA_RESTART;
  for (int number = 1; number < kSignalLimit; ++number) {
    if (sigismember(&held_set, number) == 1) sigaction(number, &hold, nullptr);
  }
  // A signal blocked by whoever started the program would otherwise wait until its exit.
  sigprocmask(SIG_UNBLOCK, &held_set, nullptr);
}

int Received() { return first_received; }

void HoldUnlessReceived(unsigned seconds) {
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &held_set, &previous);
  if (first_received == 0) {
    // ppoll unblocks them and waits in one step: one that arrives from here on ends the wait.
    sigset_t during = previous;
    for (int number = 1; number < kSignalLimit; ++number) {
      if (sigismember(&held_set, number) == 1) sigdelset(&during, number);
    }
    const timespec timeout{static_cast<time_t>(seconds), 0};
    ppoll(nullptr, 0, &timeout, &during);
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

Deferred::Deferred() { sigprocmask(SIG_BLOCK, &held_set, nullptr); }

Deferred::~Deferred() { sigprocmask(SIG_UNBLOCK, &held_set, nullptr); }

}  // namespace signal_guard
