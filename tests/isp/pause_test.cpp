// Waits between device commands: one usleep when nothing interrupts it; a wait that a signal
// handler cuts short is waited out, so that the device still gets at least its time.
#include <gtest/gtest.h>

#include <numeric>

#include "pause.h"
#include "virtual_clock.h"

namespace {

uint64_t Total(const std::vector<uint64_t>& delays) {
  return std::accumulate(delays.begin(), delays.end(), uint64_t{0});
}

TEST(Pause, AnUndisturbedWaitIsOneCall) {
  virtual_clock::Reset();
  fusekit::PauseMicroseconds(200);
  fusekit::PauseSeconds(1);
  EXPECT_EQ(virtual_clock::Delays(), (std::vector<uint64_t>{200, 1000000}));
}

TEST(Pause, AnInterruptedWaitIsResumedForWhatIsLeft) {
  virtual_clock::Reset();
  virtual_clock::InterruptNextWaits(2);
  fusekit::PauseSeconds(1);
  const std::vector<uint64_t> delays = virtual_clock::Delays();
  // Interrupted after 500 ms, then after half of the rest, then the rest of it. The rest is
  // measured on the real clock, which barely moves here, so each resumed wait asks for nearly
  // the whole second again: never less than the device needs.
  ASSERT_EQ(delays.size(), 3u);
  EXPECT_EQ(delays[0], 500000u);
  EXPECT_GT(delays[1], 400000u);
  EXPECT_LE(delays[1], 500000u);
  EXPECT_GE(Total(delays), 1000000u);
}

}  // namespace
