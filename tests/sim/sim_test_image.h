// The image of the simulator tests: the sample image of the fuse file writer, with the FEABITS
// of a default simulated device (0x0000) and a fixed USERCODE.
#ifndef FUSEKIT_TESTS_SIM_TEST_IMAGE_H
#define FUSEKIT_TESTS_SIM_TEST_IMAGE_H

#include <memory>

#include "fusekit.h"
#include "jed_writer.h"

namespace sim_test {

inline std::unique_ptr<IspInfo> MakeImage(uint32_t seed = 1) {
  std::unique_ptr<IspInfo> image = jed_writer::SampleImage(seed);
  image->feabits = 0x0000;
  image->usercode = 0x12345678;
  return image;
}

}  // namespace sim_test

#endif
