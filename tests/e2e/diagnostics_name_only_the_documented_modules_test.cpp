// Log filters on a board select diagnostics by module: every "(module:line) " that any program
// prints, on any path that writes diagnostics, names one of the documented modules cpld, isp, jed,
// upgrade_progress and main, so that moving code between files can never rename one unnoticed.
#include <set>

#include "update_program.h"

namespace {

using namespace e2e;

// The only module names a diagnostic prefix may carry; ReachEveryDocumentedModule checks that the
// table below reaches each of them.
const std::set<std::string> kDocumentedModules = {"cpld", "isp", "jed", "upgrade_progress",
                                                  "main"};

// Every module named by a diagnostic prefix anywhere in `err`: also one that continues a line
// left open (the reader's "line size %d is incorrect" has no line end).
std::set<std::string> ModulesNamed(const std::string& err) {
  std::set<std::string> modules;
  // Each '(' is tried as a prefix start, and the next search begins just after it, so a prefix
  // written inside other text is still found.
  for (size_t open = err.find('('); open != std::string::npos; open = err.find('(', open + 1)) {
    size_t at = open + 1;
    while (at < err.size() &&
           (std::islower(static_cast<unsigned char>(err[at])) || err[at] == '_')) {
      ++at;
    }
    // This rejects an empty name (e.g. "(See", whose capital stops the scan at once), text ending
    // inside the name, and a name not followed by ':'.
    if (at == open + 1 || at >= err.size() || err[at] != ':') continue;
    // ++at steps past the colon, and digits marks the first digit. For "(cpld:42) " at offset 0,
    // digits is 6, so the name is substr(1, 4) = "cpld".
    const size_t digits = ++at;
    while (at < err.size() && std::isdigit(static_cast<unsigned char>(err[at]))) ++at;
    // Needs at least one digit, then ") ". compare fails, rather than throwing, when fewer than
    // two characters are left.
    if (at > digits && err.compare(at, 2, ") ") == 0) {
      modules.insert(err.substr(open + 1, digits - open - 2));
    }
  }
  return modules;
}

// What /var/cpld.jed holds before a run.
enum class FuseFile { kGood, kMissing, kBrokenRow, kCutShort };

struct DiagnosticPath {
  const char* name;
  const char* program;
  std::vector<std::string> arguments;
  std::vector<std::string> settings;
  FuseFile fuse_file;
  bool progress_unwritable;
  // The exact set expected, so a path that loses a module fails as well as one that gains an
  // undocumented one.
  std::set<std::string> modules;  // what its diagnostics name
};

const std::vector<DiagnosticPath>& Paths() {
  // Built once on first call, so the Range, the name generator and ReachEveryDocumentedModule all
  // index the same table.
  static const std::vector<DiagnosticPath> paths = {
      {"fuseupdate_missing_fuse_file", FUSEUPDATE, {}, {}, FuseFile::kMissing, false, {"jed"}},
      {"fuseupdate_broken_row", FUSEUPDATE, {}, {}, FuseFile::kBrokenRow, false, {"jed"}},
      {"fuseupdate_refused_fuse_file", FUSEUPDATE, {}, {}, FuseFile::kCutShort, false, {"main"}},
      {"fuseupdate_bus_error", FUSEUPDATE, {}, {"FUSEKIT_SIM_FAULTS=fail-opcode=0xE0:1"},
       FuseFile::kGood, false, {"cpld", "isp"}},
      {"fuseupdate_verification_failure", FUSEUPDATE, {}, {"FUSEKIT_SIM_FAULTS=corrupt-cf=9"},
       FuseFile::kGood, false, {"isp"}},
      {"fuseupdate_progress_unwritable", FUSEUPDATE, {}, {}, FuseFile::kGood, true,
       {"isp", "main", "upgrade_progress"}},
      {"fuseupdate_held_signal", FUSEUPDATE, {}, {"FUSEKIT_SIM_FAULTS=signal=0x70:100:TERM"},
       FuseFile::kGood, false, {"main"}},
      {"fusekit_probe_bus_error", FUSEKIT, {"probe"}, {"FUSEKIT_SIM_FAULTS=fail-opcode=0x3C:1"},
       FuseFile::kGood, false, {"cpld"}},
      {"fusekit_verify_missing_fuse_file", FUSEKIT, {"verify", "/var/cpld.jed"}, {},
       FuseFile::kMissing, false, {"jed"}},
      {"fusekit_verify_key_protection", FUSEKIT, {"verify", "/var/cpld.jed"},
       {"FUSEKIT_SIM_KEY_PROTECTION=1"}, FuseFile::kGood, false, {"isp"}},
      {"fusekit_read_bus_error", FUSEKIT, {"read", "/var/read.jed"},
       {"FUSEKIT_SIM_FAULTS=fail-opcode=0xE0:1"}, FuseFile::kGood, false, {"cpld", "isp"}},
      {"fusekit_update_verification_failure", FUSEKIT, {"update", "/var/cpld.jed"},
       {"FUSEKIT_SIM_FAULTS=corrupt-ufm=3"}, FuseFile::kGood, false, {"isp"}},
      {"fusekit_update_progress_unwritable", FUSEKIT, {"update", "/var/cpld.jed"}, {},
       FuseFile::kGood, true, {"isp", "main", "upgrade_progress"}},
      {"fusekit_update_held_signal", FUSEKIT, {"update", "/var/cpld.jed"},
       {"FUSEKIT_SIM_FAULTS=signal=0x70:100:INT"}, FuseFile::kGood, false, {"main"}},
      {"check_jed_broken_row", CHECK_JED, {"/var/cpld.jed"}, {}, FuseFile::kBrokenRow, false,
       {"jed"}},
  };
  return paths;
}

class DiagnosticModules : public UpdateProgram, public testing::WithParamInterface<size_t> {
 protected:
  // Runs one path; the modules its diagnostics name.
  std::set<std::string> Run(const DiagnosticPath& path) {
    switch (path.fuse_file) {
      case FuseFile::kGood: WriteFuseFile(); break;
      case FuseFile::kMissing: break;
      case FuseFile::kBrokenRow:
        WriteFile(Var("cpld.jed"), "\x02QF491264*\nL0\n0101\n*\n");  // "line size 4"
        break;
      // A header and an F field with no ETX byte: a cut file, which the table expects only main to
      // report.
      case FuseFile::kCutShort: WriteFile(Var("cpld.jed"), "\x02QF491264*\nF0*\n"); break;
    }
    // A folder at the progress file's name makes writing the progress fail.
    if (path.progress_unwritable) mkdir(Var("i2c_cpld_update_progress").c_str(), 0755);
    RunOptions options;
    options.program = path.program;
    options.arguments = path.arguments;
    options.settings = path.settings;
    const UpdateRun run = Update(options);
    // Exit status 77 is the isolated run's report that it had no private mount namespace; the test
    // skips on it after Run returns.
    skipped_ = run.exit_status == 77;
    err_ = run.err;
    return ModulesNamed(run.err);
  }
  bool skipped_ = false;
  std::string err_;
};

TEST_P(DiagnosticModules, NameOnlyDocumentedModules) {
  const DiagnosticPath& path = Paths()[GetParam()];
  const std::set<std::string> modules = Run(path);
  if (skipped_) GTEST_SKIP() << "no private mount namespace: " << err_;
  for (const std::string& module : modules) {
    // This names any undocumented module, while the set equality below also catches an expected
    // module that went missing.
    EXPECT_EQ(kDocumentedModules.count(module), 1u) << "(" << module << ":...) in\n" << err_;
  }
  EXPECT_EQ(modules, path.modules) << err_;
}

// The parameters are plain indexes into Paths(), and each test is named by its path's name.
INSTANTIATE_TEST_SUITE_P(Paths, DiagnosticModules, testing::Range<size_t>(0, Paths().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                           return std::string(Paths()[info.param].name);
                         });

// Together the paths reach every documented module, so the table keeps covering each.
TEST(DiagnosticPaths, ReachEveryDocumentedModule) {
  // The union of every path's expected modules must equal the documented set.
  std::set<std::string> reached;
  for (const DiagnosticPath& path : Paths()) {
    reached.insert(path.modules.begin(), path.modules.end());
  }
  EXPECT_EQ(reached, kDocumentedModules);
}

}  // namespace
