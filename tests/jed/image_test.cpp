// Whole fuse files from the writer: every row of the record read back byte for byte, in every
// form the writer has, and files parsed one after the other into one record.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fusekit.h"
#include "jed_test_support.h"
#include "jed_writer.h"
#include "target_program.h"

namespace {

using jed_writer::FeatureRowFormat;
using jed_writer::UserCodeFormat;

// Starts from the marked record, as ExpectParse does. The image and the parsed record then agree
// on any bytes FillSampleImage does not write.
std::unique_ptr<IspInfo> SampleImage(uint32_t seed) {
  std::unique_ptr<IspInfo> image = jed_test::MarkedRecord();
  jed_writer::FillSampleImage(seed, image.get());
  return image;
}

// One combination of the writer's forms, its name, and the seed of the sample written in it.
struct Forms {
  std::string name;
  bool crlf;
  UserCodeFormat usercode_format;
  FeatureRowFormat feature_row_format;
  uint32_t seed;
};

// Lets gtest print a parameter by its name rather than as raw bytes.
void PrintTo(const Forms& forms, std::ostream* os) { *os << forms.name; }

// Every form the writer has, each combination with a sample of its own.
std::vector<Forms> EveryForm() {
  const std::pair<UserCodeFormat, const char*> usercode_formats[] = {
      {UserCodeFormat::kHex, "hex"}, {UserCodeFormat::kBinary, "binary"},
      {UserCodeFormat::kAscii, "ascii"}};
  const std::pair<FeatureRowFormat, const char*> feature_row_formats[] = {
      {FeatureRowFormat::kBinary, "binary"}, {FeatureRowFormat::kHex, "hex"}};
  std::vector<Forms> every;
  // The pre-increment gives the 2 × 3 × 2 = 12 combinations seeds 2 to 13, one distinct sample
  // each.
  uint32_t seed = 1;
  for (bool crlf : {false, true}) {
    for (const auto& [usercode_format, usercode_name] : usercode_formats) {
      for (const auto& [feature_row_format, feature_row_name] : feature_row_formats) {
        every.push_back({std::string(crlf ? "crlf" : "lf") + "_usercode_" + usercode_name +
                             "_feature_row_" + feature_row_name,
                         crlf, usercode_format, feature_row_format, ++seed});
      }
    }
  }
  return every;
}

class FullImage : public testing::TestWithParam<Forms> {};

TEST_P(FullImage, EveryRowAndValueReadsBackInEveryForm) {
  const Forms& forms = GetParam();
  const uint32_t seed = forms.seed;
  jed_test::TempDir dir;
  const std::string path = dir.File("full.jed");
  std::unique_ptr<IspInfo> image = SampleImage(seed);
  // The low bit of the seed alternates the F value between 0 and 1 across the forms.
  image->default_fuse_state = static_cast<int32_t>(seed & 1);
  // The ASCII form writes the usercode as characters, and the writer refuses some values there
  // (see the Writer test). So these cases use a value derived from the seed.
  if (forms.usercode_format == UserCodeFormat::kAscii) image->usercode = 0x44434241 + seed;
  jed_writer::Options options;
  options.crlf = forms.crlf;
  options.usercode_format = forms.usercode_format;
  options.feature_row_format = forms.feature_row_format;
  std::string error;
  ASSERT_TRUE(jed_writer::WriteJedFile(path, *image, options, &error)) << error;

  // Reading the file back must be silent and reproduce `image` byte for byte, markers included.
  jed_test::ExpectParse(path, 0, "", *image);
}

INSTANTIATE_TEST_SUITE_P(EveryForm, FullImage, testing::ValuesIn(EveryForm()),
                         case_name::FromNameMember());

// The first file fills the record, and a second parse into the same record must change only what
// it lists.
TEST(FullImage, SecondFileOverwritesOnlyWhatItLists) {
  jed_test::TempDir dir;
  std::unique_ptr<IspInfo> first = SampleImage(7);
  std::string text, error;
  ASSERT_TRUE(jed_writer::WriteJed(*first, jed_writer::Options(), &text, &error)) << error;
  std::unique_ptr<IspInfo> record = jed_test::MarkedRecord();
  ASSERT_EQ(0, jed_test::ParseBytes(dir, text, record.get()).result);

  const std::string row = jed_test::RowText(3);
  const jed_test::Outcome second = jed_test::ParseBytes(
      dir, jed_test::Stx("UH1*\nL409472\n" + row + "\n*\n"), record.get());
  EXPECT_EQ(0, second.result);
  EXPECT_EQ("", second.diagnostics);
  first->usercode = 1;
  jed_test::RowBytes(3, first->ufm_rows[1]);
  EXPECT_TRUE(jed_test::RecordsMatch(*first, *record));
}

TEST(Writer, WritesTheChecksumsAndTheLayoutOfACompleteFile) {
  std::unique_ptr<IspInfo> image = jed_test::MarkedRecord();
  std::memset(image->cf_rows, 0, sizeof(image->cf_rows) + sizeof(image->ufm_rows));
  image->cf_rows[0][0] = 0x80;     // fuse 0: bit 0 of the first checksum byte
  image->ufm_rows[639][15] = 0x03;  // the last two fuses: bits 6 and 7 of the last byte
  image->feabits = 0x0001;
  image->usercode = 0x89ABCDEF;
  image->default_fuse_state = 0;
  image->fuse_count = ISP_ROW_COUNT * 128;
  // The two set bits sum to 0x01 + 0xC0 = 0xC1. This is also the "C00C1" the written text must
  // carry.
  EXPECT_EQ(0x01 + 0xC0, jed_writer::FuseChecksum(*image, ISP_ROW_COUNT));
  // Unlisted rows count at the default state: 16 bytes of 0xFF for each of the 3837 rows.
  image->default_fuse_state = 1;
  // With one row listed, this sum is 0x01 from row 0 plus the unlisted rows, truncated to 16 bits
  // by the cast.
  EXPECT_EQ(static_cast<uint16_t>(0x01 + 3837 * 16 * 0xFF), jed_writer::FuseChecksum(*image, 1));
  image->default_fuse_state = 0;

  std::string text, error;
  ASSERT_TRUE(jed_writer::WriteJed(*image, jed_writer::Options(), &text, &error)) << error;
  EXPECT_EQ('\x02', text[0]);
  // The fuse count is 491264 = ISP_ROW_COUNT × 128.
  EXPECT_NE(std::string::npos, text.find("\nQF491264*\nG0*\nF0*\n"));
  EXPECT_NE(std::string::npos, text.find("\nL000000\n1" + std::string(127, '0') + "\n"));
  EXPECT_NE(std::string::npos, text.find("\nL409344\n"));
  // The feature line is 64 zeros, then feabits 0x0001 written bit 0 first: "1" followed by 15
  // zeros.
  EXPECT_NE(std::string::npos,
            text.find("\nE" + std::string(64, '0') + "\n1" + std::string(15, '0') + "*\n"));
  EXPECT_NE(std::string::npos, text.find("\nUH89ABCDEF*\nC00C1*\n"));
  const size_t etx = text.find('\x03');
  ASSERT_NE(std::string::npos, etx);
  unsigned sum = 0;
  // The file checksum adds every byte from the leading STX through the ETX, inclusive. Its low 16
  // bits follow the ETX as four hexadecimal digits and a line end.
  for (size_t i = 0; i <= etx; ++i) sum += static_cast<unsigned char>(text[i]);
  char expected_tail[8];
  std::snprintf(expected_tail, sizeof(expected_tail), "%04X\n", sum & 0xFFFF);
  EXPECT_EQ(expected_tail, text.substr(etx + 1));
  EXPECT_GT(text.size(), 490000u);

  jed_writer::Options ascii;
  ascii.usercode_format = UserCodeFormat::kAscii;
  image->usercode = 0x2A414141;  // "AAA*": the terminator cannot be written as a character
  EXPECT_FALSE(jed_writer::WriteJed(*image, ascii, &text, &error));
}

TEST(Writer, CommandLineWritesTheSampleOfItsSeed) {
  jed_test::TempDir dir;
  const std::string path = dir.File("cli.jed");
  // Started through the emulator on a cross build.
  const target_program::Outcome written = target_program::Run(
      FUSEKIT_MAKE_JED, {"--seed", "42", "--feabits", "0xBEEF", "--usercode", "0x64636261",
                         "--usercode-format", "ascii", "--feature-row-format", "hex", "--crlf",
                         path});
  ASSERT_EQ(0, written.exit_status) << written.err;
  // The crlf, ASCII and hexadecimal options change only the file's text. The record read back is
  // the seed-42 sample with the two values given on the command line.
  std::unique_ptr<IspInfo> expected = SampleImage(42);
  expected->feabits = 0xBEEF;
  expected->usercode = 0x64636261;
  jed_test::ExpectParse(path, 0, "", *expected);

  // Rows 3839 is one more than the record's ISP_ROW_COUNT rows, and the tool must exit with a
  // nonzero status.
  EXPECT_NE(0, target_program::Run(FUSEKIT_MAKE_JED, {"--rows", "3839", path}).exit_status);
}

}  // namespace
