#include "report_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "board_util.h"
#include "diagnostic.h"
#include "durable_file.h"
#include "fusekit.h"
#include "pause.h"
#include "shell_command.h"
#include "signal_guard.h"

namespace report_files {
namespace {

// The update driver's diagnostics, wherever the code that writes them lives.
constexpr char kDiagnosticModule[] = "main";

constexpr char kMarkerPath[] = "/var/bp_cpld_upgrade";
constexpr char kStatusPath[] = "/conf/i2c_cpld_update_status";
constexpr char kStatusUpdating[] = "echo 04 > /conf/i2c_cpld_update_status";
constexpr char kStatusPassed[] = "echo 02 > /conf/i2c_cpld_update_status";
constexpr char kStatusFailed[] = "echo 05 > /conf/i2c_cpld_update_status";
constexpr char kResultPath[] = "/conf/cpld_update_result";
constexpr int kProgressAttempts = 5;
constexpr unsigned kProgressRetryDelayUs = 500000;
constexpr unsigned kPassHoldSeconds = 7;

// The shell that writes the status file runs with the held signals blocked, so that a signal sent
// to the whole process group cannot stop it before it has written the file. Standard output is
// flushed first, so that its lines and the status keep their order for a watcher of both.
void RunStatusCommand(const char* command) {
  std::fflush(stdout);
  const signal_guard::Deferred deferred;
  shell_command::Run(command);
}

// Reports a file that could not be put on storage; never fatal.
void MakeDurable(const char* path, int error) {
  if (error != 0) DIAGNOSTIC("Cannot put %s on storage: %s", path, std::strerror(error));
}

// Runs a status command, then puts the status file and its folder on storage: an outcome that
// was reported survives a power cut right after it, and a cut during the update leaves "04".
void RecordStatus(const char* command) {
  RunStatusCommand(command);
  MakeDurable(kStatusPath, durable_file::Sync(kStatusPath));
}

// Like fopen "w", but a FIFO at the path cannot stall the program.
std::FILE* OpenResultFile() {
  const int fd = open(kResultPath, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, "w");
  if (file == nullptr) close(fd);
  return file;
}

}  // namespace

void Begin() {
  touch(kMarkerPath);
  RecordStatus(kStatusUpdating);
}

void WriteResult(const char* text) {
  if (std::FILE* file = OpenResultFile()) {
    std::fprintf(file, kFailureFormat, text);
    if (std::fflush(file) == 0) {
      MakeDurable(kResultPath, durable_file::SyncOpen(fileno(file), kResultPath));
    }
    std::fclose(file);
  }
}

void RecordFailed() { RecordStatus(kStatusFailed); }

void ConfirmProgressComplete(void (*on_retry)(int attempt)) {
  for (int attempt = 1; attempt <= kProgressAttempts; ++attempt) {
    if (UpdateProgress(100) < 0) {
      DIAGNOSTIC("Fail to update progress");
    } else {
      uint8_t progress = 0;
      if (ReadProgress(&progress) < 0) DIAGNOSTIC("Fail to read progress");
      if (progress == 100) return;
    }
    fusekit::PauseMicroseconds(kProgressRetryDelayUs);
    if (attempt == kProgressAttempts) return;
    if (on_retry != nullptr) on_retry(attempt);
  }
}

void RecordPassed() {
  RecordStatus(kStatusPassed);
  signal_guard::HoldUnlessReceived(kPassHoldSeconds);
  if (ResetProgress() < 0) DIAGNOSTIC("Fail to reset progress bar to 0");
}

void End() { unlink(kMarkerPath); }

void SettleInterrupted() {
  char status[8] = "";
  if (std::FILE* file = std::fopen(kStatusPath, "re")) {
    if (std::fgets(status, sizeof(status), file) == nullptr) status[0] = '\0';
    std::fclose(file);
  }
  const bool marker = access(kMarkerPath, F_OK) == 0;
  const bool running = std::strncmp(status, "04", 2) == 0;
  if (running) RecordStatus(kStatusPassed);
  // A cut during the hold after a pass left the progress at 100, which the hold's end resets.
  if (running || marker) {
    InitUpdateProgress(kProgressPath, 1);
    if (ResetProgress() < 0) DIAGNOSTIC("Fail to reset progress bar to 0");
  }
  if (marker) End();
}

}  // namespace report_files
