// What a complete update sends, transfer by transfer, and what a bus failure of each transfer
// must lead to: the result code and whether the clean-up runs. Shared by the tests of the whole
// sequence and the fault sweep.
#ifndef FUSEKIT_TEST_UPDATE_SEQUENCE_H
#define FUSEKIT_TEST_UPDATE_SEQUENCE_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "fusekit.h"
#include "jed_writer.h"
#include "sim/faults.h"

namespace update_sequence {

namespace op {
constexpr uint8_t kDeviceId = 0xE0, kBusy = 0xF0, kStatus = 0x3C, kTransparent = 0x74,
                  kFeabits = 0xFB, kErase = 0x0E, kResetCf = 0x46, kProgramPage = 0x70,
                  kProgramUsercode = 0xC2, kRefresh = 0x79, kReadUsercode = 0xC0,
                  kReadPage = 0x73, kBypass = 0xFF, kResetUfm = 0x47, kProgramDone = 0x5E,
                  kDisable = 0x26;
}  // namespace op

struct Transfer {
  uint8_t opcode;
  int result_when_it_fails;  // what ISPFull returns when this transfer fails on the bus
  bool clean_up_when_it_fails;
  int row;  // the row a row loop is at, or -1 outside the row loops
};

// The transfers of a successful update on a device that is never busy, in order.
inline std::vector<Transfer> CompleteUpdate() {
  // A transfer and what ISPFull returns when it fails on the bus.
  struct Step {
    uint8_t opcode;
    int result_when_it_fails;
  };
  std::vector<Transfer> t;
  // Transfers outside the row loops; `clean_up`: whether a failure of theirs is followed by the
  // clean-up.
  auto steps = [&t](bool clean_up, std::initializer_list<Step> steps) {
    for (const Step& s : steps) t.push_back({s.opcode, s.result_when_it_fails, clean_up, -1});
  };
  // `each_row` for every row of a loop over `rows` rows, all followed by the clean-up.
  auto rows = [&t](int rows, std::initializer_list<Step> each_row) {
    for (int row = 0; row < rows; ++row) {
      for (const Step& s : each_row) t.push_back({s.opcode, s.result_when_it_fails, true, row});
    }
  };
  // Checks, transparent mode and erase: a failure returns at once.
  steps(false, {{op::kDeviceId, ERR_CHECK_DEVICE_ID}, {op::kStatus, ERR_CHECK_PASSWORD},
                {op::kTransparent, ERR_ENABLE_TRANSPARENT}, {op::kBusy, ERR_CHECK_READY},
                {op::kStatus, ERR_CHECK_RESULT}, {op::kStatus, ERR_CHECK_OTP},
                {op::kStatus, ERR_CHECK_PASSWORD}, {op::kFeabits, ERR_VERIFY_FEABITS},
                {op::kErase, ERR_ERASE}, {op::kBusy, ERR_CHECK_READY},
                {op::kStatus, ERR_CHECK_RESULT}});
  // Programming and verification: a failure is followed by the clean-up. Every row programmed is
  // followed by a busy poll.
  steps(true, {{op::kResetCf, ERR_RESET_CF_ADDRESS}});
  rows(ISP_CF_ROW_COUNT, {{op::kProgramPage, ERR_PROGRAM_CF_PAGE}, {op::kBusy, ERR_CHECK_READY}});
  steps(true, {{op::kProgramUsercode, ERR_PROGRAM_USERCODE}, {op::kBusy, ERR_CHECK_READY},
               {op::kStatus, ERR_CHECK_RESULT}, {op::kReadUsercode, ERR_READ_USERCODE},
               {op::kResetCf, ERR_RESET_CF_ADDRESS}});
  rows(ISP_CF_ROW_COUNT, {{op::kReadPage, ERR_READ_CF_PAGE}});
  steps(true, {{op::kBypass, ERR_BYPASS}, {op::kResetUfm, ERR_RESET_UFM_ADDRESS}});
  rows(ISP_UFM_ROW_COUNT, {{op::kProgramPage, ERR_PROGRAM_UFM_PAGE}, {op::kBusy, ERR_CHECK_READY}});
  steps(true, {{op::kResetUfm, ERR_RESET_UFM_ADDRESS}});
  rows(ISP_UFM_ROW_COUNT, {{op::kReadPage, ERR_READ_UFM_PAGE}});
  steps(true, {{op::kBypass, ERR_BYPASS}, {op::kStatus, ERR_CHECK_RESULT}});
  // DONE and refresh. A lost DONE command is not examined: the done flag then stays clear.
  steps(true, {{op::kProgramDone, ERR_DONE_DEASSERTED}, {op::kBusy, ERR_CHECK_READY},
               {op::kStatus, ERR_CHECK_DONE}, {op::kDisable, ERR_DISABLE_INTERFACE},
               {op::kBypass, ERR_BYPASS}});
  // A failed refresh or refresh check is retried, and the next attempt succeeds; a failed final
  // bypass is only reported.
  steps(false, {{op::kRefresh, 0}, {op::kStatus, 0}, {op::kBypass, 0}});
  return t;
}

// The sequence tests' image: the writer's sample image (no row blank, no two alike, so that a row
// programmed in the wrong place or not at all cannot pass verification), with fixed FEABITS,
// USERCODE and default state.
inline std::unique_ptr<IspInfo> MakeImage() {
  std::unique_ptr<IspInfo> image = jed_writer::SampleImage(0x2545F491u);
  image->feabits = 0x0420;
  image->usercode = 0x12345678;
  image->default_fuse_state = 1;
  return image;
}

// The sweeps' sampling. Under the sanitizers or an emulator a run costs several times as much:
// there a sweep takes every transfer outside the row loops, the first and last rows of each loop,
// and every 13th transfer (every 29th under the emulator, where a run costs most); elsewhere
// every one. An index past the sequence (a cut after the last transfer) is always taken.
#if defined(FUSEKIT_FAULT_SWEEP_SAMPLED)
constexpr bool kSweepSampled = true;
#else
constexpr bool kSweepSampled = false;
#endif
#if defined(FUSEKIT_UNDER_EMULATOR)
constexpr size_t kSweepSampleStride = 29;
#else
constexpr size_t kSweepSampleStride = 13;
#endif

// The complete update's transfers, made once for the program. The sweeps' expectations are
// indexed by transfer: they hold because a good run sends exactly these transfers, which
// IspFull.GoodDeviceEndsProgrammedWithTheExpectedTransfers checks.
inline const std::vector<Transfer>& Sequence() {
  static const std::vector<Transfer> sequence = CompleteUpdate();
  return sequence;
}

// Whether a sweep takes the run that fails (or is cut) at transfer `index` of Sequence().
inline bool Swept(size_t index) {
  const std::vector<Transfer>& sequence = Sequence();
  if (!kSweepSampled || index >= sequence.size()) return true;
  const Transfer& transfer = sequence[index];
  if (transfer.row < 2) return true;  // outside the loops, or their first rows
  const bool near_loop_end =
      index + 4 >= sequence.size() || sequence[index + 4].row < transfer.row;
  return near_loop_end || index % kSweepSampleStride == 0;
}

// Faults that fail transfer number `transfer_number` (from 1, any opcode) with `code`, and
// `count` transfers in all from there (0: every one after it too).
inline sim::Faults FailingFrom(size_t transfer_number, int code, uint64_t count) {
  sim::Faults faults;
  sim::TransferFault fault;
  fault.occurrence = transfer_number;
  fault.count = count;
  fault.code = code;
  faults.transfers.push_back(fault);
  return faults;
}

// A power cut before transfer number `transfer_number`: from there on the device answers nothing.
inline sim::Faults CutBefore(size_t transfer_number) {
  return FailingFrom(transfer_number, sim::kNoDeviceCode, 0);
}

}  // namespace update_sequence

#endif
