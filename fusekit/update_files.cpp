#include "update_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_util.h"
#include "diagnostic.h"
#include "fusekit.h"
#include "pause.h"
#include "result_text.h"
#include "signal_guard.h"

namespace fusekit_program {
namespace {

constexpr char kDiagnosticModule[] = "update_files";

constexpr char kMarkerPath[] = "/var/bp_cpld_upgrade";
constexpr char kStatusUpdating[] = "echo 04 > /conf/i2c_cpld_update_status";
constexpr char kStatusPassed[] = "echo 02 > /conf/i2c_cpld_update_status";
constexpr char kStatusFailed[] = "echo 05 > /conf/i2c_cpld_update_status";
constexpr char kProgressPath[] = "/var/i2c_cpld_update_progress";
constexpr char kNoProgressPath[] = "/dev/null";
constexpr char kResultPath[] = "/conf/cpld_update_result";
constexpr int kProgressAttempts = 5;
constexpr unsigned kProgressRetryDelayUs = 500000;
constexpr unsigned kPassHoldSeconds = 7;
constexpr char kFailureFormat[] = "\nProcessing failure: %s\n\n";

bool files_enabled = true;

// The shell that writes the status file runs with the held signals blocked, so that a signal sent
// to the whole process group cannot stop it before it has written the file.
void RunStatusCommand(const char* command) {
  std::fflush(stdout);
  const signal_guard::Deferred deferred;
  const int ignored = std::system(command);
  (void)ignored;
}

// Like fopen "w", but a FIFO at the path cannot stall the program.
std::FILE* OpenResultFile() {
  const int fd = open(kResultPath, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, "w");
  if (file == nullptr) close(fd);
  return file;
}

// Forces the progress file to 100 and reads it back, up to five times.
void ConfirmProgressComplete() {
  for (int attempt = 1; attempt <= kProgressAttempts; ++attempt) {
    if (UpdateProgress(100) < 0) {
      DIAGNOSTIC("Fail to update progress");
    } else {
      uint8_t progress = 0;
      if (ReadProgress(&progress) < 0) DIAGNOSTIC("Fail to read progress");
      if (progress == 100) return;
    }
    fusekit::PauseMicroseconds(kProgressRetryDelayUs);
  }
}

}  // namespace

void BeginUpdateFiles(bool enabled) {
  files_enabled = enabled;
  if (!files_enabled) return;
  touch(kMarkerPath);
  RunStatusCommand(kStatusUpdating);
}

const char* UpdateProgressPath() { return files_enabled ? kProgressPath : kNoProgressPath; }

void EndUpdateFiles(int result) {
  if (!files_enabled) return;
  if (result < 0) {
    char message[kResultTextBufferSize];
    std::memset(message, 0, sizeof(message));
    ResultCodeToText(static_cast<int16_t>(static_cast<uint16_t>(result)), message);
    if (FILE* file = OpenResultFile()) {
      std::fprintf(file, kFailureFormat, message);
      std::fclose(file);
    }
    RunStatusCommand(kStatusFailed);
  } else {
    ConfirmProgressComplete();
    RunStatusCommand(kStatusPassed);
    // The hold lets watchers see 100 before the reset; a stop signal received by now ends it.
    if (signal_guard::Received() == 0) sleep(kPassHoldSeconds);
    if (ResetProgress() < 0) DIAGNOSTIC("Fail to reset progress bar to 0");
  }
  unlink(kMarkerPath);
}

}  // namespace fusekit_program
