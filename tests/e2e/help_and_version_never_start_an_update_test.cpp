// Asking what the program is never erases the device.
#include "update_program.h"

namespace {

using namespace e2e;

// --help and --version, alone, answer without touching a file or the bus; with anything else
// beside them, arguments are ignored and the update runs.
TEST_F(UpdateProgram, HelpAndVersionNeverStartAnUpdate) {
  WriteFuseFile();
  const struct {
    std::vector<std::string> arguments;
    const char* output_start;  // nullptr: an update runs
  } cases[] = {
      {{"--help"}, "usage: fuseupdate"},
      {{"-h"}, "usage: fuseupdate"},
      {{"--version"}, "fuseupdate (fusekit) "},
      {{"-V"}, "fuseupdate (fusekit) "},
      {{"--help", "--version"}, nullptr},
      {{"--verbose"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    RunOptions options;
    options.arguments = c.arguments;
    const UpdateRun run = Update(options);
    SKIP_WITHOUT_NAMESPACE(run);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    if (c.output_start != nullptr) {
      EXPECT_EQ(run.out.rfind(c.output_start, 0), 0u) << run.out;
      EXPECT_EQ(run.err, "");
      for (const std::string& path : UpdateTraces()) EXPECT_FALSE(Exists(path)) << path;
      EXPECT_FALSE(Exists(Var("fuseupdate.lock")));
    } else {
      EXPECT_EQ(run.out.rfind("Start to update CPLD...\n", 0), 0u) << run.out;
      EXPECT_EQ(FileText(Conf("i2c_cpld_update_status")), "02\n");
      for (const std::string& path : UpdateTraces()) unlink(path.c_str());
      unlink(Var("fuseupdate.lock").c_str());
    }
  }
}

}  // namespace
