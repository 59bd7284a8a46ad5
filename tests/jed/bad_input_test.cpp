// Untrusted fuse files: rows outside the record, numbers beyond 32 bits, NUL bytes, long lines,
// files too large and files that are not regular files. Nothing may be written outside the
// record's rows, and every such file ends in a defined result.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "fusekit.h"
#include "jed_test_support.h"

namespace {

using jed_test::FileCase;
using jed_test::FileCaseName;
using jed_test::FuseFile;
using jed_test::RowBytes;
using jed_test::RowText;
using jed_test::Stores;
using jed_test::Stx;

std::string WithNul(const char* before, const char* after) {
  return std::string(before) + '\0' + after;
}

const std::string kRow0 = RowText(0), kRow1 = RowText(1);

// Rows outside the record are refused.
const FileCase kBadInputRowsFiles[] = {
    {"row 3838", Stx("L491264\n" + kRow0 + "\n*\n"), ERR_PARSE_FIRMWARE,
     "The row 3838 of line 1 is outside rows 0 to 3837\nFail to parser\n", nullptr},
    {"the row after the last", Stx("L491136\n" + kRow0 + "\n" + kRow1 + "\n*\n"),
     ERR_PARSE_FIRMWARE, "The row 3838 of line 2 is outside rows 0 to 3837\nFail to parser\n",
     [](IspInfo& r) { RowBytes(0, r.ufm_rows[639]); }},
    {"negative address", Stx("L-128\n" + kRow0 + "\n*\n"), ERR_PARSE_FIRMWARE,
     "The row 33554431 of line 1 is outside rows 0 to 3837\nFail to parser\n", nullptr},
    {"highest aligned 32-bit address", Stx("L4294967168\n" + kRow0 + "\n*\n"),
     ERR_PARSE_FIRMWARE,
     "The row 33554431 of line 1 is outside rows 0 to 3837\nFail to parser\n", nullptr},
    {"address beyond 32 bits", Stx("L4294967296\n" + kRow0 + "\n*\n"), ERR_PARSE_FIRMWARE,
     "The first fuse address 4294967295 must flash page alignment\nFail to parser\n", nullptr},
    {"address of 30 digits", Stx("L" + std::string(30, '9') + "\n" + kRow0 + "\n*\n"),
     ERR_PARSE_FIRMWARE,
     "The first fuse address 4294967295 must flash page alignment\nFail to parser\n", nullptr},
    {"beyond the record without rows writes nothing", Stx("L491264\n*\n"), 0, "", nullptr},
};

INSTANTIATE_TEST_SUITE_P(BadInputRows, FuseFile,
                         testing::ValuesIn(kBadInputRowsFiles), FileCaseName);

// Numbers beyond 32 bits saturate.
const FileCase kBadInputNumbersFiles[] = {
    {"fuse count of 29 digits", Stx("QF" + std::string(29, '9') + "*\n"), 0, "",
     Stores(&IspInfo::fuse_count, 0xFFFFFFFF)},
    {"fuse count 2^32", Stx("QF4294967296*\n"), 0, "", Stores(&IspInfo::fuse_count, 0xFFFFFFFF)},
    {"USERCODE of nine hex digits", Stx("UH123456789*\n"), 0, "",
     Stores(&IspInfo::usercode, 0xFFFFFFFF)},
    {"USERCODE of 61 hex digits", Stx("UH1" + std::string(60, '0') + "*\n"), 0, "",
     Stores(&IspInfo::usercode, 0xFFFFFFFF)},
    {"negative USERCODE", Stx("UH-0x10*\n"), 0, "", Stores(&IspInfo::usercode, 0xFFFFFFF0)},
    {"FEABITS beyond 32 bits", Stx("EH\n" + std::string(31, 'F') + "*\n"), 0, "",
     Stores(&IspInfo::feabits, 0xFFFF)},
};

INSTANTIATE_TEST_SUITE_P(BadInputNumbers, FuseFile,
                         testing::ValuesIn(kBadInputNumbersFiles), FileCaseName);

std::string RowWithNul() {
  std::string row = kRow0;
  row[3] = '\0';
  return row;
}

// NUL bytes inside lines.
const FileCase kBadInputNulBytesFiles[] = {
    {"NUL among the fuse count digits", Stx(WithNul("QF1", "2*\n")), ERR_PARSE_FIRMWARE,
     WithNul("The field value ", " is not digit\n") +
         "Fail to execute line handler\nFail to parser\n",
     nullptr},
    {"NUL ends the USERCODE value", Stx(WithNul("UH12", "34*\n")), 0, "",
     Stores(&IspInfo::usercode, 0x12)},
    {"NUL counts in the field length", Stx(WithNul("F1", "*\n")), ERR_PARSE_FIRMWARE,
     "The field lenght 3 is incorrect\nFail to execute line handler\nFail to parser\n",
     nullptr},
    {"NUL at the start of a line is no keyword", Stx(WithNul("", "QF5*\nQF6*\n")), 0, "",
     Stores(&IspInfo::fuse_count, 6)},
    {"NUL inside a keyword", Stx(WithNul("NO", "TE*\nQF5*\n")), 0, "",
     Stores(&IspInfo::fuse_count, 5)},
    {"NUL before the address", Stx(WithNul("L", "128\n")), ERR_PARSE_FIRMWARE,
     "Fail to parser first fuse address\nFail to parser\n", nullptr},
    {"NUL in a row", Stx("L0\n" + RowWithNul() + "\n*\n"), ERR_PARSE_FIRMWARE,
     "The value (0x0) of 3th bit is invalid\nFail to parser row data\nFail to parser\n",
     [](IspInfo& r) {
       uint8_t bytes[16];
       RowBytes(0, bytes);
       r.cf_rows[0][0] = static_cast<uint8_t>((bytes[0] & 0xE0) | (0xA5 & 0x1F));
     }},
    {"NUL in an ASCII FEABITS value", Stx("EA\n" + WithNul("", "a*\n")), 0, "",
     [](IspInfo& r) {
       const uint8_t bytes[2] = {0, 'a'};
       std::memcpy(&r.feabits, bytes, 2);
     }},
};

INSTANTIATE_TEST_SUITE_P(BadInputNulBytes, FuseFile,
                         testing::ValuesIn(kBadInputNulBytesFiles), FileCaseName);

const std::string kLongText(1 << 20, 'x');

// Lines far longer than any field needs.
const FileCase kBadInputLongLinesFiles[] = {
    {"long note line", Stx("NOTE " + kLongText + "*\nQF5*\n"), 0, "",
     Stores(&IspInfo::fuse_count, 5)},
    {"long address line", Stx("L" + kLongText + "\n"), ERR_PARSE_FIRMWARE,
     "The line size 1048577 is incorrect\nFail to parser\n", nullptr},
    {"long USERCODE line", Stx("UH" + kLongText + "*\n"), ERR_PARSE_FIRMWARE,
     "String buffer is insufficient\nFail to convert to string\n"
     "Fail to execute line handler\nFail to parser\n",
     nullptr},
    {"long row line", Stx("L0\n" + kLongText + "\n*\n"), ERR_PARSE_FIRMWARE,
     "The L0 flash page size of line 1 is not 128\nFail to parser\n", nullptr},
};

INSTANTIATE_TEST_SUITE_P(BadInputLongLines, FuseFile,
                         testing::ValuesIn(kBadInputLongLinesFiles), FileCaseName);

// A fresh directory and the path of the file that a case makes in it by other means than
// writing its bytes.
class MadeFile : public testing::Test {
 protected:
  jed_test::TempDir dir_;
  const std::string path_ = dir_.File("input.jed");
};

// A sparse file: the STX, `head`, then zero bytes up to `size` bytes in all, then `tail`.
void WriteSparse(const std::string& path, const std::string& head, uint64_t size,
                 const std::string& tail) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string start = Stx(head);
  ASSERT_EQ(static_cast<ssize_t>(start.size()), write(fd, start.data(), start.size()));
  ASSERT_EQ(static_cast<off_t>(size), lseek(fd, static_cast<off_t>(size), SEEK_SET));
  ASSERT_EQ(static_cast<ssize_t>(tail.size()), write(fd, tail.data(), tail.size()));
  ASSERT_EQ(0, close(fd));
}

// A full-size fuse file is about 0.5 MB. A file of more than 16 MiB is refused by its size before
// a line is read, so no file can make the reader hold more (a 4 GiB file of one line ran into a
// memory limit before): the longest line the reader can meet is far below what its signed
// 32-bit line length holds. A file of exactly 16 MiB is still read.
struct LargeFileCase {
  const char* name;
  uint64_t size;  // of the file, with the tail
  int result;
  std::string diagnostics;
};

void PrintTo(const LargeFileCase& c, std::ostream* os) { *os << c.name; }

class BadInputLargeFiles : public MadeFile, public testing::WithParamInterface<LargeFileCase> {};

TEST_P(BadInputLargeFiles, FilesLargerThan16MiBAreRefusedBeforeALineIsRead) {
  const LargeFileCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(WriteSparse(path_, "QF5*\n", c.size - 1, "x"));
  std::unique_ptr<IspInfo> expected = jed_test::MarkedRecord();
  if (c.result == 0) expected->fuse_count = 5;
  jed_test::ExpectParse(path_, c.result, c.diagnostics, *expected);
}

constexpr uint64_t kLimit = uint64_t{16} << 20;

INSTANTIATE_TEST_SUITE_P(
    Sizes, BadInputLargeFiles,
    testing::Values(
        LargeFileCase{"16 MiB and one byte", kLimit + 1, ERR_PARSE_FIRMWARE,
                      "The file size 16777217 is over the limit of 16777216 bytes\n"},
        LargeFileCase{"4 GiB", uint64_t{4} << 30, ERR_PARSE_FIRMWARE,
                      "The file size 4294967296 is over the limit of 16777216 bytes\n"},
        // QF5 and then one line of zero bytes, an unknown field that runs to the end of the file.
        LargeFileCase{"16 MiB", kLimit, 0, ""}),
    case_name::FromNameMember());

// Only a regular file is read: a FIFO (which would block the open or the reading), a device
// (/dev/zero never ends, and holds no STX to find) or a directory fails like a file that
// cannot be opened, at once and without touching the record.
struct FileKindCase {
  const char* kind;
  // Makes a file of this kind at the path; returns 0 or -1 with errno set.
  int (*make)(const char* path);
};

void PrintTo(const FileKindCase& c, std::ostream* os) { *os << c.kind; }

class BadInputFileKinds : public MadeFile, public testing::WithParamInterface<FileKindCase> {};

TEST_P(BadInputFileKinds, OnlyRegularFilesAreRead) {
  const FileKindCase& c = GetParam();
  ASSERT_EQ(0, c.make(path_.c_str())) << std::strerror(errno);
  jed_test::ExpectParse(
      path_, ERR_OPEN_FIRMWARE,
      "Fail to open file:" + path_ + "\nIt is a " + c.kind + ", not a regular file\n",
      *jed_test::MarkedRecord());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BadInputFileKinds,
    testing::Values(
        FileKindCase{"FIFO", [](const char* path) { return mkfifo(path, 0600); }},
        FileKindCase{"character device",
                     [](const char* path) { return symlink("/dev/zero", path); }},
        FileKindCase{"directory", [](const char* path) { return mkdir(path, 0700); }}),
    [](const testing::TestParamInfo<FileKindCase>& info) {
      return case_name::FromText(info.param.kind);
    });

}  // namespace
