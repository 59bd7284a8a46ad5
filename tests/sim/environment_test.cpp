// FUSEKIT_SIM_* settings: each reaches the device; a bad one is reported once, after which every
// transfer fails and no state is written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "output_capture.h"
#include "sim/environment.h"
#include "sim/state_file.h"
#include "temp_dir.h"

namespace {

// A null-terminated environment array built from strings.
class Environment {
 public:
  // pointers_ is built from entries_ after the move into the member, so each pointer refers to a
  // string this object owns.
  explicit Environment(std::vector<std::string> entries) : entries_(std::move(entries)) {
    for (const std::string& entry : entries_) pointers_.push_back(entry.c_str());
    pointers_.push_back(nullptr);
  }
  // Returns an array ending in nullptr, the shape of a process environment, for
  // ConfigureFromEnvironment to read.
  const char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<const char*> pointers_;
};

TEST(SimEnvironmentTest, EverySettingReachesTheDevice) {
  TempDir dir;
  const std::string state_path = dir.path() + "/device.state";
  {
    // Filling CF row 7 gives the saved state a mark, checked later to prove the file was loaded.
    sim::State state;
    state.cf[7].fill(0x77);
    std::string error;
    ASSERT_TRUE(sim::SaveState(state, state_path, &error)) << error;
  }
  // PATH has no FUSEKIT_SIM_ prefix and is ignored; busy values take a bare number for polls, a us
  // or ms suffix for microseconds, or forever.
  const Environment environment({
      "PATH=/usr/bin",
      "FUSEKIT_SIM_STATE=" + state_path,
      "FUSEKIT_SIM_DEVICE_ID=0x012BB042",
      "FUSEKIT_SIM_FEABITS=0x0F0F",
      "FUSEKIT_SIM_KEY_PROTECTION=1",
      "FUSEKIT_SIM_OTP=1",
      "FUSEKIT_SIM_BUS=/dev/i2c5",
      "FUSEKIT_SIM_ADDRESS=0x41",
      "FUSEKIT_SIM_BUSY_ERASE=forever",
      "FUSEKIT_SIM_BUSY_ROW=300us",
      "FUSEKIT_SIM_BUSY_USERCODE=2ms",
      "FUSEKIT_SIM_BUSY_DONE=7",
      "FUSEKIT_SIM_BUSY_TRANSPARENT=1",
      "FUSEKIT_SIM_BUSY_REFRESH=0",
      "FUSEKIT_SIM_BUS_HZ=400000",
      "FUSEKIT_SIM_FAULTS=corrupt-cf=3,refresh-from=2",
      "FUSEKIT_SIM_TRANSCRIPT=-",
      "FUSEKIT_SIM_REPORT=" + dir.path() + "/report",
  });
  sim::Device device;
  sim::EnvironmentSettings settings;
  // Stderr is captured to prove that a good configuration prints no report.
  output_capture::StartStderr();
  EXPECT_TRUE(sim::ConfigureFromEnvironment(&device, environment.get(), &settings));
  EXPECT_EQ(output_capture::TakeStderr(), "");

  const sim::Config& config = device.config();
  EXPECT_EQ(config.device_id, 0x012BB042u);
  EXPECT_EQ(config.feabits, 0x0F0F);
  EXPECT_TRUE(config.key_protection);
  EXPECT_TRUE(config.otp);
  EXPECT_EQ(config.device_path, "/dev/i2c5");
  EXPECT_EQ(config.slave_address, 0x41);
  EXPECT_EQ(config.erase_busy.polls, sim::kForever);
  EXPECT_EQ(config.row_busy.microseconds, 300u);
  // A value of 2ms is stored in microseconds as 2000.
  EXPECT_EQ(config.usercode_busy.microseconds, 2000u);
  EXPECT_EQ(config.done_busy.polls, 7u);
  EXPECT_EQ(config.transparent_busy.polls, 1u);
  EXPECT_EQ(config.bus_hz, 400000u);
  EXPECT_TRUE(config.record_transcript);
  EXPECT_EQ(device.faults().corrupt_cf_rows, std::vector<int>{3});
  EXPECT_EQ(device.faults().refresh_succeeds_from, 2u);
  EXPECT_EQ(device.state().cf[7][0], 0x77) << "the state file was loaded";
  EXPECT_EQ(settings.state_path, state_path);
  // A transcript path of - is kept as given in the settings, while record_transcript is turned on
  // in the config.
  EXPECT_EQ(settings.transcript_path, "-");
  EXPECT_EQ(settings.report_path, dir.path() + "/report");
}

TEST(SimEnvironmentTest, MissingStateFileMeansAFreshDevice) {
  TempDir dir;
  const Environment environment({"FUSEKIT_SIM_STATE=" + dir.path() + "/new.state"});
  sim::Device device;
  // Marking CF row 0 before configuring shows that a missing state file leaves the device's state
  // untouched rather than loading or clearing it.
  device.state().cf[0].fill(1);
  sim::EnvironmentSettings settings;
  EXPECT_TRUE(sim::ConfigureFromEnvironment(&device, environment.get(), &settings));
  EXPECT_EQ(device.state().cf[0][0], 1);
  // The path is still recorded even though the file does not exist yet.
  EXPECT_EQ(settings.state_path, dir.path() + "/new.state");
}

TEST(SimEnvironmentTest, BadConfigurationIsReportedOnceThenEveryTransferFails) {
  TempDir dir;
  const std::string garbage = dir.path() + "/garbage.state";
  // The file's text is checked at the end to show that a failed configuration writes no state.
  WriteFile(garbage, "this is not a state file\n");
  const struct {
    std::string entry;
    const char* message;
  } cases[] = {
      {"FUSEKIT_SIM_FAULTS=fail-transfer=3,explode", "FUSEKIT_SIM_FAULTS: unknown fault name \"explode\""},
      {"FUSEKIT_SIM_FAULTS=corrupt-cf=x", "malformed number \"x\""},
      {"FUSEKIT_SIM_DEVICE_ID=0x12BB04G", "FUSEKIT_SIM_DEVICE_ID=0x12BB04G: malformed value"},
      {"FUSEKIT_SIM_FEABITS=0x10000", "FUSEKIT_SIM_FEABITS=0x10000: malformed value"},
      {"FUSEKIT_SIM_BUSY_ROW=3s", "FUSEKIT_SIM_BUSY_ROW=3s: malformed value"},
      {"FUSEKIT_SIM_OTP=yes", "FUSEKIT_SIM_OTP=yes: malformed value"},
      {"FUSEKIT_SIM_DEVCE_ID=1", "unknown setting FUSEKIT_SIM_DEVCE_ID"},
      {"FUSEKIT_SIM_STATE=" + garbage, "not a state file"},
      {"FUSEKIT_SIM_STATE=" + dir.path(), "not a regular file"},
      {"FUSEKIT_SIM_STATE=" + dir.path() + "/missing/device.state", "cannot be created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // Each bad entry comes with a valid bus rate, so a bus_hz still at 0 shows that even the good
    // settings are not applied.
    const Environment environment({"FUSEKIT_SIM_BUS_HZ=100000", c.entry});
    sim::Device device;
    sim::EnvironmentSettings settings;
    output_capture::StartStderr();
    EXPECT_FALSE(sim::ConfigureFromEnvironment(&device, environment.get(), &settings));
    const uint8_t command[4] = {0xE0, 0x00, 0x00, 0x00};
    uint8_t answer[4] = {};
    // Every transfer fails with kMisconfiguredCode after a bad configuration, not just the first.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(device.WriteRead("/dev/i2c5", 0x40, command, answer, 4, 4),
                sim::kMisconfiguredCode);
    }
    // A second Misconfigure call must not print, so exactly one stderr line is expected.
    device.Misconfigure("a second report is not printed");
    const std::vector<std::string> lines = output_capture::Lines(output_capture::TakeStderr());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("fusekit-sim: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("every transfer will fail"), std::string::npos) << lines[0];
    EXPECT_EQ(device.config().bus_hz, 0u) << "nothing of a bad configuration is applied";
    EXPECT_TRUE(settings.state_path.empty());
  }
  EXPECT_EQ(FileText(garbage), "this is not a state file\n");
}

// The state file must be a regular file of bounded size: a FIFO or /dev/zero fails at once with
// the configuration error, instead of blocking the open or filling memory. And while one process
// holds a state file, another cannot load and save it unnoticed.
TEST(SimEnvironmentTest, StateFileIsARegularFileThatOneProcessHoldsAtATime) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo.state";
  // A FIFO and a symlink to /dev/zero both fail the regular-file check before any read, so the
  // open cannot block and a read cannot go on without end.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir.path() + "/zero.state";
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  const std::string large = dir.path() + "/large.state";
  {
    sim::State state;
    std::string error;
    ASSERT_TRUE(sim::SaveState(state, large, &error)) << error;
    // The state file is padded to 4 MiB plus one byte (4194305 bytes), one over the limit named in
    // the expected message.
    ASSERT_EQ(truncate(large.c_str(), (off_t{4} << 20) + 1), 0);
  }
  const std::string held = dir.path() + "/held.state";
  // The lock is on a separate held.state.lock file; flock locks belong to an open file
  // description, so this process's own lock also blocks the configuration below.
  const int other = open((held + ".lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {fifo, "not a regular file"},
      {zero, "not a regular file"},
      {large, "larger than 4194304 bytes"},
      {held, "in use by another process (" + held + ".lock is locked)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Environment environment({"FUSEKIT_SIM_STATE=" + c.path});
    sim::Device device;
    sim::EnvironmentSettings settings;
    output_capture::StartStderr();
    EXPECT_FALSE(sim::ConfigureFromEnvironment(&device, environment.get(), &settings));
    const std::string err = output_capture::TakeStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_TRUE(device.misconfigured());
  }
  // Closing the descriptor drops the lock, so held.state can be taken from here on.
  close(other);

  // Once free, the drop-in holds it: a second holder is refused until the first lets go.
  const Environment environment({"FUSEKIT_SIM_STATE=" + held});
  sim::Device first, second;
  sim::EnvironmentSettings first_settings, second_settings;
  ASSERT_TRUE(sim::ConfigureFromEnvironment(&first, environment.get(), &first_settings));
  output_capture::StartStderr();
  // The first device's settings still hold the lock, so a second configuration of the same file is
  // refused.
  EXPECT_FALSE(sim::ConfigureFromEnvironment(&second, environment.get(), &second_settings));
  EXPECT_NE(output_capture::TakeStderr().find("in use by another process"), std::string::npos);
  // Replacing first_settings with a fresh value lets the lock go, which the third configuration
  // then proves.
  first_settings = sim::EnvironmentSettings();
  sim::Device third;
  sim::EnvironmentSettings third_settings;
  EXPECT_TRUE(sim::ConfigureFromEnvironment(&third, environment.get(), &third_settings));
}

}  // namespace
