// Progress file: a percentage from 0 to 100 in a small text file, rewritten after every step of
// a long operation so that other software on the board can show how far it has got.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "diagnostic.h"
#include "fusekit.h"
#include "upgrade_progress_internal.h"

// The percentage is computed in single precision, one rounding per operation; excess precision
// (x87) would change which step reaches which percentage.
static_assert(FLT_EVAL_METHOD == 0, "float arithmetic must be evaluated in float");

namespace {

constexpr char kDiagnosticModule[] = "upgrade_progress";

constexpr size_t kPathCapacity = 64;
constexpr uint32_t kFullProgress = 100;
constexpr uint32_t kHighestStepProgress = 99;

// Process-wide state: the file, the steps that make 100 percent and the steps finished so far.
char progress_path[kPathCapacity];
uint32_t total_steps = 1;
uint32_t finished_steps = 0;
ProgressObserver progress_observer = nullptr;

// Truncates toward zero into 32 bits. 2^32 and above, infinity included, saturate to the
// largest value; NaN (0 of 0 steps, after the count has wrapped) and negatives give 0.
uint32_t TruncateToUint32(float value) {
  if (!(value >= 0.0f)) return 0;
  if (value >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

// Reads one decimal integer the way "%d" does: white space skipped, an optional sign, then the
// digits up to the first other character; false when there are no digits. A number beyond the
// range of a 32-bit int saturates to INT32_MAX or INT32_MIN (out of range for a percentage
// either way), so that no text, however long, has an undefined result.
bool ParseDecimal(std::FILE* file, int32_t* p_value) {
  int c = std::fgetc(file);
  while (c != EOF && std::isspace(static_cast<unsigned char>(c))) c = std::fgetc(file);
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = std::fgetc(file);
  }
  // Accumulate the magnitude, stopping the growth just past the largest magnitude that fits.
  constexpr int64_t kMagnitudeLimit = static_cast<int64_t>(INT32_MAX) + 1;
  int64_t magnitude = 0;
  bool any_digit = false;
  while (c != EOF && c >= '0' && c <= '9') {
    any_digit = true;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > kMagnitudeLimit) magnitude = kMagnitudeLimit;
    c = std::fgetc(file);
  }
  if (!any_digit) return false;
  if (negative) {
    *p_value = static_cast<int32_t>(-magnitude);
  } else {
    *p_value = magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
  }
  return true;
}

// The percentage (0 to 100) as "%d" writes it, without the NUL; returns its length. Called for
// every step, where snprintf alone would cost more than the rest of the step's user time.
int FormatPercentage(uint32_t percentage, char text[3]) {
  if (percentage >= 100) {
    text[0] = '1';
    text[1] = '0';
    text[2] = '0';
    return 3;
  }
  if (percentage >= 10) {
    text[0] = static_cast<char>('0' + percentage / 10);
    text[1] = static_cast<char>('0' + percentage % 10);
    return 2;
  }
  text[0] = static_cast<char>('0' + percentage);
  return 1;
}

}  // namespace

extern "C" {

uint32_t ProgressPercentage(uint32_t finished, uint32_t total) {
  const float quotient = static_cast<float>(finished) / static_cast<float>(total);
  const float product = quotient * 100.0f;
  const uint32_t low_byte = TruncateToUint32(product) & 0xFFu;
  return low_byte >= kHighestStepProgress ? kHighestStepProgress : low_byte;
}

FUSEKIT_API int InitUpdateProgress(const char* progress_file_path, uint32_t total) {
  total_steps = total;
  if (progress_file_path == nullptr) return 0;
  const size_t length = strnlen(progress_file_path, kPathCapacity);
  if (length >= kPathCapacity) return -1;
  std::memcpy(progress_path, progress_file_path, length + 1);
  return 0;
}

// Rewrites the file in place: opened without emptying it, the number written over the old
// content, then the file cut to the number's length. A reader polling the file never finds it
// empty (with "w" it would be, between the open and the write, and ext4 would also write the
// emptied file back to storage at every close). Opening without blocking keeps a FIFO at the
// path from stalling the caller. As with the write, the result of the cut is not examined, so a
// path such as /dev/null counts as written.
FUSEKIT_API int UpdateProgress(uint32_t progress) {
  // An empty path names no file: fail as the open would, without the system call (an update run
  // without a progress file would otherwise make one per step).
  if (progress_path[0] == '\0') return -1;
  const int fd = open(progress_path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  const uint32_t shown = progress > kFullProgress ? kFullProgress : progress;
  char text[3];
  const int length = FormatPercentage(shown, text);
  const ssize_t written = write(fd, text, static_cast<size_t>(length));
  (void)written;
  // Only a longer old content needs the cut; skipping it otherwise spares a file system such as
  // ext4 an inode update per step.
  struct stat info {};
  if (fstat(fd, &info) != 0 || info.st_size > length) {
    const int cut = ftruncate(fd, length);
    (void)cut;
  }
  close(fd);
  if (progress_observer != nullptr) progress_observer(shown);
  return 0;
}

void SetProgressObserver(ProgressObserver observer) { progress_observer = observer; }

FUSEKIT_API int FishOneStepAndUpdateProgress(void) {
  ++finished_steps;
  if (UpdateProgress(ProgressPercentage(finished_steps, total_steps)) < 0) {
    DIAGNOSTIC("Fail to upgrade progress");
    return -1;
  }
  return 0;
}

FUSEKIT_API int ResetProgress(void) {
  finished_steps = 0;
  return UpdateProgress(0);
}

FUSEKIT_API int ReadProgress(uint8_t* p_progress) {
  RETURN_IF_NULL(p_progress);
  // Opened without blocking, so that a FIFO at the path with no writer cannot stall the caller.
  const int fd = open(progress_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  std::FILE* file = fd < 0 ? nullptr : fdopen(fd, "r");
  if (file == nullptr) {
    if (fd >= 0) close(fd);
    DIAGNOSTIC("Fail to open %s", progress_path);
    return -1;
  }
  int result = 0;
  int32_t value = 0;
  if (!ParseDecimal(file, &value)) {
    DIAGNOSTIC("Fail to read progress value");
    result = -1;
  } else if (static_cast<uint32_t>(value) <= kFullProgress) {
    *p_progress = static_cast<uint8_t>(value);
  } else {
    DIAGNOSTIC("The progress value 0x%x is invalid", static_cast<unsigned>(value));
    result = -1;
  }
  std::fclose(file);
  return result;
}

}  // extern "C"
