// State files: the device's flash and registers as text, so that one run of a program can leave
// the device to the next. Only rows that are not blank are listed; "end" closes a complete file.
//
//   fusekit-sim state 1
//   usercode 78 56 34 12
//   done_fuse 1
//   ...
//   cf 17 00112233445566778899AABBCCDDEEFF
//   end
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "number_text.h"
#include "state_file.h"

namespace sim {
namespace {

constexpr char kHeader[] = "fusekit-sim state 1";
// A state file with every row in use takes about 190 KB.
constexpr off_t kMaxStateFileSize = 4 << 20;

void AppendRow(std::string* text, const char* area, int index, const Row& row) {
  *text += std::string(area) + " " + std::to_string(index) + " ";
  *text += HexText(row.data(), row.size()) + "\n";
}

std::string JournalPath(const std::string& path) { return path + ".journal"; }

std::string Identity(const struct stat& info) {
  return std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(info.st_ino));
}

bool WriteAll(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

std::string Render(const State& state) {
  std::string text = std::string(kHeader) + "\n";
  char line[256];
  std::snprintf(line, sizeof(line), "usercode %02X %02X %02X %02X\n", state.usercode[0],
                state.usercode[1], state.usercode[2], state.usercode[3]);
  text += line;
  std::snprintf(line, sizeof(line),
                "done_fuse %d\ndone %d\ntransparent %d\narea %s\ncf_pointer %u\n"
                "ufm_pointer %u\nfail %d\nrefresh_error %d\nrefresh_attempts %llu\n",
                state.done_fuse, state.done, state.transparent,
                state.area == Area::kCf ? "cf" : "ufm", state.cf_pointer, state.ufm_pointer,
                state.fail, state.refresh_error,
                static_cast<unsigned long long>(state.refresh_attempts));
  text += line;
  for (int r = 0; r < kCfRowCount; ++r) {
    if (!IsBlank(state.cf[r])) AppendRow(&text, "cf", r, state.cf[r]);
  }
  for (int r = 0; r < kUfmRowCount; ++r) {
    if (!IsBlank(state.ufm[r])) AppendRow(&text, "ufm", r, state.ufm[r]);
  }
  text += "end\n";
  return text;
}

// Parses one line into `state`; false when it does not belong in a state file.
bool ParseLine(const std::string& line, State* state) {
  std::istringstream words(line);
  std::string key;
  words >> key;
  std::vector<std::string> values;
  for (std::string word; words >> word;) values.push_back(word);
  int64_t number;
  if (key == "usercode") {
    if (values.size() != 4) return false;
    for (int i = 0; i < 4; ++i) {
      if (!ParseHex(values[i], &state->usercode[i], 1)) return false;
    }
    return true;
  }
  if (key == "cf" || key == "ufm") {
    const bool cf = key == "cf";
    if (values.size() != 2 ||
        !ParseInteger(values[0], 0, (cf ? kCfRowCount : kUfmRowCount) - 1, &number)) {
      return false;
    }
    Row& row = cf ? state->cf[number] : state->ufm[number];
    return ParseHex(values[1], row.data(), kRowSize);
  }
  if (values.size() != 1) return false;
  const std::string& value = values[0];
  if (key == "done_fuse") return ParseFlag(value, &state->done_fuse);
  if (key == "done") return ParseFlag(value, &state->done);
  if (key == "transparent") return ParseFlag(value, &state->transparent);
  if (key == "fail") return ParseFlag(value, &state->fail);
  if (key == "refresh_error") return ParseFlag(value, &state->refresh_error);
  if (key == "area") {
    if (value != "cf" && value != "ufm") return false;
    state->area = value == "cf" ? Area::kCf : Area::kUfm;
    return true;
  }
  if (key == "cf_pointer" || key == "ufm_pointer") {
    const bool cf = key == "cf_pointer";
    if (!ParseInteger(value, 0, cf ? kCfRowCount : kUfmRowCount, &number)) return false;
    (cf ? state->cf_pointer : state->ufm_pointer) = static_cast<uint32_t>(number);
    return true;
  }
  if (key == "refresh_attempts") {
    if (!ParseInteger(value, 0, INT64_MAX, &number)) return false;
    state->refresh_attempts = static_cast<uint64_t>(number);
    return true;
  }
  return false;
}

std::string Describe(const std::string& path, const char* what) {
  return "state file " + path + ": " + what;
}

}  // namespace

// Renders the whole state first, then writes it to a new temporary file next to `path` and renames
// it over the old one. A reader therefore sees either the old complete file or the new one, never
// a partial write. On any failure the temporary file is removed and `path` is left as it was.
bool SaveState(const State& state, const std::string& path, std::string* error) {
  const std::string text = Render(state);
  std::string temporary = path + ".XXXXXX";
  // mkstemp replaces the six X characters in place, which is why the name is passed as a writable
  // buffer; it creates the file with mode 0600.
  const int fd = mkstemp(&temporary[0]);
  if (fd < 0) {
    *error = Describe(path, "cannot create a new file next to it: ") + std::strerror(errno);
    return false;
  }
  size_t written = 0;
  bool ok = true;
  // Loops until every byte is out, because write may accept only part of the text. EINTR is
  // retried, and a zero return counts as failure so the loop cannot spin.
  while (ok && written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<size_t>(n);
  }
  // Kept before fchmod, fsync and close can overwrite errno, so a failed write is reported with
  // its own cause.
  const int saved_errno = errno;
  // Widens the mode from mkstemp's 0600 to the usual 0644 before the file takes the real name.
  ok = ok && fchmod(fd, 0644) == 0;
  // Flushes the contents to disk before the rename, so the new name never points at data that is
  // not yet stored.
  ok = ok && fsync(fd) == 0;
  // close comes first in the expression so the descriptor is closed even when an earlier step
  // already failed.
  ok = close(fd) == 0 && ok;
  if (ok && std::rename(temporary.c_str(), path.c_str()) == 0) {
    // The journal named the replaced file by its device and inode; after the rename it no longer
    // matches anything and its rows are already in the new file.
    unlink(JournalPath(path).c_str());  // its rows are in the file, and it names the old one
    return true;
  }
  *error = Describe(path, "cannot write it: ") + std::strerror(ok ? errno : saved_errno);
  unlink(temporary.c_str());
  return false;
}

// Reads a whole file and parses it into a fresh State before touching `*state`, so `*state`
// changes only on full success. Then it applies a matching journal.
bool LoadState(const std::string& path, State* state, std::string* error) {
  // Opened without blocking and read only when it is a regular file of bounded size, so that a
  // FIFO or a device at the path fails at once instead of hanging or filling memory.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = Describe(path, "cannot open it: ") + std::strerror(errno);
    return false;
  }
  struct stat info {};
  std::string text;
  // `info` is used again later; its device and inode decide whether a journal belongs to this
  // file.
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (!ok) {
    *error = Describe(path, "not a regular file");
  } else if (info.st_size > kMaxStateFileSize) {
    *error = Describe(path, ("larger than " + std::to_string(kMaxStateFileSize) + " bytes").c_str());
    ok = false;
  } else {
    text.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    // Reads at most st_size bytes. If the file shrinks while being read, read returns 0 early and
    // the load fails as a read error.
    while (ok && done < text.size()) {
      const ssize_t n = read(fd, &text[done], text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
    text.resize(done);
    if (!ok) *error = Describe(path, "read error");
  }
  close(fd);
  if (!ok) return false;

  std::istringstream file(text);
  std::string line;
  if (!std::getline(file, line) || line != kHeader) {
    *error = Describe(path, "not a state file (first line is not \"fusekit-sim state 1\")");
    return false;
  }
  State loaded;
  int number = 1;
  bool complete = false;
  while (std::getline(file, line)) {
    ++number;
    // Any line after "end", even an empty one, makes the file invalid.
    if (complete) {
      *error = Describe(path, ("text after \"end\" on line " + std::to_string(number)).c_str());
      return false;
    }
    if (line == "end") {
      complete = true;
      continue;
    }
    // ParseLine writes into `loaded`, so a key given twice keeps its last value. Keys never given
    // keep State's defaults.
    if (!ParseLine(line, &loaded)) {
      *error = Describe(path, ("malformed line " + std::to_string(number) + ": \"" + line + "\"")
                                  .c_str());
      return false;
    }
  }
  if (!complete) {
    *error = Describe(path, "truncated (no \"end\" line)");
    return false;
  }
  // The journal is optional; a missing one leaves the parsed state as it is. "e" opens it
  // close-on-exec.
  std::FILE* journal = std::fopen(JournalPath(path).c_str(), "re");
  if (journal != nullptr) {
    char text_line[256];
    // The first line must be exactly "base DEV:INODE" for this file, e.g. "base 2049:131077\n".
    // Any other first line, or an empty journal, marks it as belonging to another file.
    const bool ours = std::fgets(text_line, sizeof(text_line), journal) != nullptr &&
                      std::string(text_line) == "base " + Identity(info) + "\n";
    // A line cut short cannot be parsed and is passed over: only whole rows were programmed.
    while (ours && std::fgets(text_line, sizeof(text_line), journal) != nullptr) {
      std::string row_line(text_line);
      if (!row_line.empty() && row_line.back() == '\n') row_line.pop_back();
      // Only row lines are taken from the journal, applied in order so a later line for the same
      // row wins. ParseLine's result is ignored, so a malformed line is skipped.
      if (row_line.rfind("cf ", 0) == 0 || row_line.rfind("ufm ", 0) == 0) {
        ParseLine(row_line, &loaded);
      }
    }
    std::fclose(journal);
    // A journal that names another file is deleted so it cannot be applied later.
    if (!ours) unlink(JournalPath(path).c_str());
  }
  *state = loaded;
  return true;
}

// Records one row after it is programmed, without rewriting the whole state. It needs the state
// file to exist, because the journal is tied to that file's current inode.
bool JournalRow(const State& state, const std::string& path, bool cf, int row,
                std::string* p_base, std::string* error) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) {
      *error = Describe(path, "cannot look at it: ") + std::strerror(errno);
      return false;
    }
    // With no state file there is nothing to attach a journal to, so the full state is saved. The
    // cached base is cleared so the next call starts a new journal.
    p_base->clear();
    return SaveState(state, path, error);
  }
  const std::string base = Identity(info);
  // A different inode means SaveState replaced the file since the journal was started. The journal
  // is then truncated and started again with a new base line; otherwise the row is appended.
  const bool fresh = base != *p_base;
  const int fd = open(JournalPath(path).c_str(),
                      O_WRONLY | O_CREAT | O_CLOEXEC | (fresh ? O_TRUNC : O_APPEND), 0644);
  if (fd < 0) {
    *error = Describe(JournalPath(path), "cannot open it: ") + std::strerror(errno);
    return false;
  }
  std::string text = fresh ? "base " + base + "\n" : std::string();
  AppendRow(&text, cf ? "cf" : "ufm", row, cf ? state.cf[row] : state.ufm[row]);
  // One write per row: a kill lands between rows, never inside one.
  const bool ok = WriteAll(fd, text);
  close(fd);
  if (!ok) {
    *error = Describe(JournalPath(path), "cannot write it");
    return false;
  }
  *p_base = base;
  return true;
}

StateLock::~StateLock() { Release(); }

// The moved-from object is left with -1, so only one destructor closes the descriptor and frees
// the lock.
StateLock::StateLock(StateLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

StateLock& StateLock::operator=(StateLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Closing the descriptor is what releases the flock.
void StateLock::Release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// Takes a non-blocking flock on the lock file, creating that file if needed.
bool StateLock::Acquire(const std::string& state_path, bool exclusive, std::string* error) {
  // Drops any lock this object already holds, so a second Acquire replaces the first.
  Release();
  const std::string path = state_path + ".lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    *error = Describe(state_path, ("cannot open its lock " + path + ": ").c_str()) +
             std::strerror(errno);
    return false;
  }
  int result;
  do {
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting. A signal
    // interrupting the call is retried.
    result = flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int saved_errno = errno;
    close(fd);
    *error = saved_errno == EWOULDBLOCK
                 ? Describe(state_path, ("in use by another process (" + path + " is locked)").c_str())
                 : Describe(state_path, ("cannot lock " + path + ": ").c_str()) +
                       std::strerror(saved_errno);
    return false;
  }
  fd_ = fd;
  return true;
}

}  // namespace sim
