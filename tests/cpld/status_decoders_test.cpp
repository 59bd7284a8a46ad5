// Decoding the status register into yes/no answers, with the reports that go with them.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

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

using Lines = std::vector<std::string>;

// What a decoder did: its result, the answer it left and its diagnostics.
struct Decoded {
  int result;
  uint8_t answer;
  Lines lines;
};

// Runs `decode` with the answer preset to `preset` and the status read answered by `reply`.
Decoded Decode(Decoder decode, const fake_i2c::Reply& reply, uint8_t preset) {
  InitCPLDDevice(5, 0x40);
  fake_i2c::Reset();
  fake_i2c::Queue(reply);
  uint8_t answer = preset;
  output_capture::StartStderr();
  const int result = decode(&answer);
  return {result, answer, output_capture::DiagnosticTexts(output_capture::TakeStderr(), "cpld")};
}

class StatusDecoders : public testing::TestWithParam<DecoderCase> {};

TEST_P(StatusDecoders, AnswerAndReport) {
  const DecoderCase& c = GetParam();
  const Decoded decoded = Decode(c.decode, {4, c.status}, 0xEE);
  EXPECT_EQ(decoded.result, 0);
  EXPECT_EQ(decoded.answer, c.answer);
  EXPECT_EQ(decoded.lines, c.report == nullptr ? Lines{} : Lines{c.report});
  ASSERT_EQ(fake_i2c::Log().size(), 1u);
  EXPECT_EQ(fake_i2c::Log()[0].written, (std::vector<uint8_t>{0x3C, 0, 0, 0}));
}

// Status bytes as sent: busy 0x10, fail 0x20 and done 0x01 in the third byte; key 0x20 and OTP
// 0x40 in the fourth; OTP 0x02 and refresh error bit 23 (0x80) in the second; refresh error bits
// 24 and 25 (0x01, 0x02) in the first. Each decoder has a case for every combination of the flags
// it looks at, grouped by the answer and report they give.
std::vector<DecoderCase> Cases() {
  std::vector<DecoderCase> cases;
  using Named = std::pair<const char*, std::vector<uint8_t>>;
  // The statuses, each with the name of its case, for which `decode` gives `answer` and `report`.
  const auto gives = [&cases](Decoder decode, uint8_t answer, const char* report,
                              std::initializer_list<Named> statuses) {
    for (const auto& [name, status] : statuses) {
      cases.push_back({name, decode, status, answer, report});
    }
  };
  // IsFail: busy counts as failed and is reported, whatever the fail flag says.
  gives(IsFail, 1, "Busy flag is assert when check fail flag",
        {{"fail_busy", {0, 0, 0x10, 0}}, {"fail_busy_and_fail", {0, 0, 0x30, 0}}});
  gives(IsFail, 1, nullptr, {{"fail_fail", {0, 0, 0x20, 0}}});
  gives(IsFail, 0, nullptr,
        {{"fail_clear", {0, 0, 0, 0}}, {"fail_other_bits", {0xFF, 0xFF, 0xCF, 0xFF}}});
  // HasPasswordProtected: bit 5.
  gives(HasPasswordProtected, 1, nullptr, {{"key_set", {0, 0, 0, 0x20}}});
  gives(HasPasswordProtected, 0, nullptr, {{"key_clear", {0xFF, 0xFF, 0xFF, 0xDF}}});
  // IsEnableOTP: bit 6 or bit 17.
  gives(IsEnableOTP, 1, nullptr,
        {{"otp_bit17", {0, 0x02, 0, 0}}, {"otp_bit6", {0, 0, 0, 0x40}},
         {"otp_both", {0, 0x02, 0, 0x40}}});
  gives(IsEnableOTP, 0, nullptr,
        {{"otp_clear", {0, 0, 0, 0x20}}, {"otp_other_bits", {0xFF, 0xFD, 0xFF, 0xBF}}});
  // IsDone: done only while neither busy nor fail; busy is reported before fail.
  gives(IsDone, 0, "Busy flag is assert when check done flag",
        {{"done_busy", {0, 0, 0x10, 0}}, {"done_busy_and_done", {0, 0, 0x11, 0}},
         {"done_busy_and_fail", {0, 0, 0x30, 0}}, {"done_busy_fail_and_done", {0, 0, 0x31, 0}}});
  gives(IsDone, 0, "Fail flag is assert when check done flag",
        {{"done_fail", {0, 0, 0x20, 0}}, {"done_fail_and_done", {0, 0, 0x21, 0}}});
  gives(IsDone, 1, nullptr,
        {{"done_set", {0, 0, 0x01, 0}}, {"done_other_bits", {0xFF, 0xFF, 0xCF, 0xFF}}});
  gives(IsDone, 0, nullptr, {{"done_clear", {0, 0, 0, 0}}});
  // IsRefreshSuccessful: done, not busy, refresh error field (bits 23-25) zero; busy is reported
  // before a clear done flag, an error in the field is not reported; fail is ignored.
  gives(IsRefreshSuccessful, 0, "Busy flag is assert when check refresh is successful",
        {{"refresh_busy", {0, 0, 0x10, 0}}, {"refresh_busy_and_done", {0, 0, 0x11, 0}},
         {"refresh_busy_and_error", {0, 0x80, 0x10, 0}},
         {"refresh_busy_done_and_error", {0, 0x80, 0x11, 0}}});
  gives(IsRefreshSuccessful, 0, "Done flag is deassert when check refresh is successful",
        {{"refresh_not_done", {0, 0, 0, 0}}, {"refresh_not_done_and_error", {0x03, 0x80, 0, 0}},
         {"refresh_not_done_and_fail", {0, 0, 0x20, 0}}});
  gives(IsRefreshSuccessful, 1, nullptr,
        {{"refresh_done", {0, 0, 0x01, 0}}, {"refresh_fail_and_done", {0, 0, 0x21, 0}},
         {"refresh_bit22_outside_field", {0, 0x40, 0x01, 0}},
         {"refresh_bit26_outside_field", {0x04, 0, 0x01, 0}},
         {"refresh_other_bits", {0xFC, 0x7F, 0xEF, 0xFF}}});
  gives(IsRefreshSuccessful, 0, nullptr,
        {{"refresh_error_bit23", {0, 0x80, 0x01, 0}}, {"refresh_error_bit24", {0x01, 0, 0x01, 0}},
         {"refresh_error_bit25", {0x02, 0, 0x01, 0}}});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(StatusWords, StatusDecoders, testing::ValuesIn(Cases()),
                         case_name::FromNameMember());

struct FailedReadCase {
  const char* name;
  Decoder decode;
  uint8_t left;  // the answer after the failed read; the caller preset 0x5A
};

void PrintTo(const FailedReadCase& c, std::ostream* os) { *os << c.name; }

class StatusDecodersFailedRead : public testing::TestWithParam<FailedReadCase> {};

TEST_P(StatusDecodersFailedRead, PresetAnswerStaysAndTwoLinesAreWritten) {
  const FailedReadCase& c = GetParam();
  const Decoded decoded = Decode(c.decode, {-121, {0, 0, 0, 0}}, 0x5A);
  EXPECT_EQ(decoded.result, -121);
  EXPECT_EQ(decoded.lines,
            (Lines{"I2C bus IO error, code: 0xffffff87", "Fail to read status register"}));
  EXPECT_EQ(decoded.answer, c.left);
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
