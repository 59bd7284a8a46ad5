// No signal that can be caught, and no reader that goes away, stops an update half way or changes
// its outcome.
#include "update_program.h"

namespace {

using namespace e2e;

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

// Started with standard output and error closed, the program opens them on /dev/null first: the
// lock file does not become standard output, and the update runs as ever.
TEST_F(UpdateProgram, ClosedOutputDescriptorsAtStartChangeNothing) {
  WriteFuseFile();
  RunOptions options;
  options.output_descriptors_closed = true;
  const UpdateRun run = Update(options);
  SKIP_WITHOUT_NAMESPACE(run);

  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(FileText(Var("fuseupdate.lock")), "") << "output went into the lock file";
  EXPECT_EQ(FileText(Conf("i2c_cpld_update_status")), "02\n");
  EXPECT_TRUE(sim::Compare(DeviceState(), *image_).Matches());
}

}  // namespace
