// JSON strings of the operator program are UTF-8 whatever they echo, and a message cut to its
// buffer never ends inside a character.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "json_lines.h"
#include "output.h"

namespace {

std::string JsonString(const char* text) {
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  fusekit_program::WriteJsonString(out, text);
  std::fclose(out);
  std::string written(buffer, size);
  std::free(buffer);
  return written;
}

struct JsonStringCase {
  const char* name;
  const char* input;
  const char* json;     // as written
  const char* decoded;  // as a strict reader gives it back
};

void PrintTo(const JsonStringCase& c, std::ostream* os) { *os << c.name; }

class JsonStrings : public testing::TestWithParam<JsonStringCase> {};

TEST_P(JsonStrings, AreValidUtf8Json) {
  const JsonStringCase& c = GetParam();
  const std::string json = JsonString(c.input);
  EXPECT_EQ(json, c.json);
  json_lines::Value value;
  ASSERT_TRUE(json_lines::Parser(json).ParseAll(&value)) << json;
  EXPECT_EQ(value.text, c.decoded);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonStrings,
    testing::Values(
        JsonStringCase{"plain", "/var/cpld.jed", "\"/var/cpld.jed\"", "/var/cpld.jed"},
        JsonStringCase{"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
        JsonStringCase{"control_characters", "\x01\n\t\x1f\x7f",
                       "\"\\u0001\\u000a\\u0009\\u001f\\u007f\"", "\x01\n\t\x1f\x7f"},
        JsonStringCase{"two_three_and_four_bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
                       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        JsonStringCase{"latin1_byte", "caf\xe9.jed", "\"caf\\ufffd.jed\"", "caf\xef\xbf\xbd.jed"},
        JsonStringCase{"stray_continuation", "a\x80z", "\"a\\ufffdz\"", "a\xef\xbf\xbdz"},
        JsonStringCase{"overlong_slash", "\xc0\xaf", "\"\\ufffd\\ufffd\"",
                       "\xef\xbf\xbd\xef\xbf\xbd"},
        JsonStringCase{"overlong_three_bytes", "\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\"",
                       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        JsonStringCase{"surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"",
                       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        JsonStringCase{"above_unicode", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"",
                       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        JsonStringCase{"cut_at_the_end", "ab\xe2\x82", "\"ab\\ufffd\\ufffd\"",
                       "ab\xef\xbf\xbd\xef\xbf\xbd"},
        JsonStringCase{"empty", "", "\"\"", ""}),
    [](const testing::TestParamInfo<JsonStringCase>& info) {
      return std::string(info.param.name);
    });

// The tests' reader holds every program's JSON line to RFC 8259: it must refuse what is not.
TEST(JsonStrings, TheTestsReaderRefusesWhatIsNotUtf8Json) {
  for (const char* bad : {"\"caf\xe9\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"ab\xe2\x82\"",
                          "\"\\ud800\"", "\"\\udc00\"", "\"\\u12\"", "\"tab\there\""}) {
    json_lines::Value value;
    EXPECT_FALSE(json_lines::Parser(bad).ParseAll(&value)) << bad;
  }
  json_lines::Value pair;
  ASSERT_TRUE(json_lines::Parser("\"\\ud83d\\ude00\"").ParseAll(&pair));
  EXPECT_EQ(pair.text, "\xf0\x9f\x98\x80");
}

TEST(JsonStrings, NullIsNull) { EXPECT_EQ(JsonString(nullptr), "null"); }

// A text cut to its buffer ends before the character the cut would split.
TEST(FormatText, NeverEndsInsideACharacter) {
  struct Case {
    size_t size;
    const char* expected;
  };
  // "ab€d": the euro sign is bytes 2 to 4.
  for (const Case& c : {Case{3, "ab"}, Case{4, "ab"}, Case{5, "ab"}, Case{6, "ab\xe2\x82\xac"},
                        Case{7, "ab\xe2\x82\xac" "d"}}) {
    char buffer[16];
    fusekit_program::FormatText(buffer, c.size, "%s%s", "ab\xe2\x82\xac", "d");
    EXPECT_STREQ(buffer, c.expected) << c.size;
  }
  // A byte that was not UTF-8 in the first place is cut like any other, and kept when it fits.
  char buffer[8];
  fusekit_program::FormatText(buffer, sizeof(buffer), "%s", "abc\xe9");
  EXPECT_STREQ(buffer, "abc\xe9");
}

}  // namespace
