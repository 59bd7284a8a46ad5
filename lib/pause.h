// Waits between device commands that a signal cannot cut short. A device needs at least the time
// it is given: when a signal handler interrupts a wait, the rest of it is waited out. Every wait
// goes through the C library's usleep, once when nothing interrupts it.
#ifndef FUSEKIT_PAUSE_H
#define FUSEKIT_PAUSE_H

#include <cstdint>

namespace fusekit {

void PauseMicroseconds(uint32_t microseconds);

inline void PauseSeconds(uint32_t seconds) { PauseMicroseconds(seconds * 1000000u); }

}  // namespace fusekit

#endif
