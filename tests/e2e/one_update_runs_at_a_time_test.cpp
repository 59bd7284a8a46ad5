// One update at a time: a second run while one holds the lock, or a run that cannot take it, does
// nothing at all.
#include "update_program.h"

namespace {

using namespace e2e;

// While one update holds the lock, another does nothing at all: no output, no file, no transfer.
TEST_F(UpdateProgram, SecondUpdateWhileOneRunsDoesNothing) {
  WriteFuseFile();
  const int lock = open(Var("fuseupdate.lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  const UpdateRun run = Update();
  close(lock);
  SKIP_WITHOUT_NAMESPACE(run);

  EXPECT_EQ(run.exit_status, 75);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(CountMainDiagnostics(run.err, "Another update is running (/var/fuseupdate.lock is "
                                          "locked); this one does nothing"),
            1)
      << run.err;
  for (const std::string& path : UpdateTraces()) EXPECT_FALSE(Exists(path)) << path;

  // With the lock free again, the next run updates the device.
  const UpdateRun next = Update();
  EXPECT_EQ(next.exit_status, 0) << next.err;
  EXPECT_TRUE(Exists(Var("fuseupdate.lock"))) << "the lock file is never removed";
}

// A lock that cannot be made (here a folder in the lock file's place) stops the run before it
// begins, with a status of its own.
TEST_F(UpdateProgram, NoUpdateWithoutTheLock) {
  WriteFuseFile();
  ASSERT_EQ(mkdir(Var("fuseupdate.lock").c_str(), 0755), 0);
  const UpdateRun run = Update();
  SKIP_WITHOUT_NAMESPACE(run);

  EXPECT_EQ(run.exit_status, 73);
  EXPECT_EQ(run.out, "");
  // The reason is the open's: a folder cannot be opened for writing.
  EXPECT_EQ(output_capture::DiagnosticLinesOf(run.err, "main"),
            std::vector<std::string>{
                "main: Cannot lock /var/fuseupdate.lock: Is a directory; no update without it"})
      << run.err;
  for (const std::string& path : UpdateTraces()) EXPECT_FALSE(Exists(path)) << path;
}

}  // namespace
