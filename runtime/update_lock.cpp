#include "update_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace update_lock {

Outcome Take(const char* path, int* p_error) {
  // Not inherited by the programs the update starts, and never closed: the lock ends with the
  // process, however it ends.
  constexpr int kFlags = O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  // Only its owner (root) may open it: anyone who can open it can hold a shared lock on it, and
  // with it block every update. A file left readable by an earlier version is closed too.
  int fd = open(path, O_RDWR | O_CREAT | kFlags, 0600);
  if (fd >= 0) fchmod(fd, 0600);
  // flock needs no write access: an existing lock file on a read-only /var, or one that another
  // user made, is locked through a descriptor open for reading.
  if (fd < 0 && (errno == EROFS || errno == EACCES || errno == EPERM)) {
    const int write_error = errno;
    fd = open(path, O_RDONLY | kFlags);
    if (fd < 0 && errno == ENOENT) errno = write_error;
  }
  if (fd < 0) {
    *p_error = errno;
    return Outcome::kUnavailable;
  }
  int result;
  do {
    result = flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return Outcome::kTaken;
  const int error = errno;
  close(fd);
  if (error == EWOULDBLOCK) return Outcome::kHeldElsewhere;
  *p_error = error;
  return Outcome::kUnavailable;
}

}  // namespace update_lock
