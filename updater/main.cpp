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

#include "diagnostic.h"
#include "fuse_file_check.h"
#include "fusekit.h"
#include "result_text.h"
#include "report_files.h"
#include "signal_guard.h"
#include "standard_descriptors.h"
#include "update_lock.h"

namespace {

constexpr char kDiagnosticModule[] = "main";

constexpr char kFuseFilePath[] = "/var/cpld.jed";
constexpr int kI2cBus = 5;
constexpr int kSlaveAddress = 0x40;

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

void ReportFailure(int result, char* message) {
  ResultCodeToText(static_cast<int16_t>(static_cast<uint16_t>(result)), message);
  std::printf(report_files::kFailureFormat, message);
  report_files::WriteResult(message);
  std::puts("+=======+");
  std::puts("| FAIL! |");
  std::puts("+=======+\n");
  report_files::RecordFailed();
}

void NoteProgressRetry(int attempt) { std::printf("Retry %d update progress to 100\n", attempt); }

// The progress file's outcome never turns the update into a failure.
void ReportSuccess() {
  report_files::ConfirmProgressComplete(NoteProgressRetry);
  std::puts("\n+=======+");
  std::puts("| PASS! |");
  std::puts("+=======+\n");
  report_files::RecordPassed();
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
  // Before any file is opened: the lock file must not become standard output or error.
  standard_descriptors::OpenMissing();
  // Before anything is written: a closed pipe on standard output or error only makes writes fail.
  signal_guard::Install(kDiagnosticModule, __LINE__);
  if (AnswerInformationRequest(argc, argv)) return std::fflush(stdout) == 0 ? 0 : 1;
  const int lock_status = TakeUpdateLock();
  if (lock_status != 0) return lock_status;
  // Watchers read standard output line by line.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Sleep no longer than asked: the update waits 200 us after each of its 3838 rows, and the
  // default timer slack of 50 us would add a fifth to each of those waits.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  std::puts("Start to update CPLD...");
  report_files::Begin();

  int result = InitCPLDDevice(kI2cBus, kSlaveAddress);
  if (result >= 0) result = ParserJEDFile(kFuseFilePath, &isp_info);
  if (result >= 0) result = CheckFuseFile();
  if (result >= 0) {
    PrintISPInfo(&isp_info);
    result = ISPFull(&isp_info, report_files::kProgressPath);
  }

  if (result < 0) {
    ReportFailure(result, message);
  } else {
    ReportSuccess();
  }
  report_files::End();
  return result;
}
