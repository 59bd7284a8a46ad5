// The fixture of the end-to-end tests: the real fuseupdate program against the simulated device's
// drop-in I2C library, in a private mount namespace where /var and /conf are scratch folders. The
// virtual clock is preloaded, so the program's waits cost no real time, and it logs what a watcher
// of the program's files sees at each wait of 100 ms or more. Each test file holds the tests of
// one guarantee.
#ifndef FUSEKIT_TEST_E2E_UPDATE_PROGRAM_H
#define FUSEKIT_TEST_E2E_UPDATE_PROGRAM_H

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


namespace e2e {

inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

inline int CountLines(const std::string& text, const std::string& line) {
  int count = 0;
  std::istringstream lines(text);
  for (std::string current; std::getline(lines, current);) count += current == line;
  return count;
}

// Every diagnostic of `module` with the given text, read by the tests' one parser of the
// diagnostic format.
inline int CountDiagnostics(const std::string& err, const std::string& module,
                            const std::string& text) {
  int count = 0;
  for (const std::string& line : output_capture::DiagnosticLinesOf(err, module)) {
    count += line == module + ": " + text;
  }
  return count;
}

// The program's own diagnostics (its module main).
inline int CountMainDiagnostics(const std::string& err, const std::string& text) {
  return CountDiagnostics(err, "main", text);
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

  // Every file that a run which begins an update writes, the simulated device's state and
  // transfer report included: a run that "does nothing" leaves none of them.
  std::vector<std::string> UpdateTraces() const {
    return {Var("bp_cpld_upgrade"),       Var("i2c_cpld_update_progress"),
            Conf("i2c_cpld_update_status"), Conf("cpld_update_result"),
            scratch_ + "/device.state",     scratch_ + "/device.report"};
  }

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
    bool output_descriptors_closed = false;  // descriptors 1 and 2 not open at all
    const char* program = FUSEUPDATE;  // or another program that updates the device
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
    for (const std::string& part : target_program::Command(options.program, options.arguments)) {
      command.push_back(part);
    }
    target_program::Options launch;
    launch.stdout_closed = options.stdout_closed;
    launch.stderr_closed = options.stderr_closed;
    launch.output_descriptors_closed = options.output_descriptors_closed;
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

inline constexpr char kFailBanner[] = "+=======+\n| FAIL! |\n+=======+\n\n";
inline constexpr char kPassBanner[] = "\n+=======+\n| PASS! |\n+=======+\n\n";

inline std::string FailureText(const std::string& message) {
  return "\nProcessing failure: " + message + "\n\n";
}

}  // namespace e2e

#endif
