// The real fuseupdate program against the simulated device's drop-in I2C library, in a private
// mount namespace where /var and /conf are scratch folders. The virtual clock is preloaded, so the
// program's waits cost no real time, and it logs what a watcher of the program's files sees at
// each wait of 100 ms or more.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/file.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "fusekit.h"
#include "image_rows.h"
#include "jed_writer.h"
#include "output_capture.h"
#include "sim/image_compare.h"
#include "sim/state_file.h"
#include "target_program.h"
#include "temp_dir.h"

namespace {

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

int CountLines(const std::string& text, const std::string& line) {
  int count = 0;
  std::istringstream lines(text);
  for (std::string current; std::getline(lines, current);) count += current == line;
  return count;
}

// Every diagnostic of the module main with the given text, read by the tests' one parser of
// the diagnostic format.
int CountMainDiagnostics(const std::string& err, const std::string& text) {
  int count = 0;
  for (const std::string& line : output_capture::DiagnosticLinesOf(err, "main")) {
    count += line == "main: " + text;
  }
  return count;
}

struct UpdateRun {
  int exit_status = -1;
  std::string out;
  std::string err;
  std::string watch_log;
};

class UpdateProgram : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.empty());
    mkdir((scratch_ + "/var").c_str(), 0755);
    mkdir((scratch_ + "/conf").c_str(), 0755);
    image_ = std::make_unique<IspInfo>();
    jed_writer::FillSampleImage(7, image_.get());
  }

  std::string Var(const std::string& name) const { return scratch_ + "/var/" + name; }
  std::string Conf(const std::string& name) const { return scratch_ + "/conf/" + name; }

  void WriteFuseFile() {
    std::string error;
    ASSERT_TRUE(jed_writer::WriteJedFile(Var("cpld.jed"), *image_, {}, &error)) << error;
  }

  // Runs fuseupdate with the simulated device configured by `settings` (FUSEKIT_SIM_...).
  UpdateRun Update(std::vector<std::string> settings = {}) {
    RunOptions options;
    options.settings = std::move(settings);
    return Update(options);
  }

  struct RunOptions {
    std::vector<std::string> settings;
    std::vector<std::string> arguments;
    bool stdout_closed = false;  // standard output is a pipe whose reader has gone
    bool stderr_closed = false;  // and standard error
  };

  UpdateRun Update(RunOptions options) {
    std::vector<std::string>& settings = options.settings;
    char feabits[16];
    std::snprintf(feabits, sizeof(feabits), "0x%04x", image_->feabits);
    settings.push_back(std::string("FUSEKIT_SIM_FEABITS=") + feabits);
    settings.push_back("FUSEKIT_SIM_STATE=" + scratch_ + "/device.state");
    settings.push_back("FUSEKIT_SIM_REPORT=" + scratch_ + "/device.report");
    settings.push_back("LD_LIBRARY_PATH=" SIM_DROPIN_DIR);
    for (const std::string& setting : target_program::Preload(VIRTUAL_CLOCK_LIBRARY)) {
      settings.push_back(setting);
    }
    settings.push_back("VIRTUAL_CLOCK_WATCH=/var/bp_cpld_upgrade /conf/i2c_cpld_update_status "
                       "/var/i2c_cpld_update_progress");
    settings.push_back("VIRTUAL_CLOCK_WATCH_LOG=" + scratch_ + "/watch.log");

    // isolated-run.sh SCRATCH env SETTINGS... [emulator] fuseupdate: the settings reach the
    // program only, not the host shell and tools that set up the namespace.
    std::vector<std::string> command = {ISOLATED_RUN, scratch_, "/usr/bin/env"};
    command.insert(command.end(), settings.begin(), settings.end());
    for (const std::string& part : target_program::Command(FUSEUPDATE, options.arguments)) {
      command.push_back(part);
    }
    target_program::Options launch;
    launch.stdout_closed = options.stdout_closed;
    launch.stderr_closed = options.stderr_closed;
    const target_program::Outcome outcome = target_program::RunCommand(command, launch);
    UpdateRun run;
    run.exit_status = outcome.exit_status;
    run.out = outcome.out;
    run.err = outcome.err;
    run.watch_log = Exists(scratch_ + "/watch.log") ? FileText(scratch_ + "/watch.log") : "";
    return run;
  }

  sim::State DeviceState() {
    sim::State state;
    std::string error;
    EXPECT_TRUE(sim::LoadState(scratch_ + "/device.state", &state, &error)) << error;
    return state;
  }

  TempDir dir_;
  const std::string scratch_ = dir_.path();
  std::unique_ptr<IspInfo> image_;
};

#define SKIP_WITHOUT_NAMESPACE(run)                                             \
  if ((run).exit_status == 77) GTEST_SKIP() << "no private mount namespace: " << (run).err

const char kFailBanner[] = "+=======+\n| FAIL! |\n+=======+\n\n";
const char kPassBanner[] = "\n+=======+\n| PASS! |\n+=======+\n\n";

std::string FailureText(const std::string& message) {
  return "\nProcessing failure: " + message + "\n\n";
}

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

TEST_F(UpdateProgram, UnwritableProgressFileNeverTurnsSuccessIntoFailure) {
  WriteFuseFile();
  // A directory in place of the progress file: it can be neither written nor read.
  mkdir(Var("i2c_cpld_update_progress").c_str(), 0755);
  const UpdateRun run = Update();
  SKIP_WITHOUT_NAMESPACE(run);

  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(CountMainDiagnostics(run.err, "Fail to update progress"), 5) << run.err;
  EXPECT_EQ(CountMainDiagnostics(run.err, "Fail to reset progress bar to 0"), 1);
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

// Lines "(main:N) text" of standard error, by text.
int CountNotices(const std::string& err, const std::string& signal_name) {
  return CountMainDiagnostics(
      err, "Received " + signal_name + ": the update goes on until the device is consistent");
}

struct SignalCase {
  const char* name;
  const char* fault;        // FUSEKIT_SIM_FAULTS: the signal, and any other fault
  const char* notice;       // the signal named in the one notice, or nullptr (ignored signals)
  int exit_status;
  bool device_holds_image;  // else the clean-up has left it blank
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class UpdateUnderSignal : public UpdateProgram, public testing::WithParamInterface<SignalCase> {};

// A signal that arrives while rows are programmed (or while the clean-up erases) does not stop
// the program: it finishes the update or its clean-up, writes the files as it would have, and
// exits with the result code.
TEST_P(UpdateUnderSignal, FinishesTheUpdateAndItsFiles) {
  const SignalCase& c = GetParam();
  WriteFuseFile();
  const UpdateRun run = Update({std::string("FUSEKIT_SIM_FAULTS=") + c.fault});
  SKIP_WITHOUT_NAMESPACE(run);

  EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
  EXPECT_EQ(FileText(Conf("i2c_cpld_update_status")), c.exit_status == 0 ? "02\n" : "05\n");
  EXPECT_FALSE(Exists(Var("bp_cpld_upgrade")));
  if (c.notice != nullptr) {
    EXPECT_EQ(CountNotices(run.err, c.notice), 1) << run.err;
  } else {
    EXPECT_EQ(run.err.find("Received SIG"), std::string::npos) << run.err;
  }
  if (c.device_holds_image) {
    EXPECT_TRUE(sim::Compare(DeviceState(), *image_).Matches());
    EXPECT_NE(run.out.find(kPassBanner), std::string::npos) << run.out;
    EXPECT_EQ(FileText(Var("i2c_cpld_update_progress")), "0");
  } else {
    const sim::State state = DeviceState();
    EXPECT_EQ(state.cf[0], sim::Row{});
    EXPECT_FALSE(state.transparent);
    EXPECT_NE(run.out.find("Start clean up..."), std::string::npos) << run.out;
  }
  // A stop signal ends the 7 s hold after PASS early; an ignored one does not.
  const bool held = run.watch_log.find("\n7000000 ") != std::string::npos ||
                    run.watch_log.rfind("7000000 ", 0) == 0;
  EXPECT_EQ(held, c.exit_status == 0 && c.notice == nullptr) << run.watch_log;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, UpdateUnderSignal,
    testing::Values(
        // Row 1000 of 3198: the device is erased and a quarter programmed.
        SignalCase{"term_while_programming", "signal=0x70:1000:TERM", "SIGTERM", 0, true},
        SignalCase{"int_while_programming", "signal=0x70:1000:INT", "SIGINT", 0, true},
        SignalCase{"quit_while_verifying", "signal=0x73:2000:QUIT", "SIGQUIT", 0, true},
        SignalCase{"hup_while_programming", "signal=0x70:1000:HUP", nullptr, 0, true},
        SignalCase{"pipe_while_programming", "signal=0x70:1000:PIPE", nullptr, 0, true},
        // The second erase is the clean-up's, after CF row 100 read back wrong.
        SignalCase{"term_during_clean_up", "corrupt-cf=100,signal=0x0E:2:TERM", "SIGTERM", 27,
                   false},
        SignalCase{"two_signals_one_notice", "signal=0x70:10:INT,signal=0x70:20:TERM", "SIGINT",
                   0, true},
        // By number: 10 is SIGUSR1 and 20 SIGTSTP on the board and the build machine alike. One
        // that is not ignored would end the program; SIGTSTP would stop it half way.
        SignalCase{"usr1_while_programming", "signal=0x70:1000:10", "SIGUSR1", 0, true},
        SignalCase{"tstp_while_programming", "signal=0x70:1000:20", nullptr, 0, true}),
    [](const testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// A reader that has left standard output (fuseupdate | head -n 1) makes writes fail quietly.
TEST_F(UpdateProgram, ClosedStandardOutputChangesNothing) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "verification fails" : "good update");
    WriteFuseFile();
    RunOptions options;
    options.stdout_closed = true;
    if (fails) options.settings.push_back("FUSEKIT_SIM_FAULTS=corrupt-cf=100");
    const UpdateRun run = Update(options);
    SKIP_WITHOUT_NAMESPACE(run);

    EXPECT_EQ(run.exit_status, fails ? 27 : 0) << run.err;
    EXPECT_EQ(FileText(Conf("i2c_cpld_update_status")), fails ? "05\n" : "02\n");
    EXPECT_FALSE(Exists(Var("bp_cpld_upgrade")));
    if (fails) {
      EXPECT_EQ(FileText(Conf("cpld_update_result")), FailureText("CF doesn't match"));
      EXPECT_EQ(DeviceState().cf[0], sim::Row{}) << "the clean-up erased the device";
    } else {
      EXPECT_TRUE(sim::Compare(DeviceState(), *image_).Matches());
    }
  }
}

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
  for (const std::string& path :
       {Var("bp_cpld_upgrade"), Var("i2c_cpld_update_progress"),
        Conf("i2c_cpld_update_status"), Conf("cpld_update_result"), scratch_ + "/device.state",
        scratch_ + "/device.report"}) {
    EXPECT_FALSE(Exists(path)) << path;
  }

  // With the lock free again, the next run updates the device.
  const UpdateRun next = Update();
  EXPECT_EQ(next.exit_status, 0) << next.err;
  EXPECT_TRUE(Exists(Var("fuseupdate.lock"))) << "the lock file is never removed";
}

// A reader that has left standard output or error makes writes fail, never ends the program by
// SIGPIPE: a help text that cannot be written is an error (1), and the refusal of a second update
// keeps its status.
TEST_F(UpdateProgram, ClosedPipesMakeWritesFailWithoutChangingTheStatus) {
  RunOptions help;
  help.arguments = {"--help"};
  help.stdout_closed = true;
  const UpdateRun unwritten_help = Update(help);
  SKIP_WITHOUT_NAMESPACE(unwritten_help);
  EXPECT_EQ(unwritten_help.exit_status, 1) << unwritten_help.err;

  WriteFuseFile();
  const int lock = open(Var("fuseupdate.lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  RunOptions second;
  second.stdout_closed = true;
  second.stderr_closed = true;
  const UpdateRun refused = Update(second);
  close(lock);
  EXPECT_EQ(refused.exit_status, 75);
  EXPECT_FALSE(Exists(scratch_ + "/device.report")) << "no transfer";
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
  EXPECT_FALSE(Exists(Conf("i2c_cpld_update_status")));
  EXPECT_FALSE(Exists(scratch_ + "/device.report")) << "no transfer";
}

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

// A watcher polling the progress file during a complete update always reads a number.
TEST_F(UpdateProgram, ProgressFileIsNeverSeenEmpty) {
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
      EXPECT_FALSE(Exists(Var("bp_cpld_upgrade")));
      EXPECT_FALSE(Exists(Conf("i2c_cpld_update_status")));
      EXPECT_FALSE(Exists(Var("fuseupdate.lock")));
      EXPECT_FALSE(Exists(scratch_ + "/device.report")) << "no transfer";
    } else {
      EXPECT_EQ(run.out.rfind("Start to update CPLD...\n", 0), 0u) << run.out;
      EXPECT_EQ(FileText(Conf("i2c_cpld_update_status")), "02\n");
      unlink(Conf("i2c_cpld_update_status").c_str());
      unlink((scratch_ + "/device.report").c_str());
      unlink(Var("fuseupdate.lock").c_str());
    }
  }
}

// A damaged or incomplete fuse file, made from the writer's text for the fixture's image.
struct FuseFileCase {
  const char* name;
  std::function<void(jed_writer::Options*)> options;  // changes to the writer's options
  std::function<void(std::string*)> damage;           // changes to the written text
  const char* reason;  // how the reason fuseupdate refuses it begins; nullptr: it programs the file
  int default_fuse_state = 0;  // of the image, and of its F field
};

void PrintTo(const FuseFileCase& c, std::ostream* os) { *os << c.name; }

class FuseFiles : public UpdateProgram, public testing::WithParamInterface<FuseFileCase> {};

// fuseupdate refuses a cut, damaged or incomplete file before the first bus transfer, and
// programs a complete one as it describes; fusekit-check-jed says the same of every file.
TEST_P(FuseFiles, AreRefusedOrProgrammedAsFusekitCheckJedSays) {
  const FuseFileCase& c = GetParam();
  image_->default_fuse_state = c.default_fuse_state;
  jed_writer::Options options;
  if (c.options) c.options(&options);
  std::string text, error;
  ASSERT_TRUE(jed_writer::WriteJed(*image_, options, &text, &error)) << error;
  if (c.damage) c.damage(&text);
  WriteFile(Var("cpld.jed"), text);

  const target_program::Outcome check = target_program::Run(CHECK_JED, {Var("cpld.jed")});
  const UpdateRun run = Update();
  SKIP_WITHOUT_NAMESPACE(run);

  if (c.reason != nullptr) {
    EXPECT_EQ(check.exit_status, 1) << check.out << check.err;
    EXPECT_NE(check.out.find(std::string("  - ") + c.reason), std::string::npos) << check.out;
    EXPECT_EQ(run.exit_status, 38) << run.out << run.err;
    const std::vector<std::string> main_lines = output_capture::DiagnosticLinesOf(run.err, "main");
    ASSERT_EQ(main_lines.size(), 1u) << "one diagnostic: " << run.err;
    EXPECT_EQ(main_lines[0].rfind(std::string("main: The fuse file is refused: ") + c.reason, 0),
              0u)
        << run.err;
    EXPECT_NE(run.out.find(FailureText("Fail to Parse Firmware file") + kFailBanner),
              std::string::npos);
    EXPECT_EQ(FileText(Conf("i2c_cpld_update_status")), "05\n");
    EXPECT_FALSE(Exists(scratch_ + "/device.report")) << "no transfer";
    return;
  }
  EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("verdict: fuseupdate would program this file\n"), std::string::npos)
      << check.out;
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  // The device holds what the file describes: the rows it lists, the others at the F field's
  // default state.
  IspInfo expected = *image_;
  for (uint32_t row = options.row_count; row < ISP_ROW_COUNT; ++row) {
    std::memset(fusekit::ImageRow(&expected, row), image_->default_fuse_state ? 0xFF : 0x00,
                ISP_ROW_SIZE);
  }
  const sim::Comparison comparison = sim::Compare(DeviceState(), expected);
  EXPECT_TRUE(comparison.Matches()) << "first CF mismatch " << comparison.first_cf_mismatch
                                    << ", first UFM mismatch " << comparison.first_ufm_mismatch;
}

// The position just past the `n`th line of `text` that holds a row (128 characters '0'/'1').
size_t AfterRowLine(const std::string& text, int n) {
  size_t position = 0;
  for (int seen = 0; position < text.size();) {
    const size_t end = text.find('\n', position);
    if (end - position == 128 && text.find_first_not_of("01", position) >= end && ++seen == n) {
      return end + 1;
    }
    position = end + 1;
  }
  return std::string::npos;
}

INSTANTIATE_TEST_SUITE_P(
    Damaged, FuseFiles,
    testing::Values(
        FuseFileCase{"cut_inside_the_l_field", nullptr,
                     [](std::string* text) { text->resize(AfterRowLine(*text, 1000)); },
                     "the file ends before its ETX byte: it is cut short"},
        FuseFileCase{"one_fuse_flipped", nullptr,
                     [](std::string* text) {
                       char& fuse = (*text)[AfterRowLine(*text, 5) + 17];
                       fuse = fuse == '0' ? '1' : '0';
                     },
                     "its transmission checksum "},
        FuseFileCase{"no_l_field", [](jed_writer::Options* o) { o->row_count = 0; }, nullptr,
                     "its L fields define no row"},
        FuseFileCase{"rows_left_out_without_f_field",
                     [](jed_writer::Options* o) {
                       o->row_count = 2000;
                       o->default_fuse_state_field = false;
                     },
                     nullptr,
                     "1838 of the 3838 rows are in no L field, and it has no F field to give "
                     "their default state"},
        FuseFileCase{"wrong_fuse_checksum_field",
                     [](jed_writer::Options* o) {
                       o->transmission_checksum = jed_writer::TransmissionChecksum::kZero;
                     },
                     [](std::string* text) {
                       const size_t c = text->find("\nC") + 2;
                       char& digit = (*text)[c + 3];
                       digit = digit == '0' ? '1' : '0';
                     },
                     "its fuse checksum "},
        FuseFileCase{"field_after_the_etx", nullptr,
                     [](std::string* text) { *text += "UH12345678*\n"; },
                     "1 field(s) after its ETX byte would change the image, outside its "
                     "transmission checksum"},
        FuseFileCase{"transmission_checksum_0000",
                     [](jed_writer::Options* o) {
                       o->transmission_checksum = jed_writer::TransmissionChecksum::kZero;
                     },
                     nullptr, nullptr},
        FuseFileCase{"correct_fuse_checksum_field", nullptr, nullptr, nullptr},
        FuseFileCase{"f1_and_rows_left_out", [](jed_writer::Options* o) { o->row_count = 2000; },
                     nullptr, nullptr, 1},
        FuseFileCase{"no_checksums",
                     [](jed_writer::Options* o) {
                       o->transmission_checksum = jed_writer::TransmissionChecksum::kNone;
                       o->fuse_checksum_field = false;
                     },
                     nullptr, nullptr}),
    [](const testing::TestParamInfo<FuseFileCase>& info) { return std::string(info.param.name); });

// What fusekit-check-jed cannot read is neither programmable nor refused: exit status 2.
TEST(FusekitCheckJed, FilesThatCannotBeReadExit2) {
  TempDir dir;
  const std::string fifo = dir.File("fifo.jed");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir.File("large.jed");
  ASSERT_EQ(truncate(large.c_str(), 0), -1);  // not there yet
  WriteFile(large, "\x02");
  ASSERT_EQ(truncate(large.c_str(), (off_t{16} << 20) + 1), 0);
  const std::string unparsable = dir.File("unparsable.jed");
  WriteFile(unparsable, "\x02" "F2*\n");
  const struct {
    std::string path;
    int exit_status;
  } cases[] = {{dir.File("missing.jed"), 2}, {fifo, 2}, {dir.path(), 2}, {large, 2},
               {unparsable, 1}};
  for (const auto& c : cases) {
    const target_program::Outcome outcome = target_program::Run(CHECK_JED, {c.path});
    EXPECT_EQ(outcome.exit_status, c.exit_status) << c.path << "\n" << outcome.out << outcome.err;
  }
}

}  // namespace
