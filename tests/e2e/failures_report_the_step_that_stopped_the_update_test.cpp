// A failed update names the step that stopped it on standard output and in the result file,
// writes status 05, and cleans up exactly when programming had begun.
#include "update_program.h"

namespace {

using namespace e2e;

struct FailureCase {
  const char* name;
  std::vector<std::string> settings;
  bool write_fuse_file;
  const char* fuse_file_text;  // replaces the writer's file when set
  int exit_status;
  const char* message;
  bool clean_up;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class UpdateFailures : public UpdateProgram, public testing::WithParamInterface<FailureCase> {};

TEST_P(UpdateFailures, ReportTheStepThatStoppedTheUpdate) {
  const FailureCase& c = GetParam();
  if (c.write_fuse_file) WriteFuseFile();
  if (c.fuse_file_text != nullptr) WriteFile(Var("cpld.jed"), c.fuse_file_text);
  WriteFile(Var("i2c_cpld_update_progress"), "42");
  // A longer text left by an earlier run is replaced whole, not overwritten in part.
  WriteFile(Conf("cpld_update_result"), std::string(200, 'x') + "\n");
  const UpdateRun run = Update(c.settings);
  SKIP_WITHOUT_NAMESPACE(run);

  EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
  const std::string failure = FailureText(c.message);
  EXPECT_NE(run.out.find(failure + kFailBanner), std::string::npos) << run.out;
  EXPECT_EQ(FileText(Conf("cpld_update_result")), failure);
  EXPECT_EQ(FileText(Conf("i2c_cpld_update_status")), "05\n");
  EXPECT_FALSE(Exists(Var("bp_cpld_upgrade")));
  EXPECT_EQ(CountLines(run.out, "Start clean up..."), c.clean_up ? 1 : 0) << run.out;
  if (!c.clean_up) {
    // No row was programmed, so nothing reached the progress file.
    EXPECT_EQ(FileText(Var("i2c_cpld_update_progress")), "42");
  } else {
    // The clean-up erased the device again: every row reads blank.
    const sim::State state = DeviceState();
    int programmed_rows = 0;
    for (const sim::Row& row : state.cf) programmed_rows += row != sim::Row{};
    for (const sim::Row& row : state.ufm) programmed_rows += row != sim::Row{};
    EXPECT_EQ(programmed_rows, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    FailingSteps, UpdateFailures,
    testing::Values(
        FailureCase{"missing_fuse_file", {}, false, nullptr, 37, "Fail to open Firmware file",
                    false},
        FailureCase{"fuse_file_without_stx", {}, false, "no start of text here\n", 38,
                    "Fail to Parse Firmware file", false},
        FailureCase{"broken_row", {}, false, "\x02QF491264*\nL0\n0101\n*\n", 38,
                    "Fail to Parse Firmware file", false},
        FailureCase{"device_id_unreadable", {"FUSEKIT_SIM_FAULTS=fail-opcode=0xE0:1"}, true,
                    nullptr, 6, "Fail to check device ID match", false},
        FailureCase{"another_device", {"FUSEKIT_SIM_DEVICE_ID=0x012BB042"}, true, nullptr, 7,
                    "Device ID doesn't match", false},
        FailureCase{"cf_verification", {"FUSEKIT_SIM_FAULTS=corrupt-cf=100"}, true, nullptr, 27,
                    "CF doesn't match", true},
        FailureCase{"refresh_never", {"FUSEKIT_SIM_FAULTS=refresh-never"}, true, nullptr, 36,
                    "Fail to execute refresh command", true}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A FIFO in place of the result file, with nobody reading it, loses the failure text but cannot
// stall the failure path: the banner and the status still follow.
TEST_F(UpdateProgram, FifoResultFileCannotStallAFailure) {
  ASSERT_EQ(mkfifo(Conf("cpld_update_result").c_str(), 0644), 0);
  const UpdateRun run = Update();  // no fuse file
  SKIP_WITHOUT_NAMESPACE(run);

  EXPECT_EQ(run.exit_status, 37) << run.err;
  EXPECT_NE(run.out.find(kFailBanner), std::string::npos) << run.out;
  EXPECT_EQ(FileText(Conf("i2c_cpld_update_status")), "05\n");
  EXPECT_FALSE(Exists(Var("bp_cpld_upgrade")));
}

}  // namespace
