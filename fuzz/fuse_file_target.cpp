#include "fuse_file_target.h"

#include "jed_internal.h"

namespace fuse_file_target {

const char* Check(const char* path, IspInfo* p_record, fuse_file_check::Report* p_report) {
  const int result = ParserJEDFile(path, p_record);
  if (result != 0 && result != ERR_PARSE_FIRMWARE) return "a result other than 0 and -218";
  if (result != 0) return nullptr;
  const bool programmable = fuse_file_check::Judge(p_record, p_report);
  // A file is programmable only when it ends with an ETX, defines rows and gives every row a
  // state; and then its reason list is empty.
  const JedFileFacts& facts = jed_file_facts;
  const bool complete = facts.etx_seen && facts.row_count_defined > 0 &&
                        (facts.row_count_defined == ISP_ROW_COUNT || facts.default_fuse_state_seen);
  const bool consistent = (programmable ? complete && p_report->reason_count == 0
                                        : p_report->reason_count > 0) &&
                          p_report->reason_count <= fuse_file_check::kMaxReasons &&
                          p_report->rows_defined + p_report->rows_defaulted == ISP_ROW_COUNT;
  return consistent ? nullptr : "a verdict that disagrees with what the reader saw";
}

}  // namespace fuse_file_target
