#include "pause.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace fusekit {
namespace {

uint64_t MonotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The division stays in 32 bits: a 64-bit one would need libgcc's helper on the 32-bit target.
  return static_cast<uint64_t>(now.tv_sec) * 1000000u +
         static_cast<uint32_t>(static_cast<uint32_t>(now.tv_nsec) / 1000u);
}

}  // namespace

void PauseMicroseconds(uint32_t microseconds) {
  const uint64_t start = MonotonicMicroseconds();
  uint32_t remaining = microseconds;
  // usleep fails with EINTR only when a signal handler ran; then wait out what is left.
  while (usleep(remaining) != 0 && errno == EINTR) {
    const uint64_t elapsed = MonotonicMicroseconds() - start;
    if (elapsed >= microseconds) return;
    remaining = static_cast<uint32_t>(microseconds - elapsed);
  }
}

}  // namespace fusekit
