// A power cut and power-up of the simulated device: flash kept, volatile state lost.
#include <gtest/gtest.h>

#include "sim/device.h"

namespace {

TEST(PowerCycle, KeepsTheFlashAndLosesTheVolatileState) {
  sim::Config config;
  config.erase_busy.polls = sim::kForever;
  sim::Device device(config);
  sim::State& state = device.state();
  state.cf[3][0] = 0x5A;
  state.ufm[7][15] = 0xA5;
  state.usercode = {1, 2, 3, 4};
  state.done_fuse = true;
  state.done = false;
  state.transparent = true;
  state.area = sim::Area::kUfm;
  state.cf_pointer = 17;
  state.ufm_pointer = 9;
  state.refresh_error = true;
  // An erase that never ends leaves the device busy; a command it then drops sets the fail flag.
  const uint8_t erase[] = {0x0E, 0x0C, 0x00, 0x00};
  ASSERT_EQ(device.Write("/dev/i2c5", 0x40, erase, sizeof(erase)), 4);
  ASSERT_TRUE(device.Busy());
  // The erase ran: give the flash its content back to see that power-up keeps it.
  state.cf[3][0] = 0x5A;
  state.ufm[7][15] = 0xA5;
  state.usercode = {1, 2, 3, 4};
  state.done_fuse = true;
  state.fail = true;

  device.PowerCycle();

  EXPECT_FALSE(device.Busy());
  EXPECT_EQ(state.cf[3][0], 0x5A);
  EXPECT_EQ(state.ufm[7][15], 0xA5);
  EXPECT_EQ(state.usercode, (std::array<uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_TRUE(state.done_fuse);
  EXPECT_TRUE(state.done) << "the configuration loads at power-up when DONE is programmed";
  EXPECT_FALSE(state.transparent);
  EXPECT_EQ(state.area, sim::Area::kCf);
  EXPECT_EQ(state.cf_pointer, 0u);
  EXPECT_EQ(state.ufm_pointer, 0u);
  EXPECT_FALSE(state.fail);
  EXPECT_FALSE(state.refresh_error);

  // Without the DONE fuse nothing loads.
  state.done_fuse = false;
  state.done = true;
  device.PowerCycle();
  EXPECT_FALSE(state.done);
}

}  // namespace
