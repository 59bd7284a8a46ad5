// libFuzzer target for ParserJEDFile and the update program's fuse file checks: each input
// becomes the fuse file, parsed into a record of its own heap block so that AddressSanitizer
// sees any write outside it; a file that parses is then judged as fuseupdate judges it, and the
// verdict must be consistent with what the reader saw.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuse_file_check.h"
#include "fusekit.h"
#include "jed_internal.h"

namespace {

std::string path;
int fd = -1;
IspInfo* record = nullptr;
fuse_file_check::Report* report = nullptr;

void RemoveFile() {
  if (!path.empty()) unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // One file for every input, in memory where possible.
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/jed_fuzz.XXXXXX";
  fd = mkstemp(&pattern[0]);
  if (fd < 0) {
    std::perror("mkstemp");
    std::abort();
  }
  path = pattern;
  std::atexit(RemoveFile);
  record = static_cast<IspInfo*>(std::malloc(sizeof(IspInfo)));
  report = static_cast<fuse_file_check::Report*>(std::malloc(sizeof(fuse_file_check::Report)));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    std::perror("writing the fuse file");
    std::abort();
  }
  const int result = ParserJEDFile(path.c_str(), record);
  if (result != 0 && result != ERR_PARSE_FIRMWARE) {
    std::fprintf(stderr, "unexpected result %d\n", result);
    std::abort();
  }
  if (result != 0) return 0;
  const bool programmable = fuse_file_check::Judge(record, report);
  // A file is programmable only when it ends with an ETX, defines rows and gives every row a
  // state; and then every reason list is empty.
  const JedFileFacts& facts = jed_file_facts;
  const bool complete = facts.etx_seen && facts.row_count_defined > 0 &&
                        (facts.row_count_defined == ISP_ROW_COUNT || facts.default_fuse_state_seen);
  const bool consistent = (programmable ? complete && report->reason_count == 0
                                        : report->reason_count > 0) &&
                          report->reason_count <= fuse_file_check::kMaxReasons &&
                          report->rows_defined + report->rows_defaulted == ISP_ROW_COUNT;
  if (!consistent) {
    std::fprintf(stderr, "inconsistent verdict\n");
    std::abort();
  }
  return 0;
}
