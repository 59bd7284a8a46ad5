// The operator program's command line: how --bus and --address read numbers, and what is refused
// before anything is sent.
#include "options.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

namespace {

using fusekit_program::Options;

// Parses `fusekit ARGUMENTS...`; the error text when refused. The options point into the
// arguments, as into a program's argv, so the arguments are kept for the test program's life.
bool Parse(const std::vector<std::string>& arguments, Options* p_options, std::string* p_error) {
  // A std::list keeps each argument vector, and so each string, at a fixed address as more calls
  // add to it, so the char pointers the parsed options hold stay valid after Parse returns.
  // Nothing is ever removed, so each call adds one vector that lives until the test program ends.
  static std::list<std::vector<std::string>> kept;
  // "fusekit" takes the place of argv[0], so the arguments under test start at index 1, as in a
  // real command line.
  std::vector<std::string>& words = kept.emplace_back(std::vector<std::string>{"fusekit"});
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // &word[0] gives a writable char* into each string; these stay valid because words is not
  // changed after this loop.
  for (std::string& word : words) argv.push_back(&word[0]);
  // argv ends with a null pointer like a program's argv, but argc counts only the words, so the
  // null is not passed as an argument.
  argv.push_back(nullptr);
  // The buffer starts empty, and the tests expect it to stay empty when the parse is accepted.
  char error[256] = "";
  const bool parsed = fusekit_program::ParseOptions(static_cast<int>(words.size()), argv.data(),
                                                    p_options, error, sizeof(error));
  *p_error = error;
  return parsed;
}

// A text to give as the value of --bus and of --address; a value of -1 means both must refuse it.
struct NumberCase {
  const char* name;
  const char* text;
  int value;  // -1: refused
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class BusAndAddressNumbers : public testing::TestWithParam<NumberCase> {};

// The same number for both options, each within its own range.
TEST_P(BusAndAddressNumbers, AreDecimalOrZeroXHexadecimal) {
  const NumberCase& c = GetParam();
  for (const char* option : {"--bus", "--address"}) {
    const bool bus = std::string(option) == "--bus";
    // One value can pass for one option and fail for the other: "128" gives bus 128 but is out of
    // range for --address, which stops at 0x7F.
    const int highest = bus ? 1023 : 0x7F;
    const bool accepted = c.value >= 0 && c.value <= highest;
    // Each case is tried both as two words ("--bus 5") and as one joined word ("--bus=5"), and
    // both forms must give the same result.
    for (const bool joined : {false, true}) {
      Options options;
      std::string error;
      const std::vector<std::string> arguments =
          joined ? std::vector<std::string>{"probe", std::string(option) + "=" + c.text}
                 : std::vector<std::string>{"probe", option, c.text};
      EXPECT_EQ(Parse(arguments, &options, &error), accepted) << option << " " << error;
      if (accepted) {
        EXPECT_EQ(bus ? options.bus : options.address, c.value) << option;
      } else {
        // A refusal gives the same message for each option whether the text is malformed or only
        // out of range.
        EXPECT_EQ(error, bus ? "--bus takes a bus number from 0 to 1023"
                             : "--address takes a 7-bit address, 0 to 0x7F");
      }
    }
  }
}

// A leading zero keeps a number decimal, so "010" is 10 and "08" is 8; only "0x" or "0X" selects
// hexadecimal. 4294967301 is 2^32 + 5, and it must be refused rather than read as 5.
INSTANTIATE_TEST_SUITE_P(
    Table, BusAndAddressNumbers,
    testing::Values(NumberCase{"zero", "0", 0}, NumberCase{"decimal", "5", 5},
                    NumberCase{"leading_zero_is_decimal", "010", 10},
                    NumberCase{"leading_zero_with_eight", "08", 8},
                    NumberCase{"leading_zero_sixty_four", "064", 64},
                    NumberCase{"many_zeros", "000", 0},
                    NumberCase{"hexadecimal", "0x40", 0x40},
                    NumberCase{"hexadecimal_capital_x", "0X40", 0x40},
                    NumberCase{"hexadecimal_capital_digits", "0x7F", 0x7F},
                    NumberCase{"hexadecimal_leading_zero", "0x0041", 0x41},
                    NumberCase{"top_of_address_range", "127", 127},
                    NumberCase{"above_address_range", "128", 128},
                    NumberCase{"top_of_bus_range", "1023", 1023},
                    NumberCase{"above_bus_range", "1024", -1},
                    NumberCase{"plus_sign", "+5", -1}, NumberCase{"minus_one", "-1", -1},
                    NumberCase{"leading_blank", " 5", -1}, NumberCase{"trailing_blank", "5 ", -1},
                    NumberCase{"empty", "", -1}, NumberCase{"bare_prefix", "0x", -1},
                    NumberCase{"octal_prefix_letter", "0o10", -1},
                    NumberCase{"hexadecimal_digit_without_prefix", "4a", -1},
                    NumberCase{"not_hexadecimal", "0x4g", -1},
                    NumberCase{"fraction", "5.0", -1},
                    NumberCase{"overflow", "99999999999999999999999", -1},
                    NumberCase{"hexadecimal_overflow", "0xFFFFFFFFFFFFFFFFFFFF", -1},
                    NumberCase{"wraps_to_five_in_32_bits", "4294967301", -1}),
    [](const testing::TestParamInfo<NumberCase>& info) { return std::string(info.param.name); });

// The options of the update record and the boot recovery: accepted where they belong, refused
// (with the reason) everywhere else, and a value the record could not hold is refused.
TEST(RecordOptions, BelongToUpdateAndRecover) {
  // An empty error marks a case that must be accepted; any other text is the exact message
  // expected when it is refused.
  struct Case {
    std::vector<std::string> arguments;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {{"update", "f.jed", "--origin", "mender", "--kept-backup", "b.jed"}, ""},
      {{"recover", "--dropped-runner=/x/run"}, ""},
      {{"recover"}, ""},
      {{"recover", "f.jed"}, "unexpected argument \"f.jed\""},
      {{"update", "f.jed", "--backup", "a.jed", "--kept-backup", "b.jed"},
       "--backup and --kept-backup exclude each other"},
      {{"restore", "b.jed", "--origin", "mender"}, "--origin and --kept-backup belong to update"},
      {{"recover", "--kept-backup", "b.jed"}, "--origin and --kept-backup belong to update"},
      {{"update", "f.jed", "--dropped-runner", "/x"}, "--dropped-runner belongs to recover"},
      {{"update", "f.jed", "--origin", "two\nlines"}, "--origin takes a name"},
      {{"update", "f.jed", "--kept-backup="}, "--kept-backup takes a file name"},
  };
  for (const Case& c : cases) {
    // The argument list is printed with any failure in this loop, so a failing case can be
    // identified.
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    Options options;
    std::string error;
    // A parse is accepted exactly when the expected error is empty.
    EXPECT_EQ(Parse(c.arguments, &options, &error), c.error[0] == '\0');
    EXPECT_EQ(error, c.error);
  }
  // The cases above only check acceptance; these parses check that the accepted values are stored
  // in the options, unchanged.
  Options options;
  std::string error;
  ASSERT_TRUE(Parse({"update", "f.jed", "--origin", "swupdate", "--kept-backup", "b.jed"},
                    &options, &error));
  EXPECT_STREQ(options.origin, "swupdate");
  EXPECT_STREQ(options.kept_backup, "b.jed");
  Options recover;
  ASSERT_TRUE(Parse({"recover", "--dropped-runner", "/x/run"}, &recover, &error));
  // A bare "recover" needs no file argument, and --dropped-runner is stored for it.
  EXPECT_EQ(recover.command, fusekit_program::Command::kRecover);
  EXPECT_STREQ(recover.dropped_runner, "/x/run");
}

}  // namespace
