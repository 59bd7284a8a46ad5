// The outcome of an update by fuseupdate or fusekit reaches storage before the program exits: the status file (and on
// failure the result file) is flushed after its final content was written, then the /conf folder
// that names it. A preloaded library logs every fsync with the file's content at that moment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fusekit.h"
#include "jed_writer.h"
#include "target_program.h"
#include "temp_dir.h"

namespace {

struct SyncCase {
  const char* name;
  bool fusekit;  // fusekit update /var/cpld.jed, else fuseupdate
  bool write_fuse_file;
  const char* faults;  // FUSEKIT_SIM_FAULTS, or null
  int exit_status;
  // The files that must be on storage at the end, each with its final content, in this order.
  std::vector<std::pair<std::string, std::string>> durable;
};

void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

class DurableOutcome : public testing::TestWithParam<SyncCase> {};

// Index of the first log line at or after `from` that is exactly `line`, or npos.
size_t Find(const std::vector<std::string>& lines, size_t from, const std::string& line) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i] == line) return i;
  }
  return std::string::npos;
}

TEST_P(DurableOutcome, FinalFilesAreFlushedWithTheirFolder) {
  const SyncCase& c = GetParam();
  TempDir dir;
  const std::string scratch = dir.path();
  mkdir((scratch + "/var").c_str(), 0755);
  mkdir((scratch + "/conf").c_str(), 0755);
  IspInfo image{};
  jed_writer::FillSampleImage(7, &image);
  char feabits[32];
  std::snprintf(feabits, sizeof(feabits), "FUSEKIT_SIM_FEABITS=0x%04x", image.feabits);
  if (c.write_fuse_file) {
    std::string error;
    ASSERT_TRUE(jed_writer::WriteJedFile(scratch + "/var/cpld.jed", image, {}, &error)) << error;
  }
  const std::string log = scratch + "/fsync.log";
  std::vector<std::string> command = {ISOLATED_RUN, scratch, "/usr/bin/env",
                                      "LD_LIBRARY_PATH=" SIM_DROPIN_DIR,
                                      "FUSEKIT_SIM_STATE=" + scratch + "/device.state",
                                      "FUSEKIT_FSYNC_LOG=" + log, feabits};
  for (const std::string& setting :
       target_program::Preload(VIRTUAL_CLOCK_LIBRARY ":" FSYNC_LOG_LIBRARY)) {
    command.push_back(setting);
  }
  if (c.faults != nullptr) command.push_back(std::string("FUSEKIT_SIM_FAULTS=") + c.faults);
  const std::vector<std::string> program =
      c.fusekit ? target_program::Command(FUSEKIT, {"update", "/var/cpld.jed"})
                : target_program::Command(FUSEUPDATE);
  for (const std::string& part : program) command.push_back(part);
  const target_program::Outcome outcome = target_program::RunCommand(command);
  if (outcome.exit_status == 77) GTEST_SKIP() << "no private mount namespace: " << outcome.err;
  ASSERT_EQ(outcome.exit_status, c.exit_status) << outcome.out << outcome.err;

  std::vector<std::string> lines;
  std::istringstream text(FileText(log));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  std::string shown;
  for (const std::string& line : lines) shown += "  " + line + "\n";

  size_t at = 0;
  for (const auto& [path, content] : c.durable) {
    std::string escaped;
    for (const char ch : content) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    // The file with its final content, then its folder.
    const size_t file = Find(lines, at, "/conf/" + path + "\t" + escaped);
    ASSERT_NE(file, std::string::npos) << path << " not flushed holding its final content:\n"
                                       << shown;
    at = Find(lines, file + 1, "/conf\t<folder>");
    ASSERT_NE(at, std::string::npos) << "/conf not flushed after " << path << ":\n" << shown;
  }
  // What stays on disk is the last content flushed, written as before.
  std::map<std::string, std::string> final_content;
  for (const auto& [path, content] : c.durable) final_content[path] = content;
  for (const auto& [path, content] : final_content) {
    EXPECT_EQ(FileText(scratch + "/conf/" + path), content) << path;
  }
}

const std::pair<std::string, std::string> kStarted = {"i2c_cpld_update_status", "04\n"};
const std::pair<std::string, std::string> kPassed = {"i2c_cpld_update_status", "02\n"};
const std::pair<std::string, std::string> kFailed = {"i2c_cpld_update_status", "05\n"};

INSTANTIATE_TEST_SUITE_P(
    Runs, DurableOutcome,
    testing::Values(
        SyncCase{"FuseupdateSuccess", false, true, nullptr, 0, {kStarted, kPassed}},
        SyncCase{"FuseupdateFailure",
                 false,
                 false,
                 nullptr,
                 37,
                 {kStarted,
                  {"cpld_update_result", "\nProcessing failure: Fail to open Firmware file\n\n"},
                  kFailed}},
        SyncCase{"FusekitSuccess", true, true, nullptr, 0, {kStarted, kPassed}},
        SyncCase{"FusekitFailure",
                 true,
                 true,
                 "corrupt-cf=5",
                 27,
                 {kStarted,
                  {"cpld_update_result", "\nProcessing failure: CF doesn't match\n\n"},
                  kFailed}}),
    [](const testing::TestParamInfo<SyncCase>& info) { return std::string(info.param.name); });

}  // namespace
