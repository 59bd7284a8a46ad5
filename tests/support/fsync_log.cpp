// Preloaded into a program under test: every fsync and fdatasync it makes is appended as one line
// to the file named by FUSEKIT_FSYNC_LOG, "PATH<TAB>CONTENT" for a regular file (its content at
// that moment, line feeds written as \n) and "PATH<TAB><folder>" for a folder. A test reads from it
// which files reached storage, in which order, and holding what.
//
// A sync() (what a shell script's plain "sync" makes) is logged as "<sync>", followed for each
// path in FUSEKIT_FSYNC_WATCH (separated by blanks) by "<TAB>PATH=CONTENT", "-" for a missing
// file: what the files a script means to put on storage held when it flushed everything.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using SyncCall = int (*)(int);

std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

void Append(const std::string& line) {
  const char* log_path = std::getenv("FUSEKIT_FSYNC_LOG");
  if (log_path == nullptr) return;
  const int log = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) return;
  const ssize_t ignored = write(log, line.data(), line.size());
  (void)ignored;
  close(log);
}

// The first 256 bytes of the file at `path`, line feeds escaped; "<unreadable>" when it cannot
// be read.
std::string Content(const char* path) {
  const int content_fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  char buffer[256];
  const ssize_t got = content_fd >= 0 ? read(content_fd, buffer, sizeof(buffer)) : -1;
  if (content_fd >= 0) close(content_fd);
  return got >= 0 ? Escaped(std::string(buffer, static_cast<size_t>(got))) : "<unreadable>";
}

void Log(int fd) {
  if (std::getenv("FUSEKIT_FSYNC_LOG") == nullptr) return;
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t length = readlink(link, path, sizeof(path) - 1);
  if (length < 0) return;
  path[length] = '\0';
  struct stat info {};
  if (fstat(fd, &info) != 0) return;
  std::string line = std::string(path) + "\t";
  line += S_ISDIR(info.st_mode) ? "<folder>" : Content(path);
  Append(line + "\n");
}

void LogSync() {
  std::string line = "<sync>";
  const char* watch = std::getenv("FUSEKIT_FSYNC_WATCH");
  for (const char* start = watch != nullptr ? watch : ""; *start != '\0';) {
    const size_t length = std::strcspn(start, " ");
    if (length > 0) {
      const std::string path(start, length);
      struct stat info {};
      line += "\t" + path + "=" + (stat(path.c_str(), &info) != 0 ? "-" : Content(path.c_str()));
    }
    start += length;
    if (*start == ' ') ++start;
  }
  Append(line + "\n");
}

int Forward(const char* name, int fd) {
  const auto real = reinterpret_cast<SyncCall>(dlsym(RTLD_NEXT, name));
  return real != nullptr ? real(fd) : 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  const int result = Forward("fsync", fd);
  if (result == 0) Log(fd);
  return result;
}

extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
  const int result = Forward("fdatasync", fd);
  if (result == 0) Log(fd);
  return result;
}

extern "C" __attribute__((visibility("default"))) void sync() {
  const auto real = reinterpret_cast<void (*)()>(dlsym(RTLD_NEXT, "sync"));
  if (real != nullptr) real();
  LogSync();
}
