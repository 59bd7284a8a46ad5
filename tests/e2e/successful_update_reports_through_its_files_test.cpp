// A complete update programs the device and reports its run through the marker, status, progress
// and result files, whatever happens to the progress file.
#include "emulator.h"
#include "update_program.h"

namespace {

using namespace e2e;

TEST_F(UpdateProgram, SuccessfulUpdateProgramsTheDeviceAndReportsThroughItsFiles) {
  WriteFuseFile();
  WriteFile(Conf("cpld_update_result"), "left by an earlier failure");
  const UpdateRun run = Update();
  SKIP_WITHOUT_NAMESPACE(run);

  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.rfind("Start to update CPLD...\n", 0), 0u) << run.out;
  EXPECT_NE(run.out.find(kPassBanner), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Retry"), std::string::npos) << "read back 100 at once";
  EXPECT_EQ(run.out.find("clean up"), std::string::npos);

  EXPECT_EQ(FileText(Conf("i2c_cpld_update_status")), "02\n");
  EXPECT_EQ(FileText(Var("i2c_cpld_update_progress")), "0");
  EXPECT_FALSE(Exists(Var("bp_cpld_upgrade")));
  EXPECT_EQ(FileText(Conf("cpld_update_result")), "left by an earlier failure");

  // What a watcher saw while the program waited: marker and status 04 during programming, then
  // 100 and status 02 during the 7 s hold, with the marker still present.
  EXPECT_NE(run.watch_log.find("1000000 /var/bp_cpld_upgrade= /conf/i2c_cpld_update_status=04\\n "
                               "/var/i2c_cpld_update_progress="),
            std::string::npos)
      << run.watch_log;
  EXPECT_NE(run.watch_log.find("7000000 /var/bp_cpld_upgrade= /conf/i2c_cpld_update_status=02\\n "
                               "/var/i2c_cpld_update_progress=100\n"),
            std::string::npos)
      << run.watch_log;
  EXPECT_EQ(run.watch_log.find("500000 "), std::string::npos) << "no retry wait";

  const sim::Comparison comparison = sim::Compare(DeviceState(), *image_);
  EXPECT_TRUE(comparison.Matches()) << "first CF mismatch " << comparison.first_cf_mismatch
                                    << ", first UFM mismatch " << comparison.first_ufm_mismatch;
}

TEST_F(UpdateProgram, UnwritableProgressFileNeverTurnsSuccessIntoFailure) {
  WriteFuseFile();
  // A directory in place of the progress file: it can be neither written nor read.
  mkdir(Var("i2c_cpld_update_progress").c_str(), 0755);
  const UpdateRun run = Update();
  SKIP_WITHOUT_NAMESPACE(run);

  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  // The report files are written by their own module.
  EXPECT_EQ(CountDiagnostics(run.err, "main", "Fail to update progress"), 5) << run.err;
  EXPECT_EQ(CountDiagnostics(run.err, "main", "Fail to reset progress bar to 0"), 1);
  for (int k = 1; k <= 4; ++k) {
    EXPECT_EQ(CountLines(run.out, "Retry " + std::to_string(k) + " update progress to 100"), 1);
  }
  EXPECT_EQ(run.out.find("Retry 5"), std::string::npos);
  EXPECT_NE(run.out.find(kPassBanner), std::string::npos);
  EXPECT_EQ(FileText(Conf("i2c_cpld_update_status")), "02\n");
  // Five waits of 500 ms between the attempts, then the 7 s hold.
  int retry_waits = 0;
  std::istringstream lines(run.watch_log);
  for (std::string line; std::getline(lines, line);) retry_waits += line.rfind("500000 ", 0) == 0;
  EXPECT_EQ(retry_waits, 5) << run.watch_log;
}

TEST_F(UpdateProgram, SecondUpdateSeesTheFirstOnesDevice) {
  WriteFuseFile();
  const UpdateRun first = Update();
  SKIP_WITHOUT_NAMESPACE(first);
  ASSERT_EQ(first.exit_status, 0) << first.err;

  jed_writer::FillSampleImage(8, image_.get());
  WriteFuseFile();
  const UpdateRun second = Update();
  EXPECT_EQ(second.exit_status, 0) << second.err;
  EXPECT_TRUE(sim::Compare(DeviceState(), *image_).Matches());
}

// A watcher polling the progress file during a complete update always reads a number.
TEST_F(UpdateProgram, ProgressFileIsNeverSeenEmpty) {
  SKIP_UNDER_EMULATOR();
  WriteFuseFile();
  WriteFile(Var("i2c_cpld_update_progress"), "0");
  std::atomic<bool> done{false};
  std::atomic<long> reads{0}, empty_reads{0};
  std::thread watcher([&] {
    char buffer[8];
    while (!done) {
      const int fd = open(Var("i2c_cpld_update_progress").c_str(), O_RDONLY);
      if (fd < 0) continue;
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      close(fd);
      ++reads;
      if (n <= 0) ++empty_reads;
    }
  });
  const UpdateRun run = Update();
  done = true;
  watcher.join();
  SKIP_WITHOUT_NAMESPACE(run);

  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_GT(reads.load(), 100);
  EXPECT_EQ(empty_reads.load(), 0) << "of " << reads.load() << " reads";
}

}  // namespace
