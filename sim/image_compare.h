// Whether the simulated device holds a firmware image, and row hashes.
#ifndef FUSEKIT_SIM_IMAGE_COMPARE_H
#define FUSEKIT_SIM_IMAGE_COMPARE_H

#include <cstddef>
#include <cstdint>

#include "state.h"

struct IspInfo;  // the firmware image record of fusekit.h

namespace sim {

// What a device holds compared with an image.
struct Comparison {
  int first_cf_mismatch = -1;   // CF row, or -1
  int first_ufm_mismatch = -1;  // UFM row, or -1
  int mismatched_rows = 0;      // over both areas
  bool usercode_matches = false;
  bool done = false;            // DONE fuse programmed
  bool Matches() const {
    return first_cf_mismatch < 0 && first_ufm_mismatch < 0 && usercode_matches && done;
  }
};

// Compares the flash, USERCODE and DONE fuse with an image record.
Comparison Compare(const State& state, const IspInfo& image);

// The same against a raw image: `rows` holds 3838 rows of 16 bytes (CF then UFM); `usercode`
// the 4 USERCODE bytes least significant first, or null to leave USERCODE out (it then matches).
Comparison Compare(const State& state, const uint8_t* rows, const uint8_t* usercode);

// CRC-32 (IEEE) of a byte range.
uint32_t Crc32(const uint8_t* data, size_t length);

}  // namespace sim

#endif
