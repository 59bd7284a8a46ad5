#include "update_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace update_lock {

Outcome Take(const char* path, int* p_error) {
  // Not inherited by the programs the update starts, and never closed: the lock ends with the
  // process, however it ends.
  const int fd = open(path, O_RDWR | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0644);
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
