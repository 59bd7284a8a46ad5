// The outcome of an update by fuseupdate or fusekit reaches storage before the program exits: the status file (and on
// failure the result file) is flushed after its final content was written, then the /conf folder
// that names it. fusekit's own output files (read FILE, update --backup BACKUP) are flushed whole,
// then their folder, before fusekit says they are written. A preloaded library logs every fsync
// with the file's content at that moment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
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

// A scratch board for the runs of one case: /var and /conf, the sample image (its FEABITS given
// to the simulated device), and the fsync log.
struct LoggedBoard {
  TempDir dir;
  const std::string scratch = dir.path();
  const std::string log = scratch + "/fsync.log";
  IspInfo image{};

  LoggedBoard() {
    mkdir((scratch + "/var").c_str(), 0755);
    mkdir((scratch + "/conf").c_str(), 0755);
    jed_writer::FillSampleImage(7, &image);
  }
  // `command`, then env with the simulated device, the fsync log, the preloads and `settings`,
  // then `program`.
  std::vector<std::string> Command(std::vector<std::string> command,
                                   const std::vector<std::string>& settings,
                                   const std::vector<std::string>& program) const {
    char feabits[32];
    std::snprintf(feabits, sizeof(feabits), "FUSEKIT_SIM_FEABITS=0x%04x", image.feabits);
    for (const std::string& part :
         {std::string("/usr/bin/env"), std::string("LD_LIBRARY_PATH=" SIM_DROPIN_DIR),
          "FUSEKIT_SIM_STATE=" + scratch + "/device.state", "FUSEKIT_FSYNC_LOG=" + log,
          std::string(feabits)}) {
      command.push_back(part);
    }
    for (const std::string& setting :
         target_program::Preload(VIRTUAL_CLOCK_LIBRARY ":" FSYNC_LOG_LIBRARY)) {
      command.push_back(setting);
    }
    command.insert(command.end(), settings.begin(), settings.end());
    command.insert(command.end(), program.begin(), program.end());
    return command;
  }
  // The log's lines.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream text(FileText(log));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
};

// The lines as a failure message shows them, each cut to `width`.
std::string Shown(const std::vector<std::string>& lines, size_t width) {
  std::string shown;
  for (const std::string& line : lines) shown += "  " + line.substr(0, width) + "\n";
  return shown;
}

// `content` as the fsync log writes it: line feeds as \n.
std::string Escaped(const std::string& content) {
  std::string escaped;
  for (const char ch : content) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  return escaped;
}

TEST_P(DurableOutcome, FinalFilesAreFlushedWithTheirFolder) {
  const SyncCase& c = GetParam();
  const LoggedBoard board;
  const std::string& scratch = board.scratch;
  if (c.write_fuse_file) {
    std::string error;
    ASSERT_TRUE(jed_writer::WriteJedFile(scratch + "/var/cpld.jed", board.image, {}, &error))
        << error;
  }
  std::vector<std::string> settings;
  if (c.faults != nullptr) settings.push_back(std::string("FUSEKIT_SIM_FAULTS=") + c.faults);
  const target_program::Outcome outcome = target_program::RunCommand(board.Command(
      {ISOLATED_RUN, scratch}, settings,
      c.fusekit ? target_program::Command(FUSEKIT, {"update", "/var/cpld.jed"})
                : target_program::Command(FUSEUPDATE)));
  if (outcome.exit_status == 77) GTEST_SKIP() << "no private mount namespace: " << outcome.err;
  ASSERT_EQ(outcome.exit_status, c.exit_status) << outcome.out << outcome.err;

  const std::vector<std::string> lines = board.Lines();
  const std::string shown = Shown(lines, std::string::npos);

  size_t at = 0;
  for (const auto& [path, content] : c.durable) {
    // The file with its final content, then its folder.
    const size_t file = Find(lines, at, "/conf/" + path + "\t" + Escaped(content));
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

struct OutputCase {
  const char* name;
  std::vector<std::string> arguments;  // fusekit's, run in /var
  const char* output;                  // the file it writes, in /var
  const char* reported;                // the start of the line on standard output that must
                                       // come after the flushes
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class FusekitOutputFile : public testing::TestWithParam<OutputCase> {};

// Standard output is appended to the fsync log, so that the log holds the flushes and the
// sentences in the order in which they happened.
TEST_P(FusekitOutputFile, IsFlushedWholeWithItsFolderBeforeItIsReported) {
  const OutputCase& c = GetParam();
  const LoggedBoard board;
  const std::string& scratch = board.scratch;
  std::string error;
  ASSERT_TRUE(jed_writer::WriteJedFile(scratch + "/var/cpld.jed", board.image, {}, &error))
      << error;
  // The shell comes before the preload: it runs in /var, so that a relative name is tried too.
  const auto run = [&](const std::vector<std::string>& arguments) {
    return target_program::RunCommand(
        board.Command({ISOLATED_RUN, scratch, "/bin/sh", "-c",
                       "log=$1; shift; cd /var && exec \"$@\" >>\"$log\"", "sh", board.log},
                      {}, target_program::Command(FUSEKIT, arguments)));
  };
  // A device that holds a complete configuration, which read and --backup write out.
  const target_program::Outcome update = run({"update", "/var/cpld.jed", "--no-report-files"});
  if (update.exit_status == 77) GTEST_SKIP() << "no private mount namespace: " << update.err;
  ASSERT_EQ(update.exit_status, 0) << update.out << update.err;
  unlink(board.log.c_str());
  const target_program::Outcome outcome = run(c.arguments);
  ASSERT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;

  const std::vector<std::string> lines = board.Lines();
  const std::string shown = Shown(lines, 120);

  // The temporary file beside the final name, holding what the final file holds (the log keeps
  // its first 256 bytes), then /var, then the sentence.
  const std::string final_path = scratch + "/var/" + c.output;
  const std::string escaped = Escaped(FileText(final_path).substr(0, 256));
  const std::string temporary_prefix = std::string("/var/") + c.output + ".";
  size_t file = std::string::npos;
  for (size_t i = 0; i < lines.size() && file == std::string::npos; ++i) {
    const size_t tab = lines[i].find('\t');
    if (lines[i].rfind(temporary_prefix, 0) == 0 && tab == temporary_prefix.size() + 6 &&
        lines[i].substr(tab + 1) == escaped) {
      file = i;
    }
  }
  ASSERT_NE(file, std::string::npos) << c.output << " not flushed whole before its rename:\n"
                                     << shown;
  const size_t folder = Find(lines, file + 1, "/var\t<folder>");
  ASSERT_NE(folder, std::string::npos) << "/var not flushed after " << c.output << ":\n" << shown;
  size_t reported = std::string::npos;
  for (size_t i = 0; i < lines.size() && reported == std::string::npos; ++i) {
    if (lines[i].rfind(c.reported, 0) == 0) reported = i;
  }
  ASSERT_NE(reported, std::string::npos) << c.reported << " not said:\n" << shown;
  EXPECT_GT(reported, folder) << c.output << " reported before it was on storage:\n" << shown;
  // Nothing but the final file is left of it.
  for (const auto& entry : std::filesystem::directory_iterator(scratch + "/var")) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.rfind(std::string(c.output) + ".", 0) != 0) << name << " left behind";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FusekitOutputFile,
    testing::Values(
        OutputCase{"ReadByRelativeName", {"read", "read.jed"}, "read.jed",
                   "The device's image is in read.jed"},
        OutputCase{"ReadByAbsoluteName", {"read", "--json", "/var/read.jed"}, "read.jed",
                   "{\"event\":\"result\",\"command\":\"read\",\"outcome\":\"written\""},
        OutputCase{"UpdateBackup",
                   {"update", "/var/cpld.jed", "--backup", "/var/old.jed", "--no-report-files"},
                   "old.jed", "Start to update CPLD..."}),
    [](const testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

}  // namespace
