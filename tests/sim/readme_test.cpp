// sim/README.md is the description of the simulated device: its C++ example is this file's code,
// its fault table names exactly the faults that ParseFaults knows, and its examples are accepted.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fusekit.h"
#include "output_capture.h"
#include "sim/device.h"
#include "sim/environment.h"
#include "sim/image_compare.h"
#include "sim_test_image.h"
#include "temp_dir.h"
#include "virtual_clock.h"

namespace {

using Cells = std::vector<std::vector<std::string>>;  // per cell, its backquoted texts

// The lines of `path` from the line `first` (exclusive) up to the first line that starts with
// `stop`; none when there is no line `first`.
std::vector<std::string> LinesAfter(const std::string& path, const std::string& first,
                                    const std::string& stop) {
  const std::vector<std::string> lines = output_capture::Lines(FileText(path));
  std::vector<std::string> part;
  bool inside = false;
  for (const std::string& line : lines) {
    if (inside && line.rfind(stop, 0) == 0) break;
    if (inside) part.push_back(line);
    if (line == first) inside = true;
  }
  return part;
}

std::vector<std::string> ReadmeSection(const std::string& heading) {
  return LinesAfter(SIM_README, heading, "## ");
}

// The rows of the tables in `lines` (those that start with "| `"), as the backquoted texts of
// each cell. "\|" stands for a bar within a cell.
std::vector<Cells> TableRows(const std::vector<std::string>& lines) {
  std::vector<Cells> rows;
  for (const std::string& line : lines) {
    if (line.rfind("| `", 0) != 0) continue;
    Cells cells(1);
    bool quoted = false;
    for (size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
        if (quoted) cells.back().back() += '|';
        ++i;
      } else if (line[i] == '|' && !quoted) {
        cells.emplace_back();
      } else if (line[i] == '`') {
        quoted = !quoted;
        if (quoted) cells.back().emplace_back();
      } else if (quoted) {
        cells.back().back() += line[i];
      }
    }
    rows.push_back(cells);
  }
  return rows;
}

bool NothingInjected(const sim::Faults& faults) {
  return faults.transfers.empty() && faults.signals.empty() && faults.busy.empty() &&
         faults.status.empty() && faults.corrupt_cf_rows.empty() &&
         faults.corrupt_ufm_rows.empty() && faults.corrupt_reads.empty() &&
         !faults.corrupt_usercode &&
         faults.refresh_succeeds_from == 1 && !faults.done_never_asserts;
}

TEST(SimReadmeTest, FaultTableNamesEveryFaultWithAnExampleThatParses) {
  const std::vector<Cells> rows = TableRows(ReadmeSection("## Faults"));
  ASSERT_FALSE(rows.empty()) << SIM_README << " has no fault table";
  std::set<std::string> named, exemplified;
  for (const Cells& row : rows) {
    ASSERT_GE(row.size(), 2u);
    std::set<std::string> names;
    for (const std::string& form : row[0]) names.insert(form.substr(0, form.find_first_of("=[")));
    named.insert(names.begin(), names.end());
    for (const std::string& example : row[1]) {
      SCOPED_TRACE(example);
      sim::Faults faults;
      std::string error;
      EXPECT_TRUE(sim::ParseFaults(example, &faults, &error)) << error;
      EXPECT_FALSE(NothingInjected(faults));
      const std::string name = example.substr(0, example.find('='));
      EXPECT_EQ(names.count(name), 1u) << "an example of another row";
      exemplified.insert(name);
    }
  }
  const std::vector<std::string> known = sim::FaultNames();
  EXPECT_EQ(named, std::set<std::string>(known.begin(), known.end()));
  EXPECT_EQ(exemplified, named) << "every fault has an example";
}

TEST(SimReadmeTest, EnvironmentExamplesAreAccepted) {
  const std::vector<Cells> rows = TableRows(ReadmeSection("## Drop-in library: environment"));
  ASSERT_FALSE(rows.empty()) << SIM_README << " has no table of variables";
  std::vector<std::string> settings;
  for (const Cells& row : rows) {
    ASSERT_GE(row.size(), 2u);
    ASSERT_FALSE(row[0].empty());
    EXPECT_FALSE(row[1].empty()) << row[0][0] << " has no example";
    // "`FUSEKIT_SIM_BUSY_ERASE`, `_ROW`" names FUSEKIT_SIM_BUSY_ROW too.
    const std::string& first = row[0][0];
    for (const std::string& name : row[0]) {
      const std::string full = name[0] == '_' ? first.substr(0, first.rfind('_')) + name : name;
      for (const std::string& value : row[1]) settings.push_back(full + "=" + value);
    }
  }
  // The settings of the shell example.
  const std::vector<std::string> shell = LinesAfter(SIM_README, "```sh", "```");
  ASSERT_FALSE(shell.empty()) << SIM_README << " has no shell example";
  for (const std::string& line : shell) {
    size_t start = 0;
    while ((start = line.find("FUSEKIT_SIM_", start)) != std::string::npos) {
      const size_t end = line.find(' ', start);
      settings.push_back(line.substr(start, end - start));
      start = end;
    }
  }
  for (const std::string& setting : settings) {
    const char* environment[] = {setting.c_str(), nullptr};
    sim::Config config;
    sim::Faults faults;
    sim::EnvironmentSettings unused;
    std::string error;
    EXPECT_TRUE(sim::ParseEnvironment(environment, &config, &faults, &unused, &error))
        << setting << ": " << error;
  }
}

// The example between the markers below is the README's C++ example, line for line.
TEST(SimReadmeTest, CppExampleIsThisTestAndPasses) {
  std::vector<std::string> marked;
  for (const std::string& line :
       LinesAfter(SIM_README_TEST_SOURCE, "  // README example: begin", "  // README example: end")) {
    marked.push_back(line.empty() ? line : line.substr(2));
  }
  EXPECT_EQ(LinesAfter(SIM_README, "```cpp", "```"), marked);

  virtual_clock::Reset();
  const TempDir dir;
  const std::string progress_file = dir.File("progress");
  const char* progress_path = progress_file.c_str();
  const auto image_record = sim_test::MakeImage();
  const IspInfo& image = *image_record;
  output_capture::StartStdout();  // the failed update reports its clean-up
  output_capture::StartStderr();
  // README example: begin
  sim::Device device;                        // ID 0x012BB043, FEABITS 0, ready at once
  sim::Attach(&device);
  InitCPLDDevice(5, 0x40);
  EXPECT_EQ(ISPFull(&image, progress_path), 0);
  EXPECT_TRUE(sim::Compare(device.state(), image).Matches());

  sim::Device faulty;                        // CF row 17 reads back wrong
  std::string error;
  EXPECT_TRUE(sim::ParseFaults("corrupt-cf=17", &faulty.faults(), &error)) << error;
  sim::Attach(&faulty);
  ResetProgress();                           // a second update in the same process
  EXPECT_EQ(ISPFull(&image, progress_path), ERR_CF_MISMATCH);
  EXPECT_FALSE(sim::Compare(faulty.state(), image).Matches());  // the clean-up erased it
  sim::Attach(nullptr);
  // README example: end
  output_capture::TakeStderr();
  output_capture::TakeStdout();
}

}  // namespace
