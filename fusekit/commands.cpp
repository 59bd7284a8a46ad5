#include "commands.h"

#include <limits.h>
#include <sys/prctl.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "diagnostic.h"
#include "fuse_file_output.h"
#include "fusekit.h"
#include "output.h"
#include "report_files.h"
#include "result_text.h"
#include "update_files.h"
#include "update_lock.h"
#include "update_record.h"
#include "upgrade_progress_internal.h"

namespace fusekit_program {
namespace {

constexpr uint32_t kSupportedDeviceId = 0x012BB043;

// Status register bits, as the library's decoders read them.
constexpr uint32_t kStatusKeyProtection = 0x20;
constexpr uint32_t kStatusOtp = 0x40 | 0x20000;
constexpr uint32_t kStatusDone = 0x100;
constexpr uint32_t kStatusBusy = 0x1000;
constexpr uint32_t kStatusFail = 0x2000;
constexpr int kRefreshErrorShift = 23;  // the field 0x03800000
constexpr uint32_t kRefreshErrorMask = 0x7;

// Too large for the stack; static storage also starts them cleared.
IspInfo file_image;
IspInfo device_image;
char message[2 * PATH_MAX + 512];

// The phases whose rows are counted, as progress contexts.
char verify_phase[] = "verify";
char read_phase[] = "read";
char backup_phase[] = "backup";

// In single precision: an integer division by a variable would need libgcc's helper on the 32-bit
// target, and with it libgcc_s at run time.
void OnRows(uint32_t finished, uint32_t total, void* p_phase) {
  const float share = total == 0 ? 0.0f : static_cast<float>(finished) / static_cast<float>(total);
  Progress(static_cast<const char*>(p_phase), static_cast<uint32_t>(share * 100.0f));
}

void OnUpdateProgress(uint32_t percentage) { Progress("update", percentage); }

const char* ResultText(int code) {
  static char text[kResultTextBufferSize];
  ResultCodeToText(static_cast<int16_t>(code), text);
  return text;
}

// Fills the result's outcome, exit status and sentence (formatted into `message`); returns the
// exit status.
int SetOutcome(Result* p_result, const char* outcome, int exit_status, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int SetOutcome(Result* p_result, const char* outcome, int exit_status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatTextV(message, sizeof(message), format, args);
  va_end(args);
  p_result->outcome = outcome;
  p_result->exit_status = exit_status;
  p_result->message = message;
  return exit_status;
}

// Reads and judges the fuse file; on refusal fills *p_result.
bool FuseFileAccepted(const char* path, Result* p_result) {
  char reason[JED_FILE_REASON_SIZE];
  if (CheckJEDFile(path, &file_image, reason, sizeof(reason)) == 0) return true;
  SetOutcome(p_result, "refused", kExitFileRefused,
             "The fuse file %s is refused: %s. Nothing was sent.", path, reason);
  return false;
}

// Whether `output` names the file `input` (the same name, or the same file under another).
bool SameFile(const char* input, const char* output) {
  struct stat input_info {}, output_info {};
  if (std::strcmp(input, output) == 0) return true;
  return stat(input, &input_info) == 0 && stat(output, &output_info) == 0 &&
         input_info.st_dev == output_info.st_dev && input_info.st_ino == output_info.st_ino;
}

// Prepares an output file; on failure fills *p_result.
bool OutputPrepared(const char* path, PendingFile* p_file, Result* p_result) {
  const int error = PrepareOutput(path, p_file);
  if (error == 0) return true;
  SetOutcome(p_result, "unwritable", kExitOutputFailed,
             "%s cannot be written: %s. Nothing was sent.", path, std::strerror(error));
  return false;
}

// Takes the update lock, so that nothing else drives the device meanwhile. Returns 0 or the
// update lock's exit status, with *p_result filled.
int TakeLock(Result* p_result) {
  int error = 0;
  switch (update_lock::Take(update_lock::kPath, &error)) {
    case update_lock::Outcome::kTaken:
      return 0;
    case update_lock::Outcome::kHeldElsewhere:
      FormatText(message, sizeof(message),
                    "Another update is running (%s is locked); nothing was sent.",
                    update_lock::kPath);
      p_result->exit_status = kExitAnotherUpdate;
      break;
    case update_lock::Outcome::kUnavailable:
      FormatText(message, sizeof(message), "Cannot lock %s: %s; nothing was sent.",
                    update_lock::kPath, std::strerror(error));
      p_result->exit_status = kExitNoLock;
      break;
  }
  p_result->outcome = "locked";
  p_result->message = message;
  return p_result->exit_status;
}

// Takes the lock for a run that reads the device (main holds the signals from the start): a
// verify or read cut short in transparent mode would not leave the device as it was found, and
// one running beside an update would disturb it. A lock that cannot be had means the device cannot be asked.
bool ReadyToAsk(const Options& options, Result* p_result) {
  if (TakeLock(p_result) != 0) {
    p_result->exit_status = kExitCannotTell;
    return false;
  }
  InitCPLDDevice(options.bus, options.address);
  return true;
}

void NoteVerifyFacts(const IspVerifyResult& verify, Result* p_result) {
  p_result->has_device_id = verify.device_id_read != 0;
  p_result->device_id = verify.device_id;
  p_result->has_usercode = verify.usercode_read != 0;
  p_result->usercode = verify.usercode;
}

// Fills the difference and the sentence of a verify that found one.
void DescribeDifference(const IspVerifyResult& verify, const char* path, Result* p_result) {
  char where[160];
  switch (verify.difference) {
    case IspDifferenceFeabits:
      p_result->difference = {"feabits", -1};
      std::snprintf(where, sizeof(where), "FEABITS 0x%04X on the device, 0x%04X in the file",
                    verify.feabits, file_image.feabits);
      break;
    case IspDifferenceUsercode:
      p_result->difference = {"usercode", -1};
      std::snprintf(where, sizeof(where), "USERCODE 0x%08X on the device, 0x%08X in the file",
                    verify.usercode, file_image.usercode);
      break;
    case IspDifferenceCFRow:
      p_result->difference = {"cf", verify.row};
      std::snprintf(where, sizeof(where), "configuration flash row %u", verify.row);
      break;
    case IspDifferenceUFMRow:
      p_result->difference = {"ufm", verify.row};
      std::snprintf(where, sizeof(where), "user flash row %u", verify.row);
      break;
    default:
      p_result->difference = {"done", -1};
      std::snprintf(where, sizeof(where), "every row matches, but DONE is not set");
      break;
  }
  FormatText(message, sizeof(message), "The device differs from %s: %s.", path, where);
}

// Verifies the device against file_image. Returns the exit status for a verify run; *p_result
// holds the outcome "holds", "differs" or "unknown".
int VerifyDevice(const char* path, Result* p_result) {
  IspVerifyResult verify{};
  Progress(verify_phase, 0);
  const int code = ISPVerify(&file_image, &verify, OnRows, verify_phase);
  NoteVerifyFacts(verify, p_result);
  if (code != 0) {
    FormatText(message, sizeof(message), "Could not tell whether the device holds %s: %s.",
                  path, ResultText(code));
    p_result->outcome = "unknown";
    p_result->exit_status = kExitCannotTell;
  } else if (verify.outcome == IspVerifyOutcomeHolds) {
    FormatText(message, sizeof(message), "The device holds %s, with DONE set.", path);
    p_result->outcome = "holds";
    p_result->exit_status = kExitSuccess;
  } else {
    DescribeDifference(verify, path, p_result);
    p_result->outcome = "differs";
    p_result->exit_status = kExitDiffers;
  }
  p_result->message = message;
  return p_result->exit_status;
}

// Reads the device into device_image; *p_whole tells whether it held a complete configuration
// (DONE set, no fail flag). Returns 0 or the exit status, with *p_result filled and the output
// discarded on failure.
int ReadDevice(char* phase, PendingFile* p_file, Result* p_result, bool* p_whole) {
  IspReadFacts facts{};
  Progress(phase, 0);
  const int code = ISPReadConfiguration(&device_image, &facts, OnRows, phase);
  p_result->has_device_id = facts.device_id_read != 0;
  p_result->device_id = facts.device_id;
  *p_whole = facts.whole != 0;
  if (code != 0) {
    DiscardOutput(p_file);
    return SetOutcome(p_result, "unknown", kExitCannotTell,
                      "Could not read the device: %s; no file written.", ResultText(code));
  }
  p_result->has_usercode = true;
  p_result->usercode = device_image.usercode;
  p_result->has_status = true;
  p_result->status_register = facts.status_register;
  p_result->configuration = *p_whole ? "whole" : "none";
  return 0;
}

// Writes device_image to *p_file, or, for a device that held no complete configuration, the
// marker that says so. Returns 0 or the exit status, with *p_result filled on failure.
int WriteBackup(bool whole, PendingFile* p_file, Result* p_result) {
  int error = 0;
  if (whole) {
    error = CommitFuseFile(device_image, p_file);
  } else {
    char explanation[256];
    std::snprintf(explanation, sizeof(explanation),
                  "The device held no complete configuration when it was read (status register "
                  "0x%08X: DONE clear or fail flag set): there is nothing to restore.",
                  p_result->status_register);
    error = CommitNoConfiguration(explanation, p_file);
  }
  if (error != 0) {
    return SetOutcome(p_result, "unwritable", kExitOutputFailed, "%s cannot be written: %s.",
                      p_file->final_path, std::strerror(error));
  }
  return 0;
}


// Reads the backup just written back through the fuse file reader and verifies the device
// against it: a row that a transient fault changed on its way from the device (or a file that
// did not reach storage as written) would otherwise be restored later as the "previous"
// configuration. Returns 0, or the exit status with *p_result filled and the backup removed.
int ConfirmBackup(const char* path, Result* p_result) {
  char reason[JED_FILE_REASON_SIZE];
  const char* problem = nullptr;
  char where[160] = "";
  int status = kExitCannotTell;
  if (CheckJEDFile(path, &device_image, reason, sizeof(reason)) != 0) {
    problem = reason;
    status = kExitOutputFailed;
  } else {
    IspVerifyResult verify{};
    Progress(verify_phase, 0);
    const int code = ISPVerify(&device_image, &verify, OnRows, verify_phase);
    if (code != 0) {
      problem = ResultText(code);
    } else if (verify.outcome != IspVerifyOutcomeHolds) {
      std::snprintf(where, sizeof(where), "the device differs from it at %s row %u",
                    verify.difference == IspDifferenceUFMRow ? "user flash" : "configuration flash",
                    verify.row);
      if (verify.difference != IspDifferenceCFRow && verify.difference != IspDifferenceUFMRow) {
        std::snprintf(where, sizeof(where), "the device differs from it (USERCODE, FEABITS or DONE)");
      }
      problem = where;
    }
  }
  if (problem == nullptr) return 0;
  unlink(path);
  FormatText(message, sizeof(message),
             "The backup %s does not match the device on a second read (%s): no backup, no "
             "update; nothing was erased.",
             path, problem);
  p_result->outcome = "unknown";
  p_result->exit_status = status;
  p_result->message = message;
  p_result->backup = nullptr;
  return status;
}

// The record of the update that is about to erase the device. Returns 0 or the exit status, with
// *p_result filled: no record, no erase.
int RecordUpdate(const char* origin, const char* file, const char* backup, bool report_files,
                 Result* p_result) {
  UpdateRecord record;
  record.report_files = report_files;
  std::snprintf(record.origin, sizeof(record.origin), "%s", origin);
  if (realpath(file, record.file) == nullptr) std::snprintf(record.file, sizeof(record.file), "%s", file);
  if (backup != nullptr && realpath(backup, record.backup) == nullptr) {
    std::snprintf(record.backup, sizeof(record.backup), "%s", backup);
  }
  const int error = WriteUpdateRecord(record);
  if (error == 0) return 0;
  return SetOutcome(p_result, "unwritable", kExitOutputFailed,
                    "The update record %s cannot be written: %s. Nothing was erased.",
                    kUpdateRecordPath, std::strerror(error));
}

// Removes the update record once the device holds a whole configuration again, or a failure
// with nothing to put back has been reported; a record that stays would be acted on at boot.
void ForgetUpdate() {
  const int error = RemoveUpdateRecord();
  if (error != 0) Say("The update record %s cannot be removed: %s.", kUpdateRecordPath, std::strerror(error));
}

}  // namespace

int RunProbe(const Options& options) {
  Result result;
  InitCPLDDevice(options.bus, options.address);
  uint32_t device_id = 0;
  uint32_t status = 0;
  if (GetDeviceID(&device_id) < 0) {
    SetOutcome(&result, "unknown", kExitCannotTell,
               "No answer from a device on bus %d at 0x%02X: the device ID cannot be read.",
               options.bus, options.address);
    return Finish(result);
  }
  result.has_device_id = true;
  result.device_id = device_id;
  if (ReadStatusRegister(&status) < 0) {
    SetOutcome(&result, "unknown", kExitCannotTell,
               "Device 0x%08X on bus %d at 0x%02X: the status register cannot be read.", device_id,
               options.bus, options.address);
    return Finish(result);
  }
  result.has_status = true;
  result.status_register = status;
  const bool supported = device_id == kSupportedDeviceId;
  FormatText(message, sizeof(message),
                "Device 0x%08X%s on bus %d at 0x%02X: %s, %s, %s, %s, %s, refresh error %u "
                "(status 0x%08X).",
                device_id, supported ? "" : " (not the supported 0x012BB043)", options.bus,
                options.address, status & kStatusDone ? "done" : "not done",
                status & kStatusBusy ? "busy" : "not busy",
                status & kStatusFail ? "fail flag set" : "no fail flag",
                status & kStatusKeyProtection ? "key protection" : "no key protection",
                status & kStatusOtp ? "OTP enabled" : "no OTP",
                (status >> kRefreshErrorShift) & kRefreshErrorMask, status);
  result.outcome = supported ? "answered" : "unknown";
  result.exit_status = supported ? kExitSuccess : kExitCannotTell;
  result.message = message;
  return Finish(result);
}

int RunVerify(const Options& options) {
  Result result;
  result.file = options.file;
  if (!FuseFileAccepted(options.file, &result)) return Finish(result);
  if (!ReadyToAsk(options, &result)) return Finish(result);
  Say("Verifying the device on bus %d at 0x%02X against %s.", options.bus, options.address,
      options.file);
  VerifyDevice(options.file, &result);
  return Finish(result);
}

int RunRead(const Options& options) {
  Result result;
  result.file = options.file;
  PendingFile output;
  if (!OutputPrepared(options.file, &output, &result)) return Finish(result);
  if (!ReadyToAsk(options, &result)) {
    DiscardOutput(&output);
    return Finish(result);
  }
  Say("Reading the device on bus %d at 0x%02X into %s.", options.bus, options.address,
      options.file);
  bool whole = false;
  if (ReadDevice(read_phase, &output, &result, &whole) != 0) return Finish(result);
  if (!whole) {
    // Whole or not at all: rows of a blank, half-programmed or never activated device are no
    // configuration, and a fuse file of them would be programmed and activated by an update.
    DiscardOutput(&output);
    SetOutcome(&result, "incomplete", kExitNoConfiguration,
               "The device holds no complete configuration (status 0x%08X: DONE clear or "
               "fail flag set); no file written.",
               result.status_register);
    return Finish(result);
  }
  if (WriteBackup(true, &output, &result) != 0) return Finish(result);
  SetOutcome(&result, "written", kExitSuccess, "The device's image is in %s (USERCODE 0x%08X).",
             options.file, device_image.usercode);
  return Finish(result);
}

int RunUpdate(const Options& options) {
  Result result;
  result.file = options.file;
  if (!FuseFileAccepted(options.file, &result)) return Finish(result);
  PendingFile backup;
  if (options.backup != nullptr && SameFile(options.file, options.backup)) {
    // The backup would replace the fuse file with the old image: a later update from it would
    // put the old configuration back.
    SetOutcome(&result, "unwritable", kExitOutputFailed,
               "%s cannot be written: it is the fuse file being programmed. Nothing was "
               "sent.",
               options.backup);
    return Finish(result);
  }
  if (options.backup != nullptr && !OutputPrepared(options.backup, &backup, &result)) {
    return Finish(result);
  }
  if (options.kept_backup != nullptr && access(options.kept_backup, R_OK) != 0) {
    SetOutcome(&result, "unreadable", kExitOutputFailed,
               "The kept backup %s cannot be read: %s. Nothing was sent.", options.kept_backup,
               std::strerror(errno));
    return Finish(result);
  }
  if (TakeLock(&result) != 0) {
    if (options.backup != nullptr) DiscardOutput(&backup);
    return Finish(result);
  }
  // Sleep no longer than asked: 3838 waits of 200 us would each grow by the default slack.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  InitCPLDDevice(options.bus, options.address);

  bool previous_whole = true;
  if (options.if_different) {
    Say("Verifying the device on bus %d at 0x%02X against %s first.", options.bus,
        options.address, options.file);
    const int verified = VerifyDevice(options.file, &result);
    if (verified == kExitSuccess) {
      if (options.backup != nullptr) DiscardOutput(&backup);
      FormatText(message, sizeof(message),
                    "The device already holds %s: nothing to do, nothing erased.", options.file);
      result.outcome = "skipped";
      // An earlier update of this image that a cut stopped left "04" and the marker: the device
      // holds the image whole, so its files say so.
      if (!options.no_report_files) report_files::SettleInterrupted();
      // Whatever update a cut stopped, the device is whole now: nothing for the boot to finish.
      ForgetUpdate();
      return Finish(result);
    }
    if (verified == kExitCannotTell) {
      if (options.backup != nullptr) DiscardOutput(&backup);
      FormatText(message + std::strlen(message), sizeof(message) - std::strlen(message),
                    " Nothing was erased.");
      return Finish(result);
    }
    Say("%s It will be updated.", message);
    result.difference = {nullptr, -1};
  }
  if (options.backup != nullptr) {
    Say("Reading the device into %s first.", options.backup);
    bool whole = false;
    if (ReadDevice(backup_phase, &backup, &result, &whole) != 0 ||
        WriteBackup(whole, &backup, &result) != 0) {
      FormatText(message + std::strlen(message), sizeof(message) - std::strlen(message),
                    " No backup, no update: nothing was erased.");
      return Finish(result);
    }
    if (whole && ConfirmBackup(options.backup, &result) != 0) return Finish(result);
    result.backup = options.backup;
    previous_whole = whole;
    if (!whole) {
      Say("The device holds no complete configuration: %s says so, and a restore from it "
          "leaves the device erased.", options.backup);
    }
  }

  const char* valid_backup = options.backup != nullptr ? options.backup : options.kept_backup;
  if (RecordUpdate(options.origin != nullptr ? options.origin : "fusekit update", options.file,
                   valid_backup, !options.no_report_files, &result) != 0) {
    return Finish(result);
  }
  Say("Start to update CPLD...");
  BeginUpdateFiles(!options.no_report_files);
  SetProgressObserver(OnUpdateProgress);
  Progress("update", 0);
  const int code = ISPFull(&file_image, UpdateProgressPath());
  SetProgressObserver(nullptr);
  if (code == 0) {
    Progress("update", 100);
    Say("\n+=======+\n| PASS! |\n+=======+\n");
  } else {
    Say("\nProcessing failure: %s\n\n+=======+\n| FAIL! |\n+=======+\n", ResultText(code));
  }
  EndUpdateFiles(code);
  if (code == 0) {
    result.has_usercode = true;
    result.usercode = file_image.usercode;
    FormatText(message, sizeof(message), "The device now holds %s.", options.file);
    result.outcome = "updated";
    result.exit_status = kExitSuccess;
    ForgetUpdate();
  } else {
    // With a backup the failure is not over until the backup is back: the caller restores it
    // now, and if nothing does before the next boot, fusekit recover will.
    FormatText(message, sizeof(message), "The update failed: %s.%s%s", ResultText(code),
               options.backup == nullptr || previous_whole
                   ? ""
                   : " The device held no complete configuration before it.",
               valid_backup != nullptr ? " The update record stays until the backup is restored."
                                       : "");
    result.outcome = "failed";
    result.exit_status = code & 0xFF;
    if (valid_backup == nullptr) ForgetUpdate();
  }
  result.message = message;
  return Finish(result);
}

namespace {

char restore_text[sizeof(message)];

// Ends a restore's report files: the status "05" (a restore always ends a deployment that failed
// or was given up) with `text` as the result, and no marker.
void EndRestoreFiles(bool enabled, const char* text) {
  if (!enabled) return;
  report_files::WriteResult(text);
  report_files::RecordFailed();
  report_files::End();
}

}  // namespace

namespace {

// Puts `backup` back (see RunRestore) with the lock held and the device initialised. Fills
// *p_result and returns its exit status.
int RestoreDevice(const char* backup, const char* reason, bool files, Result* p_result) {
  Result& result = *p_result;
  result.file = backup;
  result.backup = backup;
  if (IsNoConfiguration(backup)) {
    // The device held nothing whole before the update: what it holds now is the update's, half
    // or whole, and must not run. Erase it and leave it so.
    result.configuration = "none";
    Say("%s says the device held no complete configuration: erasing the device.", backup);
    if (files) report_files::Begin();
    const int code = ISPErase();
    if (code == 0) {
      FormatText(restore_text, sizeof(restore_text),
                 "%s; there was no previous configuration to restore: the device is left erased",
                 reason);
      result.outcome = "erased";
      result.exit_status = kExitSuccess;
    } else {
      FormatText(restore_text, sizeof(restore_text),
                 "%s; there was no previous configuration to restore, and the device could not "
                 "be erased: %s",
                 reason, ResultText(code));
      result.outcome = "failed";
      result.exit_status = code & 0xFF;
    }
    EndRestoreFiles(files, restore_text);
    FormatText(message, sizeof(message), "%s.", restore_text);
    result.message = message;
    return result.exit_status;
  }

  if (!FuseFileAccepted(backup, &result)) {
    FormatText(restore_text, sizeof(restore_text),
               "%s; the backup %s is refused, the device is left as it is", reason, backup);
    if (files) report_files::Begin();
    EndRestoreFiles(files, restore_text);
    return result.exit_status;
  }
  result.configuration = "whole";
  Say("Restoring the device from %s.", backup);
  int code = 0;
  const int verified = VerifyDevice(backup, &result);
  if (files) report_files::Begin();
  if (verified == kExitSuccess) {
    result.outcome = "held";
  } else if (verified == kExitCannotTell) {
    code = ERR_CHECK_DEVICE_ID;
  } else {
    result.difference = {nullptr, -1};
    SetProgressObserver(OnUpdateProgress);
    Progress("update", 0);
    code = ISPFull(&file_image, files ? report_files::kProgressPath : "/dev/null");
    SetProgressObserver(nullptr);
    result.outcome = "restored";
  }
  if (code == 0) {
    FormatText(restore_text, sizeof(restore_text), "%s; the previous configuration is back",
               reason);
    result.has_usercode = true;
    result.usercode = file_image.usercode;
    result.exit_status = kExitSuccess;
  } else {
    FormatText(restore_text, sizeof(restore_text),
               "%s; the previous configuration could not be restored (%s), the backup is kept "
               "in %s",
               reason, verified == kExitCannotTell ? "the device cannot be read" : ResultText(code),
               backup);
    result.outcome = "failed";
    result.exit_status = verified == kExitCannotTell ? kExitCannotTell : code & 0xFF;
  }
  EndRestoreFiles(files, restore_text);
  FormatText(message, sizeof(message), "%s.", restore_text);
  result.message = message;
  return result.exit_status;
}

}  // namespace

int RunRestore(const Options& options) {
  Result result;
  result.file = options.file;
  result.backup = options.file;
  const char* reason = options.reason != nullptr ? options.reason : "The update was rolled back";
  if (TakeLock(&result) != 0) return Finish(result);
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // A restore erases too: a cut in it is finished at the next boot, from the same backup. The
  // record keeps who started the update that is being undone.
  UpdateRecord earlier;
  const bool had_record = ReadUpdateRecord(&earlier) == 0;
  // A backup that is refused sends nothing and records nothing: an earlier update's record, and
  // the backup it names, stay for the boot's recovery.
  char reason_refused[JED_FILE_REASON_SIZE];
  const bool refused = !IsNoConfiguration(options.file) &&
                       CheckJEDFile(options.file, &file_image, reason_refused,
                                    sizeof(reason_refused)) != 0;
  if (!refused && RecordUpdate(had_record && earlier.origin[0] != '\0' ? earlier.origin : "restore",
                               had_record ? earlier.file : options.file, options.file,
                               !options.no_report_files, &result) != 0) {
    return Finish(result);
  }
  InitCPLDDevice(options.bus, options.address);
  const int status = RestoreDevice(options.file, reason, !options.no_report_files, &result);
  if (status == kExitSuccess) ForgetUpdate();
  return Finish(result);
}

namespace {

constexpr int kMaxRecoveries = 3;
constexpr char kDroppedAttempts[] = "/var/cpld.jed.attempts";
// How long the boot step waits for the device to answer before it leaves the record for the
// next boot: the bus driver may still be loading.
constexpr unsigned kDeviceWaitSeconds = 30;
constexpr unsigned kDevicePollUs = 100000;

char recovery_reason[2 * PATH_MAX + 256];

bool DeviceAnswers() {
  for (unsigned waited_us = 0;; waited_us += kDevicePollUs) {
    uint32_t device_id = 0;
    if (GetDeviceID(&device_id) >= 0) return true;
    if (waited_us >= kDeviceWaitSeconds * 1000000u) return false;
    usleep(kDevicePollUs);
  }
}

// Installs the recorded fuse file again (an update started without a backup to go back to).
int InstallAgain(const UpdateRecord& record, Result* p_result) {
  Result& result = *p_result;
  result.file = record.file;
  if (!FuseFileAccepted(record.file, &result)) {
    FormatText(restore_text, sizeof(restore_text),
               "%s; %s is refused now, the device is left as the cut left it", recovery_reason,
               record.file);
    if (record.report_files) report_files::Begin();
    EndRestoreFiles(record.report_files, restore_text);
    return result.exit_status;
  }
  const int verified = VerifyDevice(record.file, &result);
  if (verified == kExitSuccess) {
    if (record.report_files) report_files::SettleInterrupted();
    FormatText(message, sizeof(message), "%s: the device holds %s already.", recovery_reason,
               record.file);
    result.outcome = "held";
    result.message = message;
    return kExitSuccess;
  }
  result.difference = {nullptr, -1};
  BeginUpdateFiles(record.report_files);
  SetProgressObserver(OnUpdateProgress);
  Progress("update", 0);
  const int code = ISPFull(&file_image, UpdateProgressPath());
  SetProgressObserver(nullptr);
  EndUpdateFiles(code);
  if (code == 0) {
    FormatText(message, sizeof(message), "%s: the device now holds %s.", recovery_reason,
               record.file);
    result.outcome = "updated";
    result.exit_status = kExitSuccess;
  } else {
    FormatText(message, sizeof(message), "%s: installing %s again failed: %s.", recovery_reason,
               record.file, ResultText(code));
    result.outcome = "failed";
    result.exit_status = code & 0xFF;
  }
  result.message = message;
  return result.exit_status;
}

// Finishes the update that the record names. Returns the exit status.
int RecoverRecorded(const Options& options, UpdateRecord* p_record, Result* p_result) {
  UpdateRecord& record = *p_record;
  Result& result = *p_result;
  if (TakeLock(&result) != 0) return result.exit_status;
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  InitCPLDDevice(options.bus, options.address);
  if (!DeviceAnswers()) {
    return SetOutcome(
        &result, "unknown", kExitCannotTell,
        "An update to %s did not end, but no device answers on bus %d at 0x%02X after "
        "%u s: nothing was sent, the record stays for the next boot.",
        record.file, options.bus, options.address, kDeviceWaitSeconds);
  }
  FormatText(recovery_reason, sizeof(recovery_reason),
             "The update to %s (started by %s) did not end; finished at boot", record.file,
             record.origin[0] != '\0' ? record.origin : "an unknown program");
  if (record.recoveries >= kMaxRecoveries) {
    FormatText(restore_text, sizeof(restore_text),
               "%s: %d recoveries did not end either, given up; the device is left as it is",
               recovery_reason, record.recoveries);
    if (record.report_files) report_files::Begin();
    EndRestoreFiles(record.report_files, restore_text);
    ForgetUpdate();
    return SetOutcome(&result, "given-up", 1, "%s.", restore_text);
  }
  ++record.recoveries;
  const int written = WriteUpdateRecord(record);
  if (written != 0) {
    return SetOutcome(&result, "unwritable", kExitOutputFailed,
                      "The update record %s cannot be written: %s. Nothing was sent.",
                      kUpdateRecordPath, std::strerror(written));
  }
  Say("%s: %s.", recovery_reason,
      record.backup[0] != '\0' ? "restoring the backup taken before it" : "installing it again");
  int status = 0;
  if (record.backup[0] != '\0') {
    status = RestoreDevice(record.backup, recovery_reason, record.report_files, &result);
    if (status == kExitSuccess || status == kExitFileRefused) ForgetUpdate();
  } else {
    status = InstallAgain(record, &result);
    // Installed, or failed with the failure reported: either way the update has ended.
    if (status != kExitCannotTell) ForgetUpdate();
  }
  return status;
}

// Runs the dropped-file unit's script, which counts the runs a cut stopped and installs the file
// again or gives it up. Returns the exit status.
int RecoverDropped(const Options& options, Result* p_result) {
  Result& result = *p_result;
  result.file = "/var/cpld.jed";
  if (options.dropped_runner == nullptr) {
    FormatText(message, sizeof(message),
               "A run of the dropped-file unit did not end (%s); no --dropped-runner: left to "
               "fuseupdate.path.", kDroppedAttempts);
    result.outcome = "left";
    result.exit_status = kExitSuccess;
    result.message = message;
    return kExitSuccess;
  }
  Say("A run of the dropped-file unit did not end (%s): running %s again.", kDroppedAttempts,
      options.dropped_runner);
  std::fflush(stdout);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal_number : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE}) sigaddset(&defaults, signal_number);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* const arguments[] = {const_cast<char*>(options.dropped_runner), nullptr};
  pid_t child = 0;
  const int error = posix_spawn(&child, options.dropped_runner, nullptr, &attributes, arguments, environ);
  posix_spawnattr_destroy(&attributes);
  int code = 127;
  if (error == 0) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  if (error != 0) {
    FormatText(message, sizeof(message), "%s cannot be run: %s.", options.dropped_runner,
               std::strerror(error));
  } else {
    FormatText(message, sizeof(message), "%s ran again and exited with %d.",
               options.dropped_runner, code);
  }
  result.outcome = code == 0 ? "dropped-file" : "failed";
  result.exit_status = code;
  result.message = message;
  return code;
}

}  // namespace

int RunRecover(const Options& options) {
  Result result;
  UpdateRecord record;
  const int read = ReadUpdateRecord(&record);
  const bool dropped = access(kDroppedAttempts, F_OK) == 0;
  if (read == ENOENT && !dropped) {
    result.outcome = "nothing";
    result.message = "No update was interrupted: nothing to recover, nothing sent.";
    return Finish(result);
  }
  if (read != 0 && read != ENOENT) {
    SetOutcome(&result, "unreadable", kExitOutputFailed,
               "%s is no update record (%s): left for a person to look at; nothing was "
               "sent.",
               kUpdateRecordPath, std::strerror(read));
    return Finish(result);
  }
  if (read == 0) {
    // A dropped file's run that did not end either is left to fuseupdate.path, ordered after
    // this step: the lock stays with this process until it exits.
    result.file = record.file;
    RecoverRecorded(options, &record, &result);
    return Finish(result);
  }
  RecoverDropped(options, &result);
  return Finish(result);
}

}  // namespace fusekit_program
