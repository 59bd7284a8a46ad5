// The real fusekit program against the simulated device's drop-in I2C library, in a private mount
// namespace where /var and /conf are scratch folders, with the virtual clock preloaded. What it
// answers, what it prints, its exit statuses, and what it sent: the device's state file before
// and after, and the transcript of every transfer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fusekit.h"
#include "jed_writer.h"
#include "json_lines.h"
#include "output_capture.h"
#include "sim/image_compare.h"
#include "sim/state_file.h"
#include "target_program.h"
#include "temp_dir.h"

namespace {

using json_lines::Value;

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Opcodes that change the flash or the configuration: erase, program row, USERCODE, DONE, refresh.
const std::set<int> kChangingOpcodes = {0x0E, 0x70, 0xC2, 0x5E, 0x79};

struct ProgramRun {
  int exit_status = -1;
  std::string out;
  std::string err;
  std::vector<int> opcodes;  // the first byte of every transfer, in order
};

class FusekitProgram : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.empty());
    mkdir((scratch_ + "/var").c_str(), 0755);
    mkdir((scratch_ + "/conf").c_str(), 0755);
    image_ = jed_writer::SampleImage(11);
    image_->feabits = 0x0A50;
  }

  std::string Var(const std::string& name) const { return scratch_ + "/var/" + name; }
  std::string Conf(const std::string& name) const { return scratch_ + "/conf/" + name; }
  std::string StatePath(const std::string& name = "device.state") const {
    return scratch_ + "/" + name;
  }

  void WriteFuseFile(const IspInfo& image, const std::string& name = "cpld.jed") {
    std::string error;
    ASSERT_TRUE(jed_writer::WriteJedFile(Var(name), image, {}, &error)) << error;
  }

  // A device that holds `image` as after a good update (or without DONE).
  void HoldImage(const IspInfo& image, bool done = true, const std::string& name = "device.state") {
    sim::State state;
    for (int r = 0; r < ISP_ROW_COUNT; ++r) {
      const uint8_t* row = r < ISP_CF_ROW_COUNT ? image.cf_rows[r]
                                                : image.ufm_rows[r - ISP_CF_ROW_COUNT];
      std::memcpy(sim::RowOf(state, r).data(), row, ISP_ROW_SIZE);
    }
    for (int i = 0; i < 4; ++i) state.usercode[i] = static_cast<uint8_t>(image.usercode >> (8 * i));
    state.done_fuse = done;
    state.done = done;
    std::string error;
    ASSERT_TRUE(sim::SaveState(state, StatePath(name), &error)) << error;
  }

  // Runs fusekit with `arguments`; `settings` (FUSEKIT_SIM_...) come after the defaults and win.
  // `launch` says how its standard descriptors are given.
  ProgramRun Fusekit(const std::vector<std::string>& arguments,
              const std::vector<std::string>& settings = {},
              const std::string& state = "device.state",
              const target_program::Options& launch = {}) {
    const std::string transcript = scratch_ + "/transcript";
    unlink(transcript.c_str());
    char feabits[32];
    std::snprintf(feabits, sizeof(feabits), "FUSEKIT_SIM_FEABITS=0x%04x", image_->feabits);
    std::vector<std::string> command = {ISOLATED_RUN, scratch_};
    command.insert(command.end(), wrapper_.begin(), wrapper_.end());
    command.insert(command.end(), {"/usr/bin/env", feabits, "FUSEKIT_SIM_STATE=" + StatePath(state),
                                   "FUSEKIT_SIM_TRANSCRIPT=" + transcript,
                                   "LD_LIBRARY_PATH=" SIM_DROPIN_DIR});
    for (const std::string& setting : target_program::Preload(VIRTUAL_CLOCK_LIBRARY)) {
      command.push_back(setting);
    }
    command.insert(command.end(), settings.begin(), settings.end());
    for (const std::string& part : target_program::Command(FUSEKIT, arguments)) {
      command.push_back(part);
    }
    const target_program::Outcome outcome = target_program::RunCommand(command, launch);
    ProgramRun run;
    run.exit_status = outcome.exit_status;
    run.out = outcome.out;
    run.err = outcome.err;
    std::istringstream lines(Exists(transcript) ? FileText(transcript) : "");
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string number, time, kind, first;
      words >> number >> time >> kind >> first;
      run.opcodes.push_back(static_cast<int>(std::strtol(first.c_str(), nullptr, 16)));
    }
    return run;
  }

  std::string StateText(const std::string& name = "device.state") {
    return FileText(StatePath(name));
  }

  TempDir dir_;
  const std::string scratch_ = dir_.path();
  std::unique_ptr<IspInfo> image_;
  // A command that runs the rest (e.g. prlimit and its options), inside the namespace and before
  // the preload.
  std::vector<std::string> wrapper_;
};

#define SKIP_WITHOUT_NAMESPACE(run)                                             \
  if ((run).exit_status == 77) GTEST_SKIP() << "no private mount namespace: " << (run).err

int Count(const std::vector<int>& opcodes, int opcode) {
  int count = 0;
  for (int op : opcodes) count += op == opcode;
  return count;
}

// Nothing that changes the device was sent.
void ExpectNoChangingCommand(const ProgramRun& run) {
  for (int op : run.opcodes) {
    EXPECT_EQ(kChangingOpcodes.count(op), 0u) << "opcode " << std::hex << op;
  }
}

// The lines of a --json run: each a JSON object, the last one the result.
std::vector<Value> JsonLines(const ProgramRun& run) {
  std::vector<Value> values;
  std::string bad;
  EXPECT_TRUE(json_lines::ParseLines(run.out, &values, &bad)) << "not JSON: " << bad;
  EXPECT_FALSE(values.empty()) << run.out;
  return values;
}

// The last line's object, by value: the lines are often a temporary.
Value ResultOf(const std::vector<Value>& values) {
  return values.empty() ? Value() : values.back();
}

TEST_F(FusekitProgram, UpdateThenVerifyHoldsAndVerifyChangesNothing) {
  WriteFuseFile(*image_);
  const ProgramRun update = Fusekit({"update", "/var/cpld.jed"});
  SKIP_WITHOUT_NAMESPACE(update);
  ASSERT_EQ(update.exit_status, 0) << update.out << update.err;
  EXPECT_NE(update.out.find("| PASS! |"), std::string::npos) << update.out;
  // The files the board's other software watches, as fuseupdate leaves them.
  EXPECT_EQ(FileText(Conf("i2c_cpld_update_status")), "02\n");
  EXPECT_EQ(FileText(Var("i2c_cpld_update_progress")), "0");
  EXPECT_FALSE(Exists(Var("bp_cpld_upgrade")));
  sim::State state;
  std::string error;
  ASSERT_TRUE(sim::LoadState(StatePath(), &state, &error)) << error;
  EXPECT_TRUE(sim::Compare(state, *image_).Matches());

  const std::string before = StateText();
  const ProgramRun verify = Fusekit({"verify", "/var/cpld.jed"});
  EXPECT_EQ(verify.exit_status, 0) << verify.out << verify.err;
  EXPECT_NE(verify.out.find("The device holds /var/cpld.jed, with DONE set."), std::string::npos)
      << verify.out;
  EXPECT_EQ(StateText(), before);
  ExpectNoChangingCommand(verify);
  EXPECT_EQ(Count(verify.opcodes, 0x73), ISP_ROW_COUNT);
}

struct DifferenceCase {
  const char* name;
  std::function<void(IspInfo* p_device_image, bool* p_done)> change;
  std::vector<std::string> settings;
  const char* area;
  int64_t row;  // -1: null
  const char* sentence;
};

void PrintTo(const DifferenceCase& c, std::ostream* os) { *os << c.name; }

class VerifyDifferences : public FusekitProgram,
                          public testing::WithParamInterface<DifferenceCase> {};

TEST_P(VerifyDifferences, NameTheFirstAndChangeNothing) {
  const DifferenceCase& c = GetParam();
  WriteFuseFile(*image_);
  IspInfo device_image = *image_;
  bool done = true;
  if (c.change) c.change(&device_image, &done);
  HoldImage(device_image, done);
  const std::string before = StateText();
  const ProgramRun run = Fusekit({"verify", "/var/cpld.jed", "--json"}, c.settings);
  SKIP_WITHOUT_NAMESPACE(run);
  EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
  const Value& result = ResultOf(JsonLines(run));
  ASSERT_EQ(result["difference"].kind, Value::Kind::kObject) << run.out;
  EXPECT_EQ(result["outcome"].text, "differs");
  EXPECT_EQ(result["difference"]["area"].text, c.area);
  if (c.row < 0) {
    EXPECT_EQ(result["difference"]["row"].kind, Value::Kind::kNull);
  } else {
    EXPECT_EQ(result["difference"]["row"].kind, Value::Kind::kNumber) << run.out;
    EXPECT_EQ(result["difference"]["row"].number, c.row);
  }
  EXPECT_NE(result["message"].text.find(c.sentence), std::string::npos) << result["message"].text;
  EXPECT_EQ(StateText(), before);
  ExpectNoChangingCommand(run);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyDifferences,
    testing::Values(
        DifferenceCase{"CfRow", [](IspInfo* i, bool*) { i->cf_rows[17][3] ^= 0x40; }, {}, "cf",
                       17, "configuration flash row 17"},
        DifferenceCase{"UfmRow", [](IspInfo* i, bool*) { i->ufm_rows[600][15] ^= 0x01; }, {},
                       "ufm", 600, "user flash row 600"},
        DifferenceCase{"Usercode", [](IspInfo* i, bool*) { i->usercode ^= 0x00010000; }, {},
                       "usercode", -1, "USERCODE 0x"},
        DifferenceCase{"Feabits", nullptr, {"FUSEKIT_SIM_FEABITS=0x0B50"}, "feabits", -1,
                       "FEABITS 0x0B50 on the device, 0x0A50 in the file"},
        DifferenceCase{"NoDone", [](IspInfo*, bool* done) { *done = false; }, {}, "done", -1,
                       "DONE is not set"}),
    testing::PrintToStringParamName());

TEST_F(FusekitProgram, ReadWritesAFileThatProgramsABlankDeviceIdentically) {
  HoldImage(*image_);
  const std::string before = StateText();
  const ProgramRun read = Fusekit({"read", "/var/backup.jed"});
  SKIP_WITHOUT_NAMESPACE(read);
  ASSERT_EQ(read.exit_status, 0) << read.out << read.err;
  EXPECT_EQ(StateText(), before);
  ExpectNoChangingCommand(read);
  // fusekit-check-jed accepts it.
  const target_program::Outcome check = target_program::Run(CHECK_JED, {Var("backup.jed")});
  EXPECT_EQ(check.exit_status, 0) << check.out;
  // No temporary file is left beside it.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(scratch_ + "/var")) {
    entries += entry.path().filename().string().rfind("backup.jed", 0) == 0;
  }
  EXPECT_EQ(entries, 1);

  const ProgramRun update = Fusekit({"update", "/var/backup.jed", "--no-report-files"}, {}, "blank.state");
  ASSERT_EQ(update.exit_status, 0) << update.out << update.err;
  EXPECT_FALSE(Exists(Conf("i2c_cpld_update_status"))) << "--no-report-files";
  EXPECT_FALSE(Exists(Var("i2c_cpld_update_progress")));
  sim::State original, copy;
  std::string error;
  ASSERT_TRUE(sim::LoadState(StatePath(), &original, &error)) << error;
  ASSERT_TRUE(sim::LoadState(StatePath("blank.state"), &copy, &error)) << error;
  EXPECT_EQ(original.cf, copy.cf);
  EXPECT_EQ(original.ufm, copy.ufm);
  EXPECT_EQ(original.usercode, copy.usercode);
  EXPECT_TRUE(copy.done_fuse && copy.done);
}

TEST_F(FusekitProgram, IfDifferentOnACurrentDeviceErasesNothing) {
  WriteFuseFile(*image_);
  HoldImage(*image_);
  const std::string before = StateText();
  const ProgramRun run = Fusekit({"update", "--if-different", "/var/cpld.jed", "--json"});
  SKIP_WITHOUT_NAMESPACE(run);
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(ResultOf(JsonLines(run))["outcome"].text, "skipped");
  EXPECT_EQ(StateText(), before);
  ExpectNoChangingCommand(run);
  // Not an update: the files of one are left alone.
  EXPECT_FALSE(Exists(Conf("i2c_cpld_update_status")));
  EXPECT_FALSE(Exists(Var("bp_cpld_upgrade")));

  // A device that differs is updated, after the verify.
  IspInfo other = *image_;
  other.ufm_rows[3][0] ^= 0x80;
  HoldImage(other);
  const ProgramRun update = Fusekit({"update", "--if-different", "/var/cpld.jed"});
  EXPECT_EQ(update.exit_status, 0) << update.out << update.err;
  EXPECT_NE(update.out.find("user flash row 3. It will be updated."), std::string::npos)
      << update.out;
  EXPECT_EQ(Count(update.opcodes, 0x0E), 1);
  EXPECT_EQ(FileText(Conf("i2c_cpld_update_status")), "02\n");
}

struct BackupCase {
  const char* name;
  std::vector<std::string> settings;
  const char* backup;
  int exit_status;
  bool device_touched;
};

void PrintTo(const BackupCase& c, std::ostream* os) { *os << c.name; }

class BackupFailures : public FusekitProgram, public testing::WithParamInterface<BackupCase> {};

TEST_P(BackupFailures, StopTheUpdateBeforeTheErase) {
  const BackupCase& c = GetParam();
  WriteFuseFile(*image_);
  IspInfo old_image = *image_;
  old_image.cf_rows[0][0] ^= 1;
  HoldImage(old_image);
  mkdir(Var("folder").c_str(), 0755);
  const std::string before = StateText();
  const ProgramRun run = Fusekit({"update", "/var/cpld.jed", "--backup", c.backup}, c.settings);
  SKIP_WITHOUT_NAMESPACE(run);
  EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
  EXPECT_EQ(StateText(), before);
  ExpectNoChangingCommand(run);
  EXPECT_EQ(run.opcodes.empty(), !c.device_touched);
  EXPECT_FALSE(Exists(Var("backup.jed")));
  EXPECT_FALSE(Exists(Conf("i2c_cpld_update_status")));
  EXPECT_FALSE(Exists(Var("lib/fusekit/interrupted-update")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackupFailures,
    testing::Values(BackupCase{"ADirectory", {}, "/var/folder", 5, false},
                    BackupCase{"NoSuchFolder", {}, "/var/none/backup.jed", 5, false},
                    BackupCase{"BusErrorMidRead", {"FUSEKIT_SIM_FAULTS=fail-opcode=0x73:2000"},
                               "/var/backup.jed", 3, true},
                    BackupCase{"KeyProtection", {"FUSEKIT_SIM_KEY_PROTECTION=1"},
                               "/var/backup.jed", 3, true},
                    // A row that read wrong once: the backup is not what the device holds.
                    BackupCase{"TransientFaultInCf", {"FUSEKIT_SIM_FAULTS=corrupt-read=2000"},
                               "/var/backup.jed", 3, true},
                    BackupCase{"TransientFaultInUfm", {"FUSEKIT_SIM_FAULTS=corrupt-read=3838"},
                               "/var/backup.jed", 3, true}),
    testing::PrintToStringParamName());

struct DoubtCase {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> settings;
};

void PrintTo(const DoubtCase& c, std::ostream* os) { *os << c.name; }

class CannotTell : public FusekitProgram, public testing::WithParamInterface<DoubtCase> {};

TEST_P(CannotTell, LeavesTheDeviceAsFoundAndWritesNoFile) {
  const DoubtCase& c = GetParam();
  WriteFuseFile(*image_);
  HoldImage(*image_);
  const std::string before = StateText();
  const ProgramRun run = Fusekit(c.arguments, c.settings);
  SKIP_WITHOUT_NAMESPACE(run);
  EXPECT_EQ(run.exit_status, 3) << run.out << run.err;
  EXPECT_EQ(StateText(), before);
  ExpectNoChangingCommand(run);
  EXPECT_FALSE(Exists(Var("read.jed")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CannotTell,
    testing::Values(
        DoubtCase{"VerifyKeyProtected", {"verify", "/var/cpld.jed"},
                  {"FUSEKIT_SIM_KEY_PROTECTION=1"}},
        DoubtCase{"VerifyBusErrorMidCf", {"verify", "/var/cpld.jed"},
                  {"FUSEKIT_SIM_FAULTS=fail-opcode=0x73:1000"}},
        DoubtCase{"VerifyBusErrorMidUfm", {"verify", "/var/cpld.jed"},
                  {"FUSEKIT_SIM_FAULTS=fail-opcode=0x73:3500"}},
        DoubtCase{"VerifyAnotherDevice", {"verify", "/var/cpld.jed"},
                  {"FUSEKIT_SIM_DEVICE_ID=0x012BB042"}},
        DoubtCase{"ReadKeyProtected", {"read", "/var/read.jed"}, {"FUSEKIT_SIM_KEY_PROTECTION=1"}},
        DoubtCase{"ReadBusErrorMidUfm", {"read", "/var/read.jed"},
                  {"FUSEKIT_SIM_FAULTS=fail-opcode=0x73:3300"}},
        DoubtCase{"ReadFailFlag", {"read", "/var/read.jed"},
                  {"FUSEKIT_SIM_FAULTS=status-fail=0x73:100"}},
        DoubtCase{"IfDifferentBusError", {"update", "/var/cpld.jed", "--if-different"},
                  {"FUSEKIT_SIM_FAULTS=fail-opcode=0x73:10"}},
        DoubtCase{"ProbeNoDeviceAtTheAddress", {"probe", "--address", "0x41"}, {}},
        DoubtCase{"ProbeAnotherDevice", {"probe"}, {"FUSEKIT_SIM_DEVICE_ID=0x012BB042"}}),
    testing::PrintToStringParamName());

struct RefusalCase {
  const char* name;
  std::vector<std::string> arguments;
  int exit_status;
  const char* says;  // on standard output or standard error
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusals : public FusekitProgram, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, SendNothing) {
  const RefusalCase& c = GetParam();
  WriteFuseFile(*image_);
  std::string text, error;
  ASSERT_TRUE(jed_writer::WriteJed(*image_, {}, &text, &error)) << error;
  WriteFile(Var("cut.jed"), text.substr(0, text.size() / 2));
  const ProgramRun run = Fusekit(c.arguments);
  SKIP_WITHOUT_NAMESPACE(run);
  EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
  EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << run.out << run.err;
  EXPECT_TRUE(run.opcodes.empty()) << "transfers: " << run.opcodes.size();
  EXPECT_FALSE(Exists(StatePath()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    testing::Values(
        RefusalCase{"NoSubcommand", {}, 2, "no subcommand"},
        RefusalCase{"UnknownSubcommand", {"erase"}, 2, "unknown subcommand \"erase\""},
        RefusalCase{"UnknownOption", {"verify", "/var/cpld.jed", "--force"}, 2,
                    "unknown option \"--force\""},
        RefusalCase{"BusNotANumber", {"probe", "--bus", "five"}, 2, "--bus takes"},
        RefusalCase{"BusMissing", {"probe", "--bus"}, 2, "--bus takes"},
        RefusalCase{"AddressAbove7Bits", {"probe", "--address", "0x80"}, 2, "--address takes"},
        RefusalCase{"NegativeAddress", {"probe", "--address=-1"}, 2, "--address takes"},
        RefusalCase{"MissingFileArgument", {"verify"}, 2, "verify needs a file"},
        RefusalCase{"ExtraArgument", {"verify", "/var/cpld.jed", "/var/cpld.jed"}, 2,
                    "unexpected argument"},
        RefusalCase{"UpdateOptionOnVerify", {"verify", "/var/cpld.jed", "--if-different"}, 2,
                    "belong to update"},
        RefusalCase{"MissingFuseFile", {"verify", "/var/none.jed"}, 4,
                    "the file cannot be opened"},
        RefusalCase{"FuseFileIsAFolder", {"update", "/var"}, 4, "not a regular file"},
        RefusalCase{"CutShortFuseFile", {"update", "/var/cut.jed"}, 4, "is refused"},
        RefusalCase{"RefusedBeforeTheBackupIsMade",
                    {"update", "/var/cut.jed", "--backup", "/var/b.jed"}, 4, "is refused"},
        RefusalCase{"ReadIntoAMissingFolder", {"read", "/var/none/read.jed"}, 5,
                    "cannot be written"},
        RefusalCase{"ReadOverAFolder", {"read", "/var"}, 5, "cannot be written"},
        RefusalCase{"BackupOverTheFuseFile",
                    {"update", "/var/cpld.jed", "--backup", "/var/../var/cpld.jed"}, 5,
                    "it is the fuse file being programmed"}),
    testing::PrintToStringParamName());

TEST_F(FusekitProgram, HelpAndVersionOnEverySubcommandSendNothing) {
  for (const char* command : {"probe", "verify", "read", "update"}) {
    const ProgramRun help = Fusekit({command, "--help", "--bus", "nonsense"});
    SKIP_WITHOUT_NAMESPACE(help);
    EXPECT_EQ(help.exit_status, 0) << command;
    EXPECT_EQ(help.out.rfind(std::string("usage: fusekit ") + command, 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--address A"), std::string::npos) << help.out;
    const ProgramRun version = Fusekit({command, "--version"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.out, "fusekit (fusekit) " FUSEKIT_VERSION "\n");
    EXPECT_TRUE(help.opcodes.empty() && version.opcodes.empty()) << command;
  }
}

// With --json, standard output carries JSON lines only: help and version come as the message of
// a result object.
TEST_F(FusekitProgram, HelpAndVersionWithJsonAreOneResultObject) {
  const ProgramRun help = Fusekit({"--json", "verify", "--help"});
  SKIP_WITHOUT_NAMESPACE(help);
  EXPECT_EQ(help.exit_status, 0);
  const std::vector<Value> help_lines = JsonLines(help);
  ASSERT_EQ(help_lines.size(), 1u) << help.out;
  EXPECT_EQ(help_lines[0]["event"].text, "result");
  EXPECT_EQ(help_lines[0]["command"].text, "verify");
  EXPECT_EQ(help_lines[0]["outcome"].text, "help");
  EXPECT_EQ(help_lines[0]["exit_status"].number, 0);
  EXPECT_EQ(help_lines[0]["message"].text.rfind("usage: fusekit verify [OPTIONS] FILE\n", 0), 0u);
  const ProgramRun version = Fusekit({"--version", "--json"});
  const std::vector<Value> version_lines = JsonLines(version);
  ASSERT_EQ(version_lines.size(), 1u) << version.out;
  EXPECT_EQ(version_lines[0]["command"].text, "fusekit");
  EXPECT_EQ(version_lines[0]["outcome"].text, "version");
  EXPECT_EQ(version_lines[0]["message"].text, "fusekit (fusekit) " FUSEKIT_VERSION);
  EXPECT_TRUE(help.opcodes.empty() && version.opcodes.empty());
}

// A file name that is not UTF-8 (Latin-1 here) is echoed with each such byte as U+FFFD: every
// line still passes a strict reader. Also in a usage error, which echoes the argument.
TEST_F(FusekitProgram, JsonIsUtf8WhateverTheFileName) {
  const ProgramRun refused = Fusekit({"verify", "--json", "/var/caf\xe9.jed"});
  SKIP_WITHOUT_NAMESPACE(refused);
  EXPECT_EQ(refused.exit_status, 4) << refused.err;
  const Value result = ResultOf(JsonLines(refused));
  EXPECT_EQ(result["file"].text, "/var/caf\xef\xbf\xbd.jed");
  EXPECT_NE(result["message"].text.find("/var/caf\xef\xbf\xbd.jed is refused"), std::string::npos)
      << result["message"].text;
  const ProgramRun usage = Fusekit({"--json", "probe", "--caf\xe9"});
  EXPECT_EQ(usage.exit_status, 2);
  EXPECT_EQ(ResultOf(JsonLines(usage))["message"].text, "unknown option \"--caf\xef\xbf\xbd\"");
  // A message cut to its buffer in the middle of a character ends before it: 4 000 euro signs
  // of 3 bytes make a name longer than any message holds.
  std::string long_name = "/var/";
  for (int i = 0; i < 4000; ++i) long_name += "\xe2\x82\xac";
  const ProgramRun cut = Fusekit({"verify", "--json", long_name});
  const Value cut_result = ResultOf(JsonLines(cut));
  EXPECT_EQ(cut_result["file"].text, long_name);
  const std::string& message = cut_result["message"].text;
  EXPECT_GT(message.size(), 1000u);
  EXPECT_EQ(message.find("\xef\xbf\xbd"), std::string::npos) << "no character was split";
}

TEST_F(FusekitProgram, BusAndAddressAreHonoured) {
  HoldImage(*image_);
  const std::vector<std::string> elsewhere = {"FUSEKIT_SIM_BUS=/dev/i2c7",
                                              "FUSEKIT_SIM_ADDRESS=0x41"};
  const ProgramRun defaults = Fusekit({"probe"}, elsewhere);
  SKIP_WITHOUT_NAMESPACE(defaults);
  EXPECT_EQ(defaults.exit_status, 3) << defaults.out << defaults.err;
  const ProgramRun probe = Fusekit({"probe", "--bus", "7", "--address=0x41"}, elsewhere);
  EXPECT_EQ(probe.exit_status, 0) << probe.out << probe.err;
  EXPECT_EQ(probe.opcodes, (std::vector<int>{0xE0, 0x3C})) << "only the two reads";
  EXPECT_NE(probe.out.find("Device 0x012BB043 on bus 7 at 0x41: done, not busy, no fail flag, "
                           "no key protection, no OTP, refresh error 0 (status 0x00000100)."),
            std::string::npos)
      << probe.out;
}

// Exit statuses 6 to 40: the update's result code, with the files fuseupdate would write.
TEST_F(FusekitProgram, FailedUpdateExitsWithTheResultCodeAndReportsItLikeFuseupdate) {
  WriteFuseFile(*image_);
  const ProgramRun run = Fusekit({"update", "/var/cpld.jed", "--json"}, {"FUSEKIT_SIM_FAULTS=corrupt-cf=17"});
  SKIP_WITHOUT_NAMESPACE(run);
  EXPECT_EQ(run.exit_status, ERR_CF_MISMATCH & 0xFF) << run.out << run.err;
  EXPECT_EQ(FileText(Conf("i2c_cpld_update_status")), "05\n");
  EXPECT_EQ(FileText(Conf("cpld_update_result")), "\nProcessing failure: CF doesn't match\n\n");
  EXPECT_FALSE(Exists(Var("bp_cpld_upgrade")));
  const Value& result = ResultOf(JsonLines(run));
  EXPECT_EQ(result["outcome"].text, "failed");
  EXPECT_EQ(result["exit_status"].number, ERR_CF_MISMATCH & 0xFF);
}

// fusekit and fuseupdate share the update lock: nothing else drives the device meanwhile.
TEST_F(FusekitProgram, TheUpdateLockKeepsEveryDeviceRunOut) {
  WriteFuseFile(*image_);
  HoldImage(*image_);
  const int lock = open(Var("fuseupdate.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  const ProgramRun update = Fusekit({"update", "/var/cpld.jed"});
  SKIP_WITHOUT_NAMESPACE(update);
  EXPECT_EQ(update.exit_status, 75) << update.out << update.err;
  const ProgramRun verify = Fusekit({"verify", "/var/cpld.jed"});
  EXPECT_EQ(verify.exit_status, 3) << verify.out << verify.err;
  const ProgramRun read = Fusekit({"read", "/var/read.jed"});
  EXPECT_EQ(read.exit_status, 3) << read.out << read.err;
  EXPECT_FALSE(Exists(Var("read.jed")));
  // A read that fails leaves an existing file as it was.
  WriteFile(Var("kept.jed"), "an earlier read\n");
  const ProgramRun over = Fusekit({"read", "/var/kept.jed"});
  EXPECT_EQ(over.exit_status, 3);
  EXPECT_EQ(FileText(Var("kept.jed")), "an earlier read\n");
  EXPECT_TRUE(update.opcodes.empty() && verify.opcodes.empty() && read.opcodes.empty() &&
              over.opcodes.empty());
  // probe takes no lock: its two reads never disturb an update.
  const ProgramRun probe = Fusekit({"probe"});
  EXPECT_EQ(probe.exit_status, 0) << probe.out << probe.err;
  EXPECT_EQ(probe.opcodes, (std::vector<int>{0xE0, 0x3C}));
  close(lock);
}

// A lock file that cannot be locked: no update (73), and no verify either (3).
TEST_F(FusekitProgram, NoDeviceRunWithoutTheLock) {
  WriteFuseFile(*image_);
  ASSERT_EQ(mkdir(Var("fuseupdate.lock").c_str(), 0755), 0);
  const ProgramRun update = Fusekit({"update", "/var/cpld.jed", "--json"});
  SKIP_WITHOUT_NAMESPACE(update);
  EXPECT_EQ(update.exit_status, 73) << update.out << update.err;
  EXPECT_EQ(ResultOf(JsonLines(update))["outcome"].text, "locked");
  EXPECT_FALSE(Exists(Conf("i2c_cpld_update_status")));
  const ProgramRun verify = Fusekit({"verify", "/var/cpld.jed"});
  EXPECT_EQ(verify.exit_status, 3) << verify.out << verify.err;
  EXPECT_NE(verify.out.find("Cannot lock /var/fuseupdate.lock: "), std::string::npos) << verify.out;
  EXPECT_TRUE(update.opcodes.empty() && verify.opcodes.empty());
}

// Every field that fusekit(8) documents, in every kind of line, parsed as JSON.
TEST_F(FusekitProgram, JsonLinesCarryEveryDocumentedField) {
  WriteFuseFile(*image_);
  HoldImage(*image_);
  const ProgramRun verify = Fusekit({"verify", "/var/cpld.jed", "--json"});
  SKIP_WITHOUT_NAMESPACE(verify);
  ASSERT_EQ(verify.exit_status, 0) << verify.out << verify.err;
  const std::vector<Value> lines = JsonLines(verify);
  ASSERT_GE(lines.size(), 3u);
  int last_percent = -1;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const Value& event = lines[i];
    EXPECT_EQ(event.members.size(), 4u);
    EXPECT_EQ(event["event"].text, "progress");
    EXPECT_EQ(event["command"].text, "verify");
    EXPECT_EQ(event["phase"].text, "verify");
    EXPECT_GT(event["percent"].number, last_percent);
    last_percent = static_cast<int>(event["percent"].number);
  }
  EXPECT_EQ(last_percent, 100);
  const Value& result = lines.back();
  const std::vector<std::string> fields = {"event",    "command",    "outcome", "exit_status",
                                           "message",  "device_id",  "usercode", "difference",
                                           "file",     "backup",     "status",
                                           "configuration"};
  EXPECT_EQ(result.members.size(), fields.size());
  for (const std::string& field : fields) EXPECT_TRUE(result.Has(field)) << field;
  EXPECT_EQ(result["event"].text, "result");
  EXPECT_EQ(result["command"].text, "verify");
  EXPECT_EQ(result["outcome"].text, "holds");
  EXPECT_EQ(result["exit_status"].number, 0);
  EXPECT_EQ(result["message"].text, "The device holds /var/cpld.jed, with DONE set.");
  EXPECT_EQ(result["device_id"].text, "0x012BB043");
  char usercode[16];
  std::snprintf(usercode, sizeof(usercode), "0x%08X", image_->usercode);
  EXPECT_EQ(result["usercode"].text, usercode);
  EXPECT_EQ(result["difference"].kind, Value::Kind::kNull);
  EXPECT_EQ(result["file"].text, "/var/cpld.jed");
  EXPECT_EQ(result["backup"].kind, Value::Kind::kNull);
  EXPECT_EQ(result["status"].kind, Value::Kind::kNull);
  EXPECT_EQ(result["configuration"].kind, Value::Kind::kNull);

  // probe's status object, and the backup of an update.
  const ProgramRun probe = Fusekit({"probe", "--json"}, {"FUSEKIT_SIM_KEY_PROTECTION=1"});
  EXPECT_EQ(probe.exit_status, 0) << probe.out;
  const Value probe_result = ResultOf(JsonLines(probe));
  ASSERT_TRUE(probe_result.Has("status")) << probe.out;
  const Value& status = probe_result["status"];
  ASSERT_EQ(status.kind, Value::Kind::kObject) << probe.out;
  EXPECT_EQ(status["register"].text, "0x00000120");
  EXPECT_TRUE(status["done"].boolean);
  EXPECT_FALSE(status["busy"].boolean);
  EXPECT_FALSE(status["fail"].boolean);
  EXPECT_TRUE(status["key_protection"].boolean);
  EXPECT_FALSE(status["otp"].boolean);
  EXPECT_EQ(status["refresh_error"].number, 0);
  EXPECT_EQ(status.members.size(), 7u);

  IspInfo old_image = *image_;
  old_image.usercode ^= 1;
  HoldImage(old_image);
  const ProgramRun update = Fusekit({"update", "/var/cpld.jed", "--backup", "/var/old.jed", "--json",
                              "--no-report-files"});
  ASSERT_EQ(update.exit_status, 0) << update.out << update.err;
  const std::vector<Value> update_lines = JsonLines(update);
  std::set<std::string> phases;
  for (const Value& line : update_lines) {
    if (line["event"].text == "progress") phases.insert(line["phase"].text);
  }
  // The backup is read, then the device verified against the written backup, then updated.
  EXPECT_EQ(phases, (std::set<std::string>{"backup", "verify", "update"}));
  EXPECT_EQ(ResultOf(update_lines)["outcome"].text, "updated");
  EXPECT_EQ(ResultOf(update_lines)["backup"].text, "/var/old.jed");
  EXPECT_EQ(ResultOf(update_lines)["configuration"].text, "whole");
  EXPECT_TRUE(Exists(Var("old.jed")));
}

// A usage error is a result object too, for callers that read JSON only.
TEST_F(FusekitProgram, UsageErrorsInJsonAreAResultObject) {
  const ProgramRun run = Fusekit({"verify", "--json", "--address", "200", "/var/cpld.jed"});
  SKIP_WITHOUT_NAMESPACE(run);
  EXPECT_EQ(run.exit_status, 2);
  const Value& result = ResultOf(JsonLines(run));
  EXPECT_EQ(result["outcome"].text, "usage");
  EXPECT_EQ(result["exit_status"].number, 2);
}

}  // namespace

namespace {

// The lines of the man page's section `name`, up to the next section.
std::vector<std::string> ManSection(const std::string& name) {
  std::istringstream lines(FileText(FUSEKIT_MAN_PAGE));
  std::vector<std::string> section;
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(".SH ", 0) == 0) inside = line == ".SH " + name;
    else if (inside) section.push_back(line);
  }
  return section;
}

// fusekit(8) documents exactly the exit statuses and JSON fields that the tests above check.
TEST(FusekitManPage, DocumentsTheExitStatusesAndTheJsonFields) {
  std::vector<std::string> statuses;
  const std::vector<std::string> exit_section = ManSection("EXIT STATUS");
  for (size_t i = 0; i + 1 < exit_section.size(); ++i) {
    if (exit_section[i] == ".TP") statuses.push_back(exit_section[i + 1]);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{".B 0", ".B 1", ".B 2", ".B 3", ".B 4", ".B 5",
                                                ".BR 73 \", \" 75", ".BR 6 \" to \" 40"}));
  std::set<std::string> fields;
  for (const std::string& line : ManSection("JSON OUTPUT")) {
    if (line.rfind(".B ", 0) == 0 && line.find(' ', 3) == std::string::npos) {
      fields.insert(line.substr(3));
    }
  }
  EXPECT_EQ(fields, (std::set<std::string>{"event", "command", "phase", "percent", "outcome",
                                           "exit_status", "message", "device_id", "usercode",
                                           "difference", "file", "backup", "status",
                                           "configuration"}));
}

}  // namespace

namespace {

// A stop signal in the middle of the device work is held: the run ends as it would have, and the
// device is consistent.
TEST_F(FusekitProgram, StopSignalsWaitForTheDeviceWork) {
  WriteFuseFile(*image_);
  const ProgramRun update =
      Fusekit({"update", "/var/cpld.jed"}, {"FUSEKIT_SIM_FAULTS=signal=0x70:100:TERM"});
  SKIP_WITHOUT_NAMESPACE(update);
  EXPECT_EQ(update.exit_status, 0) << update.out << update.err;
  EXPECT_NE(update.err.find("Received SIGTERM"), std::string::npos) << update.err;
  EXPECT_EQ(FileText(Conf("i2c_cpld_update_status")), "02\n");
  sim::State state;
  std::string error;
  ASSERT_TRUE(sim::LoadState(StatePath(), &state, &error)) << error;
  EXPECT_TRUE(sim::Compare(state, *image_).Matches());

  const std::string before = StateText();
  const ProgramRun verify =
      Fusekit({"verify", "/var/cpld.jed"}, {"FUSEKIT_SIM_FAULTS=signal=0x73:100:INT"});
  EXPECT_EQ(verify.exit_status, 0) << verify.out << verify.err;
  EXPECT_EQ(Count(verify.opcodes, 0x73), ISP_ROW_COUNT);
  EXPECT_EQ(StateText(), before);
}

}  // namespace

namespace {

// The virtual clock's log of the report files, for the tests that look at the hold after a pass.
std::vector<std::string> WatchSettings(const std::string& log) {
  return {"VIRTUAL_CLOCK_WATCH=/var/bp_cpld_upgrade /conf/i2c_cpld_update_status "
          "/var/i2c_cpld_update_progress",
          "VIRTUAL_CLOCK_WATCH_LOG=" + log};
}

struct UpdateSignalCase {
  const char* name;
  const char* fault;   // FUSEKIT_SIM_FAULTS: the signal, sent while rows are programmed
  const char* notice;  // the signal named in the one notice, or nullptr (ignored signals)
};

void PrintTo(const UpdateSignalCase& c, std::ostream* os) { *os << c.name; }

class FusekitUpdateUnderSignal : public FusekitProgram,
                                  public testing::WithParamInterface<UpdateSignalCase> {};

// fusekit update holds or ignores the same signals as fuseupdate: the update and its files end as
// they would have; a held signal ends the 7 s hold after the pass early, an ignored one does not.
TEST_P(FusekitUpdateUnderSignal, FinishesTheUpdateAndItsFiles) {
  const UpdateSignalCase& c = GetParam();
  WriteFuseFile(*image_);
  const std::string log = scratch_ + "/watch.log";
  std::vector<std::string> settings = WatchSettings(log);
  settings.push_back(std::string("FUSEKIT_SIM_FAULTS=") + c.fault);
  const ProgramRun run = Fusekit({"update", "/var/cpld.jed"}, settings);
  SKIP_WITHOUT_NAMESPACE(run);

  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(FileText(Conf("i2c_cpld_update_status")), "02\n");
  EXPECT_EQ(FileText(Var("i2c_cpld_update_progress")), "0");
  EXPECT_FALSE(Exists(Var("bp_cpld_upgrade")));
  sim::State state;
  std::string error;
  ASSERT_TRUE(sim::LoadState(StatePath(), &state, &error)) << error;
  EXPECT_TRUE(sim::Compare(state, *image_).Matches());
  std::vector<std::string> notices;
  for (const std::string& line : output_capture::DiagnosticLinesOf(run.err, "main")) {
    if (line.find(": Received SIG") != std::string::npos) notices.push_back(line);
  }
  if (c.notice != nullptr) {
    EXPECT_EQ(notices, std::vector<std::string>{std::string("main: Received ") + c.notice +
                                                ": the update goes on until the device is "
                                                "consistent"})
        << run.err;
  } else {
    EXPECT_TRUE(notices.empty()) << run.err;
  }
  const std::string watch_log = Exists(log) ? FileText(log) : "";
  const bool held = watch_log.find("\n7000000 ") != std::string::npos ||
                    watch_log.rfind("7000000 ", 0) == 0;
  EXPECT_EQ(held, c.notice == nullptr) << watch_log;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, FusekitUpdateUnderSignal,
    testing::Values(
        // By number: 10 is SIGUSR1 and 20 SIGTSTP on the board and the build machine alike. One
        // that is not held would end the program; SIGTSTP would stop it half way.
        UpdateSignalCase{"usr1", "signal=0x70:1000:10", "SIGUSR1"},
        UpdateSignalCase{"tstp", "signal=0x70:1000:20", nullptr},
        UpdateSignalCase{"hup", "signal=0x70:1000:HUP", nullptr}),
    [](const testing::TestParamInfo<UpdateSignalCase>& info) {
      return std::string(info.param.name);
    });

// Started with standard output and error closed, fusekit opens them on /dev/null first: the lock
// file does not become standard output, and the update runs as ever.
TEST_F(FusekitProgram, ClosedOutputDescriptorsAtStartChangeNothing) {
  WriteFuseFile(*image_);
  target_program::Options launch;
  launch.output_descriptors_closed = true;
  const ProgramRun run = Fusekit({"update", "/var/cpld.jed"}, {}, "device.state", launch);
  SKIP_WITHOUT_NAMESPACE(run);

  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(FileText(Var("fuseupdate.lock")), "") << "output went into the lock file";
  EXPECT_EQ(FileText(Conf("i2c_cpld_update_status")), "02\n");
  sim::State state;
  std::string error;
  ASSERT_TRUE(sim::LoadState(StatePath(), &state, &error)) << error;
  EXPECT_TRUE(sim::Compare(state, *image_).Matches());
}

// A reader that has left standard output and error makes writes fail, never ends the program by
// SIGPIPE: an unwritable help text exits 1, a refused update keeps its status, and an update whose
// output nobody reads still programs the device and writes its files.
TEST_F(FusekitProgram, ClosedPipesMakeWritesFailWithoutChangingTheStatus) {
  target_program::Options closed;
  closed.stdout_closed = true;
  closed.stderr_closed = true;
  const ProgramRun help = Fusekit({"update", "--help"}, {}, "device.state", closed);
  SKIP_WITHOUT_NAMESPACE(help);
  EXPECT_EQ(help.exit_status, 1);

  WriteFuseFile(*image_);
  const int lock = open(Var("fuseupdate.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  const ProgramRun refused = Fusekit({"update", "/var/cpld.jed"}, {}, "device.state", closed);
  close(lock);
  EXPECT_EQ(refused.exit_status, 75);
  EXPECT_TRUE(refused.opcodes.empty());

  const ProgramRun update = Fusekit({"update", "/var/cpld.jed"}, {}, "device.state", closed);
  EXPECT_EQ(update.exit_status, 0);
  EXPECT_EQ(FileText(Conf("i2c_cpld_update_status")), "02\n");
  sim::State state;
  std::string error;
  ASSERT_TRUE(sim::LoadState(StatePath(), &state, &error)) << error;
  EXPECT_TRUE(sim::Compare(state, *image_).Matches());
}

}  // namespace

namespace {

// "true" or "false" for a JSON boolean, else what it is not.
std::string Flag(const Value& value) {
  if (value.kind != Value::Kind::kBool) return "not a boolean";
  return value.boolean ? "true" : "false";
}

struct StatusBitCase {
  const char* name;
  const char* bits;      // the status=BITS fault, on a blank device whose register is 0
  const char* decoded;   // the sentence between "at 0x40: " and " (status"
  const char* register_text;
  const char* flags;     // done, busy, fail, key_protection, otp as 0 or 1
  int refresh_error;
};

void PrintTo(const StatusBitCase& c, std::ostream* os) { *os << c.name; }

class ProbeStatusBits : public FusekitProgram,
                        public testing::WithParamInterface<StatusBitCase> {};

// Each bit of the status register on its own: the sentence and the JSON object say that bit
// and no other.
TEST_P(ProbeStatusBits, AreDecodedOneByOne) {
  const StatusBitCase& c = GetParam();
  const ProgramRun run = Fusekit({"probe", "--json"},
                                 {std::string("FUSEKIT_SIM_FAULTS=") +
                                  (c.bits != nullptr ? std::string("status=") + c.bits : "")});
  SKIP_WITHOUT_NAMESPACE(run);
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(run.opcodes, (std::vector<int>{0xE0, 0x3C})) << "only the two reads";
  const Value result = ResultOf(JsonLines(run));
  EXPECT_EQ(result["outcome"].text, "answered");
  EXPECT_EQ(result["message"].text, std::string("Device 0x012BB043 on bus 5 at 0x40: ") +
                                        c.decoded + " (status " + c.register_text + ").");
  const Value& status = result["status"];
  ASSERT_EQ(status.kind, Value::Kind::kObject) << run.out;
  EXPECT_EQ(status["register"].text, c.register_text);
  const char* names[] = {"done", "busy", "fail", "key_protection", "otp"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Flag(status[names[i]]), c.flags[i] == '1' ? "true" : "false") << names[i];
  }
  EXPECT_EQ(status["refresh_error"].kind, Value::Kind::kNumber);
  EXPECT_EQ(status["refresh_error"].number, c.refresh_error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeStatusBits,
    testing::Values(
        StatusBitCase{"None", nullptr,
                      "not done, not busy, no fail flag, no key protection, no OTP, refresh error 0",
                      "0x00000000", "00000", 0},
        StatusBitCase{"Done", "0x100",
                      "done, not busy, no fail flag, no key protection, no OTP, refresh error 0",
                      "0x00000100", "10000", 0},
        StatusBitCase{"Busy", "0x1000",
                      "not done, busy, no fail flag, no key protection, no OTP, refresh error 0",
                      "0x00001000", "01000", 0},
        StatusBitCase{"Fail", "0x2000",
                      "not done, not busy, fail flag set, no key protection, no OTP, refresh error 0",
                      "0x00002000", "00100", 0},
        StatusBitCase{"KeyProtection", "0x20",
                      "not done, not busy, no fail flag, key protection, no OTP, refresh error 0",
                      "0x00000020", "00010", 0},
        StatusBitCase{"OtpLowBit", "0x40",
                      "not done, not busy, no fail flag, no key protection, OTP enabled, "
                      "refresh error 0",
                      "0x00000040", "00001", 0},
        StatusBitCase{"OtpHighBit", "0x20000",
                      "not done, not busy, no fail flag, no key protection, OTP enabled, "
                      "refresh error 0",
                      "0x00020000", "00001", 0},
        StatusBitCase{"RefreshErrorOne", "0x00800000",
                      "not done, not busy, no fail flag, no key protection, no OTP, refresh error 1",
                      "0x00800000", "00000", 1},
        StatusBitCase{"RefreshErrorTwo", "0x01000000",
                      "not done, not busy, no fail flag, no key protection, no OTP, refresh error 2",
                      "0x01000000", "00000", 2},
        StatusBitCase{"RefreshErrorFour", "0x02000000",
                      "not done, not busy, no fail flag, no key protection, no OTP, refresh error 4",
                      "0x02000000", "00000", 4},
        StatusBitCase{"BitBelowTheRefreshField", "0x00400000",
                      "not done, not busy, no fail flag, no key protection, no OTP, refresh error 0",
                      "0x00400000", "00000", 0},
        StatusBitCase{"BitAboveTheRefreshField", "0x04000000",
                      "not done, not busy, no fail flag, no key protection, no OTP, refresh error 0",
                      "0x04000000", "00000", 0}),
    testing::PrintToStringParamName());

struct PartialProbeCase {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> settings;
  const char* device_id;  // null: null in JSON
  bool has_status;
  const char* message;    // its start
};

void PrintTo(const PartialProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeWithoutAFullAnswer : public FusekitProgram,
                                public testing::WithParamInterface<PartialProbeCase> {};

// What probe could not read is null in the result, and the sentence says what was missing.
TEST_P(ProbeWithoutAFullAnswer, ExitsThreeAndNullsWhatWasNotRead) {
  const PartialProbeCase& c = GetParam();
  std::vector<std::string> arguments = c.arguments;
  arguments.push_back("--json");
  const ProgramRun run = Fusekit(arguments, c.settings);
  SKIP_WITHOUT_NAMESPACE(run);
  EXPECT_EQ(run.exit_status, 3) << run.out << run.err;
  const Value result = ResultOf(JsonLines(run));
  EXPECT_EQ(result["outcome"].text, "unknown");
  EXPECT_EQ(result["exit_status"].number, 3);
  EXPECT_EQ(result["message"].text.rfind(c.message, 0), 0u) << result["message"].text;
  if (c.device_id == nullptr) {
    EXPECT_EQ(result["device_id"].kind, Value::Kind::kNull);
  } else {
    EXPECT_EQ(result["device_id"].text, c.device_id);
  }
  EXPECT_EQ(result["status"].kind, c.has_status ? Value::Kind::kObject : Value::Kind::kNull);
  for (const char* field : {"usercode", "difference", "file", "backup"}) {
    EXPECT_EQ(result[field].kind, Value::Kind::kNull) << field;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeWithoutAFullAnswer,
    testing::Values(
        PartialProbeCase{"NoDevice", {"probe", "--address", "0x41"}, {}, nullptr, false,
                         "No answer from a device on bus 5 at 0x41: the device ID cannot be read."},
        PartialProbeCase{"StatusUnreadable", {"probe"}, {"FUSEKIT_SIM_FAULTS=fail-opcode=0x3C:1"},
                         "0x012BB043", false,
                         "Device 0x012BB043 on bus 5 at 0x40: the status register cannot be "
                         "read."},
        PartialProbeCase{"AnotherDevice", {"probe"}, {"FUSEKIT_SIM_DEVICE_ID=0x012BB042"},
                         "0x012BB042", true,
                         "Device 0x012BB042 (not the supported 0x012BB043) on bus 5 at 0x40: "
                         "not done"}),
    testing::PrintToStringParamName());

// Quotes, backslashes and control characters in a name or a sentence stay within one JSON line
// and read back as the very bytes; the fields that have no value are null.
TEST_F(FusekitProgram, JsonEscapesWhatItMustAndNullsWhatIsUnknown) {
  const std::string name = "/var/a\"b\\c\td\ne\x01" "f\x1f.jed";
  const ProgramRun refused = Fusekit({"verify", "--json", name});
  SKIP_WITHOUT_NAMESPACE(refused);
  EXPECT_EQ(refused.exit_status, 4) << refused.out << refused.err;
  const std::vector<Value> lines = JsonLines(refused);
  ASSERT_EQ(lines.size(), 1u) << refused.out;
  const Value& result = lines[0];
  EXPECT_EQ(result["command"].text, "verify");
  EXPECT_EQ(result["outcome"].text, "refused");
  EXPECT_EQ(result["exit_status"].number, 4);
  EXPECT_EQ(result["file"].text, name);
  EXPECT_EQ(result["message"].text.rfind("The fuse file " + name + " is refused: ", 0), 0u)
      << result["message"].text;
  for (const char* field : {"device_id", "usercode", "difference", "backup", "status"}) {
    EXPECT_EQ(result[field].kind, Value::Kind::kNull) << field;
  }

  // Before a subcommand is known: the command is "fusekit", the echoed word escaped.
  const ProgramRun usage = Fusekit({"--json", "x\"y\\z"});
  EXPECT_EQ(usage.exit_status, 2);
  const Value usage_result = ResultOf(JsonLines(usage));
  EXPECT_EQ(usage_result["command"].text, "fusekit");
  EXPECT_EQ(usage_result["outcome"].text, "usage");
  EXPECT_EQ(usage_result["message"].text.rfind("unknown subcommand \"x\"y\\z\" (probe, ", 0), 0u)
      << usage_result["message"].text;
  EXPECT_EQ(usage_result["file"].kind, Value::Kind::kNull);
  EXPECT_EQ(usage_result["device_id"].kind, Value::Kind::kNull);
}

// A difference in the first or last row of an area names that row, 0 included.
INSTANTIATE_TEST_SUITE_P(
    EdgeRows, VerifyDifferences,
    testing::Values(
        DifferenceCase{"CfRow0", [](IspInfo* i, bool*) { i->cf_rows[0][0] ^= 0x80; }, {}, "cf", 0,
                       "configuration flash row 0."},
        DifferenceCase{"CfLastRow", [](IspInfo* i, bool*) { i->cf_rows[3197][15] ^= 0x01; }, {},
                       "cf", 3197, "configuration flash row 3197."},
        DifferenceCase{"UfmRow0", [](IspInfo* i, bool*) { i->ufm_rows[0][7] ^= 0x10; }, {}, "ufm",
                       0, "user flash row 0."}),
    testing::PrintToStringParamName());

struct ReachCase {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> settings;
  const char* says;
};

void PrintTo(const ReachCase& c, std::ostream* os) { *os << c.name; }

class OptionBoundaries : public FusekitProgram, public testing::WithParamInterface<ReachCase> {};

// The lowest and highest bus and address are taken, and reach the device there.
TEST_P(OptionBoundaries, ReachTheDeviceThere) {
  const ReachCase& c = GetParam();
  const ProgramRun run = Fusekit(c.arguments, c.settings);
  SKIP_WITHOUT_NAMESPACE(run);
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
  EXPECT_EQ(run.opcodes, (std::vector<int>{0xE0, 0x3C}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionBoundaries,
    testing::Values(
        ReachCase{"BusZero", {"probe", "--bus", "0"}, {"FUSEKIT_SIM_BUS=/dev/i2c0"},
                  "on bus 0 at 0x40:"},
        ReachCase{"BusTop", {"probe", "--bus=1023"}, {"FUSEKIT_SIM_BUS=/dev/i2c1023"},
                  "on bus 1023 at 0x40:"},
        ReachCase{"AddressZero", {"probe", "--address", "0"}, {"FUSEKIT_SIM_ADDRESS=0"},
                  "on bus 5 at 0x00:"},
        ReachCase{"AddressTop", {"probe", "--address", "0x7F"}, {"FUSEKIT_SIM_ADDRESS=0x7F"},
                  "on bus 5 at 0x7F:"},
        ReachCase{"AddressTopInDecimal", {"--address=127", "probe"}, {"FUSEKIT_SIM_ADDRESS=0x7F"},
                  "on bus 5 at 0x7F:"},
        ReachCase{"AddressTopInLowerCase", {"probe", "--address", "0x7f"},
                  {"FUSEKIT_SIM_ADDRESS=0x7F"}, "on bus 5 at 0x7F:"}),
    testing::PrintToStringParamName());

// One past the top of each range, the update's options on the other subcommands (which would
// ignore them), and arguments that belong nowhere: usage errors, before anything is sent.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, Refusals,
    testing::Values(
        RefusalCase{"BusAboveTheTop", {"probe", "--bus", "1024"}, 2,
                    "--bus takes a bus number from 0 to 1023"},
        RefusalCase{"AddressAboveTheTopInDecimal", {"probe", "--address=128"}, 2,
                    "--address takes a 7-bit address, 0 to 0x7F"},
        RefusalCase{"AddressMissing", {"probe", "--address"}, 2, "--address takes"},
        RefusalCase{"IfDifferentOnProbe", {"probe", "--if-different"}, 2, "belong to update"},
        RefusalCase{"BackupOnProbe", {"probe", "--backup", "/var/b.jed"}, 2, "belong to update"},
        RefusalCase{"NoReportFilesOnProbe", {"probe", "--no-report-files"}, 2,
                    "belong to update"},
        RefusalCase{"BackupOnVerify", {"verify", "/var/cpld.jed", "--backup=/var/b.jed"}, 2,
                    "belong to update"},
        RefusalCase{"NoReportFilesOnVerify", {"verify", "--no-report-files", "/var/cpld.jed"}, 2,
                    "belong to update"},
        RefusalCase{"IfDifferentOnRead", {"read", "/var/r.jed", "--if-different"}, 2,
                    "belong to update"},
        RefusalCase{"BackupOnRead", {"read", "/var/r.jed", "--backup", "/var/b.jed"}, 2,
                    "belong to update"},
        RefusalCase{"NoReportFilesOnRead", {"read", "/var/r.jed", "--no-report-files"}, 2,
                    "belong to update"},
        RefusalCase{"FileGivenToProbe", {"probe", "/var/cpld.jed"}, 2,
                    "unexpected argument \"/var/cpld.jed\""},
        RefusalCase{"HelpAfterTheEndOfOptions", {"probe", "--", "--help"}, 2,
                    "unexpected argument \"--help\""},
        RefusalCase{"BackupWithAnEmptyName", {"update", "/var/cpld.jed", "--backup="}, 2,
                    "--backup takes a file name"},
        RefusalCase{"BackupWithoutAName", {"update", "/var/cpld.jed", "--backup"}, 2,
                    "--backup takes a file name"},
        RefusalCase{"ReadOverAFolderSaysWhy", {"read", "/var"}, 5,
                    "/var cannot be written: Is a directory."},
        RefusalCase{"ReadOverADevice", {"read", "/dev/null"}, 5,
                    "/dev/null cannot be written: Invalid argument."}),
    testing::PrintToStringParamName());

// --help names the subcommand that follows an option's value, and the value is no subcommand.
TEST_F(FusekitProgram, HelpFindsTheSubcommandPastOptionValues) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--bus", "3", "probe", "--help"}, "usage: fusekit probe"},
      {{"--backup", "verify", "update", "-h"}, "usage: fusekit update"},
      {{"--address=0x41", "read", "--help"}, "usage: fusekit read"},
      {{"--help"}, "usage: fusekit SUBCOMMAND"}};
  for (const auto& [arguments, usage] : cases) {
    const ProgramRun help = Fusekit(arguments);
    SKIP_WITHOUT_NAMESPACE(help);
    EXPECT_EQ(help.exit_status, 0) << arguments[0];
    EXPECT_EQ(help.out.rfind(usage + " ", 0), 0u) << help.out;
    EXPECT_TRUE(help.opcodes.empty());
  }
}

enum class DeviceHolds { kTheImage, kAnother };
enum class LockIs { kFree, kHeld, kUnavailable };

struct LeftoverCase {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> settings;
  DeviceHolds device;
  LockIs lock;
  bool small_files;  // no file may grow past 256 KiB: the device's state file fits, a fuse file not
  int exit_status;
  const char* output;  // the file the run writes, in /var
  bool written;
  bool update_began;
  const char* says;  // in the result's message
};

void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }

class Leftovers : public FusekitProgram, public testing::WithParamInterface<LeftoverCase> {};

// Whichever way a run ends, the temporary file beside its output is gone, the output exists only
// when it was written whole, and the files of an update exist only once the update began.
TEST_P(Leftovers, NoneOnAnyPath) {
  const LeftoverCase& c = GetParam();
  WriteFuseFile(*image_);
  IspInfo other = *image_;
  other.cf_rows[9][2] ^= 0x04;
  HoldImage(c.device == DeviceHolds::kTheImage ? *image_ : other);
  if (c.small_files) wrapper_ = {"prlimit", "--fsize=262144"};
  int lock = -1;
  if (c.lock == LockIs::kHeld) {
    lock = open(Var("fuseupdate.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
  }
  if (c.lock == LockIs::kUnavailable) {
    ASSERT_EQ(mkdir(Var("fuseupdate.lock").c_str(), 0755), 0);
  }
  std::vector<std::string> arguments = c.arguments;
  arguments.push_back("--json");
  const ProgramRun run = Fusekit(arguments, c.settings);
  if (lock >= 0) close(lock);
  SKIP_WITHOUT_NAMESPACE(run);
  EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
  const Value result = ResultOf(JsonLines(run));
  EXPECT_NE(result["message"].text.find(c.says), std::string::npos) << result["message"].text;
  for (const auto& entry : std::filesystem::directory_iterator(scratch_ + "/var")) {
    const std::string name = entry.path().filename().string();
    EXPECT_NE(name.rfind(std::string(c.output) + ".", 0), 0u) << name << " left behind";
  }
  EXPECT_EQ(Exists(Var(c.output)), c.written);
  if (c.written) {
    const target_program::Outcome check = target_program::Run(CHECK_JED, {Var(c.output)});
    EXPECT_EQ(check.exit_status, 0) << check.out;
  }
  EXPECT_EQ(Exists(Conf("i2c_cpld_update_status")), c.update_began);
  EXPECT_FALSE(Exists(Var("bp_cpld_upgrade")));
}

const std::vector<std::string> kBackup = {"update", "/var/cpld.jed", "--backup", "/var/old.jed"};
const std::vector<std::string> kCheckedBackup = {"update", "/var/cpld.jed", "--if-different",
                                                 "--backup", "/var/old.jed"};

INSTANTIATE_TEST_SUITE_P(
    Cases, Leftovers,
    testing::Values(
        LeftoverCase{"ReadWithTheLockHeld", {"read", "/var/read.jed"}, {}, DeviceHolds::kTheImage,
                     LockIs::kHeld, false, 3, "read.jed", false, false, "Another update is running"},
        LeftoverCase{"ReadWithoutALock", {"read", "/var/read.jed"}, {}, DeviceHolds::kTheImage,
                     LockIs::kUnavailable, false, 3, "read.jed", false, false,
                     "Cannot lock /var/fuseupdate.lock"},
        LeftoverCase{"ReadBusError", {"read", "/var/read.jed"},
                     {"FUSEKIT_SIM_FAULTS=fail-opcode=0x73:100"}, DeviceHolds::kTheImage,
                     LockIs::kFree, false, 3, "read.jed", false, false,
                     "Could not read the device: "},
        LeftoverCase{"ReadIntoAFullFile", {"read", "/var/read.jed"}, {}, DeviceHolds::kTheImage,
                     LockIs::kFree, true, 5, "read.jed", false, false,
                     "/var/read.jed cannot be written: File too large."},
        LeftoverCase{"BackupWithTheLockHeld", kBackup, {}, DeviceHolds::kAnother, LockIs::kHeld,
                     false, 75, "old.jed", false, false, "Another update is running"},
        LeftoverCase{"BackupWithoutALock", kBackup, {}, DeviceHolds::kAnother,
                     LockIs::kUnavailable, false, 73, "old.jed", false, false, "Cannot lock "},
        LeftoverCase{"BackupOfASkippedUpdate", kCheckedBackup, {}, DeviceHolds::kTheImage,
                     LockIs::kFree, false, 0, "old.jed", false, false,
                     "The device already holds /var/cpld.jed: nothing to do, nothing erased."},
        LeftoverCase{"BackupOfAnUndecidedUpdate", kCheckedBackup,
                     {"FUSEKIT_SIM_FAULTS=fail-opcode=0x73:10"}, DeviceHolds::kAnother,
                     LockIs::kFree, false, 3, "old.jed", false, false,
                     "Could not tell whether the device holds /var/cpld.jed: "},
        LeftoverCase{"BackupReadFails", kBackup, {"FUSEKIT_SIM_FAULTS=fail-opcode=0x73:100"},
                     DeviceHolds::kAnother, LockIs::kFree, false, 3, "old.jed", false, false,
                     " No backup, no update: nothing was erased."},
        LeftoverCase{"BackupIntoAFullFile", kBackup, {}, DeviceHolds::kAnother, LockIs::kFree,
                     true, 5, "old.jed", false, false,
                     "/var/old.jed cannot be written: File too large. No backup, no update"},
        LeftoverCase{"UpdateFailsAfterTheBackup", kBackup, {"FUSEKIT_SIM_FAULTS=corrupt-cf=17"},
                     DeviceHolds::kAnother, LockIs::kFree, false, ERR_CF_MISMATCH & 0xFF,
                     "old.jed", true, true, "The update failed: CF doesn't match."}),
    testing::PrintToStringParamName());

// The results of read and update name what was read and programmed, and a plain read says two
// sentences and nothing on standard error.
TEST_F(FusekitProgram, ReadAndUpdateResultsNameWhatTheyDid) {
  HoldImage(*image_);
  char usercode[16];
  std::snprintf(usercode, sizeof(usercode), "0x%08X", image_->usercode);
  const ProgramRun read = Fusekit({"read", "/var/read.jed"});
  SKIP_WITHOUT_NAMESPACE(read);
  EXPECT_EQ(read.exit_status, 0) << read.err;
  EXPECT_EQ(read.out, std::string("Reading the device on bus 5 at 0x40 into /var/read.jed.\n"
                                  "The device's image is in /var/read.jed (USERCODE ") +
                          usercode + ").\n");
  EXPECT_EQ(read.err, "");
  // Readable by all, as the board's other fuse files; the transmission checksum ends its line.
  struct stat info {};
  ASSERT_EQ(stat(Var("read.jed").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  const std::string text = FileText(Var("read.jed"));
  ASSERT_GT(text.size(), 6u);
  EXPECT_EQ(text[text.size() - 6], '\x03');
  EXPECT_EQ(text.back(), '\n');

  const ProgramRun json_read = Fusekit({"read", "--json", "/var/read.jed"});
  const std::vector<Value> read_lines = JsonLines(json_read);
  ASSERT_GE(read_lines.size(), 3u) << json_read.out;
  for (size_t i = 0; i + 1 < read_lines.size(); ++i) {
    EXPECT_EQ(read_lines[i]["phase"].text, "read");
    EXPECT_EQ(read_lines[i]["command"].text, "read");
  }
  EXPECT_EQ(read_lines[read_lines.size() - 2]["percent"].number, 100);
  const Value& read_result = read_lines.back();
  EXPECT_EQ(read_result["outcome"].text, "written");
  EXPECT_EQ(read_result["usercode"].text, usercode);
  EXPECT_EQ(read_result["device_id"].text, "0x012BB043");
  EXPECT_EQ(read_result["file"].text, "/var/read.jed");
  EXPECT_EQ(read_result["backup"].kind, Value::Kind::kNull);

  // Skipped: what the device holds, and no difference.
  WriteFuseFile(*image_);
  const ProgramRun skipped = Fusekit({"update", "/var/cpld.jed", "--if-different", "--json"});
  const Value skipped_result = ResultOf(JsonLines(skipped));
  EXPECT_EQ(skipped_result["outcome"].text, "skipped");
  EXPECT_EQ(skipped_result["exit_status"].number, 0);
  EXPECT_EQ(skipped_result["usercode"].text, usercode);
  EXPECT_EQ(skipped_result["difference"].kind, Value::Kind::kNull);

  // Updated after a verify that found a difference: the difference is no longer the result, the
  // USERCODE is the one programmed.
  IspInfo other = *image_;
  other.usercode ^= 0x00FF0000;
  HoldImage(other);
  const ProgramRun update = Fusekit({"update", "/var/cpld.jed", "--if-different", "--json",
                                     "--no-report-files"});
  EXPECT_EQ(update.exit_status, 0) << update.out << update.err;
  const Value update_result = ResultOf(JsonLines(update));
  EXPECT_EQ(update_result["outcome"].text, "updated");
  EXPECT_EQ(update_result["message"].text, "The device now holds /var/cpld.jed.");
  EXPECT_EQ(update_result["usercode"].text, usercode);
  EXPECT_EQ(update_result["difference"].kind, Value::Kind::kNull);
  EXPECT_EQ(update_result["backup"].kind, Value::Kind::kNull);
  EXPECT_EQ(update_result["status"].kind, Value::Kind::kNull);
}

// --help with --json into a reader that has gone: the result object cannot be written, exit 1.
TEST_F(FusekitProgram, JsonHelpIntoAClosedPipeExitsOne) {
  target_program::Options closed;
  closed.stdout_closed = true;
  const ProgramRun help = Fusekit({"probe", "--help", "--json"}, {}, "device.state", closed);
  SKIP_WITHOUT_NAMESPACE(help);
  EXPECT_EQ(help.exit_status, 1);
  EXPECT_TRUE(help.opcodes.empty());
}

// As fuseupdate: the progress file reads 100 during the 7 s hold after a pass, with status 02 and
// the marker still there; a progress file that cannot be written is retried, said, and the update
// still passes.
TEST_F(FusekitProgram, UpdateHoldsTheProgressAt100AfterAPass) {
  WriteFuseFile(*image_);
  const std::string log = scratch_ + "/watch.log";
  const ProgramRun run = Fusekit({"update", "/var/cpld.jed"}, WatchSettings(log));
  SKIP_WITHOUT_NAMESPACE(run);
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  const std::string watch_log = Exists(log) ? FileText(log) : "";
  EXPECT_NE(watch_log.find("7000000 /var/bp_cpld_upgrade= /conf/i2c_cpld_update_status=02\\n "
                           "/var/i2c_cpld_update_progress=100\n"),
            std::string::npos)
      << watch_log;
  EXPECT_EQ(run.out.find("Retry"), std::string::npos) << run.out;

  ASSERT_EQ(unlink(Var("i2c_cpld_update_progress").c_str()), 0);
  ASSERT_EQ(mkdir(Var("i2c_cpld_update_progress").c_str(), 0755), 0);
  const ProgramRun unwritable = Fusekit({"update", "/var/cpld.jed"});
  EXPECT_EQ(unwritable.exit_status, 0) << unwritable.out << unwritable.err;
  for (int k = 1; k <= 4; ++k) {
    EXPECT_NE(unwritable.out.find("Retry " + std::to_string(k) + " update progress to 100\n"),
              std::string::npos)
        << unwritable.out;
  }
  EXPECT_EQ(unwritable.out.find("Retry 5"), std::string::npos);
  EXPECT_EQ(FileText(Conf("i2c_cpld_update_status")), "02\n");
}

}  // namespace

namespace {

// ---- A backup is a configuration or nothing ----------------------------------------------------

class BackupOfNothing : public FusekitProgram {
 protected:
  // `blank`: an erased device; else the rows of `image_` without DONE (a cut after the last row).
  void HoldNothingWhole(bool blank) {
    if (blank) {
      std::string error;
      ASSERT_TRUE(sim::SaveState(sim::State{}, StatePath(), &error)) << error;
    } else {
      HoldImage(*image_, false);
    }
  }
  sim::State Device() {
    sim::State state;
    std::string error;
    EXPECT_TRUE(sim::LoadState(StatePath(), &state, &error)) << error;
    return state;
  }
  bool Erased() {
    const sim::State state = Device();
    for (int r = 0; r < ISP_ROW_COUNT; ++r) {
      if (!sim::IsBlank(sim::RowOf(state, r))) return false;
    }
    return !state.done_fuse && !state.done;
  }
};

TEST_F(BackupOfNothing, ReadWritesNoFileAndChangesNothing) {
  for (const bool blank : {true, false}) {
    SCOPED_TRACE(blank ? "blank" : "rows without DONE");
    HoldNothingWhole(blank);
    const std::string before = StateText();
    const ProgramRun run = Fusekit({"read", "/var/read.jed", "--json"});
    SKIP_WITHOUT_NAMESPACE(run);
    EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
    const Value& result = ResultOf(JsonLines(run));
    EXPECT_EQ(result["outcome"].text, "incomplete");
    EXPECT_EQ(result["configuration"].text, "none");
    EXPECT_FALSE(Exists(Var("read.jed")));
    EXPECT_EQ(StateText(), before);
    ExpectNoChangingCommand(run);
  }
}

// The failure: a failed update of a device that held no whole configuration, rolled back.
// The backup says there is nothing to restore, no fuse file reader takes it, and the restore
// leaves the device erased, DONE clear, with the files saying so; run again, the same.
TEST_F(BackupOfNothing, RollbackLeavesTheDeviceErasedAndSaysThereWasNothingToRestore) {
  HoldNothingWhole(false);
  IspInfo new_image = *image_;
  new_image.usercode ^= 0xFF;
  WriteFuseFile(new_image);
  const ProgramRun update = Fusekit({"update", "/var/cpld.jed", "--backup", "/var/before.jed"},
                                    {"FUSEKIT_SIM_FAULTS=fail-opcode=0x70:100"});
  SKIP_WITHOUT_NAMESPACE(update);
  EXPECT_GT(update.exit_status, 5) << update.out << update.err;
  EXPECT_NE(update.out.find("held no complete configuration"), std::string::npos) << update.out;
  ASSERT_TRUE(Exists(Var("before.jed")));
  EXPECT_EQ(FileText(Var("before.jed")).rfind("fusekit backup: no configuration\n", 0), 0u);

  // Nothing programs it: not update, not fuseupdate's checks.
  const ProgramRun reprogram = Fusekit({"update", "/var/before.jed"});
  EXPECT_EQ(reprogram.exit_status, 4) << reprogram.out;
  ExpectNoChangingCommand(reprogram);

  // The device that a cut left half programmed: the restore erases it and activates nothing.
  HoldImage(new_image, false);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("restore " + std::to_string(run));
    const ProgramRun restore =
        Fusekit({"restore", "/var/before.jed", "--reason", "The update failed", "--json"});
    EXPECT_EQ(restore.exit_status, 0) << restore.out << restore.err;
    EXPECT_EQ(ResultOf(JsonLines(restore))["outcome"].text, "erased");
    EXPECT_TRUE(Erased()) << StateText();
    EXPECT_EQ(Count(restore.opcodes, 0x5E), 0) << "DONE programmed";
    EXPECT_EQ(Count(restore.opcodes, 0x70), 0) << "rows programmed";
    EXPECT_EQ(FileText(Conf("i2c_cpld_update_status")), "05\n");
    EXPECT_EQ(FileText(Conf("cpld_update_result")),
              "\nProcessing failure: The update failed; there was no previous configuration to "
              "restore: the device is left erased\n\n");
    EXPECT_FALSE(Exists(Var("bp_cpld_upgrade")));
  }
}

// ---- The board's files tell the truth -----------------------------------------------------------

// A failed update put back from its backup is still a failure: "05", with what failed and that the
// previous configuration is back, never "02". Restored again, nothing is erased.
TEST_F(FusekitProgram, RestoreAfterAFailedUpdateReportsTheFailureAndThePreviousImage) {
  IspInfo old_image = *image_;
  old_image.usercode ^= 0xFF;
  HoldImage(old_image);
  WriteFuseFile(*image_);
  const ProgramRun update = Fusekit({"update", "/var/cpld.jed", "--if-different", "--backup",
                                     "/var/before.jed"},
                                    {"FUSEKIT_SIM_FAULTS=fail-opcode=0x70:100"});
  SKIP_WITHOUT_NAMESPACE(update);
  ASSERT_GT(update.exit_status, 5) << update.out << update.err;
  const std::string reason = "The update failed: Fail to program configuration flash page";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("restore " + std::to_string(run));
    const ProgramRun restore = Fusekit({"restore", "/var/before.jed", "--reason", reason, "--json"});
    EXPECT_EQ(restore.exit_status, 0) << restore.out << restore.err;
    EXPECT_EQ(ResultOf(JsonLines(restore))["outcome"].text, run == 1 ? "restored" : "held");
    EXPECT_EQ(Count(restore.opcodes, 0x0E), run == 1 ? 1 : 0);
    sim::State state;
    std::string error;
    ASSERT_TRUE(sim::LoadState(StatePath(), &state, &error)) << error;
    const sim::Comparison held = sim::Compare(state, old_image);
    EXPECT_TRUE(held.Matches()) << held.first_cf_mismatch << " " << held.first_ufm_mismatch << " "
                                << held.usercode_matches << " " << held.done;
    EXPECT_EQ(FileText(Conf("i2c_cpld_update_status")), "05\n");
    EXPECT_EQ(FileText(Conf("cpld_update_result")),
              "\nProcessing failure: " + reason + "; the previous configuration is back\n\n");
    EXPECT_FALSE(Exists(Var("bp_cpld_upgrade")));
  }
  // A backup that fails its checks is refused before the device is reached; the files say so.
  std::ofstream(Var("damaged.jed")) << "\x02QF491264*\n";
  const ProgramRun refused = Fusekit({"restore", "/var/damaged.jed"});
  EXPECT_EQ(refused.exit_status, 4) << refused.out;
  EXPECT_TRUE(refused.opcodes.empty());
  EXPECT_EQ(FileText(Conf("i2c_cpld_update_status")), "05\n");
  EXPECT_NE(FileText(Conf("cpld_update_result")).find("is refused"), std::string::npos);
}

// A skip finds the device holding the image: whatever "04" and marker an earlier cut left are
// settled, any other status is kept, and --no-report-files leaves them all alone.
TEST_F(FusekitProgram, SkipLeavesNoRunningUpdateBehind) {
  struct Case {
    const char* status;
    bool marker;
    bool report_files;
    const char* status_after;
  };
  const Case cases[] = {{"04\n", true, true, "02\n"},
                        {"04\n", false, true, "02\n"},
                        {"05\n", true, true, "05\n"},
                        {"02\n", false, true, "02\n"},
                        {"04\n", true, false, "04\n"}};
  WriteFuseFile(*image_);
  HoldImage(*image_);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.marker ? " marker" : "") +
                 (c.report_files ? "" : " --no-report-files"));
    std::ofstream(Conf("i2c_cpld_update_status")) << c.status;
    if (c.marker) std::ofstream(Var("bp_cpld_upgrade")).flush();
    std::vector<std::string> arguments = {"update", "/var/cpld.jed", "--if-different"};
    if (!c.report_files) arguments.push_back("--no-report-files");
    const ProgramRun run = Fusekit(arguments);
    SKIP_WITHOUT_NAMESPACE(run);
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_EQ(Count(run.opcodes, 0x0E), 0);
    EXPECT_EQ(FileText(Conf("i2c_cpld_update_status")), c.status_after);
    EXPECT_EQ(Exists(Var("bp_cpld_upgrade")), c.marker && !c.report_files);
    unlink(Var("bp_cpld_upgrade").c_str());
  }
}

}  // namespace

namespace {

// ---- A cut anywhere is finished at the next boot ----------------------------------------------

class BootRecovery : public BackupOfNothing {
 protected:
  std::string Record() const { return Var("lib/fusekit/interrupted-update"); }
  void WriteRecord(const std::string& origin, const std::string& backup, int recoveries,
                   bool report_files = true) {
    std::filesystem::create_directories(Var("lib/fusekit"));
    std::ofstream(Record()) << "fusekit update record 1\norigin=" << origin
                            << "\nfile=/var/cpld.jed\nbackup=" << backup
                            << "\nrecoveries=" << recoveries << "\n"
                            << (report_files ? "" : "report_files=no\n");
  }
  // What a cut leaves behind in the board's files.
  void CutFiles() {
    std::ofstream(Conf("i2c_cpld_update_status")) << "04\n";
    std::ofstream(Var("bp_cpld_upgrade")).flush();
  }
  bool Holds(const IspInfo& image) { return sim::Compare(Device(), image).Matches(); }
  std::string Status() { return FileText(Conf("i2c_cpld_update_status")); }
  std::string ResultFile() {
    return Exists(Conf("cpld_update_result")) ? FileText(Conf("cpld_update_result")) : "";
  }
  // The image before the update (held by the backup) and the update's own.
  IspInfo OldImage() const {
    IspInfo old_image = *image_;
    old_image.usercode ^= 0xFF;
    return old_image;
  }
};

// Each kind of record, found after a cut that left the update's rows without DONE: what the
// policy does with the device, what the files say, and that the record is gone once it is done.
TEST_F(BootRecovery, FinishesEachRecordByItsPolicy) {
  enum class Backup { kNone, kWhole, kNothingWhole, kDamaged };
  enum class Ends { kOld, kNew, kErased, kAsCut };
  struct Case {
    const char* name;
    const char* origin;
    Backup backup;
    int recoveries;
    int exit_status;
    Ends device;
    const char* status;
    const char* result;  // the end of the result text; empty: no result file
    bool report_files = true;  // false: an update run with --no-report-files
    bool cut_after_done = false;  // the cut left the new image whole (during the hold)
    bool file_gone = false;  // the recorded fuse file was removed after the cut
  };
  const std::string cut = "The update to /var/cpld.jed (started by ";
  const Case cases[] = {
      {"engine deployment restored", "mender", Backup::kWhole, 0, 0, Ends::kOld, "05\n",
       "did not end; finished at boot; the previous configuration is back"},
      {"second recovery restores too", "swupdate", Backup::kWhole, 2, 0, Ends::kOld, "05\n",
       "did not end; finished at boot; the previous configuration is back"},
      {"no previous configuration", "swupdate", Backup::kNothingWhole, 0, 0, Ends::kErased,
       "05\n", "; there was no previous configuration to restore: the device is left erased"},
      {"update without backup installed again", "fusekit update", Backup::kNone, 0, 0,
       Ends::kNew, "02\n", ""},
      {"given up after three recoveries", "mender", Backup::kWhole, 3, 1, Ends::kAsCut, "05\n",
       "3 recoveries did not end either, given up; the device is left as it is"},
      {"backup refused", "mender", Backup::kDamaged, 0, 4, Ends::kAsCut, "05\n",
       "is refused, the device is left as it is"},
      {"files left alone", "fusekit update", Backup::kWhole, 0, 0, Ends::kOld, "04\n", "", false},
      {"files left alone, installed again", "fusekit update", Backup::kNone, 0, 0, Ends::kNew,
       "04\n", "", false},
      {"files left alone, held", "fusekit update", Backup::kNone, 0, 0, Ends::kAsCut, "04\n", "",
       false, true},
      {"held", "fusekit update", Backup::kNone, 0, 0, Ends::kAsCut, "02\n", "", true, true},
      {"file gone", "fusekit update", Backup::kNone, 0, 4, Ends::kAsCut, "05\n",
       "; /var/cpld.jed is refused now, the device is left as the cut left it", true, false, true},
  };
  WriteFuseFile(*image_);
  const IspInfo old_image = OldImage();
  std::string error;
  ASSERT_TRUE(jed_writer::WriteJedFile(Var("before.jed"), old_image, {}, &error)) << error;
  std::ofstream(Var("nothing.jed")) << "fusekit backup: no configuration\nThe device held none.\n";
  std::ofstream(Var("damaged.jed")) << "\x02QF491264*\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file_gone) unlink(Var("cpld.jed").c_str());
    HoldImage(*image_, c.cut_after_done);
    const std::string cut_state = StateText();
    unlink(Conf("cpld_update_result").c_str());
    CutFiles();
    const char* backups[] = {"", "/var/before.jed", "/var/nothing.jed", "/var/damaged.jed"};
    WriteRecord(c.origin, backups[static_cast<int>(c.backup)], c.recoveries, c.report_files);
    const ProgramRun run = Fusekit({"recover"});
    SKIP_WITHOUT_NAMESPACE(run);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
    switch (c.device) {
      case Ends::kOld: EXPECT_TRUE(Holds(old_image)); break;
      case Ends::kNew: EXPECT_TRUE(Holds(*image_)); break;
      case Ends::kErased: EXPECT_TRUE(Erased()); break;
      case Ends::kAsCut:
        EXPECT_TRUE(StateText() == cut_state) << "the device changed";
        ExpectNoChangingCommand(run);
        break;
    }
    EXPECT_EQ(Count(run.opcodes, 0x5E), c.device == Ends::kOld || c.device == Ends::kNew ? 1 : 0)
        << "DONE programmed";
    if (c.cut_after_done) {
      EXPECT_TRUE(Holds(*image_));
    }
    EXPECT_EQ(Status(), c.status);
    const std::string result = ResultFile();
    if (c.result[0] == '\0') {
      EXPECT_EQ(result, "");
    } else {
      EXPECT_EQ(result.rfind("\nProcessing failure: " + cut + c.origin + ")", 0), 0u) << result;
      EXPECT_NE(result.find(std::string(c.result) + "\n\n"), std::string::npos) << result;
    }
    EXPECT_EQ(Exists(Var("bp_cpld_upgrade")), !c.report_files);
    EXPECT_FALSE(Exists(Record()));
  }
}

// A file installed again that fails on the device: the failure is reported as fuseupdate
// reports it, and the update has ended: no record is left for another boot.
TEST_F(BootRecovery, FailedReinstallEndsTheUpdate) {
  WriteFuseFile(*image_);
  HoldImage(*image_, false);
  CutFiles();
  WriteRecord("fusekit update", "", 0);
  const ProgramRun run = Fusekit({"recover"}, {"FUSEKIT_SIM_FAULTS=fail-opcode=0x70:100"});
  SKIP_WITHOUT_NAMESPACE(run);
  EXPECT_GT(run.exit_status, 5) << run.out << run.err;
  EXPECT_EQ(Status(), "05\n");
  EXPECT_NE(ResultFile().find("Processing failure: "), std::string::npos);
  EXPECT_TRUE(Erased()) << "the failed update's clean-up erases";
  EXPECT_FALSE(Exists(Record()));
  EXPECT_FALSE(Exists(Var("bp_cpld_upgrade")));
}

// No record: nothing is sent and no file changes, whatever the files say.
TEST_F(BootRecovery, NothingRecordedSendsNothing) {
  HoldImage(*image_, false);
  CutFiles();
  const std::string before = StateText();
  const ProgramRun run = Fusekit({"recover", "--json"});
  SKIP_WITHOUT_NAMESPACE(run);
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(ResultOf(JsonLines(run))["outcome"].text, "nothing");
  EXPECT_TRUE(run.opcodes.empty());
  EXPECT_EQ(StateText(), before);
  EXPECT_EQ(Status(), "04\n");
  EXPECT_TRUE(Exists(Var("bp_cpld_upgrade")));
  EXPECT_FALSE(Exists(Conf("cpld_update_result")));
}

// A device that does not answer (its bus not up yet): a bounded wait, nothing changed, and the
// record stays as it was for the next boot.
TEST_F(BootRecovery, NoDeviceLeavesTheRecordForTheNextBoot) {
  HoldImage(*image_, false);
  CutFiles();
  WriteRecord("mender", "/var/before.jed", 1);
  const std::string record = FileText(Record());
  const ProgramRun run = Fusekit({"recover"}, {"FUSEKIT_SIM_FAULTS=fail-transfer=1:-6:forever"});
  SKIP_WITHOUT_NAMESPACE(run);
  EXPECT_EQ(run.exit_status, 3) << run.out << run.err;
  EXPECT_NE(run.out.find("the record stays"), std::string::npos) << run.out;
  EXPECT_EQ(FileText(Record()), record);
  EXPECT_EQ(Status(), "04\n");
}

// The whole story through the program: a deployment's update killed mid-CF leaves its record;
// the recovery is killed mid-restore and keeps it; the next recovery puts the old image back; a
// rollback after it (what the engine does next) erases nothing; a second boot does nothing.
TEST_F(BootRecovery, CutUpdateThenCutRecoveryThenRecovery) {
  const IspInfo old_image = OldImage();
  HoldImage(old_image);
  WriteFuseFile(*image_);
  const ProgramRun update =
      Fusekit({"update", "/var/cpld.jed", "--if-different", "--backup", "/var/before.jed",
               "--origin", "mender"},
              {"FUSEKIT_SIM_FAULTS=signal=0x70:100:9"});
  SKIP_WITHOUT_NAMESPACE(update);
  EXPECT_EQ(update.exit_status, 128 + 9) << update.out << update.err;
  ASSERT_TRUE(Exists(Record()));
  EXPECT_EQ(FileText(Record()),
            "fusekit update record 1\norigin=mender\nfile=/var/cpld.jed\nbackup=/var/before.jed\n"
            "recoveries=0\n");
  EXPECT_FALSE(Holds(old_image));
  EXPECT_EQ(Status(), "04\n");

  const ProgramRun cut = Fusekit({"recover"}, {"FUSEKIT_SIM_FAULTS=signal=0x70:50:9"});
  EXPECT_EQ(cut.exit_status, 128 + 9) << cut.out << cut.err;
  ASSERT_TRUE(Exists(Record()));
  EXPECT_NE(FileText(Record()).find("recoveries=1\n"), std::string::npos);
  EXPECT_FALSE(Holds(old_image));

  const ProgramRun recovered = Fusekit({"recover", "--json"});
  EXPECT_EQ(recovered.exit_status, 0) << recovered.out << recovered.err;
  EXPECT_EQ(ResultOf(JsonLines(recovered))["outcome"].text, "restored");
  EXPECT_TRUE(Holds(old_image));
  EXPECT_EQ(Status(), "05\n");
  EXPECT_FALSE(Exists(Record()));
  EXPECT_FALSE(Exists(Var("bp_cpld_upgrade")));

  const ProgramRun rollback = Fusekit({"restore", "/var/before.jed", "--json"});
  EXPECT_EQ(rollback.exit_status, 0) << rollback.out;
  EXPECT_EQ(ResultOf(JsonLines(rollback))["outcome"].text, "held");
  EXPECT_EQ(Count(rollback.opcodes, 0x0E), 0);
  EXPECT_FALSE(Exists(Record()));

  const ProgramRun again = Fusekit({"recover"});
  EXPECT_EQ(again.exit_status, 0);
  EXPECT_TRUE(again.opcodes.empty());
}

// When the update record exists and when it is gone: an update that ends well or fails with
// nothing to put back leaves none; a failure with a backup keeps it until the restore; a skip
// removes one that a cut left; --kept-backup names the kept backup without reading the device.
TEST_F(BootRecovery, TheRecordLivesUntilTheDeviceIsWholeAgain) {
  const IspInfo old_image = OldImage();
  HoldImage(old_image);
  WriteFuseFile(*image_);
  const ProgramRun failed = Fusekit({"update", "/var/cpld.jed", "--backup", "/var/before.jed"},
                                    {"FUSEKIT_SIM_FAULTS=fail-opcode=0x70:100"});
  SKIP_WITHOUT_NAMESPACE(failed);
  EXPECT_GT(failed.exit_status, 5) << failed.out << failed.err;
  ASSERT_TRUE(Exists(Record()));
  EXPECT_NE(FileText(Record()).find("origin=fusekit update\n"), std::string::npos);
  EXPECT_NE(FileText(Record()).find("backup=/var/before.jed\n"), std::string::npos);
  // A restore that fails keeps the record (and who started the update) for the boot's recovery.
  const ProgramRun failed_restore =
      Fusekit({"restore", "/var/before.jed"}, {"FUSEKIT_SIM_FAULTS=fail-opcode=0x70:10"});
  EXPECT_GT(failed_restore.exit_status, 5) << failed_restore.out;
  EXPECT_NE(FileText(Record()).find("origin=fusekit update\nfile=/var/cpld.jed\nbackup=/var/before.jed\n"),
            std::string::npos) << FileText(Record());
  // A restore from a file that is refused sends nothing and leaves the record as it was: the
  // boot's recovery still has the backup it names.
  const std::string record = FileText(Record());
  WriteFile(Var("damaged.jed"), "not a fuse file");
  const ProgramRun refused_restore = Fusekit({"restore", "/var/damaged.jed"});
  EXPECT_EQ(refused_restore.exit_status, 4) << refused_restore.out;
  EXPECT_TRUE(refused_restore.opcodes.empty());
  EXPECT_EQ(FileText(Record()), record);
  EXPECT_EQ(Fusekit({"restore", "/var/before.jed"}).exit_status, 0);
  EXPECT_FALSE(Exists(Record()));

  const ProgramRun plain_failure =
      Fusekit({"update", "/var/cpld.jed"}, {"FUSEKIT_SIM_FAULTS=fail-opcode=0x70:100"});
  EXPECT_GT(plain_failure.exit_status, 5);
  EXPECT_FALSE(Exists(Record()));

  const ProgramRun kept = Fusekit({"update", "/var/cpld.jed", "--kept-backup", "/var/before.jed",
                                   "--origin", "swupdate"},
                                  {"FUSEKIT_SIM_FAULTS=signal=0x70:10:9"});
  EXPECT_EQ(kept.exit_status, 128 + 9);
  EXPECT_EQ(Count(kept.opcodes, 0x73), 0) << "the device was read";
  EXPECT_NE(FileText(Record()).find("origin=swupdate\nfile=/var/cpld.jed\nbackup=/var/before.jed\n"),
            std::string::npos);

  const ProgramRun quiet = Fusekit({"update", "/var/cpld.jed", "--no-report-files"},
                                   {"FUSEKIT_SIM_FAULTS=signal=0x70:10:9"});
  EXPECT_EQ(quiet.exit_status, 128 + 9);
  EXPECT_NE(FileText(Record()).find("report_files=no\n"), std::string::npos) << FileText(Record());

  const ProgramRun updated = Fusekit({"update", "/var/cpld.jed"});
  EXPECT_EQ(updated.exit_status, 0) << updated.out;
  EXPECT_FALSE(Exists(Record()));

  WriteRecord("mender", "/var/before.jed", 0);
  const ProgramRun skipped = Fusekit({"update", "/var/cpld.jed", "--if-different"});
  EXPECT_EQ(skipped.exit_status, 0);
  EXPECT_EQ(Count(skipped.opcodes, 0x0E), 0);
  EXPECT_FALSE(Exists(Record()));

  // A record that cannot be written: no erase.
  std::filesystem::remove_all(Var("lib"));
  std::ofstream(Var("lib")) << "not a folder";
  const ProgramRun unwritable = Fusekit({"update", "/var/cpld.jed"});
  EXPECT_EQ(unwritable.exit_status, 5) << unwritable.out;
  EXPECT_EQ(Count(unwritable.opcodes, 0x0E), 0);
}

// fusekit update --backup run by hand, killed after the erase: the boot step restores the backup
// and says that fusekit update started the update ("05").
TEST_F(BootRecovery, UpdateWithABackupRunByHandIsRestoredAtBoot) {
  const IspInfo old_image = OldImage();
  HoldImage(old_image);
  WriteFuseFile(*image_);
  const ProgramRun update = Fusekit({"update", "/var/cpld.jed", "--backup", "/var/before.jed"},
                                    {"FUSEKIT_SIM_FAULTS=signal=0x70:100:9"});
  SKIP_WITHOUT_NAMESPACE(update);
  ASSERT_EQ(update.exit_status, 128 + 9) << update.out << update.err;
  const ProgramRun boot = Fusekit({"recover"});
  EXPECT_EQ(boot.exit_status, 0) << boot.out << boot.err;
  EXPECT_TRUE(Holds(old_image));
  EXPECT_EQ(Status(), "05\n");
  EXPECT_NE(ResultFile().find("The update to /var/cpld.jed (started by fusekit update) did not "
                              "end; finished at boot; the previous configuration is back"),
            std::string::npos) << ResultFile();
  EXPECT_FALSE(Exists(Record()));
}

// fusekit update killed (SIGKILL: a power cut) at each point of the run, then the boot step:
// the device ends with a whole configuration and DONE set, and the four files say what the
// boot did. With a backup (as the engines run it) the previous image comes back ("05"); without,
// the file is installed again ("02"). A kill before the erase leaves no record, and the boot
// step then sends nothing.
TEST_F(BootRecovery, KilledUpdateIsFinishedAtBoot) {
  struct Point {
    const char* name;
    const char* setting;  // what kills the update
    bool before_erase;
  };
  const Point points[] = {
      {"during the backup read", "FUSEKIT_SIM_FAULTS=signal=0x73:1000:9", true},
      {"right after the erase", "FUSEKIT_SIM_FAULTS=signal=0x70:1:9", false},
      {"mid CF", "FUSEKIT_SIM_FAULTS=signal=0x70:1600:9", false},
      {"mid UFM", "FUSEKIT_SIM_FAULTS=signal=0x70:3500:9", false},
      {"before DONE", "FUSEKIT_SIM_FAULTS=signal=0x5E:1:9", false},
      {"during the hold", "VIRTUAL_CLOCK_KILL_AT_WAIT=5000000", false},
  };
  const IspInfo old_image = OldImage();
  WriteFuseFile(*image_);
  for (const bool backup : {true, false}) {
    for (const Point& point : points) {
      if (!backup && point.before_erase) continue;  // no read without a backup
      SCOPED_TRACE(std::string(point.name) + (backup ? ", with a backup" : ", without"));
      HoldImage(old_image);
      unlink(Conf("i2c_cpld_update_status").c_str());
      unlink(Conf("cpld_update_result").c_str());
      std::vector<std::string> arguments = {"update", "/var/cpld.jed"};
      if (backup) {
        arguments.insert(arguments.end(), {"--backup", "/var/before.jed", "--origin", "mender"});
      }
      const ProgramRun update = Fusekit(arguments, {point.setting});
      SKIP_WITHOUT_NAMESPACE(update);
      ASSERT_EQ(update.exit_status, 128 + 9) << update.out << update.err;
      EXPECT_EQ(Exists(Record()), !point.before_erase);
      if (!point.before_erase) {
        const std::string record = FileText(Record());
        EXPECT_NE(record.find(backup ? "backup=/var/before.jed\n" : "backup=\n"),
                  std::string::npos) << record;
      }

      const ProgramRun boot = Fusekit({"recover"});
      EXPECT_EQ(boot.exit_status, 0) << boot.out << boot.err;
      const bool previous = backup || point.before_erase;
      EXPECT_TRUE(Holds(previous ? old_image : *image_)) << boot.out;
      EXPECT_FALSE(Exists(Record()));
      EXPECT_FALSE(Exists(Var("bp_cpld_upgrade")));
      if (point.before_erase) {
        EXPECT_TRUE(boot.opcodes.empty());
        EXPECT_FALSE(Exists(Conf("i2c_cpld_update_status")));
      } else if (backup) {
        EXPECT_EQ(Status(), "05\n");
        EXPECT_NE(ResultFile().find("(started by mender) did not end; finished at boot; the "
                                    "previous configuration is back"),
                  std::string::npos) << ResultFile();
      } else {
        EXPECT_EQ(Status(), "02\n");
        EXPECT_EQ(ResultFile(), "");
      }
      EXPECT_NE(FileText(Var("i2c_cpld_update_progress")), "100") << "progress left at 100";
    }
  }
}

}  // namespace
