// What the fuzzer does with each input, shared with the test that replays the seeds in every
// build: the fuse file is read into a record and judged as fuseupdate judges it.
#ifndef FUSEKIT_FUZZ_FUSE_FILE_TARGET_H
#define FUSEKIT_FUZZ_FUSE_FILE_TARGET_H

#include "fuse_file_check.h"
#include "fusekit.h"

namespace fuse_file_target {

// Reads the fuse file at `path` into `p_record` and judges it into `p_report`. Returns null when
// the outcome is one the reader and the checks may give, else what is wrong: a result other
// than 0 and -218, or a verdict that disagrees with what the reader saw.
const char* Check(const char* path, IspInfo* p_record, fuse_file_check::Report* p_report);

}  // namespace fuse_file_target

#endif
