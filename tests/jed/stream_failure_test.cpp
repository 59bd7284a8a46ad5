// A fuse file that cannot be read to its end or cannot be closed. This test program replaces
// getline and fclose with versions that call the C library's and then, when armed, report
// failure.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "fusekit.h"
#include "jed_test_support.h"

namespace {
bool fail_next_fclose = false;
int getline_calls_before_failure = -1;  // -1: never fail
}

extern "C" int fclose(FILE* stream) {
  using Fclose = int (*)(FILE*);
  static const Fclose real_fclose = reinterpret_cast<Fclose>(dlsym(RTLD_NEXT, "fclose"));
  const int result = real_fclose(stream);
  if (fail_next_fclose) {
    fail_next_fclose = false;
    errno = EIO;
    return EOF;
  }
  return result;
}

namespace {

// Counts a line read and tells whether this one has to fail.
bool ReadFails() {
  if (getline_calls_before_failure == 0) {
    errno = EIO;
    return true;
  }
  if (getline_calls_before_failure > 0) --getline_calls_before_failure;
  return false;
}

}  // namespace

// Unoptimised builds call getline itself. Optimised ones call it through the C library's inline
// definition, which calls __getdelim below; that definition must then not be replaced (clang
// refuses the redefinition).
#if !defined(__USE_EXTERN_INLINES)
extern "C" ssize_t getline(char** p_line, size_t* p_capacity, FILE* stream) {
  using Getline = ssize_t (*)(char**, size_t*, FILE*);
  static const Getline real_getline = reinterpret_cast<Getline>(dlsym(RTLD_NEXT, "getline"));
  return ReadFails() ? -1 : real_getline(p_line, p_capacity, stream);
}
#endif

extern "C" ssize_t __getdelim(char** p_line, size_t* p_capacity, int delimiter, FILE* stream) {
  using Getdelim = ssize_t (*)(char**, size_t*, int, FILE*);
  static const Getdelim real_getdelim =
      reinterpret_cast<Getdelim>(dlsym(RTLD_NEXT, "__getdelim"));
  return ReadFails() ? -1 : real_getdelim(p_line, p_capacity, delimiter, stream);
}

namespace {

struct CloseCase {
  const char* name;
  std::string bytes;
  std::string diagnostics;  // before the two lines of the failed close
  std::function<void(IspInfo&)> change;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class CloseFailure : public testing::TestWithParam<CloseCase> {};

TEST_P(CloseFailure, ReplacesTheResultOfTheParse) {
  const CloseCase& c = GetParam();
  bool fclose_called = false;
  jed_test::CheckFileCase({c.name, c.bytes, ERR_CLOSE_FIRMWARE,
                           c.diagnostics + "Fail to close jedec file\nFail to close JED file\n",
                           c.change},
                          [&fclose_called](const char* path, IspInfo* p_record) {
                            fail_next_fclose = true;
                            const int result = ParserJEDFile(path, p_record);
                            fclose_called = !fail_next_fclose;
                            fail_next_fclose = false;
                            return result;
                          });
  EXPECT_TRUE(fclose_called);
}

INSTANTIATE_TEST_SUITE_P(
    Files, CloseFailure,
    testing::Values(
        CloseCase{"good parse", jed_test::Stx("QF5*\n"), "",
                  jed_test::Stores(&IspInfo::fuse_count, 5)},
        CloseCase{"failed field", jed_test::Stx("F2*\n"),
                  "The field value 0x32 is not 'F'\nFail to execute line handler\n"
                  "Fail to parser\n",
                  nullptr},
        CloseCase{"no start of text", "QF5*\n", "Fail to seek to start of text\n", nullptr}),
    case_name::FromNameMember());

// A read error is not the end of the file: the parse fails where it would otherwise have stopped
// as if the file ended there.
struct ReadCase {
  const char* name;
  std::string bytes;
  int good_lines;
  std::function<void(IspInfo&)> change;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadFailure : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadFailure, FailsTheParse) {
  const ReadCase& c = GetParam();
  jed_test::CheckFileCase({c.name, c.bytes, ERR_PARSE_FIRMWARE,
                           "Fail to read line: Input/output error\nFail to parser\n", c.change},
                          [&c](const char* path, IspInfo* p_record) {
                            getline_calls_before_failure = c.good_lines;
                            const int result = ParserJEDFile(path, p_record);
                            getline_calls_before_failure = -1;
                            return result;
                          });
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadFailure,
    testing::Values(
        ReadCase{"between fields", jed_test::Stx("QF5*\nF1*\n"), 1,
                 jed_test::Stores(&IspInfo::fuse_count, 5)},
        ReadCase{"inside a note", jed_test::Stx("NOTE a\nb*\nQF5*\n"), 1, nullptr},
        ReadCase{"inside a fuse list",
                 jed_test::Stx("L0\n" + jed_test::RowText(0) + "\n*\nQF5*\n"), 1, nullptr},
        ReadCase{"on the first line", jed_test::Stx("QF5*\n"), 0, nullptr}),
    case_name::FromNameMember());

}  // namespace
