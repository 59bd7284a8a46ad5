// CLOCK_MONOTONIC as the virtual clock's time, so that code which measures how long a wait lasted
// sees the virtual waits. The other clocks are the C library's. Not linked into the benchmarks,
// which time themselves on the real monotonic clock.
#include <dlfcn.h>
#include <time.h>

#include <cstdint>

#include "virtual_clock.h"

namespace {

using ClockGettime = int (*)(clockid_t, struct timespec*);

// The name under which the C library's clock_gettime is found for this time_t.
#if defined(__USE_TIME_BITS64) && defined(__TIMESIZE) && __TIMESIZE == 32
constexpr char kLibraryName[] = "__clock_gettime64";
#else
constexpr char kLibraryName[] = "clock_gettime";
#endif

}  // namespace

extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t clock,
                                                                    struct timespec* p_time) {
  if (clock == CLOCK_MONOTONIC) {
    const uint64_t now = virtual_clock_now_us();
    p_time->tv_sec = static_cast<time_t>(now / 1000000u);
    p_time->tv_nsec = static_cast<long>(now % 1000000u) * 1000;
    return 0;
  }
  static const ClockGettime library =
      reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, kLibraryName));
  return library(clock, p_time);
}
