/*
 * Writes a device image as a JEDEC fuse file, or a marker that the device held no configuration,
 * so that the final name only ever shows a whole file. PrepareOutput creates the temporary file
 * beside the final path before anything is read. Then either a Commit function fills it through
 * FuseFileText and hands it to Settle, or DiscardOutput drops it. Settle flushes the file, renames
 * it over the final name and flushes the folder.
 */
#include "fuse_file_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuse_file_check.h"
#include "image_rows.h"

namespace fusekit_program {
namespace {

// Fuses per row; each row becomes one line with one '0' or '1' character per fuse.
constexpr int kRowBits = ISP_ROW_SIZE * 8;

// Buffers the text, sums every byte for the transmission checksum, and writes in large pieces.
class FuseFileText {
 public:
  explicit FuseFileText(int fd) : fd_(fd) {}

  // Every byte goes into the running sum before it is buffered, and a full buffer is written out
  // first, so text of any length passes through the fixed buffer.
  void Put(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
      sum_ += static_cast<unsigned char>(text[i]);
      if (used_ == sizeof(buffer_)) Flush();
      buffer_[used_++] = text[i];
    }
  }
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    // Room for one full row of fuse characters plus a few more, enough for the field lines written
    // here.
    char line[kRowBits + 8];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    Put(line, length < 0 ? 0 : static_cast<size_t>(length));
    Put("\n", 1);
  }
  // Writes what is buffered; false once a write has failed (errno tells why).
  bool Flush() {
    size_t done = 0;
    // EINTR is retried and a zero-byte write counts as EIO. After the first error nothing more is
    // written and every later Flush returns false, though Put keeps accepting text.
    while (error_ == 0 && done < used_) {
      const ssize_t written = write(fd_, buffer_ + done, used_ - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) error_ = written < 0 ? errno : EIO;
      if (written > 0) done += static_cast<size_t>(written);
    }
    used_ = 0;
    return error_ == 0;
  }
  // Kept to 16 bits, since the transmission checksum is the byte sum modulo 65536.
  uint16_t sum() const { return static_cast<uint16_t>(sum_); }
  int error() const { return error_; }

 private:
  int fd_;
  char buffer_[16384];
  size_t used_ = 0;
  uint32_t sum_ = 0;
  int error_ = 0;
};

void PutRows(const IspInfo& image, uint32_t first_row, uint32_t end_row, FuseFileText* p_text) {
  // The L field gives the fuse number of the first row, first_row times kRowBits, as six decimal
  // digits.
  p_text->Line("L%06u", first_row * kRowBits);
  char line[kRowBits + 1];
  line[kRowBits] = '\0';
  for (uint32_t row = first_row; row < end_row; ++row) {
    const uint8_t* bytes = fusekit::ImageRow(image, row);
    for (int bit = 0; bit < kRowBits; ++bit) {
      // Fuse 0 of a row is the most significant bit of its first byte.
      line[bit] = (bytes[bit / 8] >> (7 - bit % 8)) & 1u ? '1' : '0';
    }
    p_text->Line("%s", line);
  }
  p_text->Line("*");
}

// The directory of `path`, for the flush of the rename.
int OpenDirectoryOf(const char* path) {
  char directory[PATH_MAX];
  std::snprintf(directory, sizeof(directory), "%s", path);
  char* slash = std::strrchr(directory, '/');
  if (slash == nullptr) return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // For "/name" the folder is "/" itself; otherwise the path is cut at its last slash.
  if (slash == directory) slash[1] = '\0'; else *slash = '\0';
  return open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Flushes the written temporary file to storage and renames it over the final name, then flushes
// the folder. `error`: what writing it met; on any error the temporary file is removed.
int Settle(int error, PendingFile* p_file) {
  // Flushing and closing before the rename keeps the final name from ever pointing at partly
  // written data. A failure at any step removes the temporary file.
  if (error == 0 && fsync(p_file->fd) != 0) error = errno;
  if (close(p_file->fd) != 0 && error == 0) error = errno;
  p_file->fd = -1;
  if (error == 0 && rename(p_file->temporary_path, p_file->final_path) != 0) error = errno;
  if (error != 0) {
    unlink(p_file->temporary_path);
    return error;
  }
  const int directory = OpenDirectoryOf(p_file->final_path);
  if (directory >= 0) {
    // The folder flush makes the rename itself durable; its result is not checked.
    fsync(directory);
    close(directory);
  }
  return 0;
}

}  // namespace

int PrepareOutput(const char* path, PendingFile* p_file) {
  struct stat info {};
  // A path that does not exist yet is accepted; an existing regular file will be replaced by the
  // rename.
  if (stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
    return S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
  }
  const int length = std::snprintf(p_file->temporary_path, sizeof(p_file->temporary_path),
                                   "%s.XXXXXX", path);
  if (length < 0 || static_cast<size_t>(length) >= sizeof(p_file->temporary_path)) {
    return ENAMETOOLONG;
  }
  std::snprintf(p_file->final_path, sizeof(p_file->final_path), "%s", path);
  // mkostemp fills in the six X characters and creates the file for its owner only, hence the
  // fchmod below.
  p_file->fd = mkostemp(p_file->temporary_path, O_CLOEXEC);
  if (p_file->fd < 0) return errno;
  // Readable as other fuse files on the board are.
  fchmod(p_file->fd, 0644);
  return 0;
}

int CommitFuseFile(const IspInfo& image, PendingFile* p_file) {
  FuseFileText text(p_file->fd);
  // STX opens the span of the transmission checksum, which runs through the ETX put below.
  text.Put("\x02", 1);
  text.Line("fusekit read: the device's image*");
  text.Line("NOTE configuration flash %d rows, user flash %d rows of %d fuses*", ISP_CF_ROW_COUNT,
            ISP_UFM_ROW_COUNT, kRowBits);
  text.Line("QF%u*", fuse_file_check::kDeviceFuseCount);
  text.Line("G0*");
  text.Line("F0*");
  text.Line("NOTE configuration flash*");
  PutRows(image, 0, ISP_CF_ROW_COUNT, &text);
  text.Line("NOTE user flash*");
  PutRows(image, ISP_CF_ROW_COUNT, ISP_ROW_COUNT, &text);
  text.Line("NOTE feature row*");
  text.Line("EH");
  text.Line("%04X*", image.feabits);
  text.Line("UH%08X*", image.usercode);
  text.Line("C%04X*", fuse_file_check::FuseChecksum(image, fuse_file_check::kDeviceFuseCount,
                                                    image.default_fuse_state));
  text.Put("\x03", 1);
  // Read after the ETX has been put, so the sum covers STX through ETX but not the checksum text.
  const uint16_t sum = text.sum();
  char checksum[8];
  std::snprintf(checksum, sizeof(checksum), "%04X\n", sum);
  // Four hex digits and the newline.
  text.Put(checksum, 5);

  return Settle(text.Flush() ? 0 : text.error(), p_file);
}

int CommitNoConfiguration(const char* explanation, PendingFile* p_file) {
  FuseFileText text(p_file->fd);
  text.Line("%s", kNoConfigurationLine);
  text.Put(explanation, std::strlen(explanation));
  text.Put("\n", 1);
  return Settle(text.Flush() ? 0 : text.error(), p_file);
}

bool IsNoConfiguration(const char* path) {
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return false;
  // Room for the marker, its newline and the terminating NUL. A first line that only begins with
  // the marker does not match.
  char line[sizeof(kNoConfigurationLine) + 2] = "";
  const bool read = std::fgets(line, sizeof(line), file) != nullptr;
  std::fclose(file);
  const size_t length = sizeof(kNoConfigurationLine) - 1;
  return read && std::strncmp(line, kNoConfigurationLine, length) == 0 &&
         (line[length] == '\n' || line[length] == '\0');
}

void DiscardOutput(PendingFile* p_file) {
  // A negative descriptor means Settle already ran or nothing was prepared, so nothing is removed.
  if (p_file->fd < 0) return;
  close(p_file->fd);
  p_file->fd = -1;
  unlink(p_file->temporary_path);
}

}  // namespace fusekit_program
