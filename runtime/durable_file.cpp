// fsync of a freshly written file and of its folder: the file's data reaches storage, and so does
// the folder entry, which a file that a shell created with ">" needs as much as its content.
#include "durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace durable_file {
namespace {

// The folder part of `path` into `folder`: "." for a bare name, "/" for a name right under the
// root. Plain C: the update program runs without the C++ runtime library.
bool FolderOf(const char* path, char (&folder)[PATH_MAX]) {
  const char* slash = std::strrchr(path, '/');
  const char* end = slash == nullptr ? nullptr : (slash == path ? slash + 1 : slash);
  if (end == nullptr) {
    std::strcpy(folder, ".");
    return true;
  }
  const size_t length = static_cast<size_t>(end - path);
  if (length >= sizeof(folder)) return false;
  std::memcpy(folder, path, length);
  folder[length] = '\0';
  return true;
}

int SyncFolder(const char* path) {
  char folder[PATH_MAX];
  if (!FolderOf(path, folder)) return ENAMETOOLONG;
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return error;
}

// A regular file only: fsync means nothing for a FIFO or a device, and a device could block.
int SyncRegularFile(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return errno;
  if (!S_ISREG(info.st_mode)) return 0;
  return fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

int Sync(const char* path) {
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  int error = 0;
  if (fd >= 0) {
    error = SyncRegularFile(fd);
    close(fd);
  } else if (errno != ENOENT) {
    error = errno;
  }
  const int folder_error = SyncFolder(path);
  return error != 0 ? error : folder_error;
}

int SyncOpen(int fd, const char* path) {
  const int error = SyncRegularFile(fd);
  const int folder_error = SyncFolder(path);
  return error != 0 ? error : folder_error;
}

}  // namespace durable_file
