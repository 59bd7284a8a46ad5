// Decoding the status register into yes/no answers, with the reports that go with them.
#include <gtest/gtest.h>

#include <string>

#include "case_name.h"
#include "fake_i2c.h"
#include "fusekit.h"
#include "output_capture.h"

namespace {

using Decoder = int (*)(uint8_t*);

struct DecoderCase {
  const char* name;
  Decoder decode;
  std::vector<uint8_t> status;  // as the device sends it, most significant byte first
  uint8_t answer;
  const char* report;  // nullptr: silent
};

void PrintTo(const DecoderCase& c, std::ostream* os) { *os << c.name; }

class StatusDecoders : public testing::TestWithParam<DecoderCase> {};

TEST_P(StatusDecoders, AnswerAndReport) {
  const DecoderCase& c = GetParam();
  InitCPLDDevice(5, 0x40);
  fake_i2c::Reset();
  fake_i2c::Queue({4, c.status});
  uint8_t answer = 0xEE;
  output_capture::StartStderr();
  EXPECT_EQ(c.decode(&answer), 0);
  const auto lines = output_capture::DiagnosticTexts(output_capture::TakeStderr(), "cpld");
  EXPECT_EQ(answer, c.answer);
  if (c.report == nullptr) {
    EXPECT_TRUE(lines.empty());
  } else {
    EXPECT_EQ(lines, std::vector<std::string>{c.report});
  }
  ASSERT_EQ(fake_i2c::Log().size(), 1u);
  EXPECT_EQ(fake_i2c::Log()[0].written, (std::vector<uint8_t>{0x3C, 0, 0, 0}));
}

// Status bytes as sent: busy 0x10, fail 0x20 and done 0x01 in the third byte; key 0x20 and OTP
// 0x40 in the fourth; OTP 0x02 and refresh error bit 23 (0x80) in the second; refresh error bits
// 24 and 25 (0x01, 0x02) in the first. Each decoder has a case for every combination of the flags
// it looks at.
const DecoderCase kCases[] = {
    // IsFail: busy counts as failed and is reported, whatever the fail flag says.
    {"fail_busy", IsFail, {0, 0, 0x10, 0}, 1, "Busy flag is assert when check fail flag"},
    {"fail_busy_and_fail", IsFail, {0, 0, 0x30, 0}, 1, "Busy flag is assert when check fail flag"},
    {"fail_fail", IsFail, {0, 0, 0x20, 0}, 1, nullptr},
    {"fail_clear", IsFail, {0, 0, 0, 0}, 0, nullptr},
    {"fail_other_bits", IsFail, {0xFF, 0xFF, 0xCF, 0xFF}, 0, nullptr},
    // HasPasswordProtected: bit 5.
    {"key_set", HasPasswordProtected, {0, 0, 0, 0x20}, 1, nullptr},
    {"key_clear", HasPasswordProtected, {0xFF, 0xFF, 0xFF, 0xDF}, 0, nullptr},
    // IsEnableOTP: bit 6 or bit 17.
    {"otp_bit17", IsEnableOTP, {0, 0x02, 0, 0}, 1, nullptr},
    {"otp_bit6", IsEnableOTP, {0, 0, 0, 0x40}, 1, nullptr},
    {"otp_both", IsEnableOTP, {0, 0x02, 0, 0x40}, 1, nullptr},
    {"otp_clear", IsEnableOTP, {0, 0, 0, 0x20}, 0, nullptr},
    {"otp_other_bits", IsEnableOTP, {0xFF, 0xFD, 0xFF, 0xBF}, 0, nullptr},
    // IsDone: done only while neither busy nor fail; busy is reported before fail.
    {"done_busy", IsDone, {0, 0, 0x10, 0}, 0, "Busy flag is assert when check done flag"},
    {"done_busy_and_done", IsDone, {0, 0, 0x11, 0}, 0, "Busy flag is assert when check done flag"},
    {"done_busy_and_fail", IsDone, {0, 0, 0x30, 0}, 0, "Busy flag is assert when check done flag"},
    {"done_busy_fail_and_done", IsDone, {0, 0, 0x31, 0}, 0,
     "Busy flag is assert when check done flag"},
    {"done_fail", IsDone, {0, 0, 0x20, 0}, 0, "Fail flag is assert when check done flag"},
    {"done_fail_and_done", IsDone, {0, 0, 0x21, 0}, 0, "Fail flag is assert when check done flag"},
    {"done_set", IsDone, {0, 0, 0x01, 0}, 1, nullptr},
    {"done_clear", IsDone, {0, 0, 0, 0}, 0, nullptr},
    {"done_other_bits", IsDone, {0xFF, 0xFF, 0xCF, 0xFF}, 1, nullptr},
    // IsRefreshSuccessful: done, not busy, refresh error field (bits 23-25) zero; busy is reported
    // before a clear done flag, an error in the field is not reported; fail is ignored.
    {"refresh_busy", IsRefreshSuccessful, {0, 0, 0x10, 0}, 0,
     "Busy flag is assert when check refresh is successful"},
    {"refresh_busy_and_done", IsRefreshSuccessful, {0, 0, 0x11, 0}, 0,
     "Busy flag is assert when check refresh is successful"},
    {"refresh_busy_and_error", IsRefreshSuccessful, {0, 0x80, 0x10, 0}, 0,
     "Busy flag is assert when check refresh is successful"},
    {"refresh_busy_done_and_error", IsRefreshSuccessful, {0, 0x80, 0x11, 0}, 0,
     "Busy flag is assert when check refresh is successful"},
    {"refresh_not_done", IsRefreshSuccessful, {0, 0, 0, 0}, 0,
     "Done flag is deassert when check refresh is successful"},
    {"refresh_not_done_and_error", IsRefreshSuccessful, {0x03, 0x80, 0, 0}, 0,
     "Done flag is deassert when check refresh is successful"},
    {"refresh_not_done_and_fail", IsRefreshSuccessful, {0, 0, 0x20, 0}, 0,
     "Done flag is deassert when check refresh is successful"},
    {"refresh_done", IsRefreshSuccessful, {0, 0, 0x01, 0}, 1, nullptr},
    {"refresh_fail_and_done", IsRefreshSuccessful, {0, 0, 0x21, 0}, 1, nullptr},
    {"refresh_error_bit23", IsRefreshSuccessful, {0, 0x80, 0x01, 0}, 0, nullptr},
    {"refresh_error_bit24", IsRefreshSuccessful, {0x01, 0, 0x01, 0}, 0, nullptr},
    {"refresh_error_bit25", IsRefreshSuccessful, {0x02, 0, 0x01, 0}, 0, nullptr},
    {"refresh_bit22_outside_field", IsRefreshSuccessful, {0, 0x40, 0x01, 0}, 1, nullptr},
    {"refresh_bit26_outside_field", IsRefreshSuccessful, {0x04, 0, 0x01, 0}, 1, nullptr},
    {"refresh_other_bits", IsRefreshSuccessful, {0xFC, 0x7F, 0xEF, 0xFF}, 1, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Table, StatusDecoders, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DecoderCase>& info) {
                           return std::string(info.param.name);
                         });

struct FailedReadCase {
  const char* name;
  Decoder decode;
  uint8_t left;  // the answer after the failed read; the caller preset 0x5A
};

void PrintTo(const FailedReadCase& c, std::ostream* os) { *os << c.name; }

class StatusDecodersFailedRead : public testing::TestWithParam<FailedReadCase> {};

TEST_P(StatusDecodersFailedRead, PresetAnswerStaysAndTwoLinesAreWritten) {
  const FailedReadCase& c = GetParam();
  InitCPLDDevice(5, 0x40);
  fake_i2c::Reset();
  fake_i2c::Queue({-121, {0, 0, 0, 0}});
  uint8_t answer = 0x5A;
  output_capture::StartStderr();
  EXPECT_EQ(c.decode(&answer), -121);
  EXPECT_EQ(output_capture::DiagnosticTexts(output_capture::TakeStderr(), "cpld"),
            (std::vector<std::string>{"I2C bus IO error, code: 0xffffff87",
                                      "Fail to read status register"}));
  EXPECT_EQ(answer, c.left);
}

INSTANTIATE_TEST_SUITE_P(EachDecoder, StatusDecodersFailedRead,
                         testing::Values(FailedReadCase{"IsFail", IsFail, 1},
                                         FailedReadCase{"IsEnableOTP", IsEnableOTP, 1},
                                         FailedReadCase{"IsDone", IsDone, 0},
                                         FailedReadCase{"IsRefreshSuccessful",
                                                        IsRefreshSuccessful, 0},
                                         // Untouched: still the caller's 0x5A.
                                         FailedReadCase{"HasPasswordProtected",
                                                        HasPasswordProtected, 0x5A}),
                         case_name::FromNameMember());

}  // namespace
