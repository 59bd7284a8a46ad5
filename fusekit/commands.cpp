#include "commands.h"

#include <limits.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "diagnostic.h"
#include "fuse_file_output.h"
#include "fusekit.h"
#include "output.h"
#include "result_text.h"
#include "update_files.h"
#include "update_lock.h"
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

// Reads and judges the fuse file; on refusal fills *p_result.
bool FuseFileAccepted(const char* path, Result* p_result) {
  char reason[JED_FILE_REASON_SIZE];
  if (CheckJEDFile(path, &file_image, reason, sizeof(reason)) == 0) return true;
  FormatText(message, sizeof(message), "The fuse file %s is refused: %s. Nothing was sent.",
                path, reason);
  p_result->outcome = "refused";
  p_result->exit_status = kExitFileRefused;
  p_result->message = message;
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
  FormatText(message, sizeof(message), "%s cannot be written: %s. Nothing was sent.", path,
                std::strerror(error));
  p_result->outcome = "unwritable";
  p_result->exit_status = kExitOutputFailed;
  p_result->message = message;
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

// Reads the device into device_image and writes it to *p_file. Returns 0 or the exit status,
// with *p_result filled on failure; the output is discarded on failure.
int ReadDeviceTo(char* phase, PendingFile* p_file, Result* p_result) {
  uint32_t device_id = 0;
  Progress(phase, 0);
  const int code = ISPRead(&device_image, &device_id, OnRows, phase);
  p_result->has_device_id = device_id != 0;
  p_result->device_id = device_id;
  if (code != 0) {
    DiscardOutput(p_file);
    FormatText(message, sizeof(message), "Could not read the device: %s; no file written.",
                  ResultText(code));
    p_result->outcome = "unknown";
    p_result->exit_status = kExitCannotTell;
    p_result->message = message;
    return kExitCannotTell;
  }
  p_result->has_usercode = true;
  p_result->usercode = device_image.usercode;
  const int error = CommitFuseFile(device_image, p_file);
  if (error != 0) {
    FormatText(message, sizeof(message), "%s cannot be written: %s.", p_file->final_path,
                  std::strerror(error));
    p_result->outcome = "unwritable";
    p_result->exit_status = kExitOutputFailed;
    p_result->message = message;
    return kExitOutputFailed;
  }
  return 0;
}

}  // namespace

int RunProbe(const Options& options) {
  Result result;
  InitCPLDDevice(options.bus, options.address);
  uint32_t device_id = 0;
  uint32_t status = 0;
  if (GetDeviceID(&device_id) < 0) {
    FormatText(message, sizeof(message),
                  "No answer from a device on bus %d at 0x%02X: the device ID cannot be read.",
                  options.bus, options.address);
    result.outcome = "unknown";
    result.exit_status = kExitCannotTell;
    result.message = message;
    return Finish(result);
  }
  result.has_device_id = true;
  result.device_id = device_id;
  if (ReadStatusRegister(&status) < 0) {
    FormatText(message, sizeof(message),
                  "Device 0x%08X on bus %d at 0x%02X: the status register cannot be read.",
                  device_id, options.bus, options.address);
    result.outcome = "unknown";
    result.exit_status = kExitCannotTell;
    result.message = message;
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
  if (ReadDeviceTo(read_phase, &output, &result) != 0) return Finish(result);
  FormatText(message, sizeof(message), "The device's image is in %s (USERCODE 0x%08X).",
                options.file, device_image.usercode);
  result.outcome = "written";
  result.exit_status = kExitSuccess;
  result.message = message;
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
    FormatText(message, sizeof(message),
                  "%s cannot be written: it is the fuse file being programmed. Nothing was sent.",
                  options.backup);
    result.outcome = "unwritable";
    result.exit_status = kExitOutputFailed;
    result.message = message;
    return Finish(result);
  }
  if (options.backup != nullptr && !OutputPrepared(options.backup, &backup, &result)) {
    return Finish(result);
  }
  if (TakeLock(&result) != 0) {
    if (options.backup != nullptr) DiscardOutput(&backup);
    return Finish(result);
  }
  // Sleep no longer than asked: 3838 waits of 200 us would each grow by the default slack.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  InitCPLDDevice(options.bus, options.address);

  if (options.if_different) {
    Say("Verifying the device on bus %d at 0x%02X against %s first.", options.bus,
        options.address, options.file);
    const int verified = VerifyDevice(options.file, &result);
    if (verified == kExitSuccess) {
      if (options.backup != nullptr) DiscardOutput(&backup);
      FormatText(message, sizeof(message),
                    "The device already holds %s: nothing to do, nothing erased.", options.file);
      result.outcome = "skipped";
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
    if (ReadDeviceTo(backup_phase, &backup, &result) != 0) {
      FormatText(message + std::strlen(message), sizeof(message) - std::strlen(message),
                    " No backup, no update: nothing was erased.");
      return Finish(result);
    }
    result.backup = options.backup;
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
  } else {
    FormatText(message, sizeof(message), "The update failed: %s.", ResultText(code));
    result.outcome = "failed";
    result.exit_status = code & 0xFF;
  }
  result.message = message;
  return Finish(result);
}

}  // namespace fusekit_program
