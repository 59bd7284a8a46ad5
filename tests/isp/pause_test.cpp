// Waits between device commands: one usleep when nothing interrupts it; a wait that a signal
// handler cuts short is resumed for exactly what is left, so that the device gets its time, no
// less and not twice.
#include <gtest/gtest.h>

#include "pause.h"
#include "virtual_clock.h"

namespace {

using Delays = std::vector<uint64_t>;

TEST(Pause, AnUndisturbedWaitIsOneCall) {
  virtual_clock::Reset();
  fusekit::PauseMicroseconds(200);
  fusekit::PauseSeconds(1);
  EXPECT_EQ(virtual_clock::Delays(), (Delays{200, 1000000}));
}

// The virtual clock is the monotonic clock here: each row's remainder is worked out by hand from
// the share of the wait that each interruption lets pass.
TEST(Pause, AnInterruptedWaitIsResumedForExactlyWhatIsLeft) {
  const struct {
    const char* name;
    int interruptions;
    uint64_t permille;  // of each interrupted wait that passes
    Delays delays;
  } cases[] = {
      // 1 s cut at half: 500 ms passed, 500 ms left.
      {"once", 1, 500, {500000, 500000}},
      // Then the 500 ms left cut at half again: 250 ms, and the last 250 ms.
      {"twice", 2, 500, {500000, 250000, 250000}},
      // A quarter, then a quarter of the 750 ms left (187.5 ms), then 1000 - 250 - 187.5 ms.
      {"early", 2, 250, {250000, 187500, 562500}},
      // The handler ran as the wait ended, or after: nothing is left, nothing more is waited.
      {"at its end", 1, 1000, {1000000}},
      {"after its end", 1, 1100, {1100000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    virtual_clock::Reset();
    virtual_clock::InterruptNextWaits(c.interruptions, c.permille);
    fusekit::PauseSeconds(1);
    EXPECT_EQ(virtual_clock::Delays(), c.delays);
  }
}

}  // namespace
