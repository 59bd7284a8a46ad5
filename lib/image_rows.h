// The rows of an image record in their one numbering, 0 to ISP_ROW_COUNT - 1: the configuration
// flash rows, then the user flash rows (row r of a fuse file). For the modules, the update
// program, the tools and the tests alike.
#ifndef FUSEKIT_IMAGE_ROWS_H
#define FUSEKIT_IMAGE_ROWS_H

#include <cstdint>

#include "fusekit.h"

namespace fusekit {

inline uint8_t* ImageRow(IspInfo* p_image, uint32_t row) {
  return row < ISP_CF_ROW_COUNT ? p_image->cf_rows[row] : p_image->ufm_rows[row - ISP_CF_ROW_COUNT];
}

inline const uint8_t* ImageRow(const IspInfo& image, uint32_t row) {
  return row < ISP_CF_ROW_COUNT ? image.cf_rows[row] : image.ufm_rows[row - ISP_CF_ROW_COUNT];
}

}  // namespace fusekit

#endif
