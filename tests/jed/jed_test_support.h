// Shared by the fuse file reader's tests: a temporary directory for fuse files, a record filled
// with a marker byte to see what a parse wrote, a parse checked for its result, diagnostics and
// record, and the tables of fuse files with the one suite that runs them.
#ifndef FUSEKIT_TEST_JED_TEST_SUPPORT_H
#define FUSEKIT_TEST_JED_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "case_name.h"
#include "fusekit.h"
#include "image_rows.h"
#include "output_capture.h"
#include "temp_dir.h"

namespace jed_test {

// A directory for the test's files, removed with them at the end of the test.
using ::TempDir;

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(file.good()) << "cannot write " << path;
}

// The jed diagnostics with their "(jed:line) " prefixes taken out: a report that starts a line
// loses its prefix, one that continues the line of a report without a line end gets "|" instead,
// so "line size 0 is incorrect|Fail to parser\n" is two reports on one output line. Output that
// is not a jed diagnostic stays as it is.
inline std::string Diagnostics(const std::string& output) {
  std::string marked;
  for (size_t i = 0; i < output.size();) {
    // "(jed:" and digits and ") " become one marker byte.
    size_t end = i + 5;
    if (output.compare(i, 5, "(jed:") == 0) {
      while (end < output.size() && output[end] >= '0' && output[end] <= '9') ++end;
    }
    if (end > i + 5 && output.compare(end, 2, ") ") == 0) {
      marked += '\x01';
      i = end + 2;
    } else {
      marked += output[i++];
    }
  }
  std::string text;
  for (size_t i = 0; i < marked.size(); ++i) {
    if (marked[i] != '\x01') {
      text += marked[i];
    } else if (i > 0 && marked[i - 1] != '\n') {
      text += '|';
    }
  }
  return text;
}

// A record with every byte set to 0xA5, so that whatever a parse writes shows.
inline std::unique_ptr<IspInfo> MarkedRecord() {
  std::unique_ptr<IspInfo> record(new IspInfo);
  std::memset(record.get(), 0xA5, sizeof(IspInfo));
  return record;
}

// Whether two records are alike byte for byte; where they differ, for the failure message.
inline testing::AssertionResult RecordsMatch(const IspInfo& expected, const IspInfo& actual) {
  if (std::memcmp(&expected, &actual, sizeof(IspInfo)) == 0) return testing::AssertionSuccess();
  std::ostringstream out;
  if (expected.feabits != actual.feabits)
    out << "feabits " << std::hex << expected.feabits << " != " << actual.feabits << std::dec
        << "; ";
  if (expected.usercode != actual.usercode)
    out << "usercode " << std::hex << expected.usercode << " != " << actual.usercode << std::dec
        << "; ";
  if (expected.default_fuse_state != actual.default_fuse_state)
    out << "default_fuse_state " << expected.default_fuse_state << " != "
        << actual.default_fuse_state << "; ";
  if (expected.fuse_count != actual.fuse_count)
    out << "fuse_count " << expected.fuse_count << " != " << actual.fuse_count << "; ";
  int differing_rows = 0, first = -1;
  for (int row = 0; row < ISP_ROW_COUNT; ++row) {
    if (std::memcmp(fusekit::ImageRow(expected, static_cast<uint32_t>(row)),
                    fusekit::ImageRow(actual, static_cast<uint32_t>(row)), ISP_ROW_SIZE) != 0) {
      if (first < 0) first = row;
      ++differing_rows;
    }
  }
  if (differing_rows > 0) out << differing_rows << " rows differ, first row " << first;
  return testing::AssertionFailure() << "the records differ: " << out.str();
}

// What a parse returned and the diagnostics it wrote, as Diagnostics() shows them; `silent`:
// it wrote nothing at all, not even a bare prefix.
struct Outcome {
  int result;
  std::string diagnostics;
  bool silent;
};

// Runs `call` with standard error captured.
inline Outcome Captured(const std::function<int()>& call) {
  output_capture::StartStderr();
  const int result = call();
  const std::string output = output_capture::TakeStderr();
  return {result, Diagnostics(output), output.empty()};
}

// Runs `call` with standard error captured and checks what it returns and the diagnostics it
// writes.
inline void ExpectCall(const std::function<int()>& call, int result,
                       const std::string& diagnostics) {
  const Outcome outcome = Captured(call);
  EXPECT_EQ(result, outcome.result);
  EXPECT_EQ(diagnostics, outcome.diagnostics);
}

// How a test reads a file into a record: ParserJEDFile, or a wrapper that arms a fault around it.
using Parser = std::function<int(const char* path, IspInfo* p_record)>;

// Parses the file at `path` into a marked record and checks what the parse returned, the
// diagnostics it wrote (nothing at all when none are expected) and the record against `expected`.
inline void ExpectParse(const std::string& path, int result, const std::string& diagnostics,
                        const IspInfo& expected, const Parser& parse = ParserJEDFile) {
  std::unique_ptr<IspInfo> record = MarkedRecord();
  const Outcome outcome = Captured([&] { return parse(path.c_str(), record.get()); });
  EXPECT_EQ(result, outcome.result);
  EXPECT_EQ(diagnostics, outcome.diagnostics);
  EXPECT_EQ(diagnostics.empty(), outcome.silent);
  EXPECT_TRUE(RecordsMatch(expected, *record));
}

// Writes `bytes` to a file in `dir` and parses it into `p_record`, capturing the diagnostics.
inline Outcome ParseBytes(const TempDir& dir, const std::string& bytes, IspInfo* p_record) {
  const std::string path = dir.File("input.jed");
  WriteBytes(path, bytes);
  if (testing::Test::HasFatalFailure()) {
    return {INT32_MIN, "the file could not be written", false};
  }
  return Captured([&] { return ParserJEDFile(path.c_str(), p_record); });
}

// The 16 bytes of a row that follow from `seed`.
inline std::array<uint8_t, ISP_ROW_SIZE> RowData(unsigned seed) {
  std::array<uint8_t, ISP_ROW_SIZE> bytes{};
  uint32_t state = seed * 2654435761u + 12345u;
  for (uint8_t& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(state >> 16);
  }
  return bytes;
}

// The 128 characters of that row as a fuse file lists it: each byte's bits from the most
// significant one, spelled by std::bitset rather than by any conversion of the code under test.
inline std::string RowText(unsigned seed) {
  std::string text;
  for (uint8_t byte : RowData(seed)) text += std::bitset<8>(byte).to_string();
  return text;
}

// Puts the bytes of row `seed` at `p_row`.
inline void RowBytes(unsigned seed, uint8_t* p_row) {
  const std::array<uint8_t, ISP_ROW_SIZE> bytes = RowData(seed);
  std::memcpy(p_row, bytes.data(), bytes.size());
}

inline uint8_t* Row(IspInfo& record, int row) {
  return fusekit::ImageRow(&record, static_cast<uint32_t>(row));
}

// One fuse file and what parsing it into a marked record must give: the result, the diagnostics
// (as Diagnostics() shows them) and the record, described as the changes to the marked record
// (none: the record stays as it was).
struct FileCase {
  const char* name;
  std::string bytes;
  int result;
  std::string diagnostics;
  std::function<void(IspInfo&)> change;
};

inline void PrintTo(const FileCase& test_case, std::ostream* os) { *os << test_case.name; }

// A FileCase change: `field` of the record set to `value`.
template <typename Field, typename Value>
std::function<void(IspInfo&)> Stores(Field IspInfo::*field, Value value) {
  return [field, value](IspInfo& r) { r.*field = static_cast<Field>(value); };
}

// Parses the case's file, written to a directory of its own, into a fresh marked record.
inline void CheckFileCase(const FileCase& test_case, const Parser& parse = ParserJEDFile) {
  TempDir dir;
  const std::string path = dir.File("input.jed");
  ASSERT_NO_FATAL_FAILURE(WriteBytes(path, test_case.bytes));
  std::unique_ptr<IspInfo> expected = MarkedRecord();
  if (test_case.change) test_case.change(*expected);
  ExpectParse(path, test_case.result, test_case.diagnostics, *expected, parse);
}

// The tables of fuse files: each instantiates this suite under a name of its own with
// FileCaseName, and each file becomes one test (defined in fuse_file_test.cpp).
class FuseFile : public testing::TestWithParam<FileCase> {};

inline std::string FileCaseName(const testing::TestParamInfo<FileCase>& info) {
  return case_name::FromText(info.param.name);
}

// The file's text after the start-of-text byte.
inline std::string Stx(const std::string& text) { return std::string(1, '\x02') + text; }

}  // namespace jed_test

#endif
