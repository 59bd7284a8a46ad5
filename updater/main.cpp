// fuseupdate: one complete, unattended update of the CPLD from the fuse file at a fixed path.
// It reports the run through a marker file, a status file, a result file on failure, the
// progress file that the programming sequence keeps, banners on standard output and its exit
// status (the low byte of the result code). One update runs at a time, and once it has begun
// the signals of an unattended run cannot stop it half way.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_util.h"
#include "diagnostic.h"
#include "durable_file.h"
#include "fuse_file_check.h"
#include "fusekit.h"
#include "pause.h"
#include "result_text.h"
#include "signal_guard.h"
#include "update_lock.h"

namespace {

constexpr char kDiagnosticModule[] = "main";

constexpr char kMarkerPath[] = "/var/bp_cpld_upgrade";
constexpr char kStatusPath[] = "/conf/i2c_cpld_update_status";
constexpr char kStatusUpdating[] = "echo 04 > /conf/i2c_cpld_update_status";
constexpr char kStatusPassed[] = "echo 02 > /conf/i2c_cpld_update_status";
constexpr char kStatusFailed[] = "echo 05 > /conf/i2c_cpld_update_status";
constexpr char kFuseFilePath[] = "/var/cpld.jed";
constexpr char kProgressPath[] = "/var/i2c_cpld_update_progress";
constexpr char kResultPath[] = "/conf/cpld_update_result";
constexpr int kI2cBus = 5;
constexpr int kSlaveAddress = 0x40;
constexpr int kProgressAttempts = 5;
constexpr unsigned kProgressRetryDelayUs = 500000;
constexpr unsigned kPassHoldSeconds = 7;
constexpr char kFailureFormat[] = "\nProcessing failure: %s\n\n";

// Exit statuses of runs that never begin an update; no result code gives them (those give 0,
// 6 to 40 and 255).
constexpr int kExitAnotherUpdateRuns = 75;
constexpr int kExitNoLock = 73;

constexpr char kUsage[] =
    "usage: fuseupdate [--help | --version]\n"
    "Reprograms the board's CPLD (I2C bus 5, slave address 0x40) from /var/cpld.jed: checks the\n"
    "device, erases it, programs and verifies it, and activates the new configuration. The run\n"
    "is reported in /var/i2c_cpld_update_progress, /conf/i2c_cpld_update_status and\n"
    "/conf/cpld_update_result, and by the exit status; see fuseupdate(8).\n"
    "Without arguments it updates the device. Any other argument is ignored and the update runs.\n"
    "  -h, --help     print this text and exit; nothing is read, written or sent\n"
    "  -V, --version  print the version and exit\n";

// The image is too large for a small stack; static storage also gives every field the fuse
// file does not list a defined content (zero).
IspInfo isp_info;
fuse_file_check::Report fuse_file_report;

// The shell that writes the status file runs with the held signals blocked, so that a signal
// sent to the whole process group cannot stop it before it has written the file.
void RunStatusCommand(const char* command) {
  std::fflush(stdout);
  const signal_guard::Deferred deferred;
  const int ignored = std::system(command);
  (void)ignored;
}

// Puts a file the run has just written on storage, with its folder entry; the outcome of an update
// must survive a power cut right after it was reported. A failure is reported, never fatal.
void MakeDurable(const char* path, int error) {
  if (error != 0) DIAGNOSTIC("Cannot put %s on storage: %s", path, std::strerror(error));
}

// Runs a status command, then makes the status file durable.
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

void ReportFailure(int result, char* message) {
  ResultCodeToText(static_cast<int16_t>(static_cast<uint16_t>(result)), message);
  std::printf(kFailureFormat, message);
  if (FILE* file = OpenResultFile()) {
    std::fprintf(file, kFailureFormat, message);
    if (std::fflush(file) == 0) {
      MakeDurable(kResultPath, durable_file::SyncOpen(fileno(file), kResultPath));
    }
    std::fclose(file);
  }
  std::puts("+=======+");
  std::puts("| FAIL! |");
  std::puts("+=======+\n");
  RecordStatus(kStatusFailed);
}

// Forces the progress file to 100 and reads it back, up to five times. The outcome never turns
// the update into a failure.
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
    if (attempt == kProgressAttempts) return;
    std::printf("Retry %d update progress to 100\n", attempt);
  }
}

void ReportSuccess() {
  ConfirmProgressComplete();
  std::puts("\n+=======+");
  std::puts("| PASS! |");
  std::puts("+=======+\n");
  RecordStatus(kStatusPassed);
  // The hold lets watchers see 100 before the reset; a stop signal received by now ends it early.
  if (signal_guard::Received() == 0) sleep(kPassHoldSeconds);
  if (ResetProgress() < 0) DIAGNOSTIC("Fail to reset progress bar to 0");
}

// Refuses, before the first bus transfer, a fuse file that parses but would program an image
// that nobody meant: cut short, damaged, or incomplete. Completes the image otherwise (rows the
// L fields leave out take the F field's default state).
int CheckFuseFile() {
  if (fuse_file_check::Judge(&isp_info, &fuse_file_report)) return 0;
  DIAGNOSTIC("The fuse file is refused: %s", fuse_file_report.reasons[0]);
  return ERR_PARSE_FIRMWARE;
}

// --help and --version, as the only argument, are answered without an update: a person who asks
// what the program does must never get an erase. Returns whether the argument was one of them.
bool AnswerInformationRequest(int argc, char** argv) {
  if (argc != 2) return false;
  const char* argument = argv[1];
  if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
    std::fputs(kUsage, stdout);
    return true;
  }
  if (std::strcmp(argument, "--version") == 0 || std::strcmp(argument, "-V") == 0) {
    std::puts("fuseupdate (fusekit) " FUSEKIT_VERSION);
    return true;
  }
  return false;
}

// Takes the update lock before anything is printed, written or sent. Returns 0, or the exit
// status of a run that must not begin.
int TakeUpdateLock() {
  int error = 0;
  switch (update_lock::Take(update_lock::kPath, &error)) {
    case update_lock::Outcome::kTaken:
      return 0;
    case update_lock::Outcome::kHeldElsewhere:
      DIAGNOSTIC("Another update is running (%s is locked); this one does nothing",
                 update_lock::kPath);
      return kExitAnotherUpdateRuns;
    case update_lock::Outcome::kUnavailable:
      break;
  }
  DIAGNOSTIC("Cannot lock %s: %s; no update without it", update_lock::kPath,
             std::strerror(error));
  return kExitNoLock;
}

}  // namespace

int main(int argc, char** argv) {
  char message[kResultTextBufferSize];
  std::memset(message, 0, sizeof(message));
  if (AnswerInformationRequest(argc, argv)) return std::fflush(stdout) == 0 ? 0 : 1;
  const int lock_status = TakeUpdateLock();
  if (lock_status != 0) return lock_status;
  signal_guard::Install(kDiagnosticModule, __LINE__);
  // Watchers read standard output line by line.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Sleep no longer than asked: the update waits 200 us after each of its 3838 rows, and the
  // default timer slack of 50 us would add a fifth to each of those waits.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  std::puts("Start to update CPLD...");
  touch(kMarkerPath);
  // On storage too: after a power cut in the update, the next boot finds "04", not an old "02".
  RecordStatus(kStatusUpdating);

  int result = InitCPLDDevice(kI2cBus, kSlaveAddress);
  if (result >= 0) result = ParserJEDFile(kFuseFilePath, &isp_info);
  if (result >= 0) result = CheckFuseFile();
  if (result >= 0) {
    PrintISPInfo(&isp_info);
    result = ISPFull(&isp_info, kProgressPath);
  }

  if (result < 0) {
    ReportFailure(result, message);
  } else {
    ReportSuccess();
  }
  unlink(kMarkerPath);
  return result;
}
