// The checks that decide whether a fuse file the reader accepted may be programmed, on small
// files read by the reader itself, and the fuse checksum on its own.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "fuse_file_check.h"
#include "fusekit.h"
#include "jed_internal.h"
#include "jed_test_support.h"

namespace {

using fuse_file_check::FuseChecksum;
using jed_test::Row;
using jed_test::RowText;

// Sets fuse `address` as the record lays it out: row a / 128, byte (a mod 128) / 8, bit
// 7 - a mod 8.
void SetFuse(IspInfo* p_image, uint32_t address) {
  Row(*p_image, static_cast<int>(address / 128))[address % 128 / 8] |=
      static_cast<uint8_t>(0x80u >> (address % 8));
}

void SetFuses(IspInfo* p_image, uint32_t first, const char* bits) {
  for (uint32_t i = 0; bits[i] != '\0'; ++i) {
    if (bits[i] == '1') SetFuse(p_image, first + i);
  }
}

// The example of the format's definition: F0, L0 01010101, L0008 01010111, L1000 0101, all
// other fuses 0, gives the checksum 019E.
TEST(FuseChecksum, FollowsTheFormatDefinition) {
  auto image = std::make_unique<IspInfo>();
  SetFuses(image.get(), 0, "01010101");
  SetFuses(image.get(), 8, "01010111");
  SetFuses(image.get(), 1000, "0101");
  EXPECT_EQ(FuseChecksum(*image, fuse_file_check::kDeviceFuseCount, 0), 0x019E);
  // Only the fuses that the count covers: fuses 0 to 11 are words 0xAA and 0x0A.
  EXPECT_EQ(FuseChecksum(*image, 12, 0), 0xAA + 0x0A);
}

TEST(FuseChecksum, FusesBeyondTheRecordCountAtTheDefaultState) {
  auto image = std::make_unique<IspInfo>();
  const uint32_t all = fuse_file_check::kDeviceFuseCount;
  EXPECT_EQ(FuseChecksum(*image, all + 16, 1), 2 * 0xFF);
  EXPECT_EQ(FuseChecksum(*image, all + 3, 1), 0x07);
  EXPECT_EQ(FuseChecksum(*image, all + 16, 0), 0);
  // The largest count: 536 million words at the default state, summed without a loop.
  EXPECT_EQ(FuseChecksum(*image, UINT32_MAX, 1),
            static_cast<uint16_t>((UINT32_MAX / 8 - all / 8) * 0xFFull + 0x7F));
}

// The transmission checksum of `text` (STX included, ETX last): the 16-bit sum of its bytes.
std::string Sum(const std::string& text) {
  uint32_t sum = 0;
  for (unsigned char byte : text) sum += byte;
  char digits[8];
  std::snprintf(digits, sizeof(digits), "%04X", sum & 0xFFFFu);
  return digits;
}

// STX, `fields`, ETX and the digits after it: "sum" for the right sum.
std::string File(const std::string& fields, const std::string& after_etx = "sum") {
  const std::string text = jed_test::Stx(fields) + '\x03';
  return text + (after_etx == "sum" ? Sum(text) : after_etx) + "\n";
}

struct Case {
  const char* name;
  std::string bytes;
  std::string first_reason;  // empty: the file may be programmed
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FuseFileCheck : public testing::TestWithParam<Case> {};

TEST_P(FuseFileCheck, JudgesWhatTheReaderSaw) {
  const Case& c = GetParam();
  jed_test::TempDir dir;
  auto image = std::make_unique<IspInfo>();
  ASSERT_EQ(jed_test::ParseBytes(dir, c.bytes, image.get()).result, 0);
  fuse_file_check::Report report;
  const bool programmable = fuse_file_check::Judge(image.get(), &report);
  if (c.first_reason.empty()) {
    EXPECT_TRUE(programmable) << report.reasons[0];
  } else {
    ASSERT_FALSE(programmable);
    EXPECT_EQ(report.reasons[0], c.first_reason);
  }
}

const std::string kRow = RowText(7);
const std::string kL0 = "L0\n" + kRow + "\n*\n";
// F0 and row 0 with fuse 0 set, every other fuse 0; with LF and with CR LF line ends.
const std::string kRow0Fuse0 = "1" + std::string(127, '0');
const std::string kFuse0Set = "F0*\nL0\n" + kRow0Fuse0 + "\n*\n";
const std::string kFuse0SetCrLf = "F0*\r\nL0\r\n" + kRow0Fuse0 + "\r\n*\r\n";

INSTANTIATE_TEST_SUITE_P(
    Files, FuseFileCheck,
    testing::Values(
        Case{"complete_with_f0", File("F0*\n" + kL0), ""},
        Case{"transmission_checksum_0000", File("F0*\n" + kL0, "0000"), ""},
        Case{"no_transmission_checksum", File("F0*\n" + kL0, ""), ""},
        Case{"lower_case_transmission_checksum",
             [] {
               std::string digits = Sum(jed_test::Stx("F0*\n" + kL0) + '\x03');
               for (char& c : digits) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
               return File("F0*\n" + kL0, digits);
             }(),
             ""},
        Case{"crlf_lines_summed_as_read", File("F0*\r\nL0\r\n" + kRow + "\r\n*\r\n"), ""},
        // A line of 0xFF bytes long enough to overflow a 16-bit partial sum of its bytes.
        Case{"long_line_of_high_bytes_summed",
             File("NOTE " + std::string(4096, '\xff') + "*\nF0*\n" + kL0), ""},
        Case{"cut_short", jed_test::Stx("F0*\n" + kL0), "the file ends before its ETX byte: it is cut short"},
        Case{"transmission_checksum_differs", File("F0*\n" + kL0, "1234"),
             "its transmission checksum 1234 differs from " + Sum(jed_test::Stx("F0*\n" + kL0) + '\x03') +
                 ", the sum of its bytes from STX to ETX"},
        Case{"no_row", File("F0*\nQF491264*\n"), "its L fields define no row"},
        Case{"rows_left_out_without_f", File(kL0),
             "3837 of the 3838 rows are in no L field, and it has no F field to give their "
             "default state"},
        Case{"field_after_etx", File("F0*\n" + kL0) + "UH1*\n",
             "1 field(s) after its ETX byte would change the image, outside its transmission "
             "checksum"},
        // F and E are the first and last of the fields that write the record; a note writes
        // nothing.
        Case{"f_field_after_etx", File("F0*\n" + kL0) + "F1*\n",
             "1 field(s) after its ETX byte would change the image, outside its transmission "
             "checksum"},
        Case{"e_field_after_etx", File("F0*\n" + kL0) + "EH\n1*\n",
             "1 field(s) after its ETX byte would change the image, outside its transmission "
             "checksum"},
        Case{"note_after_etx", File("F0*\n" + kL0) + "NOTE after*\n", ""},
        Case{"fuse_count_of_another_device", File("QF8192*\nF0*\n" + kL0),
             "its QF field counts 8192 fuses; the device has 491264"},
        // Fuse 0 alone set: word 0 is 0x01, every other word 0, so the checksum is 0001.
        Case{"fuse_checksum_differs", File(kFuse0Set + "C0002*\n"),
             "its fuse checksum 0002 differs from 0001, the checksum of its fuses as they would "
             "be programmed"},
        Case{"fuse_checksum_matches", File(kFuse0Set + "C0001*\n"), ""},
        // A row that two L fields define counts once: 3837 rows are still left out.
        Case{"row_defined_twice_counts_once", File(kL0 + kL0),
             "3837 of the 3838 rows are in no L field, and it has no F field to give their "
             "default state"},
        // Only four hexadecimal digits right after the ETX are a transmission checksum.
        Case{"one_digit_after_etx", File("F0*\n" + kL0, "1"), ""},
        Case{"three_digits_after_etx", File("F0*\n" + kL0, "123"), ""},
        Case{"four_digits_with_a_non_digit", File("F0*\n" + kL0, "12G4"), ""},
        // The same file written with LF and with CR LF line ends, each stating the other's sum,
        // as after a conversion in transfer; its fuse checksum shows the fuses intact.
        Case{"lf_file_with_the_crlf_sum_and_its_fuse_checksum",
             File(kFuse0Set + "C0001*\n", Sum(jed_test::Stx(kFuse0SetCrLf + "C0001*\r\n") + '\x03')),
             ""},
        Case{"crlf_file_with_the_lf_sum_and_its_fuse_checksum",
             File(kFuse0SetCrLf + "C0001*\r\n", Sum(jed_test::Stx(kFuse0Set + "C0001*\n") + '\x03')),
             ""},
        Case{"converted_line_ends_without_a_fuse_checksum",
             File(kFuse0SetCrLf, Sum(jed_test::Stx(kFuse0Set) + '\x03')),
             "its transmission checksum " + Sum(jed_test::Stx(kFuse0Set) + '\x03') +
                 " differs from " + Sum(jed_test::Stx(kFuse0SetCrLf) + '\x03') +
                 ", the sum of its bytes from STX to ETX; its line ends look converted (LF, CR "
                 "LF), and no fuse checksum matches"},
        Case{"converted_line_ends_with_a_wrong_fuse_checksum",
             File(kFuse0SetCrLf + "C0002*\r\n", Sum(jed_test::Stx(kFuse0Set + "C0002*\n") + '\x03')),
             "its transmission checksum " + Sum(jed_test::Stx(kFuse0Set + "C0002*\n") + '\x03') +
                 " differs from " + Sum(jed_test::Stx(kFuse0SetCrLf + "C0002*\r\n") + '\x03') +
                 ", the sum of its bytes from STX to ETX; its line ends look converted (LF, CR "
                 "LF), and no fuse checksum matches"},
        // A writer that sums the low 7 bits of each byte: a NOTE of two 0xE9 bytes sums 0x69
        // each. Worked by hand: the sum as read less 2 * 0x80.
        Case{"seven_bit_sum_of_high_bytes",
             File("NOTE caf\xe9 \xe9*\nF0*\n" + kL0,
                  [] {
                    const std::string text = jed_test::Stx("NOTE caf\xe9 \xe9*\nF0*\n" + kL0) + '\x03';
                    uint32_t sum = 0;
                    for (unsigned char byte : text) sum += byte;
                    char digits[8];
                    std::snprintf(digits, sizeof(digits), "%04X", (sum - 0x100) & 0xFFFFu);
                    return std::string(digits);
                  }()),
             ""},
        // Inside a note a C line is no field of its own.
        Case{"fuse_checksum_line_inside_a_note", File("NOTE\nC0001*\nF0*\n" + kL0), ""}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Rows that no L field defines take the F field's default state: zeros for F0, ones for F1.
class FuseFileCheckDefaults : public testing::TestWithParam<int> {};

TEST_P(FuseFileCheckDefaults, RowsLeftOutTakeTheDefaultState) {
  const int state = GetParam();
  jed_test::TempDir dir;
  std::unique_ptr<IspInfo> image = jed_test::MarkedRecord();
  const std::string fields = "F" + std::to_string(state) + "*\nL128\n" + kRow + "\n*\n";
  ASSERT_EQ(jed_test::ParseBytes(dir, File(fields), image.get()).result, 0);
  fuse_file_check::Report report;
  ASSERT_TRUE(fuse_file_check::Judge(image.get(), &report)) << report.reasons[0];
  EXPECT_EQ(report.rows_defined, 1u);
  EXPECT_EQ(report.rows_defaulted, 3837u);
  uint8_t row1[ISP_ROW_SIZE];
  jed_test::RowBytes(7, row1);
  uint8_t blank[ISP_ROW_SIZE];
  std::memset(blank, state ? 0xFF : 0x00, sizeof(blank));
  for (int row = 0; row < ISP_ROW_COUNT; ++row) {
    ASSERT_EQ(std::memcmp(Row(*image, row), row == 1 ? row1 : blank, ISP_ROW_SIZE), 0) << row;
  }
}

INSTANTIATE_TEST_SUITE_P(States, FuseFileCheckDefaults, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) {
                           return "F" + std::to_string(info.param);
                         });

}  // namespace

namespace {

// What the reader records for the checks, on a file worked by hand: the preamble before the STX
// and the line after the ETX are outside the sum; inside it, one CR LF line end, one LF line end
// and one byte with the high bit set.
TEST(ReaderFacts, CoverTheBytesFromStxToEtx) {
  jed_test::TempDir dir;
  auto image = std::make_unique<IspInfo>();
  const std::string bytes = "preamble\xe9\n\x02NOTE \xe9*\r\nF0*\n\x03" "0000\nNOTE\n";
  ASSERT_EQ(jed_test::ParseBytes(dir, bytes, image.get()).result, 0);
  EXPECT_TRUE(jed_file_facts.stx_seen);
  EXPECT_TRUE(jed_file_facts.etx_seen);
  EXPECT_EQ(jed_file_facts.transmission_crlf_line_ends, 1u);
  EXPECT_EQ(jed_file_facts.transmission_lf_line_ends, 1u);
  EXPECT_EQ(jed_file_facts.transmission_high_bytes, 1u);
  // 02 + "NOTE " (4E 4F 54 45 20) + E9 + 2A 0D 0A + "F0*" (46 30 2A) + 0A + 03.
  EXPECT_EQ(jed_file_facts.transmission_sum,
            0x02 + 0x4E + 0x4F + 0x54 + 0x45 + 0x20 + 0xE9 + 0x2A + 0x0D + 0x0A + 0x46 + 0x30 +
                0x2A + 0x0A + 0x03);
  EXPECT_TRUE(jed_file_facts.transmission_checksum_present);
}

}  // namespace

namespace {

// The sum stops at the ETX wherever it falls in a long line, before or after any group of bytes
// the reader takes at once; bytes after it are not summed. The expected values come from a plain
// loop over the bytes.
TEST(ReaderFacts, SumEndsAtTheEtxWhereverItFalls) {
  jed_test::TempDir dir;
  auto image = std::make_unique<IspInfo>();
  for (size_t before = 0; before < 70; ++before) {
    std::string text = "\x02NOTE ";
    for (size_t i = 0; i < before; ++i) text += static_cast<char>(i % 3 == 0 ? 0xE9 : 'a' + i % 26);
    text += '\x03';
    uint32_t sum = 0;
    uint32_t high = 0;
    for (unsigned char byte : text) {
      sum += byte;
      high += byte >= 0x80;
    }
    const std::string bytes = text + "\xff\xff\x03 after*\n";
    ASSERT_EQ(jed_test::ParseBytes(dir, bytes, image.get()).result, 0) << before;
    EXPECT_TRUE(jed_file_facts.etx_seen) << before;
    EXPECT_EQ(jed_file_facts.transmission_sum, sum & 0xFFFF) << before;
    EXPECT_EQ(jed_file_facts.transmission_high_bytes, high) << before;
  }
}

}  // namespace

namespace {

fuse_file_check::Report Judged(const std::string& bytes, IspInfo* p_image) {
  jed_test::TempDir dir;
  fuse_file_check::Report report{};
  EXPECT_EQ(jed_test::ParseBytes(dir, bytes, p_image).result, 0);
  fuse_file_check::Judge(p_image, &report);
  return report;
}

// Which other sum a file stated is in the report (fusekit-check-jed shows it), and both can hold
// at once: a writer that sums 7 bits, whose file then had its line ends converted.
TEST(TransmissionSums, TheReportSaysWhichSumTheFileStated) {
  auto image = std::make_unique<IspInfo>();
  const std::string note = "NOTE caf\xe9*";
  const std::string lf = note + "\n" + kFuse0Set + "C0001*\n";
  const std::string crlf = note + "\r\n" + kFuse0SetCrLf + "C0001*\r\n";
  // Worked by hand from the plain byte sums: the one 0xE9 byte counts 0x80 less in 7 bits.
  const auto seven_bit_sum = [](const std::string& text) {
    uint32_t sum = 0;
    for (unsigned char byte : text) sum += byte & 0x7F;
    char digits[8];
    std::snprintf(digits, sizeof(digits), "%04X", sum & 0xFFFFu);
    return std::string(digits);
  };
  const struct {
    const char* name;
    std::string bytes;
    bool seven_bit;
    bool converted;
  } cases[] = {
      {"seven-bit sum", File(lf, seven_bit_sum(jed_test::Stx(lf) + '\x03')), true, false},
      {"sum before the conversion", File(crlf, Sum(jed_test::Stx(lf) + '\x03')), false, true},
      {"seven-bit sum before the conversion",
       File(crlf, seven_bit_sum(jed_test::Stx(lf) + '\x03')), false, true},
  };
  for (const auto& c : cases) {
    const fuse_file_check::Report report = Judged(c.bytes, image.get());
    EXPECT_EQ(report.reason_count, 0) << c.name << ": " << report.reasons[0];
    EXPECT_EQ(report.transmission_checksum_seven_bit, c.seven_bit) << c.name;
    EXPECT_EQ(report.transmission_checksum_line_ends_converted, c.converted) << c.name;
  }
  // Without a fuse checksum the sum before a conversion is not taken, and not reported as taken.
  const fuse_file_check::Report refused =
      Judged(File(kFuse0SetCrLf, Sum(jed_test::Stx(kFuse0Set) + '\x03')), image.get());
  EXPECT_EQ(refused.reason_count, 1);
  EXPECT_FALSE(refused.transmission_checksum_line_ends_converted);
}

// Every row an L field lists counts as defined, each of the eight rows that share a byte of the
// reader's row map included: none of them is overwritten by the default state.
TEST(RowsDefined, EveryListedRowIsKept) {
  auto image = std::make_unique<IspInfo>();
  std::string rows;
  for (unsigned row = 0; row < 16; ++row) rows += RowText(100 + row) + "\n";
  const fuse_file_check::Report report = Judged(File("F0*\nL0\n" + rows + "*\n"), image.get());
  EXPECT_EQ(report.reason_count, 0) << report.reasons[0];
  EXPECT_EQ(report.rows_defined, 16u);
  for (unsigned row = 0; row < 16; ++row) {
    uint8_t expected[ISP_ROW_SIZE];
    jed_test::RowBytes(100 + row, expected);
    EXPECT_EQ(std::memcmp(Row(*image, static_cast<int>(row)), expected, ISP_ROW_SIZE), 0) << row;
  }
}

}  // namespace
