/*
 * Keeps the record of an interrupted update as a small text file: a fixed first line, then
 * key=value lines for origin, file, backup and recoveries, plus report_files=no when the files are
 * off. Writing goes through a temporary file that is synced and then renamed over the record, so
 * the record path holds either the old text or the whole new one; any failure removes both.
 * Reading needs the exact first line and a file= line, and removal counts an absent record as
 * done.
 */
#include "update_record.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "durable_file.h"

namespace fusekit_program {
namespace {

constexpr char kFirstLine[] = "fusekit update record 1\n";
constexpr char kTemporaryPath[] = "/var/lib/fusekit/interrupted-update.new";

// Makes /var/lib and /var/lib/fusekit when missing; the record's folder only root may enter.
int MakeFolder() {
  // An existing /var/lib or record folder is kept with whatever mode it already has.
  if (mkdir("/var/lib", 0755) != 0 && errno != EEXIST) return errno;
  if (mkdir(kUpdateRecordFolder, 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

// Copies the value of `line` after `key` into `out` of `size` bytes, without the line end.
bool TakeValue(const char* line, const char* key, char* out, size_t size) {
  const size_t length = std::strlen(key);
  if (std::strncmp(line, key, length) != 0) return false;
  std::snprintf(out, size, "%s", line + length);
  // A value longer than out is cut to fit and still counts as found.
  out[std::strcspn(out, "\r\n")] = '\0';
  return true;
}

}  // namespace

int WriteUpdateRecord(const UpdateRecord& record) {
  int error = MakeFolder();
  if (error != 0) return error;
  // O_NOFOLLOW refuses a symbolic link at the temporary path; O_TRUNC discards text left by an
  // earlier failed run.
  const int fd = open(kTemporaryPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  char text[sizeof(kFirstLine) + 2 * PATH_MAX + 128];
  const int length = std::snprintf(
      text, sizeof(text), "%sorigin=%s\nfile=%s\nbackup=%s\nrecoveries=%d\n%s", kFirstLine,
      record.origin, record.file, record.backup, record.recoveries,
      record.report_files ? "" : "report_files=no\n");
  // Cleared so that a short write leaving errno untouched, or a text too long for the buffer,
  // reports EIO.
  errno = 0;
  if (length < 0 || static_cast<size_t>(length) >= sizeof(text) ||
      write(fd, text, static_cast<size_t>(length)) != length) {
    error = errno != 0 ? errno : EIO;
  } else if (fsync(fd) != 0) {
    error = errno;
  }
  close(fd);
  if (error == 0 && rename(kTemporaryPath, kUpdateRecordPath) != 0) error = errno;
  if (error == 0) error = durable_file::Sync(kUpdateRecordPath);
  if (error != 0) {
    unlink(kTemporaryPath);
    unlink(kUpdateRecordPath);
  }
  return error;
}

int ReadUpdateRecord(UpdateRecord* p_record) {
  *p_record = UpdateRecord{};
  std::FILE* file = std::fopen(kUpdateRecordPath, "re");
  if (file == nullptr) return errno == ENOENT ? ENOENT : errno;
  char line[PATH_MAX + 32];
  bool first = true;
  bool valid = false;
  bool has_file = false;
  while (std::fgets(line, sizeof(line), file) != nullptr) {
    if (first) {
      valid = std::strcmp(line, kFirstLine) == 0;
      first = false;
      if (!valid) break;
      continue;
    }
    char number[16];
    if (TakeValue(line, "origin=", p_record->origin, sizeof(p_record->origin))) continue;
    if (TakeValue(line, "file=", p_record->file, sizeof(p_record->file))) {
      has_file = true;
      continue;
    }
    if (TakeValue(line, "backup=", p_record->backup, sizeof(p_record->backup))) continue;
    if (TakeValue(line, "recoveries=", number, sizeof(number))) {
      p_record->recoveries = std::atoi(number);
    } else if (TakeValue(line, "report_files=", number, sizeof(number))) {
      // Any value other than "no" turns the files on.
      p_record->report_files = std::strcmp(number, "no") != 0;
    }
  }
  std::fclose(file);
  // origin, backup and recoveries may be absent and then keep the values from UpdateRecord{}.
  return valid && has_file ? 0 : EINVAL;
}

int RemoveUpdateRecord() {
  if (unlink(kUpdateRecordPath) != 0) return errno == ENOENT ? 0 : errno;
  return durable_file::Sync(kUpdateRecordPath);  // the folder, now without it
}

}  // namespace fusekit_program
