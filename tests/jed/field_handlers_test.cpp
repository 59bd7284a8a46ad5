// The F, QF, L, U and E fields as the reader meets them in a file: what each stores, and the
// diagnostics and result of each way it can be wrong.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fusekit.h"
#include "jed_test_support.h"

namespace {

using jed_test::FileCase;
using jed_test::FileCaseName;
using jed_test::FuseFile;
using jed_test::Row;
using jed_test::RowBytes;
using jed_test::RowText;
using jed_test::Stores;
using jed_test::Stx;

// The chain that follows a failing line handler.
const std::string kLineHandlerFailed = "Fail to execute line handler\nFail to parser\n";

// What a value too long for the handler's buffer writes.
const std::string kStringBufferTooSmall =
    "String buffer is insufficient\nFail to convert to string\n";

// A line the handler refuses: the parse fails with the handler's `diagnostics` followed by the
// chain of a failed handler, and the record holds what `stored` says the handler wrote before it
// refused (nothing, by default).
FileCase Refused(const char* name, const std::string& bytes, const std::string& diagnostics,
                 std::function<void(IspInfo&)> stored = nullptr) {
  // The braces fill FileCase in field order: name, bytes, result, diagnostics, change. The
  // handler's own lines come before the failed-handler chain. A null `stored` expects the record
  // to keep its 0xA5 marker everywhere.
  return {name, bytes, ERR_PARSE_FIRMWARE, diagnostics + kLineHandlerFailed, std::move(stored)};
}

// Bits of `value`, least significant first.
std::string BitsLsbFirst(uint32_t value, int count) {
  std::string bits;
  // Character i is bit i of `value`, so BitsLsbFirst(0x5, 4) gives "1010". A binary field read
  // from its first character into bit 0 gets `value` back.
  for (int i = 0; i < count; ++i) bits += (value >> i) & 1u ? '1' : '0';
  return bits;
}

// Copies the literal's first four characters into a uint32_t in host byte order. The expected
// usercode is then the bytes as they lie in memory, not a number the test spells out. The array
// size 5 takes a four-character literal plus its terminating null, as in "abcd" or "*\0\0\0".
uint32_t FourBytes(const char (&bytes)[5]) {
  uint32_t value;
  std::memcpy(&value, bytes, 4);
  return value;
}

// Works like FourBytes but with two characters, for the 16-bit feabits.
uint16_t TwoBytes(const char (&bytes)[3]) {
  uint16_t value;
  std::memcpy(&value, bytes, 2);
  return value;
}

// F: stores 0 or 1 and refuses anything else.
const FileCase kDefaultFuseStateFieldFiles[] = {
    {"F1", Stx("F1*\n"), 0, "", Stores(&IspInfo::default_fuse_state, 1)},
    {"F0", Stx("F0*\n"), 0, "", Stores(&IspInfo::default_fuse_state, 0)},
    Refused("blank before the terminator", Stx("F1 *\n"), "The field lenght 3 is incorrect\n"),
    Refused("no value", Stx("F*\n"), "The field lenght 1 is incorrect\n"),
    Refused("no terminator", Stx("F1\nF0*\n"),
            "This line doesn't contain field terminator\nFail to get field lenght\n"),
    Refused("value 2", Stx("F2*\n"), "The field value 0x32 is not 'F'\n"),
};

// Each entry becomes one FuseFile test named by FileCaseName. A refused F line leaves
// default_fuse_state at the marker.
INSTANTIATE_TEST_SUITE_P(DefaultFuseStateField, FuseFile,
                         testing::ValuesIn(kDefaultFuseStateFieldFiles), FileCaseName);

// QF: stores the decimal count.
const FileCase kFuseCountFieldFiles[] = {
    {"8192", Stx("QF8192*\n"), 0, "", Stores(&IspInfo::fuse_count, 8192)},
    {"text after the terminator", Stx("QF8192*junk\n"), 0, "", Stores(&IspInfo::fuse_count, 8192)},
    {"largest 32-bit count", Stx("QF4294967295*\n"), 0, "",
     Stores(&IspInfo::fuse_count, 4294967295u)},
    {"29 digits fill the buffer", Stx("QF" + std::string(26, '0') + "123*\n"), 0, "",
     Stores(&IspInfo::fuse_count, 123)},
    Refused("no digits", Stx("QF*\n"), "Fail to parser fuse count\n"),
    Refused("letter among the digits", Stx("QF81a2*\n"), "The field value a is not digit\n"),
    Refused("sign", Stx("QF-1*\n"), "The field value - is not digit\n"),
    Refused("no terminator", Stx("QF12\n34*\n"), "This line doesn't contain field terminator\n"),
    Refused("30 digits", Stx("QF" + std::string(27, '0') + "123*\n"), kStringBufferTooSmall),
};

// The length of the value decides the outcome. "QF" with 26 zeros and "123" is 29 digits and still
// stores 123. One more zero makes 30 digits, which overflow the handler's string buffer and refuse
// the line.
INSTANTIATE_TEST_SUITE_P(FuseCountField, FuseFile,
                         testing::ValuesIn(kFuseCountFieldFiles), FileCaseName);

// The record's rows that a file wrote: each pair is a row and the seed of the row text written
// there.
std::function<void(IspInfo&)> RowsWritten(std::vector<std::pair<int, unsigned>> rows) {
  // `rows` is captured by value because the returned change runs later, inside CheckFileCase. Each
  // pair writes the 16 bytes of its seed through Row, so a row index at ISP_CF_ROW_COUNT or above
  // lands wherever fusekit::ImageRow places it.
  return [rows](IspInfo& r) {
    for (const auto& [row, seed] : rows) RowBytes(seed, Row(r, row));
  };
}

// These are the 128-character texts of seeds 0 and 1. The cases expect exactly the bytes RowBytes
// gives for the same seeds.
const std::string kRow0 = RowText(0), kRow1 = RowText(1);

// L: writes one row per line from the first address on.
const FileCase kFuseListFieldFiles[] = {
    {"rows 0 and 1", Stx("L0\n" + kRow0 + "\n" + kRow1 + "\n*\n"), 0, "",
     RowsWritten({{0, 0}, {1, 1}})},
    {"address 128 starts at row 1", Stx("L128\n" + kRow0 + "\n*\n"), 0, "", RowsWritten({{1, 0}})},
    {"address 409344 starts at UFM row 0", Stx("L409344\n" + kRow0 + "\n*\n"), 0, "",
     RowsWritten({{ISP_CF_ROW_COUNT, 0}})},
    {"last row of the record", Stx("L491136\n" + kRow0 + "\n*\n"), 0, "",
     RowsWritten({{ISP_ROW_COUNT - 1, 0}})},
    {"blank and sign before the address", Stx("L +128\n" + kRow0 + "\n*\n"), 0, "",
     RowsWritten({{1, 0}})},
    {"CR LF line ends", Stx("L0\r\n" + kRow0 + "\r\n*\r\n"), 0, "", RowsWritten({{0, 0}})},
    {"address line with the terminator has no rows", Stx("L0*\n"), 0, "", nullptr},
    {"field open at the end of the file", Stx("L0\n" + kRow0), 0, "", RowsWritten({{0, 0}})},
    {"row line ending in the terminator is not stored",
     Stx("L0\n" + kRow0 + "\n" + kRow1.substr(0, 127) + "*\n"), 0, "",
     RowsWritten({{0, 0}})},
    {"31-character address line",
     Stx("L" + std::string(27, '0') + "128\n" + kRow0 + "\n*\n"), 0, "",
     RowsWritten({{1, 0}})},
    {"32-character address line",
     Stx("L" + std::string(28, '0') + "128\n" + kRow0 + "\n*\n"), ERR_PARSE_FIRMWARE,
     "The line size 32 is incorrect\nFail to parser\n", nullptr},
    {"unaligned address", Stx("L100\n" + kRow0 + "\n*\n"), ERR_PARSE_FIRMWARE,
     "The first fuse address 100 must flash page alignment\nFail to parser\n", nullptr},
    // A multiple of 64, not of 128: a row is 128 fuses.
    {"address 64 is not aligned", Stx("L64\n" + kRow0 + "\n*\n"), ERR_PARSE_FIRMWARE,
     "The first fuse address 64 must flash page alignment\nFail to parser\n", nullptr},
    {"no address", Stx("Lx\n" + kRow0 + "\n*\n"), ERR_PARSE_FIRMWARE,
     "Fail to parser first fuse address\nFail to parser\n", nullptr},
    {"127-character row", Stx("L0\n" + kRow0 + "\n" + kRow1.substr(0, 127) + "\n*\n"),
     ERR_PARSE_FIRMWARE, "The L0 flash page size of line 2 is not 128\nFail to parser\n",
     RowsWritten({{0, 0}})},
    {"129-character row", Stx("L128\n" + kRow0 + "0\n*\n"), ERR_PARSE_FIRMWARE,
     "The L128 flash page size of line 1 is not 128\nFail to parser\n", nullptr},
    {"empty line", Stx("L0\n\n" + kRow0 + "\n*\n"), ERR_PARSE_FIRMWARE,
     "line size 0 is incorrect|Fail to check field terminator\nFail to parser\n", nullptr},
};

// Addresses count fuses and a row holds 128, so the first row is the address over 128. For
// example, 128 gives row 1, 409344 / 128 = 3198 is the row the table expects at ISP_CF_ROW_COUNT,
// and 491136 / 128 = 3837 is ISP_ROW_COUNT - 1. An address line of "L", 27 zeros and "128" is 31
// characters and accepted; 28 zeros make 32 and are refused.
INSTANTIATE_TEST_SUITE_P(FuseListField, FuseFile, testing::ValuesIn(kFuseListFieldFiles),
                         FileCaseName);

// A character other than '0' and '1' at `GetParam()` in a row.
class FuseListFieldBadCharacter : public testing::TestWithParam<int> {};

// The parse writes a row's bits in order and stops at the bad character. So the expected record is
// the marker with only bits 0 to position - 1 of the first CF row taken from seed 0.
TEST_P(FuseListFieldBadCharacter, LeavesTheBitsBeforeItWritten) {
  const int position = GetParam();
  uint8_t b0[16];
  RowBytes(0, b0);
  std::string bad = kRow0;
  // '2' is outside "01", and the diagnostic reports it as 0x32.
  bad[static_cast<size_t>(position)] = '2';
  jed_test::CheckFileCase({"bad character", Stx("L0\n" + bad + "\n*\n"), ERR_PARSE_FIRMWARE,
                           "The value (0x32) of " + std::to_string(position) +
                               "th bit is invalid\nFail to parser row data\nFail to parser\n",
                           [&](IspInfo& r) {
                             for (int bit = 0; bit < position; ++bit) {
                               // Row text lists each byte from its most significant bit. So bit k
                               // sits in byte k / 8 under mask 0x80 >> (k % 8); bit 13, for
                               // example, is byte 1, mask 0x04.
                               const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
                               uint8_t& byte = r.cf_rows[0][bit / 8];
                               // Only the masked bit comes from seed 0's bytes. The bits of the
                               // same byte at and after `position` keep the 0xA5 marker.
                               byte = static_cast<uint8_t>((byte & ~mask) | (b0[bit / 8] & mask));
                             }
                           }});
}

// The positions are the first character, one inside the first byte, one inside a later byte, and
// the last character. At 0 the loop writes nothing, so the record stays fully marked.
INSTANTIATE_TEST_SUITE_P(Positions, FuseListFieldBadCharacter, testing::Values(0, 5, 13, 127),
                         [](const testing::TestParamInfo<int>& info) {
                           // Each test is named after its position, for example character_13.
                           return "character_" + std::to_string(info.param);
                         });

// U: stores hexadecimal, binary and ASCII values.
const FileCase kUserCodeFieldFiles[] = {
    {"hexadecimal", Stx("UHABCD*\n"), 0, "", Stores(&IspInfo::usercode, 0xABCD)},
    {"hexadecimal with 0x", Stx("UH0x1a*\n"), 0, "", Stores(&IspInfo::usercode, 0x1A)},
    {"hexadecimal, blanks and minus sign", Stx("UH  -1*\n"), 0, "",
     Stores(&IspInfo::usercode, 0xFFFFFFFF)},
    {"binary, first character in bit 0", Stx("U" + BitsLsbFirst(0x12345678, 32) + "*\n"), 0, "",
     Stores(&IspInfo::usercode, 0x12345678)},
    {"binary, fewer bits keep the others", Stx("U1111*\n"), 0, "",
     Stores(&IspInfo::usercode, 0xA5A5A5AF)},
    {"ASCII, four characters", Stx("UAabcd*\n"), 0, "",
     Stores(&IspInfo::usercode, FourBytes("abcd"))},
    {"ASCII, two characters bring the terminator and LF", Stx("UAab*\n"), 0, "",
     Stores(&IspInfo::usercode, FourBytes("ab*\n"))},
    {"ASCII, two characters and CR LF", Stx("UAab*\r\n"), 0, "",
     Stores(&IspInfo::usercode, FourBytes("ab*\r"))},
    {"ASCII at the end of the file: zero past the line",
     Stx("NOTE a long note line, longer than the next one*\nUA*"), 0, "",
     Stores(&IspInfo::usercode, FourBytes("*\0\0\0"))},
    {"63-character field", Stx("UH" + std::string(60, '0') + "7*\n"), 0, "",
     Stores(&IspInfo::usercode, 7)},
};

// A binary value sets only the bits it lists, so "U1111" turns the marker 0xA5A5A5A5 into
// 0xA5A5A5AF. ASCII always takes four bytes from the line, even past the terminator. "UH", 60
// zeros and "7" make a 63-character field, the longest these cases store.
INSTANTIATE_TEST_SUITE_P(UserCodeField, FuseFile,
                         testing::ValuesIn(kUserCodeFieldFiles), FileCaseName);

// U: refuses bad values.
const FileCase kUserCodeFieldRefusalFiles[] = {
    Refused("ASCII, five characters", Stx("UAabcde*\n"), ""),
    Refused("binary, 33 bits store 32", Stx("U" + BitsLsbFirst(0x12345678, 32) + "1*\n"),
            "The byte index 4 is over buffer size 4\nFail to parser USERCODE value\n",
            Stores(&IspInfo::usercode, 0x12345678)),
    Refused("binary, bad character after a written bit", Stx("U0x1*\n"),
            "The value (0x78) of 1th bit is invalid\nFail to parser USERCODE value\n",
            Stores(&IspInfo::usercode, 0xA5A5A5A4)),
    Refused("hexadecimal without digits", Stx("UH*\n"), "Fail to parser USERCODE value\n"),
    Refused("lower-case format", Stx("Uh1*\n"), "Fail to get field value format type\n"),
    Refused("no format", Stx("U*\n"), "Fail to get field value format type\n"),
    Refused("no terminator", Stx("UH12\n*\n"), "This line doesn't contain field terminator\n"),
    Refused("64-character field", Stx("UH" + std::string(61, '0') + "7*\n"), kStringBufferTooSmall),
};

// In "U0x1", the '0' first clears bit 0 (0xA5A5A5A4), then 'x' (0x78) at bit 1 stops the parse
// with that write kept. In the 33-bit case all 32 bits are stored before the 33rd reaches byte
// index 4. Five ASCII characters are refused without a line of the handler's own, so only the
// chain appears.
INSTANTIATE_TEST_SUITE_P(UserCodeFieldRefusal, FuseFile,
                         testing::ValuesIn(kUserCodeFieldRefusalFiles), FileCaseName);

// E: stores the value line only.
const FileCase kFeatureRowFieldFiles[] = {
    {"binary, 64 bits then 16",
     Stx("E" + std::string(64, '1') + "\n" + BitsLsbFirst(0x1234, 16) + "*\n"), 0, "",
     Stores(&IspInfo::feabits, 0x1234)},
    {"binary, fewer bits keep the others", Stx("E1\n11*\n"), 0, "",
     Stores(&IspInfo::feabits, 0xA5A7)},
    {"binary, only the terminator", Stx("E1\n*\n"), 0, "", nullptr},
    {"hexadecimal", Stx("EH\n1A2B*\n"), 0, "", Stores(&IspInfo::feabits, 0x1A2B)},
    {"hexadecimal keeps the low 16 bits", Stx("EH\n12345*\n"), 0, "",
     Stores(&IspInfo::feabits, 0x2345)},
    {"ASCII, two characters", Stx("EA\nab*\n"), 0, "", Stores(&IspInfo::feabits, TwoBytes("ab"))},
    {"ASCII, one character brings the terminator", Stx("EA\na*\n"), 0, "",
     Stores(&IspInfo::feabits, TwoBytes("a*"))},
    {"first line with the terminator", Stx("E0*\n"), 0, "", nullptr},
    {"field open at the end of the file", Stx("E1"), 0, "", nullptr},
};

// The line after "E" is skipped and only the value line is stored. "E1\n11" sets bits 0 and 1 of
// the marker 0xA5A5, giving 0xA5A7. A hexadecimal 0x12345 keeps its low 16 bits, 0x2345. A lone
// terminator, or no value line at all, leaves feabits marked.
INSTANTIATE_TEST_SUITE_P(FeatureRowField, FuseFile,
                         testing::ValuesIn(kFeatureRowFieldFiles), FileCaseName);

// E: refuses bad values.
const FileCase kFeatureRowFieldRefusalFiles[] = {
    Refused("binary, 17 bits store 16", Stx("E0\n" + BitsLsbFirst(0x1234, 16) + "1*\n"),
            "The byte index 2 is over buffer size 2\nFail to parser FEABITS value\n",
            Stores(&IspInfo::feabits, 0x1234)),
    Refused("ASCII, three characters", Stx("EA\nabc*\n"), ""),
    Refused("hexadecimal without digits", Stx("EH\n*\n"), "Fail to parser FEABITS value\n"),
    Refused("no format character", Stx("E\n1*\n"), "Fail to get field value format type\n"),
    Refused("lower-case format", Stx("Eh\n1*\n"), "Fail to get field value format type\n"),
    Refused("value line without terminator", Stx("EH\n1A2B\n*\n"),
            "This line doesn't contain field terminator\n"),
    Refused("empty value line", Stx("EH\n\n"),
            "line size 0 is incorrect|Fail to check field terminator\n"),
    Refused("32-character value", Stx("EH\n" + std::string(31, '0') + "1*\n"),
            kStringBufferTooSmall),
};

// Seventeen bits store the first 16 before index 2 passes the two-byte value. A value line of 31
// zeros and "1" is 32 characters, which the string buffer does not take.
INSTANTIATE_TEST_SUITE_P(FeatureRowFieldRefusal, FuseFile,
                         testing::ValuesIn(kFeatureRowFieldRefusalFiles), FileCaseName);

// Entries of the exported value-format table that a client changed to a type that is none of
// the formats: the handlers refuse the value.
class ValueFormats : public FuseFile {
 protected:
  // Changes entry 1 of the global table. Both files use the H format and both expect type 7, so
  // these cases rely on H resolving through entry 1.
  void SetUp() override {
    // The four bytes are copied straight into `type`, so a value outside the enumeration gets in
    // without a cast. The handlers then print it as 7.
    const int32_t none_of_the_formats = 7;  // stored as a C client would, without an enum value
    std::memcpy(&jedec_file_field_value_format_table[1].type, &none_of_the_formats, 4);
  }
  // Restores the entry so that tests run later in this binary see the table as it was.
  void TearDown() override { jedec_file_field_value_format_table[1] = saved_; }

 private:
  // Default member initializers run when gtest constructs the fixture, before SetUp, so this copy
  // holds the unchanged entry.
  const JEDECFieldValueFormatEntry saved_ = jedec_file_field_value_format_table[1];
};

// The test body is the same CheckFileCase that FuseFile runs; only the fixture's table change
// differs.
TEST_P(ValueFormats, TypeChangedByAClientIsRefused) { jed_test::CheckFileCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Fields, ValueFormats,
    testing::ValuesIn(std::vector<FileCase>{
        Refused("U", Stx("UH1*\n"), "Unknow field value format type 7\n"),
        Refused("E", Stx("EH\n1*\n"), "Unknown field value format type 7\n"),
    }),
    FileCaseName);

}  // namespace
