// The drop-in libboardi2c.so.1 and the state file tool, as separate programs use them: a program
// linked against libfusekit runs with LD_LIBRARY_PATH set to the drop-in's directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "output_capture.h"
#include "sim/image_compare.h"
#include "sim/state_file.h"
#include "sim_test_image.h"
#include "target_program.h"
#include "temp_dir.h"

namespace {

using target_program::Outcome;

// Runs `program` with `arguments` (through the emulator on a cross build) and this process's
// environment minus any FUSEKIT_SIM_ and LD_LIBRARY_PATH settings, plus `settings`.
Outcome RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& settings) {
  // Settings are added after the listed prefixes are stripped, so a test's own FUSEKIT_SIM_ or
  // LD_LIBRARY_PATH entry is the only one the child sees.
  target_program::Options options;
  options.environment = settings;
  options.unset_prefixes = {"FUSEKIT_SIM_", "LD_LIBRARY_PATH="};
  return target_program::RunCommand(target_program::Command(program, arguments), options);
}

int CountLinesStartingWith(const std::string& text, const std::string& prefix) {
  int count = 0;
  // rfind with position 0 only matches at the start of the line, and the bool result adds 0 or 1
  // to the count.
  for (const std::string& line : output_capture::Lines(text)) count += line.rfind(prefix, 0) == 0;
  return count;
}

// Formats the first 16 bytes of a row as 32 upper-case hex digits, the form the tool's row
// arguments and output use.
std::string RowHex(const uint8_t* row) {
  std::string text;
  char digits[3];
  for (int i = 0; i < 16; ++i) {
    // digits holds two hex characters and the terminator, so each byte overwrites it whole before
    // being appended.
    std::snprintf(digits, sizeof(digits), "%02X", row[i]);
    text += digits;
  }
  return text;
}

class SimDropInTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    image_ = sim_test::MakeImage(11);
    image_path_ = dir_.path() + "/image.bin";
    state_path_ = dir_.path() + "/device.state";
    ASSERT_TRUE(jed_writer::WriteRawImage(image_path_, *image_));
  }

  // settings is taken by value, so adding the drop-in's LD_LIBRARY_PATH does not change the
  // caller's vector.
  Outcome Client(const std::vector<std::string>& arguments, std::vector<std::string> settings) {
    settings.push_back(std::string("LD_LIBRARY_PATH=") + SIM_DROPIN_DIR);
    return RunProgram(SIM_DROPIN_CLIENT, arguments, settings);
  }
  // The tool runs without the drop-in directory on the library path, using only the state file it
  // is given.
  Outcome Tool(const std::vector<std::string>& arguments) {
    return RunProgram(SIM_CLI, arguments, {});
  }

  TempDir dir_;
  std::unique_ptr<IspInfo> image_;
  std::string image_path_, state_path_;
};

TEST_F(SimDropInTest, UpdateLeavesTheImageForTheNextRunAndTheTool) {
  const std::string state = "FUSEKIT_SIM_STATE=" + state_path_;
  const Outcome update = Client({"update", image_path_}, {state});
  ASSERT_EQ(update.exit_status, 0) << update.out << update.err;
  EXPECT_EQ(update.out, "ok\n");
  EXPECT_EQ(update.err, "");

  auto saved = std::make_unique<sim::State>();
  std::string error;
  ASSERT_TRUE(sim::LoadState(state_path_, saved.get(), &error)) << error;
  EXPECT_TRUE(sim::Compare(*saved, *image_).Matches());

  const Outcome verify = Client({"verify", image_path_}, {state});
  EXPECT_EQ(verify.exit_status, 0) << verify.err;
  EXPECT_EQ(verify.out, "holds image\n");

  // Row numbers below run CF first and then UFM, so row 3198 is UFM row 0 and row 3837 is UFM row
  // 639.
  Outcome compare = Tool({"compare", state_path_, image_path_});
  EXPECT_EQ(compare.exit_status, 0) << compare.err;
  EXPECT_EQ(compare.out, "match\n");
  // Row 5 is given its own contents and matches; row 3198 is given UFM row 1's bytes, so only that
  // row is reported, with what the device holds, and the exit status is 1.
  const Outcome rows_differ = Tool({"compare-rows", state_path_, "5=" + RowHex(image_->cf_rows[5]),
                                    "3198=" + RowHex(image_->ufm_rows[1])});
  EXPECT_EQ(rows_differ.exit_status, 1);
  EXPECT_EQ(rows_differ.out,
            "row 3198 differs: device holds " + RowHex(image_->ufm_rows[0]) + "\n");
  EXPECT_EQ(Tool({"compare-rows", state_path_, "3837=" + RowHex(image_->ufm_rows[639])}).out,
            "match\n");
  const Outcome rows = Tool({"rows", state_path_, "3198", "1"});
  EXPECT_EQ(rows.out, "3198 ufm " + RowHex(image_->ufm_rows[0]) + "\n");
  // The dump must show the DONE fuse as programmed after a complete update.
  EXPECT_NE(Tool({"dump", state_path_}).out.find("done fuse          1"), std::string::npos);

  // Another image is not there.
  image_->cf_rows[2000][9] ^= 0x04;
  // Flipping one bit of CF row 2000 makes exactly one row differ; the UFM has no differing row,
  // reported as -1.
  ASSERT_TRUE(jed_writer::WriteRawImage(image_path_, *image_));
  compare = Tool({"compare", state_path_, image_path_});
  EXPECT_EQ(compare.exit_status, 1);
  EXPECT_EQ(compare.out, "mismatch: 1 rows differ (first CF row 2000, first UFM row -1);\n");
  EXPECT_EQ(Client({"verify", image_path_}, {state}).out, "differs at row 2000\n");
}

TEST_F(SimDropInTest, ToolCreatesAndExportsStateFiles) {
  ASSERT_EQ(Tool({"init", state_path_, image_path_}).exit_status, 0);
  EXPECT_EQ(Tool({"compare", state_path_, image_path_}).exit_status, 0);
  const std::string exported = dir_.path() + "/exported.bin";
  // Export must write back a file byte-identical to the raw image used by init.
  ASSERT_EQ(Tool({"export", state_path_, exported}).exit_status, 0);
  EXPECT_EQ(FileText(exported), FileText(image_path_));

  // init with no image gives a blank device: all 3838 rows, the USERCODE and DONE all differ from
  // the image.
  ASSERT_EQ(Tool({"init", state_path_}).exit_status, 0);
  const Outcome blank = Tool({"compare", state_path_, image_path_});
  EXPECT_EQ(blank.exit_status, 1);
  EXPECT_EQ(blank.out,
            "mismatch: 3838 rows differ (first CF row 0, first UFM row 0); USERCODE differs; DONE "
            "not programmed;\n");
  const Outcome hashes = Tool({"hash", state_path_});
  EXPECT_EQ(hashes.exit_status, 0);
  EXPECT_NE(hashes.out.find("cf       "), std::string::npos);

  // Exit status 2 covers a state file given where a raw image is expected, a missing file and an
  // unknown command.
  EXPECT_EQ(Tool({"compare", state_path_, state_path_}).exit_status, 2) << "not a raw image";
  EXPECT_EQ(Tool({"dump", dir_.path() + "/none"}).exit_status, 2);
  EXPECT_EQ(Tool({"frobnicate", state_path_}).exit_status, 2);
}

TEST_F(SimDropInTest, ReadmeShowsTheToolsUsageAsItPrintsIt) {
  const Outcome help = Tool({"--help"});
  ASSERT_EQ(help.exit_status, 0) << help.err;
  // The help text must appear verbatim inside a fenced block of the README, so changing either one
  // alone fails here.
  EXPECT_NE(FileText(SIM_README).find("```\n" + help.out + "```\n"), std::string::npos)
      << SIM_README << " does not show:\n" << help.out;
}

TEST_F(SimDropInTest, EnvironmentFaultsAndReportsReachTheProgram) {
  // The client prints the ID the device answers with, so the setting is seen to reach the program
  // through the drop-in.
  Outcome id = Client({"id"}, {"FUSEKIT_SIM_DEVICE_ID=0x1"});
  EXPECT_EQ(id.out, "id 0x00000001\n");

  const std::string transcript = dir_.path() + "/transcript";
  const Outcome update = Client(
      {"update", image_path_},
      {"FUSEKIT_SIM_FAULTS=corrupt-cf=3", "FUSEKIT_SIM_REPORT=-", "FUSEKIT_SIM_TRANSCRIPT=" + transcript});
  EXPECT_EQ(update.exit_status, 1);
  EXPECT_EQ(update.out, "failed: verify CF\n");
  EXPECT_NE(update.err.find("fusekit-sim: "), std::string::npos);
  // FUSEKIT_SIM_REPORT=- sends the report to stderr; it must include the count of 0x70 row
  // programming transfers.
  EXPECT_NE(update.err.find(" 70=3198"), std::string::npos) << update.err;
  const std::string lines = FileText(transcript);
  // The transcript file starts with its first transfer, numbered #1.
  EXPECT_EQ(lines.rfind("#1 ", 0), 0u);
  EXPECT_NE(lines.find("writeread E0 00 00 00 -> 01 2B B0 43 = 8"), std::string::npos);
}

TEST_F(SimDropInTest, BadConfigurationFailsEveryTransferAndKeepsTheStateFile) {
  ASSERT_EQ(Tool({"init", state_path_, image_path_}).exit_status, 0);
  const std::string before = FileText(state_path_);
  // Each bad setting must fail the first transfer, which is the device ID read, print one report
  // line and leave the state file byte for byte as it was.
  for (const std::string& bad :
       {std::string("FUSEKIT_SIM_FAULTS=refresh-sometimes"), std::string("FUSEKIT_SIM_FEABITS=12x")}) {
    SCOPED_TRACE(bad);
    const Outcome update = Client({"update", image_path_}, {"FUSEKIT_SIM_STATE=" + state_path_, bad});
    EXPECT_EQ(update.exit_status, 1);
    EXPECT_EQ(update.out, "failed: device ID\n");
    EXPECT_EQ(CountLinesStartingWith(update.err, "fusekit-sim: "), 1) << update.err;
    EXPECT_EQ(FileText(state_path_), before);
  }

  // Text appended after the file's end makes loading fail, and the damaged file must not be
  // rewritten either.
  std::ofstream(state_path_, std::ios::app) << "garbage\n";
  const std::string damaged = FileText(state_path_);
  const Outcome id = Client({"id"}, {"FUSEKIT_SIM_STATE=" + state_path_});
  EXPECT_EQ(id.exit_status, 1);
  EXPECT_EQ(CountLinesStartingWith(id.err, "fusekit-sim: "), 1) << id.err;
  EXPECT_NE(id.err.find("text after \"end\""), std::string::npos) << id.err;
  EXPECT_EQ(FileText(state_path_), damaged);
}

}  // namespace

namespace {

// A process killed at any row (SIGKILL: no exit handler, no save) leaves exactly the rows it had
// programmed, as a power cut would: half a device, never a blank one or a whole one. A later run
// and the tool see them. A journal left beside a state file it does not name is ignored.
TEST_F(SimDropInTest, KilledProgramLeavesEveryRowItProgrammed) {
  const std::string state = "FUSEKIT_SIM_STATE=" + state_path_;
  // Each case kills the client while the update is programming rows and checks which rows the
  // state file then holds.
  struct Case {
    const char* name;
    int kth_row;      // the row transfer that the kill arrives with (not executed)
    int cf_rows;      // CF rows programmed before it
    int ufm_rows;
  };
  // With kth_row counting 0x70 transfers, the 3519th (3198 + 321) comes after all 3198 CF rows and
  // 320 UFM rows; the 1700th comes after 1699 CF rows.
  const Case cases[] = {{"first row", 1, 0, 0},
                        {"mid CF", 1700, 1699, 0},
                        {"mid UFM", 3198 + 321, 3198, 320}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the state file gives each case a fresh device, so the counts reflect only that
    // case's run.
    unlink(state_path_.c_str());
    const Outcome killed =
        Client({"update", image_path_},
               {state, "FUSEKIT_SIM_FAULTS=signal=0x70:" + std::to_string(c.kth_row) + ":9"});
    EXPECT_NE(killed.exit_status, 0);
    auto saved = std::make_unique<sim::State>();
    std::string error;
    // The state must still load after a kill, since the rows have to be found without a save at
    // exit.
    ASSERT_TRUE(sim::LoadState(state_path_, saved.get(), &error)) << error;
    int cf = 0, ufm = 0;
    for (int r = 0; r < sim::kCfRowCount; ++r) {
      if (!sim::IsBlank(saved->cf[r])) {
        ++cf;
        // Every non-blank row must hold the image's bytes, so no row is partly or wrongly written.
        EXPECT_EQ(std::memcmp(saved->cf[r].data(), image_->cf_rows[r], 16), 0) << "CF row " << r;
      }
    }
    for (int r = 0; r < sim::kUfmRowCount; ++r) {
      if (!sim::IsBlank(saved->ufm[r])) {
        ++ufm;
        EXPECT_EQ(std::memcmp(saved->ufm[r].data(), image_->ufm_rows[r], 16), 0) << "UFM row " << r;
      }
    }
    EXPECT_EQ(cf, c.cf_rows);
    EXPECT_EQ(ufm, c.ufm_rows);
    EXPECT_FALSE(saved->done_fuse);
    EXPECT_EQ(Tool({"compare", state_path_, image_path_}).exit_status, 1);
  }
  // The run after the kill finds the rows, and its saves take the journal in: an update of the
  // half-programmed device ends with the image and no journal left.
  const Outcome update = Client({"update", image_path_}, {state});
  ASSERT_EQ(update.exit_status, 0) << update.err;
  EXPECT_EQ(Tool({"compare", state_path_, image_path_}).exit_status, 0);
  // access returning nonzero means no journal file is left beside the state file.
  EXPECT_NE(access((state_path_ + ".journal").c_str(), F_OK), 0);

  // A journal that names another file (a kill between a save's rename and the journal's
  // removal): not applied, and removed.
  std::ofstream(state_path_ + ".journal") << "base 1:1\ncf 5 00000000000000000000000000000001\n";
  auto loaded = std::make_unique<sim::State>();
  std::string error;
  ASSERT_TRUE(sim::LoadState(state_path_, loaded.get(), &error)) << error;
  EXPECT_TRUE(sim::Compare(*loaded, *image_).Matches());
  EXPECT_NE(access((state_path_ + ".journal").c_str(), F_OK), 0);
}

}  // namespace
