// State files: the device's State as text, so that one run of a program leaves the device to the
// next (format in sim/README.md).
#ifndef FUSEKIT_SIM_STATE_FILE_H
#define FUSEKIT_SIM_STATE_FILE_H

#include <string>

#include "state.h"

namespace sim {

// Writes `state` to `path` (a new file renamed over the old one). Returns false with a message
// in `error`; the old file is then untouched.
bool SaveState(const State& state, const std::string& path, std::string* error);
// Reads a state file: a regular file of at most 4 MiB. Returns false with a message in `error`
// when it cannot be read or parsed; `state` is then unchanged.
bool LoadState(const std::string& path, State* state, std::string* error);

// A flock on STATE.lock, held while this object lives: exclusive for a process that loads and
// saves the state (the drop-in library), shared for one that only reads it.
class StateLock {
 public:
  StateLock() = default;
  ~StateLock();
  StateLock(StateLock&& other) noexcept;
  StateLock& operator=(StateLock&& other) noexcept;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  // Takes the lock without waiting; false with a message in `error` when another process holds
  // it or it cannot be made.
  bool Acquire(const std::string& state_path, bool exclusive, std::string* error);
  bool held() const { return fd_ >= 0; }

 private:
  void Release();
  int fd_ = -1;
};

}  // namespace sim

#endif
