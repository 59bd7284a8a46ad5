// The signals of an unattended run: which are ignored, which are held, the one notice, the
// deferral around the status shell, and the hold after PASS. Each case runs in a child process,
// as the dispositions and the first signal received last for a process's life.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "emulator.h"
#include "child_process.h"
#include "shell_command.h"
#include "signal_guard.h"
#include "temp_dir.h"
#include "virtual_clock.h"

namespace {

using child_process::Check;

constexpr int kLine = 42;

enum class Disposition { kIgnored, kHeld, kDefault };

Disposition DispositionOf(int number) {
  struct sigaction current {};
  sigaction(number, nullptr, &current);
  if (current.sa_handler == SIG_IGN) return Disposition::kIgnored;
  if (current.sa_handler == SIG_DFL) return Disposition::kDefault;
  return Disposition::kHeld;
}

// Standard error goes to `path` from here on.
void StderrTo(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, STDERR_FILENO);
  close(fd);
}

std::string Notice(const char* name) {
  return std::string("(main:42) Received ") + name +
         ": the update goes on until the device is consistent\n";
}

bool Pending(int number) {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, number) == 1;
}

TEST(SignalGuard, IgnoresOrHoldsEverySignalThatWouldEndOrStopTheUpdate) {
  SKIP_UNDER_EMULATOR();
  const struct {
    int number;
    Disposition disposition;
  } cases[] = {
      {SIGPIPE, Disposition::kIgnored},  {SIGHUP, Disposition::kIgnored},
      {SIGXFSZ, Disposition::kIgnored},  {SIGTSTP, Disposition::kIgnored},
      {SIGTTIN, Disposition::kIgnored},  {SIGTTOU, Disposition::kIgnored},
      {SIGINT, Disposition::kHeld},      {SIGTERM, Disposition::kHeld},
      {SIGQUIT, Disposition::kHeld},     {SIGUSR1, Disposition::kHeld},
      {SIGUSR2, Disposition::kHeld},     {SIGALRM, Disposition::kHeld},
      {SIGVTALRM, Disposition::kHeld},   {SIGPROF, Disposition::kHeld},
      {SIGXCPU, Disposition::kHeld},     {SIGIO, Disposition::kHeld},
      {SIGPWR, Disposition::kHeld},      {SIGSTKFLT, Disposition::kHeld},
      {SIGRTMIN, Disposition::kHeld},    {SIGRTMAX, Disposition::kHeld},
      // Faults of the program itself still end it.
      {SIGSEGV, Disposition::kDefault},  {SIGBUS, Disposition::kDefault},
      {SIGFPE, Disposition::kDefault},   {SIGILL, Disposition::kDefault},
      {SIGABRT, Disposition::kDefault},  {SIGTRAP, Disposition::kDefault},
      {SIGSYS, Disposition::kDefault},
  };
  const std::string failures = child_process::Run([&] {
    for (const auto& c : cases) signal(c.number, SIG_DFL);
    signal_guard::Install("main", kLine);
    std::string result;
    for (const auto& c : cases) {
      Check(DispositionOf(c.number) == c.disposition, strsignal(c.number), &result);
    }
    return result;
  });
  EXPECT_EQ(failures, "");
}

// A program started with a signal ignored (a background job of a non-interactive shell ignores
// SIGINT and SIGQUIT) keeps it ignored; one started with a held signal blocked gets it unblocked.
TEST(SignalGuard, KeepsWhatItWasStartedWithIgnoredAndUnblocksTheRest) {
  SKIP_UNDER_EMULATOR();
  const std::string failures = child_process::Run([] {
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGTERM, SIG_DFL);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGUSR1);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    signal_guard::Install("main", kLine);
    std::string result;
    Check(DispositionOf(SIGINT) == Disposition::kIgnored, "SIGINT taken over", &result);
    Check(DispositionOf(SIGQUIT) == Disposition::kIgnored, "SIGQUIT taken over", &result);
    Check(DispositionOf(SIGTERM) == Disposition::kHeld, "SIGTERM not held", &result);
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    Check(sigismember(&now, SIGTERM) == 0 && sigismember(&now, SIGUSR1) == 0,
          "a held signal stays blocked", &result);
    raise(SIGINT);  // ignored: no notice, not received
    Check(signal_guard::Received() == 0, "an ignored signal was received", &result);
    return result;
  });
  EXPECT_EQ(failures, "");
}

// Held signals do not end the process; the first is remembered and writes the one notice.
TEST(SignalGuard, HeldSignalsLetTheProcessGoOnWithOneNoticeForTheFirst) {
  SKIP_UNDER_EMULATOR();
  TempDir dir;
  const std::string err = dir.File("err");
  const std::string failures = child_process::Run([&] {
    signal_guard::Install("main", kLine);
    StderrTo(err);
    std::string result;
    Check(signal_guard::Received() == 0, "received before any signal", &result);
    // The same signal again, too: each arrival is held, not only the first. The handler leaves
    // errno as the interrupted code had it.
    for (int number : {SIGUSR1, SIGTERM, SIGINT, SIGALRM, SIGRTMIN, SIGUSR1, SIGTERM}) {
      errno = EAGAIN;
      raise(number);
      Check(errno == EAGAIN, std::string("errno changed by ") + strsignal(number), &result);
    }
    Check(signal_guard::Received() == SIGUSR1, "the first is not the one remembered", &result);
    return result;
  });
  EXPECT_EQ(failures, "");
  EXPECT_EQ(FileText(err), Notice("SIGUSR1"));
}

// While a Deferred exists a held signal waits, and the shell started meanwhile inherits it
// blocked. The shell's run must not discard a pending SIGINT or SIGQUIT (system() would).
TEST(SignalGuard, DeferredHoldsSignalsBackAcrossTheStatusShell) {
  SKIP_UNDER_EMULATOR();
  TempDir dir;
  const std::string mask = dir.File("mask");
  const std::string err = dir.File("err");
  const std::string failures = child_process::Run([&] {
    signal_guard::Install("main", kLine);
    StderrTo(err);
    std::string result;
    {
      const signal_guard::Deferred deferred;
      raise(SIGQUIT);
      Check(signal_guard::Received() == 0, "handled while deferred", &result);
      Check(Pending(SIGQUIT), "not pending while deferred", &result);
      // The shell's own mask, read by its built-ins as the status command's echo runs.
      const int status = shell_command::Run(
          ("while read -r l; do case \"$l\" in SigBlk:*) echo \"${l#SigBlk:}\";; esac; "
           "done < /proc/self/status > " + mask).c_str());
      Check(status == 0, "the shell failed", &result);
      Check(Pending(SIGQUIT), "discarded by the shell's run", &result);
    }
    Check(signal_guard::Received() == SIGQUIT, "not handled once the deferral ended", &result);
    return result;
  });
  EXPECT_EQ(failures, "");
  EXPECT_EQ(FileText(err), Notice("SIGQUIT"));
  // The shell's blocked set, a hexadecimal mask with bit n - 1 for signal n.
  const unsigned long long blocked = std::stoull(FileText(mask), nullptr, 16);
  for (int number : {SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGALRM}) {
    EXPECT_TRUE(blocked >> (number - 1) & 1) << strsignal(number) << " not blocked in the shell";
  }
}

TEST(SignalGuard, ShellCommandGivesTheShellsWaitStatus) {
  EXPECT_EQ(shell_command::Run("exit 0"), 0);
  const int status = shell_command::Run("exit 3");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
}

// The 7 s hold after PASS: waited in full when no held signal comes, cut short once by one that
// comes during it, skipped after one that came before, even the instant before the wait began.
TEST(SignalGuard, HoldEndsEarlyForAHeldSignal) {
  SKIP_UNDER_EMULATOR();
  TempDir dir;
  const std::string err = dir.File("err");
  const struct {
    const char* name;
    void (*before)();
    std::vector<uint64_t> delays;
    int received;
    const char* notice_name;
  } cases[] = {
      {"no signal", [] {}, {7000000}, 0, nullptr},
      // The virtual wait is cut after half its time, as by a handler that ran then.
      {"signal during the hold", [] { virtual_clock::InterruptNextWaits(1); }, {3500000}, 0,
       nullptr},
      {"signal before the hold", [] { raise(SIGTERM); }, {}, SIGTERM, "SIGTERM"},
      // Arrived after the check and before the wait: pending, delivered as the wait begins.
      {"signal between the check and the wait",
       [] {
         sigset_t set;
         sigemptyset(&set);
         sigaddset(&set, SIGUSR2);
         sigprocmask(SIG_BLOCK, &set, nullptr);
         raise(SIGUSR2);
       },
       {},
       SIGUSR2,
       "SIGUSR2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failures = child_process::Run([&] {
      signal_guard::Install("main", kLine);
      StderrTo(err);
      virtual_clock::Reset();
      c.before();
      sigset_t before;
      sigprocmask(SIG_BLOCK, nullptr, &before);
      signal_guard::HoldUnlessReceived(7);
      std::string result;
      // The hold leaves the signal mask as it found it: a held signal after it is still handled.
      sigset_t after;
      sigprocmask(SIG_BLOCK, nullptr, &after);
      for (int number : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) {
        Check(sigismember(&before, number) == sigismember(&after, number),
              std::string("the hold changed the mask of ") + strsignal(number), &result);
      }
      Check(virtual_clock::Delays() == c.delays, "waited otherwise", &result);
      Check(signal_guard::Received() == c.received, "received otherwise", &result);
      // A second hold after a received signal never waits.
      if (c.received != 0) {
        signal_guard::HoldUnlessReceived(7);
        Check(virtual_clock::Delays() == c.delays, "a second hold waited", &result);
      }
      return result;
    });
    EXPECT_EQ(failures, "");
    EXPECT_EQ(FileText(err), c.notice_name != nullptr ? Notice(c.notice_name) : "");
  }
}

}  // namespace
