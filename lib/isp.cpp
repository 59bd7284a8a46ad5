// Programming sequence: waits for the device, checks command outcomes, and runs the complete
// check, erase, program, verify and activate sequence, with a clean-up after a failure once
// programming has begun.

#include <cstdio>
#include <cstring>

#include "diagnostic.h"
#include "fusekit.h"
#include "isp_internal.h"
#include "pause.h"

namespace {

constexpr char kDiagnosticModule[] = "isp";
// The diagnostic texts are the system's own, spelling included ("waitting", "befor", "verify on
// in page"): logs are matched against them, so they are kept as they are.

using fusekit::isp::kCommandSettleUs;
using fusekit::isp::kExpectedDeviceId;
using fusekit::isp::kFeabitsCompareMask;
constexpr uint32_t kProgressTotal = 2 * ISP_CF_ROW_COUNT + 2 * ISP_UFM_ROW_COUNT;  // 7676
constexpr int kRefreshAttempts = 5;

// Busy polling: 15 passes of 1000 polls, 1 ms after every busy answer.
constexpr int kPollPasses = 15;
constexpr int kPollsPerPass = 1000;
constexpr unsigned kPollIntervalUs = 1000;

constexpr unsigned kRowSettleUs = 200;
constexpr unsigned kLongCommandSettleUs = 10000;  // after an erase or USERCODE
constexpr unsigned kPauseSeconds = 1;  // before verifying, around refresh, at the end

// One step of the progress file; a failure is reported and the sequence goes on.
void TakeProgressStep() {
  if (FishOneStepAndUpdateProgress() < 0) DIAGNOSTIC("Fail to update progress");
}

// A yes/no question that the sequence asks the device. A failed query reports `query_failed`
// and gives `query_code`; the unwanted answer reports `refused` and gives `refused_code`.
struct Question {
  int (*ask)(uint8_t* p_answer);
  bool refused_when_set;
  const char* query_failed;
  int query_code;
  const char* refused;
  int refused_code;
};

// Asks `question`; 0 for the wanted answer. The reports carry the caller's line.
int Ask(const Question& question, int line) {
  uint8_t answer = 0;
  if (question.ask(&answer) < 0) {
    fusekit::Report(kDiagnosticModule, line, true, "%s", question.query_failed);
    return question.query_code;
  }
  if ((answer != 0) == question.refused_when_set) {
    fusekit::Report(kDiagnosticModule, line, true, "%s", question.refused);
    return question.refused_code;
  }
  return 0;
}
#define ASK(question) Ask(question, __LINE__)

// Asked twice, before and after transparent mode is enabled.
constexpr Question kKeyProtection = {HasPasswordProtected, true, "Fail to check password protect",
                                     ERR_CHECK_PASSWORD, "Device has key protection",
                                     ERR_KEY_PROTECTED};
constexpr Question kOtp = {IsEnableOTP, true, "Fail to check enable OTP", ERR_CHECK_OTP,
                           "Device is enable OTP", ERR_OTP_ENABLED};
constexpr Question kDone = {IsDone, false, "Fail to check done flag", ERR_CHECK_DONE,
                            "The done flag is deassert", ERR_DONE_DEASSERTED};
// The fail flag, once the rows are verified, and after each command that WaitAndCheckResult
// follows.
constexpr Question kFailBeforeDone = {IsFail, true, "Fail to check command result",
                                      ERR_CHECK_RESULT,
                                      "The result of command befor programming DONE is fail",
                                      ERR_RESULT_FAIL};
constexpr Question kCommandResult = {IsFail, true, "Fail to check command result",
                                     ERR_CHECK_RESULT, "The result of command is fail",
                                     ERR_RESULT_FAIL};

// Erases CF, UFM, USERCODE and the DONE fuse, then waits for the device and checks the result.
int EraseAndWait() {
  if (EraseCFAndUFM() < 0) {
    DIAGNOSTIC("Fail to erase CF and UFM");
    return ERR_ERASE;
  }
  fusekit::PauseMicroseconds(kLongCommandSettleUs);
  return WaitAndCheckResult();
}

// The device checks and transparent mode that come before any erase.
int CheckAndOpen() {
  uint32_t device_id = 0;
  if (GetDeviceID(&device_id) < 0) {
    DIAGNOSTIC("Fail to check device ID match");
    return ERR_CHECK_DEVICE_ID;
  }
  if (device_id != kExpectedDeviceId) {
    DIAGNOSTIC("Device ID doesn't match");
    return ERR_DEVICE_ID_MISMATCH;
  }
  int result = ASK(kKeyProtection);
  if (result < 0) return result;
  result = EnterTransparentMode();
  if (result < 0) return result;
  result = ASK(kOtp);
  if (result < 0) return result;
  return ASK(kKeyProtection);
}

// Checks the device and opens it to programming, then erases it. Nothing here is undone on
// failure: until the erase, the device's configuration has not been touched.
int CheckAndErase(const IspInfo* p_isp_info) {
  int result = CheckAndOpen();
  if (result < 0) return result;

  uint16_t device_feabits = 0;
  if (ReadFEABITS(&device_feabits) < 0) {
    DIAGNOSTIC("Fail to read FEABITS");
    DIAGNOSTIC("Fail to verify FEABITS");
    return ERR_VERIFY_FEABITS;
  }
  if ((device_feabits & kFeabitsCompareMask) != (p_isp_info->feabits & kFeabitsCompareMask)) {
    DIAGNOSTIC("FEABITS doesn't match");
    return ERR_FEABITS_MISMATCH;
  }

  return EraseAndWait();
}

// One flash area as the sequence programs and verifies it, with the codes and texts of its
// failures. The address reset starts both the programming and the verification of an area.
struct FlashArea {
  int (*reset_address)(void);
  const char* reset_failed;  // the failed reset's line, before the phase's
  int reset_code;
  const uint8_t (*rows)[ISP_ROW_SIZE];
  int row_count;
  const char* program_phase;  // the line that sums up a failure while programming
  int program_page_code;      // what a failed row command becomes
  const char* verify_phase;   // ... while verifying; also the line of a failed read
  int read_code;
  const char* mismatch;       // the line after "Fail to verify on in page %d"
  int mismatch_code;
};

FlashArea ConfigurationFlash(const IspInfo* p_isp_info) {
  return {ResetConfigurationFlashAddress, "Fail to reset configuration flash address",
          ERR_RESET_CF_ADDRESS, p_isp_info->cf_rows, ISP_CF_ROW_COUNT,
          "Fail to program configuration flash", ERR_PROGRAM_CF_PAGE, "Fail to verify CF",
          ERR_READ_CF_PAGE, "CF doesn't match", ERR_CF_MISMATCH};
}

FlashArea UserFlash(const IspInfo* p_isp_info) {
  return {ResetUFMAddress, "Fail to reset user flash address", ERR_RESET_UFM_ADDRESS,
          p_isp_info->ufm_rows, ISP_UFM_ROW_COUNT, "Fail to program user flash",
          ERR_PROGRAM_UFM_PAGE, "Fail to verify UFM", ERR_READ_UFM_PAGE, "UFM doesn't match",
          ERR_UFM_MISMATCH};
}

// Resets the area's address for `phase`, then waits `settle_us`.
int ResetAddress(const FlashArea& area, const char* phase, uint32_t settle_us) {
  if (area.reset_address() < 0) {
    DIAGNOSTIC("%s", area.reset_failed);
    DIAGNOSTIC("%s", phase);
    return area.reset_code;
  }
  fusekit::PauseMicroseconds(settle_us);
  return 0;
}

// Programs the area's rows, one progress step per row. A failed row command becomes the area's
// own code; a failed wait keeps its code.
int ProgramArea(const FlashArea& area) {
  const int reset = ResetAddress(area, area.program_phase, kCommandSettleUs);
  if (reset < 0) return reset;
  for (int row = 0; row < area.row_count; ++row) {
    const int result = ProgramPageAndWait(area.rows[row]);
    if (result < 0) {
      DIAGNOSTIC("%s", area.program_phase);
      return result == ERR_PROGRAM_PAGE ? area.program_page_code : result;
    }
    TakeProgressStep();
  }
  return 0;
}

// Reads the area's rows back and compares each with the image, one progress step per equal row.
int VerifyArea(const FlashArea& area) {
  const int reset = ResetAddress(area, area.verify_phase, fusekit::isp::kVerifySettleUs);
  if (reset < 0) return reset;
  uint8_t read_back[ISP_ROW_SIZE];
  for (int row = 0; row < area.row_count; ++row) {
    if (ReadOnePage(read_back) < 0) {
      DIAGNOSTIC("%s", area.verify_phase);
      return area.read_code;
    }
    if (std::memcmp(read_back, area.rows[row], ISP_ROW_SIZE) != 0) {
      DIAGNOSTIC("Fail to verify on in page %d", row);
      DIAGNOSTIC("%s", area.mismatch);
      return area.mismatch_code;
    }
    TakeProgressStep();
  }
  return 0;
}

// The USERCODE as read back: the bytes in the order received, least significant first.
uint32_t UsercodeFromBytes(const uint8_t (&bytes)[4]) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Programs and verifies the USERCODE.
int ProgramAndVerifyUsercode(uint32_t usercode) {
  if (ProgramUSERCODE(usercode) < 0) {
    DIAGNOSTIC("Fail to program USERCODE");
    return ERR_PROGRAM_USERCODE;
  }
  fusekit::PauseMicroseconds(kLongCommandSettleUs);
  const int result = WaitAndCheckResult();
  if (result < 0) return result;

  uint8_t usercode_bytes[4] = {0, 0, 0, 0};
  uint32_t usercode_word = 0;
  if (ReadUSERCODE(&usercode_word) < 0) {
    DIAGNOSTIC("Fail to read USERCODE");
    DIAGNOSTIC("Fail to verify USERCODE");
    return ERR_READ_USERCODE;
  }
  std::memcpy(usercode_bytes, &usercode_word, sizeof(usercode_bytes));
  if (UsercodeFromBytes(usercode_bytes) != usercode) {
    DIAGNOSTIC("USERCODE doesn't match");
    return ERR_USERCODE_MISMATCH;
  }
  return 0;
}

int SendBypass() {
  if (Bypass() < 0) {
    DIAGNOSTIC("Fail to bypass");
    return ERR_BYPASS;
  }
  return 0;
}

// Programs and verifies the configuration flash, the USERCODE and the user flash, then checks
// the outcome before DONE. Every failure here calls for the clean-up.
int ProgramAndVerify(const IspInfo* p_isp_info) {
  const FlashArea configuration_flash = ConfigurationFlash(p_isp_info);
  const FlashArea user_flash = UserFlash(p_isp_info);
  int result = ProgramArea(configuration_flash);
  if (result >= 0) result = ProgramAndVerifyUsercode(p_isp_info->usercode);
  if (result >= 0) result = VerifyArea(configuration_flash);
  if (result >= 0) result = SendBypass();
  if (result >= 0) result = ProgramArea(user_flash);
  if (result >= 0) result = VerifyArea(user_flash);
  if (result >= 0) result = SendBypass();
  if (result >= 0) result = ASK(kFailBeforeDone);
  return result;
}

// One refresh attempt; true when the device reports that the refresh succeeded.
bool TryRefresh() {
  if (Refresh() < 0) {
    DIAGNOSTIC("Fail to refresh");
    fusekit::PauseSeconds(kPauseSeconds);
    return false;
  }
  fusekit::PauseSeconds(kPauseSeconds);
  uint8_t refreshed = 0;
  if (IsRefreshSuccessful(&refreshed) < 0) {
    DIAGNOSTIC("Fail to check refresh is successful");
    fusekit::PauseSeconds(kPauseSeconds);
    return false;
  }
  if (!refreshed) {
    DIAGNOSTIC("Refresh is failed");
    return false;
  }
  return true;
}

// Programs DONE, closes the configuration interface and refreshes the device, with up to five
// refresh attempts. Every failure here calls for the clean-up.
int ProgramDoneAndRefresh() {
  ProgramDONE();  // the wait and the done flag below decide whether it took effect

  uint8_t timeout = 0;
  const int wait_result = WaitDeviceReady(&timeout);
  if (wait_result < 0) return ERR_CHECK_READY;
  if (timeout) return ERR_TIMEOUT;

  const int done_result = ASK(kDone);
  if (done_result < 0) return done_result;

  if (DisableConfigurationInterface() < 0) {
    DIAGNOSTIC("Fail to disable configuration interface");
    return ERR_DISABLE_INTERFACE;
  }
  const int bypass_result = SendBypass();
  if (bypass_result < 0) return bypass_result;

  for (int attempt = 1; attempt <= kRefreshAttempts; ++attempt) {
    if (attempt > 1) {
      std::printf("Retry refresh. Retry count is %d.\n", attempt - 1);
      std::fflush(stdout);
    }
    if (TryRefresh()) return 0;
  }
  return ERR_REFRESH;
}

// Erases the device again and refreshes it after a failure once programming has begun, so that
// no half-programmed configuration is left to run. Returns `code` unchanged in every case.
int CleanUp(int code) {
  std::printf("Start clean up...\n");
  std::fflush(stdout);
  if (EraseCFAndUFM() < 0) {
    DIAGNOSTIC("Fail to erase CF and UFM");
    DIAGNOSTIC("Fail to clean up");
    return code;
  }
  fusekit::PauseMicroseconds(kLongCommandSettleUs);
  uint8_t timeout = 0;
  if (WaitDeviceReady(&timeout) < 0 || timeout) {
    DIAGNOSTIC("Fail to clean up");
    return code;
  }
  if (Refresh() < 0) {
    DIAGNOSTIC("Fail to refresh");
    DIAGNOSTIC("Fail to clean up");
    return code;
  }
  return code;
}

}  // namespace

extern "C" {

int WaitDeviceReady(uint8_t* p_timeout) {
  *p_timeout = 0;
  for (int pass = 0; pass < kPollPasses; ++pass) {
    for (int poll = 0; poll < kPollsPerPass; ++poll) {
      uint8_t busy = 0;
      const int result = IsBusy(&busy);
      if (result < 0) {
        DIAGNOSTIC("Fail to check device busy");
        return result;
      }
      if (!busy) return 0;
      fusekit::PauseMicroseconds(kPollIntervalUs);
    }
  }
  *p_timeout = 1;
  DIAGNOSTIC("Timeout in waitting device ready...");
  return 0;
}

int EnterTransparentMode(void) {
  if (EnableConfigurationInterfaceTransparentMode() < 0) {
    DIAGNOSTIC("Fail to enable transparent mode");
    return ERR_ENABLE_TRANSPARENT;
  }
  fusekit::PauseMicroseconds(kCommandSettleUs);
  return WaitAndCheckResult();
}

int WaitAndCheckResult(void) {
  uint8_t timeout = 0;
  if (WaitDeviceReady(&timeout) < 0) return ERR_CHECK_READY;
  if (timeout) return ERR_TIMEOUT;
  return ASK(kCommandResult);
}

int ProgramPageAndWait(const uint8_t* p_page) {
  if (ProgramPage(p_page) < 0) {
    DIAGNOSTIC("Fail to program page");
    return ERR_PROGRAM_PAGE;
  }
  fusekit::PauseMicroseconds(kRowSettleUs);
  uint8_t timeout = 0;
  if (WaitDeviceReady(&timeout) < 0) return ERR_CHECK_READY;
  if (timeout) return ERR_TIMEOUT;
  return 0;
}

FUSEKIT_API int ISPFull(const IspInfo* p_isp_info, const char* progress_file_path) {
  RETURN_IF_NULL(p_isp_info);
  // Progress is a convenience for onlookers: a file that cannot be set up does not stop the update.
  InitUpdateProgress(progress_file_path, kProgressTotal);

  int result = CheckAndErase(p_isp_info);
  if (result < 0) return result;

  result = ProgramAndVerify(p_isp_info);
  if (result < 0) return CleanUp(result);

  result = ProgramDoneAndRefresh();
  if (result < 0) {
    DIAGNOSTIC("Fail to execute program done and refresh");
    return CleanUp(result);
  }

  if (Bypass() < 0) DIAGNOSTIC("Fail to bypass");
  fusekit::PauseSeconds(kPauseSeconds);
  return 0;
}

FUSEKIT_API int ISPErase(void) {
  int result = CheckAndOpen();
  if (result == 0) result = EraseAndWait();
  if (result < 0) {
    // Whatever the device holds stays as it was unless the erase itself was taken: leave
    // transparent mode without loading anything new.
    if (DisableConfigurationInterface() < 0) DIAGNOSTIC("Fail to disable configuration interface");
    if (Bypass() < 0) DIAGNOSTIC("Fail to bypass");
    return result;
  }
  // On an erased device the refresh loads nothing (it reports a refresh error, which is the point
  // here): the device stops running what it held.
  if (Refresh() < 0) {
    DIAGNOSTIC("Fail to refresh");
    return ERR_REFRESH;
  }
  fusekit::PauseSeconds(kPauseSeconds);
  return 0;
}

FUSEKIT_API void PrintISPInfo(const IspInfo* p_isp_info) {
  if (p_isp_info == nullptr) DIAGNOSTIC("p_isp_info is NULL");
}

}  // extern "C"
