// Whether a fuse file that the reader accepted is fit to be programmed. The reader takes a file
// that is cut short, damaged in transit or incomplete as long as each field it holds is well
// formed; programming such a file would put into the device an image that nobody meant. The
// update programs refuse it before the first bus transfer, fusekit-check-jed applies the same
// judgement offline, and library users get it through CheckJEDFile: all through this code.
#ifndef FUSEUPDATE_FUSE_FILE_CHECK_H
#define FUSEUPDATE_FUSE_FILE_CHECK_H

#include <cstdint>

#include "fusekit.h"

namespace fuse_file_check {

// Fuses in the record: 3838 rows of 128.
constexpr uint32_t kDeviceFuseCount = ISP_ROW_COUNT * ISP_ROW_SIZE * 8;
constexpr int kMaxReasons = 8;
constexpr int kReasonSize = 160;

// What the file holds, and why it may not be programmed.
struct Report {
  bool etx_seen;
  bool default_fuse_state_seen;  // F field
  int32_t default_fuse_state;
  bool fuse_count_seen;          // QF field
  uint32_t fuse_count;
  bool usercode_seen;            // U field
  uint32_t usercode;
  bool feature_row_seen;         // E field
  uint16_t feabits;
  uint32_t rows_defined;    // by L fields
  uint32_t rows_defaulted;  // left to the F field's default state
  uint32_t fields_after_etx;
  bool transmission_checksum_present;
  uint16_t transmission_checksum_stated;
  uint16_t transmission_checksum_computed;
  bool fuse_checksum_present;
  bool fuse_checksum_computed_valid;  // false while rows lack a default state
  uint16_t fuse_checksum_stated;
  uint16_t fuse_checksum_computed;
  int reason_count;
  char reasons[kMaxReasons][kReasonSize];  // the first is the one to name
};

// Judges the file that ParserJEDFile has just read successfully into `p_image`, from what the
// reader saw of it. Rows that no L field defines first take the F field's default state (all
// zeros for F0, all ones for F1), as the JEDEC fuse file format gives them. Returns true when
// the file may be programmed; otherwise `p_report` lists the reasons.
bool Judge(IspInfo* p_image, Report* p_report);

// The JEDEC fuse checksum of the image as it will be programmed: fuse n is bit n mod 8 of word
// n / 8, and the words of the first `fuse_count` fuses are summed in 16 bits. Fuses beyond the
// record count at `default_fuse_state`.
uint16_t FuseChecksum(const IspInfo& image, uint32_t fuse_count, int32_t default_fuse_state);

}  // namespace fuse_file_check

#endif
