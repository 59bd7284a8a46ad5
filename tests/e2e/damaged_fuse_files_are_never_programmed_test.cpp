// A cut, damaged or incomplete fuse file is refused before the first bus transfer, and
// fusekit-check-jed judges every file as fuseupdate does.
#include "update_program.h"

namespace {

using namespace e2e;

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

// Every LF of `text` as CR LF, as a text-mode transfer writes it.
void ToCrLf(std::string* text) {
  std::string converted;
  for (char c : *text) {
    if (c == '\n') converted += '\r';
    converted += c;
  }
  *text = converted;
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
        // Written with LF line ends, then converted to CR LF in transfer: the fuse checksum
        // shows the fuses intact, so the sum of the file before the conversion is accepted.
        FuseFileCase{"line_ends_converted_with_a_fuse_checksum", nullptr, ToCrLf, nullptr},
        FuseFileCase{"line_ends_converted_without_a_fuse_checksum",
                     [](jed_writer::Options* o) { o->fuse_checksum_field = false; }, ToCrLf,
                     "its transmission checksum "},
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
