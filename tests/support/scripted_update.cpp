// The scripted complete update. Its device ID, FEABITS mask and poll budget are the values an
// update works with; the simulator's tests count on them (e.g. 15000 busy answers at most).
#include "scripted_update.h"

#include <cstring>

namespace scripted_update {
namespace {

constexpr uint32_t kExpectedId = 0x012BB043;
constexpr uint16_t kFeabitsMask = 0xFFF2;
// Each wait gives up after this many busy answers, so a device that stays busy fails its step
// rather than stalling the run.
constexpr int kPollBudget = 15000;

// Polls the busy byte until the device is ready; false on a bus error or when it stays busy.
bool WaitReady() {
  for (int poll = 0; poll < kPollBudget; ++poll) {
    // Starts as busy, so only an answer of 0 ends the wait.
    uint8_t busy = 1;
    if (IsBusy(&busy) < 0) return false;
    if (!busy) return true;
  }
  return false;
}

bool WaitAndCheck() {
  // Ready is not enough: the fail flag must then read 0, and it starts at 1, so only a written 0
  // passes.
  uint8_t fail = 1;
  return WaitReady() && IsFail(&fail) == 0 && !fail;
}

// Records the step's name and always returns false, so each check below ends with return
// Fails(...).
bool Fails(const char* step, std::string* failure) {
  *failure = step;
  return false;
}

bool ProgramArea(const uint8_t (*rows)[ISP_ROW_SIZE], int count) {
  for (int r = 0; r < count; ++r) {
    // Each row is programmed as one page and waited on before the next; no address is passed, so
    // the caller resets the area's address first.
    if (ProgramPage(rows[r]) < 0 || !WaitReady()) return false;
  }
  return true;
}

bool VerifyArea(const uint8_t (*rows)[ISP_ROW_SIZE], int count) {
  uint8_t row[ISP_ROW_SIZE];
  for (int r = 0; r < count; ++r) {
    // Pages are read back in order from the current address, which the caller resets first; the
    // first row that differs fails the whole area.
    if (ReadOnePage(row) < 0 || std::memcmp(row, rows[r], sizeof(row)) != 0) return false;
  }
  return true;
}

}  // namespace

bool Run(const IspInfo& image, std::string* failure) {
  uint32_t id = 0;
  uint8_t answer = 1;
  uint16_t feabits = 0;
  uint32_t usercode = 0;
  // The ID must match exactly before any command that changes the device is sent.
  if (GetDeviceID(&id) < 0 || id != kExpectedId) return Fails("device ID", failure);
  if (HasPasswordProtected(&answer) < 0 || answer) return Fails("key protection", failure);
  if (EnableConfigurationInterfaceTransparentMode() < 0 || !WaitAndCheck()) {
    return Fails("transparent mode", failure);
  }
  // Each yes/no answer starts at the failing value: 1 where the check needs 0, and 0 where it
  // needs nonzero. So an answer the call leaves unwritten fails its step.
  answer = 1;
  if (IsEnableOTP(&answer) < 0 || answer) return Fails("OTP", failure);
  answer = 1;
  if (HasPasswordProtected(&answer) < 0 || answer) return Fails("key protection", failure);
  // Bits cleared in the mask are ignored: a device reading 0x0621 matches an image holding 0x0620,
  // since both mask to 0x0620.
  if (ReadFEABITS(&feabits) < 0 || (feabits & kFeabitsMask) != (image.feabits & kFeabitsMask)) {
    return Fails("FEABITS", failure);
  }
  if (EraseCFAndUFM() < 0 || !WaitAndCheck()) return Fails("erase", failure);

  // CF programming and CF verification each start from a reset address; USERCODE is written and
  // read back between them.
  if (ResetConfigurationFlashAddress() < 0 || !ProgramArea(image.cf_rows, ISP_CF_ROW_COUNT)) {
    return Fails("program CF", failure);
  }
  if (ProgramUSERCODE(image.usercode) < 0 || !WaitAndCheck()) {
    return Fails("program USERCODE", failure);
  }
  if (ReadUSERCODE(&usercode) < 0 || usercode != image.usercode) {
    return Fails("verify USERCODE", failure);
  }
  if (ResetConfigurationFlashAddress() < 0 || !VerifyArea(image.cf_rows, ISP_CF_ROW_COUNT)) {
    return Fails("verify CF", failure);
  }
  if (Bypass() < 0) return Fails("bypass", failure);
  if (ResetUFMAddress() < 0 || !ProgramArea(image.ufm_rows, ISP_UFM_ROW_COUNT)) {
    return Fails("program UFM", failure);
  }
  if (ResetUFMAddress() < 0 || !VerifyArea(image.ufm_rows, ISP_UFM_ROW_COUNT)) {
    return Fails("verify UFM", failure);
  }
  answer = 1;
  if (Bypass() < 0 || IsFail(&answer) < 0 || answer) return Fails("fail flag", failure);

  answer = 0;
  if (ProgramDONE() < 0 || !WaitReady() || IsDone(&answer) < 0 || !answer) {
    return Fails("DONE", failure);
  }
  if (DisableConfigurationInterface() < 0 || Bypass() < 0) return Fails("disable", failure);
  answer = 0;
  if (Refresh() < 0 || IsRefreshSuccessful(&answer) < 0 || !answer) {
    return Fails("refresh", failure);
  }
  if (Bypass() < 0) return Fails("final bypass", failure);
  return true;
}

}  // namespace scripted_update
