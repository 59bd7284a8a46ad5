// Waiting for the device and checking command outcomes, on a scripted bus: the exact number of
// polls and sleeps, the timeout flag and the result each outcome turns into.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "case_name.h"
#include "fake_i2c.h"
#include "fusekit.h"
#include "isp_internal.h"
#include "output_capture.h"
#include "virtual_clock.h"

namespace {

using output_capture::DiagnosticLines;
using output_capture::DiagnosticLinesOf;

using Lines = std::vector<std::string>;
using Delays = std::vector<uint64_t>;

// The wait polls at most this many times. A device that stays busy therefore costs 15000 polls and
// 15000 sleeps of 1000 us each before the timeout.
constexpr int kPollBudget = 15000;
// A one-byte answer with its top bit set, which the wait takes as busy.
const fake_i2c::Reply kBusy{1, {0x80}};
const fake_i2c::Reply kReady{1, {0x7F}};  // every bit but the busy bit
// The bus error that a failed poll passes back. Printed as an unsigned 32-bit hex value, it
// appears as 0xffffff87 in the diagnostics.
const fake_i2c::Reply kBusFailure{-121, {}};
// Four zero status bytes. Neither the fail bit (0x20) nor the busy bit (0x10) of the third byte is
// set, as the fail_flag and busy_flag cases show.
const fake_i2c::Reply kStatusClear{4, {0, 0, 0, 0}};

class Readiness : public testing::Test {
 protected:
  void SetUp() override {
    InitCPLDDevice(5, 0x40);
    // Resetting the bus and clock after InitCPLDDevice means the logged transfers and recorded
    // delays counted in each test are only the test's own.
    fake_i2c::Reset();
    virtual_clock::Reset();
  }
  static void QueueBusy(int times) {
    for (int i = 0; i < times; ++i) fake_i2c::Queue(kBusy);
  }
  // Every transfer must be a busy poll, F0 00 00 00 reading one byte.
  static void ExpectOnlyPolls(size_t count) {
    // ASSERT ends the helper at once, so the loop never walks a log of the wrong length.
    ASSERT_EQ(fake_i2c::Log().size(), count);
    for (const fake_i2c::Transfer& transfer : fake_i2c::Log()) {
      ASSERT_EQ(transfer.written, (std::vector<uint8_t>{0xF0, 0, 0, 0}));
      ASSERT_EQ(transfer.read_length, 1);
    }
  }
};

class ReadinessWait : public Readiness, public testing::WithParamInterface<int> {};

TEST_P(ReadinessWait, PollsUntilReadySleeping1msAfterEachBusyAnswer) {
  const int busy_answers = GetParam();
  QueueBusy(busy_answers);
  fake_i2c::Queue(kReady);
  // The flag starts at 1, so the check below shows the wait clears it on success rather than
  // leaving it untouched.
  uint8_t timeout = 1;
  output_capture::StartStderr();
  EXPECT_EQ(WaitDeviceReady(&timeout), 0);
  EXPECT_EQ(output_capture::TakeStderr(), "");
  EXPECT_EQ(timeout, 0);
  ExpectOnlyPolls(busy_answers + 1);
  // There is one 1000 us sleep per busy answer and none after the ready answer. For example, 3
  // busy answers give the delays {1000, 1000, 1000}.
  EXPECT_EQ(virtual_clock::Delays(), Delays(busy_answers, 1000));
}

// With kPollBudget - 1 busy answers, the ready answer falls on the last poll the budget allows.
INSTANTIATE_TEST_SUITE_P(BusyAnswers, ReadinessWait, testing::Values(0, 1, 3, kPollBudget - 1),
                         [](const testing::TestParamInfo<int>& info) {
                           return "busy_" + std::to_string(info.param) + "_times";
                         });

TEST_F(Readiness, WaitGivesUpAfter15000BusyPolls) {
  QueueBusy(kPollBudget);
  fake_i2c::Queue(kReady);  // never asked for
  // The flag starts at 0 to show the wait sets it. The call still returns 0, so only the flag
  // tells a timeout from success.
  uint8_t timeout = 0;
  output_capture::StartStderr();
  EXPECT_EQ(WaitDeviceReady(&timeout), 0);
  EXPECT_EQ(DiagnosticLines(output_capture::TakeStderr()),
            Lines{"isp: Timeout in waitting device ready..."});
  EXPECT_EQ(timeout, 1);
  ExpectOnlyPolls(kPollBudget);
  // The last busy answer is still followed by a sleep, so there are as many sleeps as polls.
  EXPECT_EQ(virtual_clock::Delays(), Delays(kPollBudget, 1000));
}

TEST_F(Readiness, WaitEndsAtOnceWithTheBusErrorOfAFailedPoll) {
  QueueBusy(2);
  fake_i2c::Queue(kBusFailure);
  uint8_t timeout = 1;
  output_capture::StartStderr();
  // The bus error is returned as it is and the flag is cleared. Only the two busy answers before
  // the failure were followed by sleeps.
  EXPECT_EQ(WaitDeviceReady(&timeout), -121);
  EXPECT_EQ(DiagnosticLines(output_capture::TakeStderr()),
            (Lines{"cpld: I2C bus IO error, code: 0xffffff87", "isp: Fail to check device busy"}));
  EXPECT_EQ(timeout, 0);
  ExpectOnlyPolls(3);
  EXPECT_EQ(virtual_clock::Delays(), Delays(2, 1000));
}

// WaitAndCheckResult: the outcome of the wait and of the fail flag, as result and lines.
struct CheckCase {
  const char* name;
  std::vector<fake_i2c::Reply> replies;  // after `busy_answers` busy polls
  int busy_answers;
  int result;
  Lines lines;
};

// gtest prints a test parameter through PrintTo. Printing only the name keeps the parameterised
// test names and failure messages readable.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class ReadinessCheck : public Readiness, public testing::WithParamInterface<CheckCase> {};

TEST_P(ReadinessCheck, TurnsEachOutcomeIntoItsCode) {
  const CheckCase& c = GetParam();
  QueueBusy(c.busy_answers);
  for (const fake_i2c::Reply& reply : c.replies) fake_i2c::Queue(reply);
  output_capture::StartStderr();
  EXPECT_EQ(WaitAndCheckResult(), c.result);
  EXPECT_EQ(DiagnosticLines(output_capture::TakeStderr()), c.lines);
  // Only busy answers cause sleeps. The status read after the ready answer adds none.
  EXPECT_EQ(virtual_clock::Delays(), Delays(c.busy_answers, 1000));
}

// Each case queues, after its busy answers, a ready answer and a four-byte status read. In
// other_status_bits_ignored, 0xCF in the third byte clears only 0x20 and 0x10, so every other bit
// set still counts as success.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ReadinessCheck,
    testing::Values(
        CheckCase{"ready_and_clear", {kReady, kStatusClear}, 2, 0, {}},
        CheckCase{"other_status_bits_ignored", {kReady, {4, {0xFF, 0xFF, 0xCF, 0xFF}}}, 0, 0, {}},
        CheckCase{"poll_fails", {kBusFailure}, 1, ERR_CHECK_READY,
                  {"cpld: I2C bus IO error, code: 0xffffff87", "isp: Fail to check device busy"}},
        CheckCase{"timeout", {}, kPollBudget, ERR_TIMEOUT,
                  {"isp: Timeout in waitting device ready..."}},
        CheckCase{"status_read_fails", {kReady, {-5, {}}}, 0, ERR_CHECK_RESULT,
                  {"cpld: I2C bus IO error, code: 0xfffffffb", "cpld: Fail to read status register",
                   "isp: Fail to check command result"}},
        CheckCase{"fail_flag", {kReady, {4, {0, 0, 0x20, 0}}}, 0, ERR_RESULT_FAIL,
                  {"isp: The result of command is fail"}},
        CheckCase{"busy_flag", {kReady, {4, {0, 0, 0x10, 0}}}, 0, ERR_RESULT_FAIL,
                  {"cpld: Busy flag is assert when check fail flag",
                   "isp: The result of command is fail"}}),
    case_name::FromNameMember());

// The row goes out as one write of 0x70 00 00 00 followed by the row bytes. A 200 us sleep comes
// next, then busy polls as in WaitDeviceReady.
TEST_F(Readiness, ProgramPageSendsTheRowWaits200usThenPolls) {
  uint8_t row[ISP_ROW_SIZE];
  for (int i = 0; i < ISP_ROW_SIZE; ++i) row[i] = static_cast<uint8_t>(0xA0 + i);
  fake_i2c::Queue({20, {}});
  QueueBusy(2);
  fake_i2c::Queue(kReady);
  EXPECT_EQ(ProgramPageAndWait(row), 0);
  // One row write plus three polls: two busy answers and the ready one.
  ASSERT_EQ(fake_i2c::Log().size(), 4u);
  std::vector<uint8_t> command = {0x70, 0, 0, 0};
  command.insert(command.end(), row, row + ISP_ROW_SIZE);
  EXPECT_EQ(fake_i2c::Log()[0].call, fake_i2c::Call::kWrite);
  EXPECT_EQ(fake_i2c::Log()[0].written, command);
  EXPECT_EQ(fake_i2c::Log()[3].written, (std::vector<uint8_t>{0xF0, 0, 0, 0}));
  // 200 us after the row write, then 1000 us after each of the two busy answers.
  EXPECT_EQ(virtual_clock::Delays(), (Delays{200, 1000, 1000}));
}

struct ProgramPageCase {
  const char* name;
  std::vector<fake_i2c::Reply> replies;  // the row command first
  int busy_answers;                      // after the row command's reply
  int result;
  Lines isp_lines;
  size_t transfers;
  Delays delays;
};

void PrintTo(const ProgramPageCase& c, std::ostream* os) { *os << c.name; }

class ReadinessProgramPage : public Readiness,
                             public testing::WithParamInterface<ProgramPageCase> {};

TEST_P(ReadinessProgramPage, Fails) {
  const ProgramPageCase& c = GetParam();
  // The row's contents play no part in these failures, so a zeroed row is enough.
  const uint8_t row[ISP_ROW_SIZE] = {};
  for (const fake_i2c::Reply& reply : c.replies) fake_i2c::Queue(reply);
  QueueBusy(c.busy_answers);
  output_capture::StartStderr();
  EXPECT_EQ(ProgramPageAndWait(row), c.result);
  // Only the isp lines are compared, so the cpld bus-error line of poll_fails does not appear in
  // isp_lines.
  EXPECT_EQ(DiagnosticLinesOf(output_capture::TakeStderr(), "isp"), c.isp_lines);
  EXPECT_EQ(fake_i2c::Log().size(), c.transfers);
  EXPECT_EQ(virtual_clock::Delays(), c.delays);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ReadinessProgramPage,
    testing::Values(
        // The row itself is refused: no sleep and no poll.
        ProgramPageCase{"row_refused", {kBusFailure}, 0, ERR_PROGRAM_PAGE,
                        {"isp: Fail to program page"}, 1, {}},
        // Sent, but the device never gets ready: a timeout, not a failed row.
        ProgramPageCase{"never_ready", {{20, {}}}, kPollBudget, ERR_TIMEOUT,
                        {"isp: Timeout in waitting device ready..."}, 1 + kPollBudget,
                        [] {
                          // 200 us after the row write, then one 1000 us sleep per busy poll. This
                          // matches the 1 + kPollBudget transfers expected for this case.
                          Delays d{200};
                          d.insert(d.end(), kPollBudget, 1000);
                          return d;
                        }()},
        ProgramPageCase{"poll_fails", {{20, {}}, kBusy, kBusFailure}, 0, ERR_CHECK_READY,
                        {"isp: Fail to check device busy"}, 3, {200, 1000}}),
    case_name::FromNameMember());

}  // namespace
