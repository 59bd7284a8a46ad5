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
// when it cannot be read or parsed; `state` is then unchanged. The rows of a journal that names
// this file (JournalRow) are applied; a journal that names another file is removed.
bool LoadState(const std::string& path, State* state, std::string* error);

// Writes one programmed row through to the journal STATE.journal, so that a process killed
// before the state's next save still leaves every row it programmed, as a power cut would. The
// journal's first line "base DEV:INODE" names the state file it completes; each further line is
// a row as in the state file. SaveState replaces the file (another inode) and removes the
// journal, so a journal left by a kill between the two names a file that no longer exists and
// is ignored. With no state file yet, `state` is saved whole instead. `*p_base` caches the base
// this journal was started for (empty at first). Returns false with a message in `error`.
bool JournalRow(const State& state, const std::string& path, bool cf, int row,
                std::string* p_base, std::string* error);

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
