// One update at a time: fuseupdate holds an exclusive lock on a file until it exits. The file is
// never removed (removing it would let a later run lock a new file while an earlier one still
// holds the old) and lies in /var, which only root can write.
#ifndef FUSEUPDATE_UPDATE_LOCK_H
#define FUSEUPDATE_UPDATE_LOCK_H

namespace update_lock {

constexpr char kPath[] = "/var/fuseupdate.lock";

enum class Outcome {
  kTaken,         // held until the process exits
  kHeldElsewhere, // another process holds it
  kUnavailable,   // the file cannot be opened or locked; *p_error holds the errno value
};

// Takes the lock on `path` without waiting; creates the file when it is missing and can be
// created, and otherwise locks it as it is, open for reading.
Outcome Take(const char* path, int* p_error);

}  // namespace update_lock

#endif
