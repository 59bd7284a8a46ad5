// The complete programming sequence against the simulated device: command order, delays,
// progress, every failure with and without the clean-up, and the refresh retries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "blank_device.h"
#include "case_name.h"
#include "fusekit.h"
#include "output_capture.h"
#include "sim/device.h"
#include "sim/image_compare.h"
#include "temp_dir.h"
#include "update_sequence.h"
#include "virtual_clock.h"

namespace {

using output_capture::DiagnosticLines;
using output_capture::DiagnosticLinesOf;

using Lines = std::vector<std::string>;
using Delays = std::vector<uint64_t>;
using update_sequence::MakeImage;
namespace op = update_sequence::op;

constexpr uint32_t kPollBudget = 15000;
constexpr uint64_t kSecond = 1000000;

// Which busy poll follows which command in a run on a device that is never busy.
constexpr uint64_t kPollAfterTransparent = 1;
constexpr uint64_t kPollAfterErase = 2;
constexpr uint64_t PollAfterCfRow(int row) { return 3 + row; }
constexpr uint64_t kPollAfterUsercode = 3 + ISP_CF_ROW_COUNT;
constexpr uint64_t PollAfterUfmRow(int row) { return kPollAfterUsercode + 1 + row; }
constexpr uint64_t kPollAfterDone = PollAfterUfmRow(ISP_UFM_ROW_COUNT);
// Which status read serves which check.
constexpr uint64_t kStatusKey = 1, kStatusAfterTransparent = 2, kStatusOtp = 3, kStatusKeyAgain = 4,
                   kStatusAfterErase = 5, kStatusAfterUsercode = 6, kStatusBeforeDone = 7,
                   kStatusDone = 8, kStatusRefresh = 9;

// What a run's device is set up with beyond a good device: its configuration and its faults.
using Arrange = std::function<void(sim::Config&, sim::Faults&)>;
using sim::Config;
using sim::Faults;

// The `occurrence`-th transfer with `opcode` fails on the bus.
Arrange FailTransfer(uint8_t opcode, uint64_t occurrence) {
  sim::TransferFault fault;
  fault.opcode = opcode;
  fault.occurrence = occurrence;
  fault.code = -EIO;
  return [fault](Config&, Faults& f) { f.transfers.push_back(fault); };
}

// The device stays busy for the whole poll budget after the command.
Arrange BusyForPollBudget(uint8_t opcode, uint64_t occurrence) {
  return [=](Config&, Faults& f) { f.busy.push_back({opcode, occurrence, kPollBudget}); };
}

// Every status read has `bits` set from the command on.
Arrange StatusFrom(uint32_t bits, uint8_t opcode, uint64_t occurrence) {
  return [=](Config&, Faults& f) { f.status.push_back({bits, opcode, occurrence}); };
}

std::vector<std::string> WithPrefix(const char* module, const Lines& texts) {
  Lines lines;
  for (const std::string& text : texts) lines.push_back(std::string(module) + ": " + text);
  return lines;
}

class IspFull : public testing::Test {
 protected:
  void SetUp() override {
    InitCPLDDevice(5, 0x40);
    virtual_clock::Reset();
    ASSERT_EQ(InitUpdateProgress(progress_path_.c_str(), 1), 0);
    ASSERT_EQ(ResetProgress(), 0);
  }
  void TearDown() override { sim::Attach(nullptr); }

  // A device that accepts the image: the right ID, matching FEABITS, on bus 5 at 0x40.
  sim::Config GoodDevice() const {
    sim::Config config;
    config.feabits = image_->feabits;
    config.device_path = "/dev/i2c5";
    config.slave_address = 0x40;
    return config;
  }

  struct Outcome {
    int result;
    std::string out;
    std::string err;
  };
  Outcome Run(sim::Device* device, const char* progress_path) {
    sim::Attach(device);
    output_capture::StartStdout();
    output_capture::StartStderr();
    const int result = ISPFull(image_.get(), progress_path);
    Outcome outcome{result, "", ""};
    outcome.err = output_capture::TakeStderr();
    outcome.out = output_capture::TakeStdout();
    sim::Attach(nullptr);
    return outcome;
  }
  Outcome Run(sim::Device* device) { return Run(device, progress_path_.c_str()); }

  // Runs the update on a good device with `arrangements` applied (an empty one does nothing);
  // device_ stays for the checks.
  Outcome RunArranged(const std::vector<Arrange>& arrangements) {
    sim::Config config = GoodDevice();
    sim::Faults faults;
    for (const Arrange& arrange : arrangements) {
      if (arrange) arrange(config, faults);
    }
    device_ = std::make_unique<sim::Device>(config, faults);
    return Run(device_.get());
  }

  // Checks that the progress module has counted exactly `expected` steps since its last reset,
  // by two more steps over a total of 2 * (expected + 2): only a count of `expected` shows less
  // than 50 percent after the first and exactly 50 after the second. Changes the count.
  void ExpectStepsTaken(uint32_t expected) {
    ASSERT_EQ(InitUpdateProgress(progress_path_.c_str(), 2 * (expected + 2)), 0);
    ASSERT_EQ(FishOneStepAndUpdateProgress(), 0);
    const int first = std::stoi(FileText(progress_path_));
    ASSERT_EQ(FishOneStepAndUpdateProgress(), 0);
    const int second = std::stoi(FileText(progress_path_));
    EXPECT_TRUE(first < 50 && second == 50)
        << "expected " << expected << " steps; the probes show " << first << " and " << second;
  }

  std::unique_ptr<IspInfo> image_ = MakeImage();
  std::unique_ptr<sim::Device> device_;
  TempDir dir_;
  std::string progress_path_ = dir_.File("progress");
};

TEST_F(IspFull, GoodDeviceEndsProgrammedWithTheExpectedTransfers) {
  sim::Config config = GoodDevice();
  config.record_transcript = true;
  sim::Device device(config);
  const Outcome outcome = Run(&device);

  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  const sim::Comparison comparison = sim::Compare(device.state(), *image_);
  EXPECT_TRUE(comparison.Matches()) << "first CF mismatch " << comparison.first_cf_mismatch
                                    << ", first UFM mismatch " << comparison.first_ufm_mismatch;
  EXPECT_TRUE(device.state().done);
  EXPECT_FALSE(device.state().transparent);

  // Every command, in order, and nothing else.
  std::vector<uint8_t> expected_opcodes;
  for (const auto& transfer : update_sequence::CompleteUpdate()) {
    expected_opcodes.push_back(transfer.opcode);
  }
  std::vector<uint8_t> opcodes;
  for (const sim::TranscriptEntry& entry : device.transcript()) {
    opcodes.push_back(entry.out[0]);
    ASSERT_GE(entry.result, 0) << sim::Describe(entry);
  }
  EXPECT_EQ(opcodes, expected_opcodes);
  EXPECT_EQ(device.counters().refused, 0u);
  EXPECT_EQ(device.counters().rejected_operations, 0u);

  // The fixed delays, in order: about 5.79 s in all.
  Delays delays{1000, 10000, 1000};
  delays.insert(delays.end(), ISP_CF_ROW_COUNT, 200);
  delays.insert(delays.end(), {10000, kSecond, 1000});
  delays.insert(delays.end(), ISP_UFM_ROW_COUNT, 200);
  delays.insert(delays.end(), {kSecond, kSecond, kSecond, kSecond});
  EXPECT_EQ(virtual_clock::Delays(), delays);
  EXPECT_EQ(virtual_clock_now_us(), 5790600u);

  // 7676 steps, the last ones showing 99; no 100.
  EXPECT_EQ(FileText(progress_path_), "99");
  ExpectStepsTaken(7676);
}

TEST_F(IspFull, ASecondRunCountsOnFromTheFirst) {
  sim::Device device(GoodDevice());
  ASSERT_EQ(Run(&device).result, 0);
  EXPECT_EQ(FileText(progress_path_), "99");
  // A second run counts on from the first: 7676 more steps over the same total stay at 99.
  sim::Device second(GoodDevice());
  ASSERT_EQ(Run(&second).result, 0);
  ExpectStepsTaken(2 * 7676);
}

TEST_F(IspFull, NullRecord) {
  sim::Device device(GoodDevice());
  sim::Attach(&device);
  ASSERT_EQ(InitUpdateProgress(progress_path_.c_str(), 4), 0);
  const std::string other_path = dir_.File("other");
  output_capture::StartStderr();
  EXPECT_EQ(ISPFull(nullptr, other_path.c_str()), -1);
  EXPECT_EQ(DiagnosticLines(output_capture::TakeStderr()), Lines{"isp: p_isp_info is NULL"});
  EXPECT_EQ(device.counters().transfers, 0u);
  // The progress module keeps its path and total: one step of 4 shows 25 in the old file.
  ASSERT_EQ(FishOneStepAndUpdateProgress(), 0);
  EXPECT_EQ(FileText(progress_path_), "25");
  EXPECT_EQ(FileText(other_path), "<missing>");
}

TEST(PrintISPInfo, ReportsOnlyANullRecord) {
  const auto image = MakeImage();
  output_capture::StartStderr();
  output_capture::StartStdout();
  PrintISPInfo(image.get());
  EXPECT_EQ(output_capture::TakeStdout(), "");
  EXPECT_EQ(output_capture::TakeStderr(), "");
  output_capture::StartStderr();
  PrintISPInfo(nullptr);
  EXPECT_EQ(DiagnosticLines(output_capture::TakeStderr()), Lines{"isp: p_isp_info is NULL"});
}

// One failing step: the code it returns, the lines of the sequence itself (module isp) in order,
// and whether the clean-up follows.
struct FailureCase {
  std::string name;
  Arrange arrange;
  int result;
  Lines isp_lines;
  bool clean_up = false;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

using FailureCases = std::vector<FailureCase>;

// The failures of the busy wait after a command: the `failing_poll`-th busy poll of the run fails
// on the bus, or the device stays busy through the whole poll budget after the
// `busy_occurrence`-th command `opcode`.
FailureCases WaitFailures(const std::string& step, uint64_t failing_poll, uint8_t opcode,
                          uint64_t busy_occurrence) {
  return {{step + "_poll_fails", FailTransfer(op::kBusy, failing_poll), ERR_CHECK_READY,
           {"Fail to check device busy"}},
          {step + "_timeout", BusyForPollBudget(opcode, busy_occurrence), ERR_TIMEOUT,
           {"Timeout in waitting device ready..."}}};
}

// The failures of the result check after the first command `opcode`: the `status_read`-th status
// read of the run fails on the bus, or the status shows the fail flag.
FailureCases ResultFailures(const std::string& step, uint8_t opcode, uint64_t status_read) {
  return {{step + "_result_read_fails", FailTransfer(op::kStatus, status_read), ERR_CHECK_RESULT,
           {"Fail to check command result"}},
          {step + "_result_fail", StatusFrom(sim::status::kFail, opcode, 1), ERR_RESULT_FAIL,
           {"The result of command is fail"}}};
}

FailureCases Joined(std::initializer_list<FailureCases> groups) {
  FailureCases joined;
  for (const FailureCases& group : groups) joined.insert(joined.end(), group.begin(), group.end());
  return joined;
}

// The failures of one phase of the update: whether the clean-up follows them, and the line that
// the phase adds after each failure's own lines (none: "").
FailureCases Phase(bool clean_up, const std::string& phase_line,
                   std::initializer_list<FailureCases> groups) {
  FailureCases phase = Joined(groups);
  for (FailureCase& c : phase) {
    c.clean_up = clean_up;
    if (!phase_line.empty()) c.isp_lines.push_back(phase_line);
  }
  return phase;
}

const FailureCases& EveryFailingStep() {
  static const FailureCases cases = Joined({
    // ---- Checks, transparent mode and erase: returned at once ------------------------------
    Phase(false, "", {
      {{"device_id_read_fails", FailTransfer(op::kDeviceId, 1), ERR_CHECK_DEVICE_ID,
        {"Fail to check device ID match"}},
       {"device_id_one_bit_off", [](Config& c, Faults&) { c.device_id = 0x012BB042; },
        ERR_DEVICE_ID_MISMATCH, {"Device ID doesn't match"}},
       {"key_read_fails", FailTransfer(op::kStatus, kStatusKey), ERR_CHECK_PASSWORD,
        {"Fail to check password protect"}},
       {"key_protected", [](Config& c, Faults&) { c.key_protection = true; }, ERR_KEY_PROTECTED,
        {"Device has key protection"}},
       {"transparent_fails", FailTransfer(op::kTransparent, 1), ERR_ENABLE_TRANSPARENT,
        {"Fail to enable transparent mode"}}},
      WaitFailures("transparent", kPollAfterTransparent, op::kTransparent, 1),
      ResultFailures("transparent", op::kTransparent, kStatusAfterTransparent),
      {{"otp_read_fails", FailTransfer(op::kStatus, kStatusOtp), ERR_CHECK_OTP,
        {"Fail to check enable OTP"}},
       {"otp_enabled", [](Config& c, Faults&) { c.otp = true; }, ERR_OTP_ENABLED,
        {"Device is enable OTP"}},
       {"second_key_read_fails", FailTransfer(op::kStatus, kStatusKeyAgain), ERR_CHECK_PASSWORD,
        {"Fail to check password protect"}},
       {"key_protected_after_transparent",
        StatusFrom(sim::status::kKeyProtection, op::kTransparent, 1), ERR_KEY_PROTECTED,
        {"Device has key protection"}},
       {"feabits_read_fails", FailTransfer(op::kFeabits, 1), ERR_VERIFY_FEABITS,
        {"Fail to read FEABITS", "Fail to verify FEABITS"}},
       {"feabits_differ", [](Config& c, Faults&) { c.feabits ^= 0x0002; }, ERR_FEABITS_MISMATCH,
        {"FEABITS doesn't match"}},
       {"erase_fails", FailTransfer(op::kErase, 1), ERR_ERASE, {"Fail to erase CF and UFM"}}},
      WaitFailures("erase", kPollAfterErase, op::kErase, 1),
      ResultFailures("erase", op::kErase, kStatusAfterErase),
    }),
    // ---- Programming and verification, DONE and refresh: the clean-up follows --------------
    Phase(true, "Fail to program configuration flash", {
      {{"cf_address_reset_fails", FailTransfer(op::kResetCf, 1), ERR_RESET_CF_ADDRESS,
        {"Fail to reset configuration flash address"}},
       {"cf_row_refused", FailTransfer(op::kProgramPage, 100), ERR_PROGRAM_CF_PAGE,
        {"Fail to program page"}}},
      WaitFailures("cf_row", PollAfterCfRow(99), op::kProgramPage, ISP_CF_ROW_COUNT),
    }),
    Phase(true, "", {
      {{"usercode_program_fails", FailTransfer(op::kProgramUsercode, 1), ERR_PROGRAM_USERCODE,
        {"Fail to program USERCODE"}}},
      WaitFailures("usercode", kPollAfterUsercode, op::kProgramUsercode, 1),
      ResultFailures("usercode", op::kProgramUsercode, kStatusAfterUsercode),
      {{"usercode_read_fails", FailTransfer(op::kReadUsercode, 1), ERR_READ_USERCODE,
        {"Fail to read USERCODE", "Fail to verify USERCODE"}},
       {"usercode_mismatch", [](Config&, Faults& f) { f.corrupt_usercode = true; },
        ERR_USERCODE_MISMATCH, {"USERCODE doesn't match"}}},
    }),
    Phase(true, "Fail to verify CF", {
      {{"cf_verify_address_reset_fails", FailTransfer(op::kResetCf, 2), ERR_RESET_CF_ADDRESS,
        {"Fail to reset configuration flash address"}},
       {"cf_read_fails", FailTransfer(op::kReadPage, ISP_CF_ROW_COUNT), ERR_READ_CF_PAGE, {}}},
    }),
    Phase(true, "", {
      {{"cf_mismatch_in_row_0", [](Config&, Faults& f) { f.corrupt_cf_rows = {0}; },
        ERR_CF_MISMATCH, {"Fail to verify on in page 0", "CF doesn't match"}},
       {"cf_mismatch_in_row_1234", [](Config&, Faults& f) { f.corrupt_cf_rows = {1234}; },
        ERR_CF_MISMATCH, {"Fail to verify on in page 1234", "CF doesn't match"}},
       {"bypass_after_cf_fails", FailTransfer(op::kBypass, 1), ERR_BYPASS,
        {"Fail to bypass"}}},
    }),
    Phase(true, "Fail to program user flash", {
      {{"ufm_address_reset_fails", FailTransfer(op::kResetUfm, 1), ERR_RESET_UFM_ADDRESS,
        {"Fail to reset user flash address"}},
       {"ufm_row_refused", FailTransfer(op::kProgramPage, ISP_CF_ROW_COUNT + 1),
        ERR_PROGRAM_UFM_PAGE, {"Fail to program page"}}},
      WaitFailures("ufm_row", PollAfterUfmRow(ISP_UFM_ROW_COUNT - 1), op::kProgramPage,
                   ISP_CF_ROW_COUNT + 1),
    }),
    Phase(true, "Fail to verify UFM", {
      {{"ufm_verify_address_reset_fails", FailTransfer(op::kResetUfm, 2),
        ERR_RESET_UFM_ADDRESS, {"Fail to reset user flash address"}},
       {"ufm_read_fails", FailTransfer(op::kReadPage, ISP_CF_ROW_COUNT + 1),
        ERR_READ_UFM_PAGE, {}}},
    }),
    Phase(true, "", {
      {{"ufm_mismatch_in_last_row",
        [](Config&, Faults& f) { f.corrupt_ufm_rows = {ISP_UFM_ROW_COUNT - 1}; },
        ERR_UFM_MISMATCH, {"Fail to verify on in page 639", "UFM doesn't match"}},
       {"bypass_after_ufm_fails", FailTransfer(op::kBypass, 2), ERR_BYPASS,
        {"Fail to bypass"}},
       {"check_before_done_read_fails", FailTransfer(op::kStatus, kStatusBeforeDone),
        ERR_CHECK_RESULT, {"Fail to check command result"}},
       {"check_before_done_fail", StatusFrom(sim::status::kFail, op::kBypass, 2),
        ERR_RESULT_FAIL, {"The result of command befor programming DONE is fail"}}},
    }),
    Phase(true, "Fail to execute program done and refresh", {
      WaitFailures("done", kPollAfterDone, op::kProgramDone, 1),
      {{"done_flag_read_fails", FailTransfer(op::kStatus, kStatusDone), ERR_CHECK_DONE,
        {"Fail to check done flag"}},
       {"done_never_asserts", [](Config&, Faults& f) { f.done_never_asserts = true; },
        ERR_DONE_DEASSERTED, {"The done flag is deassert"}},
       {"done_command_lost", FailTransfer(op::kProgramDone, 1), ERR_DONE_DEASSERTED,
        {"The done flag is deassert"}},
       {"disable_fails", FailTransfer(op::kDisable, 1), ERR_DISABLE_INTERFACE,
        {"Fail to disable configuration interface"}},
       {"bypass_before_refresh_fails", FailTransfer(op::kBypass, 3), ERR_BYPASS,
        {"Fail to bypass"}}},
    }),
  });
  return cases;
}

class IspFullFailingStep : public IspFull, public testing::WithParamInterface<FailureCase> {};

TEST_P(IspFullFailingStep, ReturnsItsCodeWithOrWithoutTheCleanUp) {
  const FailureCase& c = GetParam();
  const Outcome outcome = RunArranged({c.arrange});
  EXPECT_EQ(outcome.result, c.result);
  EXPECT_EQ(DiagnosticLinesOf(outcome.err, "isp"), WithPrefix("isp", c.isp_lines));
  EXPECT_EQ(outcome.out, c.clean_up ? "Start clean up...\n" : "");
  if (c.clean_up) {
    // Erased again and refreshed: nothing half-programmed is left to run.
    EXPECT_EQ(device_->counters().Opcode(op::kErase), 2u);
    EXPECT_TRUE(Blank(*device_));
    EXPECT_FALSE(device_->state().transparent);
  } else {
    EXPECT_LE(device_->counters().Opcode(op::kErase), 1u);
    EXPECT_EQ(device_->counters().Opcode(op::kRefresh), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(EachStep, IspFullFailingStep, testing::ValuesIn(EveryFailingStep()),
                         case_name::FromNameMember());

// A failure inside the clean-up. Every case fails first at the address reset before programming
// (ERR_RESET_CF_ADDRESS).
struct CleanUpFailureCase {
  const char* name;
  Arrange arrange;
  std::string isp_line;  // of the failing clean-up step, between the failed step's lines and
                         // "Fail to clean up"
};

void PrintTo(const CleanUpFailureCase& c, std::ostream* os) { *os << c.name; }

class IspFullCleanUpFailure : public IspFull,
                              public testing::WithParamInterface<CleanUpFailureCase> {};

TEST_P(IspFullCleanUpFailure, KeepsTheCodeOfTheFailedStep) {
  const CleanUpFailureCase& c = GetParam();
  const Outcome outcome = RunArranged({FailTransfer(op::kResetCf, 1), c.arrange});
  EXPECT_EQ(outcome.result, ERR_RESET_CF_ADDRESS);
  EXPECT_EQ(DiagnosticLinesOf(outcome.err, "isp"),
            WithPrefix("isp", {"Fail to reset configuration flash address",
                               "Fail to program configuration flash", c.isp_line,
                               "Fail to clean up"}));
  EXPECT_EQ(outcome.out, "Start clean up...\n");
}

INSTANTIATE_TEST_SUITE_P(
    EachFailure, IspFullCleanUpFailure,
    testing::Values(
        CleanUpFailureCase{"erase_fails", FailTransfer(op::kErase, 2), "Fail to erase CF and UFM"},
        CleanUpFailureCase{"wait_times_out", BusyForPollBudget(op::kErase, 2),
                           "Timeout in waitting device ready..."},
        CleanUpFailureCase{"poll_fails", FailTransfer(op::kBusy, kPollAfterErase + 1),
                           "Fail to check device busy"},
        CleanUpFailureCase{"refresh_fails", FailTransfer(op::kRefresh, 1), "Fail to refresh"}),
    case_name::FromNameMember());

// The poll budget itself, and the waits between polls, are the readiness wait's (see
// Readiness.WaitGivesUpAfter15000BusyPolls); here only what the sequence makes of its answers.
TEST_F(IspFull, DeviceBusyForEverAfterTheEraseTimesOutWithoutProgramming) {
  const Outcome outcome = RunArranged(
      {[](Config&, Faults& f) { f.busy.push_back({op::kErase, 1, sim::kForever}); }});
  EXPECT_EQ(outcome.result, ERR_TIMEOUT);
  EXPECT_EQ(outcome.out, "");  // before programming: no clean-up
  EXPECT_EQ(device_->counters().Opcode(op::kProgramPage), 0u);
}

TEST_F(IspFull, DeviceBusyJustWithinTheBudgetIsWaitedOut) {
  const Outcome outcome = RunArranged(
      {[](Config&, Faults& f) { f.busy.push_back({op::kProgramUsercode, 1, kPollBudget - 1}); }});
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.err, "");
}

// What the refresh phase does on various devices, judged by its notices, lines and delays.
struct RefreshCase {
  const char* name;
  Arrange arrange;
  int result;
  std::string out;
  Lines isp_lines;
  Delays refresh_delays;  // every delay after the verification pause of the UFM
};

void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }

class IspFullRefresh : public IspFull, public testing::WithParamInterface<RefreshCase> {};

TEST_P(IspFullRefresh, Retries) {
  const RefreshCase& c = GetParam();
  const Outcome outcome = RunArranged({c.arrange});
  EXPECT_EQ(outcome.result, c.result);
  EXPECT_EQ(outcome.out, c.out);
  EXPECT_EQ(DiagnosticLinesOf(outcome.err, "isp"), WithPrefix("isp", c.isp_lines));
  // The delays up to the pause before verifying the UFM are those of every good run.
  const Delays& all = virtual_clock::Delays();
  constexpr size_t kDelaysBeforeRefresh = 3 + ISP_CF_ROW_COUNT + 3 + ISP_UFM_ROW_COUNT + 1;
  ASSERT_GE(all.size(), kDelaysBeforeRefresh);
  EXPECT_EQ(Delays(all.begin() + kDelaysBeforeRefresh, all.end()), c.refresh_delays);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, IspFullRefresh,
    testing::Values(
        RefreshCase{"first_attempt", nullptr, 0, "", {}, {kSecond, kSecond, kSecond}},
        RefreshCase{"third_attempt", [](Config&, Faults& f) { f.refresh_succeeds_from = 3; }, 0,
                    "Retry refresh. Retry count is 1.\nRetry refresh. Retry count is 2.\n",
                    {"Refresh is failed", "Refresh is failed"}, Delays(7, kSecond)},
        RefreshCase{"refresh_command_fails_once", FailTransfer(op::kRefresh, 1), 0,
                    "Retry refresh. Retry count is 1.\n", {"Fail to refresh"}, Delays(4, kSecond)},
        RefreshCase{"refresh_check_fails_once", FailTransfer(op::kStatus, kStatusRefresh), 0,
                    "Retry refresh. Retry count is 1.\n", {"Fail to check refresh is successful"},
                    Delays(6, kSecond)},
        RefreshCase{"final_bypass_fails", FailTransfer(op::kBypass, 4), 0, "", {"Fail to bypass"},
                    {kSecond, kSecond, kSecond}},
        RefreshCase{"never", [](Config&, Faults& f) { f.refresh_succeeds_from = 0; }, ERR_REFRESH,
                    "Retry refresh. Retry count is 1.\nRetry refresh. Retry count is 2.\n"
                    "Retry refresh. Retry count is 3.\nRetry refresh. Retry count is 4.\n"
                    "Start clean up...\n",
                    {"Refresh is failed", "Refresh is failed", "Refresh is failed",
                     "Refresh is failed", "Refresh is failed",
                     "Fail to execute program done and refresh"},
                    [] {
                      Delays d(10, kSecond);  // five attempts of 1 s inside Refresh and 1 s after
                      d.insert(d.end(), {10000, kSecond});  // clean-up: erase, then its refresh
                      return d;
                    }()}),
    case_name::FromNameMember());

TEST_F(IspFull, LostDoneCommandIsJudgedByTheDoneFlag) {
  // The DONE command fails on the bus, yet the device reports the done flag from then on (the
  // flag is forced in the status register from the last bypass before DONE): the update goes on.
  const Outcome outcome = RunArranged(
      {FailTransfer(op::kProgramDone, 1), StatusFrom(sim::status::kDone, op::kBypass, 2)});
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(DiagnosticLines(outcome.err), Lines{"cpld: I2C bus IO error, code: 0xfffffffb"});
  EXPECT_EQ(device_->counters().Opcode(op::kDisable), 1u);
  EXPECT_EQ(device_->counters().Opcode(op::kRefresh), 1u);
}

struct FeabitsCase {
  uint16_t device;
  uint16_t image;
  int result;
};

std::string FeabitsText(const FeabitsCase& c, const char* format) {
  char text[32];
  std::snprintf(text, sizeof(text), format, c.device, c.image);
  return text;
}

void PrintTo(const FeabitsCase& c, std::ostream* os) {
  *os << FeabitsText(c, "device %04X, image %04X");
}

std::string FeabitsCaseName(const testing::TestParamInfo<FeabitsCase>& info) {
  return FeabitsText(info.param, "device_%04X_image_%04X");
}

std::vector<FeabitsCase> FeabitsCases() {
  std::vector<FeabitsCase> cases = {
      {0x000D, 0x0000, 0},  // bits 0, 2 and 3 are not compared
      {0x0000, 0x000D, 0},
      {0xFFFF, 0xFFF2, 0},
      {0x0002, 0x0000, ERR_FEABITS_MISMATCH},
      {0x0010, 0x0000, ERR_FEABITS_MISMATCH},
      {0x8000, 0x0000, ERR_FEABITS_MISMATCH},
      {0x0000, 0x0002, ERR_FEABITS_MISMATCH},
  };
  // Each bit alone on the device: every bit but 0, 2 and 3 is compared.
  for (int bit = 0; bit < 16; ++bit) {
    const FeabitsCase c{static_cast<uint16_t>(1u << bit), 0x0000,
                        bit == 0 || bit == 2 || bit == 3 ? 0 : ERR_FEABITS_MISMATCH};
    const bool listed = std::any_of(cases.begin(), cases.end(), [&c](const FeabitsCase& other) {
      return other.device == c.device && other.image == c.image;
    });
    if (!listed) cases.push_back(c);
  }
  return cases;
}

class IspFullFeabits : public IspFull, public testing::WithParamInterface<FeabitsCase> {};

TEST_P(IspFullFeabits, AreComparedUnderTheMaskFFF2) {
  const FeabitsCase& c = GetParam();
  image_->feabits = c.image;
  EXPECT_EQ(RunArranged({[&c](Config& config, Faults&) { config.feabits = c.device; }}).result,
            c.result);
  EXPECT_EQ(device_->counters().Opcode(op::kErase), c.result == 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Values, IspFullFeabits, testing::ValuesIn(FeabitsCases()),
                         FeabitsCaseName);

struct ProgressCase {
  const char* name;
  Arrange arrange;
  uint32_t steps;
  const char* shown;  // the file after the run
};

void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class IspFullProgress : public IspFull, public testing::WithParamInterface<ProgressCase> {};

TEST_P(IspFullProgress, CountsOnlyRowsThatWereProgrammedOrVerified) {
  const ProgressCase& c = GetParam();
  WriteFile(progress_path_, "start");
  RunArranged({c.arrange});
  // No step taken: the file is untouched (ISPFull writes no 0 of its own).
  EXPECT_EQ(FileText(progress_path_), c.steps == 0 ? "start" : c.shown);
  ExpectStepsTaken(c.steps);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, IspFullProgress,
    testing::Values(
        ProgressCase{"before_programming", FailTransfer(op::kResetCf, 1), 0, "0"},
        ProgressCase{"cf_row_100_refused", FailTransfer(op::kProgramPage, 101), 100, "1"},
        ProgressCase{"cf_mismatch_in_row_0", [](Config&, Faults& f) { f.corrupt_cf_rows = {0}; },
                     3198, "41"},
        ProgressCase{"ufm_mismatch_in_last_row",
                     [](Config&, Faults& f) { f.corrupt_ufm_rows = {ISP_UFM_ROW_COUNT - 1}; }, 7675,
                     "99"},
        ProgressCase{"done_never_asserts", [](Config&, Faults& f) { f.done_never_asserts = true; },
                     7676, "99"}),
    case_name::FromNameMember());

TEST_F(IspFull, UnwritableProgressFileIsReportedAtEveryStepAndIgnored) {
  sim::Device device(GoodDevice());
  const std::string unwritable = dir_.File("no_such_dir/progress");
  const Outcome outcome = Run(&device, unwritable.c_str());
  EXPECT_EQ(outcome.result, 0);
  Lines expected;
  for (int step = 0; step < 7676; ++step) {
    expected.push_back("upgrade_progress: Fail to upgrade progress");
    expected.push_back("isp: Fail to update progress");
  }
  EXPECT_EQ(DiagnosticLines(outcome.err), expected);
  EXPECT_TRUE(sim::Compare(device.state(), *image_).Matches());
}

}  // namespace
