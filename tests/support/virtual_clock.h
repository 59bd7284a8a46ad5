// A virtual clock for tests: the test programs define sleep(), usleep() and ppoll() without
// descriptors so that every delay advances this clock and is recorded, instead of being slept for
// real. With virtual_monotonic.cpp linked in as well, CLOCK_MONOTONIC reads this clock.
#ifndef FUSEKIT_TEST_VIRTUAL_CLOCK_H
#define FUSEKIT_TEST_VIRTUAL_CLOCK_H

#include <cstdint>
#include <vector>

extern "C" uint64_t virtual_clock_now_us(void);

namespace virtual_clock {

// Sets the clock to 0 and forgets the recorded delays.
void Reset();
// Every delay since the last reset, in microseconds, in call order (sleep(n) records n * 1e6).
const std::vector<uint64_t>& Delays();
// Lets time pass without a recorded delay, e.g. for the duration of a bus transfer.
void Advance(uint64_t microseconds);
// Cuts the next `count` waits short as a signal handler would: each lets `permille` thousandths
// of its time pass (recorded as such) and fails with EINTR (usleep, ppoll: -1; sleep: the seconds
// left, rounded down). At 1000 or more the interruption lands at or after the wait's end.
void InterruptNextWaits(int count, uint64_t permille = 500);

}  // namespace virtual_clock

#endif
