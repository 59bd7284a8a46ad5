// Reading a device back without changing it: verifying it against an image, and reading its image.
// Both walk the device with the update sequence's own checks and reads, in its order and with its
// waits, and never send an erase, a program or a refresh.

#include <cstring>
#include <initializer_list>

#include "diagnostic.h"
#include "fusekit.h"
#include "fuse_file_check.h"
#include "image_rows.h"
#include "isp_internal.h"
#include "pause.h"

namespace {

constexpr char kDiagnosticModule[] = "isp";  // part of the programming sequence

using fusekit::isp::kExpectedDeviceId;
using fusekit::isp::kFeabitsCompareMask;
using fusekit::isp::kVerifySettleUs;

// Status register bits of a configuration that loaded.
constexpr uint32_t kStatusDone = 0x100;
constexpr uint32_t kStatusFail = 0x2000;

// One walk over the device: what was read so far, and whether transparent mode was asked for (then
// the walk must leave the device as it found it).
struct Walk {
  IspProgressHandler progress;
  void* p_context;
  uint32_t finished_rows;
  bool opened;
  IspVerifyResult facts;  // device_id, usercode and feabits, with their *_read flags
};

// The device's answer to a yes/no status question: 0 with *p_set, or the code of the failed query.
int AskStatus(int (*ask)(uint8_t*), const char* failed_text, int failed_code, uint8_t* p_set) {
  *p_set = 0;
  if (ask(p_set) < 0) {
    DIAGNOSTIC("%s", failed_text);
    return failed_code;
  }
  return 0;
}

int CheckKeyProtection() {
  uint8_t protected_device = 0;
  const int result = AskStatus(HasPasswordProtected, "Fail to check password protect",
                               ERR_CHECK_PASSWORD, &protected_device);
  if (result < 0) return result;
  if (protected_device) {
    DIAGNOSTIC("Device has key protection");
    return ERR_KEY_PROTECTED;
  }
  return 0;
}

// 0 when the fail flag is clear after the reads; ERR_RESULT_FAIL when the device refused one.
int CheckFailFlag() {
  uint8_t failed = 0;
  const int result = AskStatus(IsFail, "Fail to check command result", ERR_CHECK_RESULT, &failed);
  if (result < 0) return result;
  if (failed) {
    DIAGNOSTIC("The device reports a failed command while it is read");
    return ERR_RESULT_FAIL;
  }
  return 0;
}

// The device ID and the key protection, then transparent mode as the update enters it.
int Open(Walk* p_walk) {
  uint32_t device_id = 0;
  if (GetDeviceID(&device_id) < 0) {
    DIAGNOSTIC("Fail to check device ID match");
    return ERR_CHECK_DEVICE_ID;
  }
  p_walk->facts.device_id = device_id;
  p_walk->facts.device_id_read = 1;
  if (device_id != kExpectedDeviceId) {
    DIAGNOSTIC("Device ID doesn't match");
    return ERR_DEVICE_ID_MISMATCH;
  }
  int result = CheckKeyProtection();
  if (result < 0) return result;

  p_walk->opened = true;
  result = EnterTransparentMode();
  if (result < 0) return result;
  return CheckKeyProtection();
}

int ReadFeabitsInto(Walk* p_walk) {
  uint16_t feabits = 0;
  if (ReadFEABITS(&feabits) < 0) {
    DIAGNOSTIC("Fail to read FEABITS");
    return ERR_VERIFY_FEABITS;
  }
  p_walk->facts.feabits = feabits;
  p_walk->facts.feabits_read = 1;
  return 0;
}

// The USERCODE as the update reads it back: the bytes in the order received, least significant
// first.
int ReadUsercodeInto(Walk* p_walk) {
  uint32_t word = 0;
  if (ReadUSERCODE(&word) < 0) {
    DIAGNOSTIC("Fail to read USERCODE");
    return ERR_READ_USERCODE;
  }
  uint8_t bytes[4];
  std::memcpy(bytes, &word, sizeof(bytes));
  p_walk->facts.usercode = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                           static_cast<uint32_t>(bytes[2]) << 16 |
                           static_cast<uint32_t>(bytes[3]) << 24;
  p_walk->facts.usercode_read = 1;
  return 0;
}

struct Area {
  int (*reset_address)(void);
  const char* reset_failed;
  int reset_code;
  const char* read_failed;
  int read_code;
  uint32_t first_row;  // in the image's one numbering of rows
  uint32_t row_count;
};

constexpr Area kConfigurationFlash = {ResetConfigurationFlashAddress,
                                      "Fail to reset configuration flash address",
                                      ERR_RESET_CF_ADDRESS, "Fail to verify CF", ERR_READ_CF_PAGE,
                                      0, ISP_CF_ROW_COUNT};
constexpr Area kUserFlash = {ResetUFMAddress, "Fail to reset user flash address",
                             ERR_RESET_UFM_ADDRESS, "Fail to verify UFM", ERR_READ_UFM_PAGE,
                             ISP_CF_ROW_COUNT, ISP_UFM_ROW_COUNT};

// Resets the area's address, waits as the update does before it verifies, and hands each row to
// `take(row_in_area, bytes)`, which returns 0 to go on, else a result that ends the walk (> 0: a
// difference). Then bypass, as the update does after each area.
template <typename Take>
int ReadArea(Walk* p_walk, const Area& area, Take take) {
  if (area.reset_address() < 0) {
    DIAGNOSTIC("%s", area.reset_failed);
    return area.reset_code;
  }
  fusekit::PauseMicroseconds(kVerifySettleUs);
  uint8_t row_bytes[ISP_ROW_SIZE];
  for (uint32_t row = 0; row < area.row_count; ++row) {
    if (ReadOnePage(row_bytes) < 0) {
      DIAGNOSTIC("%s", area.read_failed);
      return area.read_code;
    }
    const int taken = take(row, row_bytes);
    if (taken != 0) return taken;
    ++p_walk->finished_rows;
    if (p_walk->progress != nullptr) {
      p_walk->progress(p_walk->finished_rows, ISP_ROW_COUNT, p_walk->p_context);
    }
  }
  if (Bypass() < 0) {
    DIAGNOSTIC("Fail to bypass");
    return ERR_BYPASS;
  }
  return 0;
}

// Leaves a device that was opened as a refresh leaves it: both addresses at row 0 with the CF
// selected, the configuration interface disabled, bypass. Every step is tried.
void Leave(const Walk& walk) {
  if (!walk.opened) return;
  if (ResetUFMAddress() < 0) DIAGNOSTIC("Fail to reset user flash address");
  if (ResetConfigurationFlashAddress() < 0) DIAGNOSTIC("Fail to reset configuration flash address");
  if (DisableConfigurationInterface() < 0) DIAGNOSTIC("Fail to disable configuration interface");
  if (Bypass() < 0) DIAGNOSTIC("Fail to bypass");
}

Walk NewWalk(IspProgressHandler progress, void* p_context) {
  Walk walk{};
  walk.progress = progress;
  walk.p_context = p_context;
  return walk;
}

// A row that differs is a difference only when the device did not refuse the read: a refused
// read answers FF bytes and sets the fail flag. 1 for a difference, else the code of the doubt.
int RowDiffers() {
  const int fail = CheckFailFlag();
  return fail < 0 ? fail : 1;
}

// Compares the device with the image after Open; fills the outcome in *p_result.
int Compare(const IspInfo& image, Walk* p_walk, IspVerifyResult* p_result) {
  int result = ReadFeabitsInto(p_walk);
  if (result < 0) return result;
  if ((p_walk->facts.feabits & kFeabitsCompareMask) != (image.feabits & kFeabitsCompareMask)) {
    p_result->difference = IspDifferenceFeabits;
    return ERR_FEABITS_MISMATCH;
  }
  result = ReadUsercodeInto(p_walk);
  if (result < 0) return result;
  if (p_walk->facts.usercode != image.usercode) {
    p_result->difference = IspDifferenceUsercode;
    return ERR_USERCODE_MISMATCH;
  }

  const struct {
    const Area& area;
    int difference;
    int mismatch_code;
  } areas[] = {{kConfigurationFlash, IspDifferenceCFRow, ERR_CF_MISMATCH},
               {kUserFlash, IspDifferenceUFMRow, ERR_UFM_MISMATCH}};
  for (const auto& entry : areas) {
    uint32_t differing_row = 0;
    result = ReadArea(p_walk, entry.area, [&](uint32_t row, const uint8_t* bytes) {
      if (std::memcmp(bytes, fusekit::ImageRow(image, entry.area.first_row + row),
                      ISP_ROW_SIZE) == 0) {
        return 0;
      }
      differing_row = row;
      return RowDiffers();
    });
    if (result > 0) {
      p_result->difference = entry.difference;
      p_result->row = differing_row;
      return entry.mismatch_code;
    }
    if (result < 0) return result;
  }

  result = CheckFailFlag();
  if (result < 0) return result;
  uint8_t done = 0;
  result = AskStatus(IsDone, "Fail to check done flag", ERR_CHECK_DONE, &done);
  if (result < 0) return result;
  if (!done) {
    p_result->difference = IspDifferenceDone;
    return ERR_DONE_DEASSERTED;
  }
  return 0;
}

bool IsDifferenceCode(int code) {
  return code == ERR_FEABITS_MISMATCH || code == ERR_USERCODE_MISMATCH ||
         code == ERR_CF_MISMATCH || code == ERR_UFM_MISMATCH || code == ERR_DONE_DEASSERTED;
}

// Reads the image after Open.
int ReadImage(Walk* p_walk, IspInfo* p_image) {
  int result = ReadFeabitsInto(p_walk);
  if (result < 0) return result;
  result = ReadUsercodeInto(p_walk);
  if (result < 0) return result;
  for (const Area* area : {&kConfigurationFlash, &kUserFlash}) {
    result = ReadArea(p_walk, *area, [&](uint32_t row, const uint8_t* bytes) {
      std::memcpy(fusekit::ImageRow(p_image, area->first_row + row), bytes, ISP_ROW_SIZE);
      return 0;
    });
    if (result < 0) return result;
  }
  result = CheckFailFlag();
  if (result < 0) return result;
  p_image->feabits = p_walk->facts.feabits;
  p_image->usercode = p_walk->facts.usercode;
  p_image->default_fuse_state = 0;
  p_image->fuse_count = fuse_file_check::kDeviceFuseCount;
  return 0;
}

}  // namespace

extern "C" {

FUSEKIT_API int ISPVerify(const IspInfo* p_isp_info, IspVerifyResult* p_result,
                          IspProgressHandler progress, void* p_context) {
  RETURN_IF_NULL(p_isp_info);
  RETURN_IF_NULL(p_result);
  *p_result = IspVerifyResult{};
  Walk walk = NewWalk(progress, p_context);
  int code = Open(&walk);
  if (code == 0) code = Compare(*p_isp_info, &walk, p_result);
  Leave(walk);

  const int difference = p_result->difference;
  const uint32_t row = p_result->row;
  *p_result = walk.facts;
  p_result->code = code;
  if (code == 0) {
    p_result->outcome = IspVerifyOutcomeHolds;
    return 0;
  }
  if (IsDifferenceCode(code)) {
    p_result->outcome = IspVerifyOutcomeDiffers;
    p_result->difference = difference;
    p_result->row = row;
    return 0;
  }
  p_result->outcome = IspVerifyOutcomeUnknown;
  return code;
}

FUSEKIT_API int ISPRead(IspInfo* p_isp_info, uint32_t* p_device_id, IspProgressHandler progress,
                        void* p_context) {
  RETURN_IF_NULL(p_isp_info);
  Walk walk = NewWalk(progress, p_context);
  int code = Open(&walk);
  if (code == 0) code = ReadImage(&walk, p_isp_info);
  Leave(walk);
  if (p_device_id != nullptr && walk.facts.device_id_read) *p_device_id = walk.facts.device_id;
  if (code < 0) std::memset(p_isp_info, 0, sizeof(*p_isp_info));
  return code;
}

FUSEKIT_API int ISPReadConfiguration(IspInfo* p_isp_info, IspReadFacts* p_facts,
                                     IspProgressHandler progress, void* p_context) {
  RETURN_IF_NULL(p_isp_info);
  RETURN_IF_NULL(p_facts);
  *p_facts = IspReadFacts{};
  Walk walk = NewWalk(progress, p_context);
  int code = Open(&walk);
  if (code == 0) code = ReadImage(&walk, p_isp_info);
  uint32_t status = 0;
  if (code == 0) {
    // Still in transparent mode: the done flag is the DONE fuse's, as the update's own last
    // check reads it.
    if (ReadStatusRegister(&status) < 0) {
      DIAGNOSTIC("Fail to read status register");
      code = ERR_CHECK_DONE;
    } else {
      p_facts->status_register = status;
      p_facts->status_read = 1;
    }
  }
  Leave(walk);
  p_facts->device_id = walk.facts.device_id;
  p_facts->device_id_read = walk.facts.device_id_read;
  if (code < 0) {
    std::memset(p_isp_info, 0, sizeof(*p_isp_info));
    return code;
  }
  p_facts->whole = (status & kStatusDone) != 0 && (status & kStatusFail) == 0;
  return 0;
}

}  // extern "C"
