// Checking a fuse file, verifying a device and reading it back, through the public header only,
// against the simulated device: the answers, and that the device is left exactly as it was found.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "case_name.h"
#include "fusekit.h"
#include "jed_writer.h"
#include "sim/device.h"
#include "sim/state_file.h"
#include "temp_dir.h"
#include "virtual_clock.h"

namespace {

using Arrange = std::function<void(sim::Device&)>;

// Every test starts from the same sample image. Its feabits are set here because Hold copies them
// into the device's configuration, and both verify and read compare them with what the device
// reports.
std::unique_ptr<IspInfo> Image() {
  std::unique_ptr<IspInfo> image = jed_writer::SampleImage(3);
  image->feabits = 0x0A50;
  return image;
}

// A device that holds `image` as after a good update: rows, USERCODE, DONE programmed and loaded.
void Hold(const IspInfo& image, sim::Device* p_device) {
  // Device rows are numbered CF first, then UFM. Row r below ISP_CF_ROW_COUNT comes from
  // cf_rows[r]; any later row comes from ufm_rows[r - ISP_CF_ROW_COUNT].
  for (int r = 0; r < ISP_ROW_COUNT; ++r) {
    const uint8_t* row = r < ISP_CF_ROW_COUNT ? image.cf_rows[r]
                                              : image.ufm_rows[r - ISP_CF_ROW_COUNT];
    std::memcpy(p_device->row(r).data(), row, ISP_ROW_SIZE);
  }
  // USERCODE is stored lowest byte first: byte i is usercode shifted right by 8·i, so 0x11223344
  // is held as 44 33 22 11.
  for (int i = 0; i < 4; ++i) {
    p_device->state().usercode[i] = static_cast<uint8_t>(image.usercode >> (8 * i));
  }
  // Both the fuse and the flag are set. The ReadConfiguration cases show that clearing either one
  // makes the device no longer count as whole.
  p_device->state().done_fuse = true;
  p_device->state().done = true;
  p_device->config().feabits = image.feabits;
}

// The image's members, without the padding bytes.
bool SameImage(const IspInfo& a, const IspInfo& b) {
  // The members are compared one by one rather than with a single memcmp of the struct. The tests
  // fill records with 0x5A or 0x77 first, and those bytes stay in the padding.
  return a.feabits == b.feabits && std::memcmp(a.cf_rows, b.cf_rows, sizeof(a.cf_rows)) == 0 &&
         std::memcmp(a.ufm_rows, b.ufm_rows, sizeof(a.ufm_rows)) == 0 &&
         a.usercode == b.usercode && a.default_fuse_state == b.default_fuse_state &&
         a.fuse_count == b.fuse_count;
}

// Everything the state file holds about the device: flash and registers.
std::string StateText(const sim::State& state) {
  // Saving the state and reading the file back turns every saved field into one string. A single
  // EXPECT_EQ then compares flash and registers together and prints any difference as text.
  TempDir dir;
  std::string error;
  EXPECT_TRUE(sim::SaveState(state, dir.File("state"), &error)) << error;
  return FileText(dir.File("state"));
}

// Opcodes that change the flash or the configuration.
const uint8_t kChangingOpcodes[] = {0x0E, 0x70, 0xC2, 0x5E, 0x79};

class ReadBack : public testing::Test {
 protected:
  void SetUp() override {
    // The clock is reset first, so Delays() holds only the waits of the test that follows.
    virtual_clock::Reset();
    image_ = Image();
    sim::Config config;
    // The transcript is what ExpectLeftAsFound checks for the closing sequence, and what the order
    // test folds into runs of opcodes.
    config.record_transcript = true;
    device_ = std::make_unique<sim::Device>(config);
    Hold(*image_, device_.get());
    InitCPLDDevice(5, 0x40);
  }
  // The fixture owns the device that was attached, so it is detached here, before device_ is
  // destroyed with the fixture.
  void TearDown() override { sim::Attach(nullptr); }

  // Arranges the device, then attaches it and remembers its state.
  void Arrange(const ::Arrange& arrange) {
    // The arrangement runs before the device is attached and before its state is saved. before_ is
    // therefore the arranged device, and ExpectLeftAsFound asks only that the call under test
    // changed nothing further.
    if (arrange) arrange(*device_);
    sim::Attach(device_.get());
    before_ = StateText(device_->state());
  }

  // The device is as it was found and heard no command that changes it; after transparent mode it
  // was closed again.
  void ExpectLeftAsFound() {
    // Besides an unchanged state, each opcode in kChangingOpcodes must have been heard zero times,
    // so a change followed by its undoing still fails the test.
    EXPECT_EQ(StateText(device_->state()), before_);
    for (uint8_t op : kChangingOpcodes) {
      EXPECT_EQ(device_->counters().Opcode(op), 0u) << "opcode " << std::hex << int(op);
    }
    // Only a call that entered transparent mode has to leave it. The last four transfers must then
    // be the way out shown in the order test: 47, 46, 26, FF.
    if (device_->counters().Opcode(0x74) > 0) {
      const std::vector<sim::TranscriptEntry>& transcript = device_->transcript();
      // With fewer than four entries, transcript.size() - 4 would wrap around, so the size is
      // asserted first.
      ASSERT_GE(transcript.size(), 4u);
      const uint8_t closing[] = {0x47, 0x46, 0x26, 0xFF};
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(transcript[transcript.size() - 4 + i].out[0], closing[i]) << i;
      }
    }
  }

  std::unique_ptr<IspInfo> image_;
  std::unique_ptr<sim::Device> device_;
  std::string before_;
};

void CountRows(uint32_t finished, uint32_t total, void* p_context) {
  // The context is the caller's vector of finished counts, and every call must report the whole
  // device as the total.
  auto* p_seen = static_cast<std::vector<uint32_t>*>(p_context);
  p_seen->push_back(finished);
  EXPECT_EQ(total, static_cast<uint32_t>(ISP_ROW_COUNT));
}

TEST_F(ReadBack, VerifyOfAHeldImageHoldsWithTheSequencesWaitsAndChangesNothing) {
  Arrange(nullptr);
  IspVerifyResult result;
  // Every byte is poisoned with 0xA5, so a field that ISPVerify leaves unwritten fails its
  // expectation instead of passing by chance.
  std::memset(&result, 0xA5, sizeof(result));
  std::vector<uint32_t> progress;
  EXPECT_EQ(ISPVerify(image_.get(), &result, CountRows, &progress), 0);
  EXPECT_EQ(result.outcome, IspVerifyOutcomeHolds);
  EXPECT_EQ(result.difference, IspDifferenceNone);
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.row, 0u);
  EXPECT_EQ(result.device_id, 0x012BB043u);
  EXPECT_EQ(result.usercode, image_->usercode);
  EXPECT_EQ(result.feabits, image_->feabits);
  // The sum is 3 when each of the three read flags is 1, meaning the device ID, USERCODE and
  // FEABITS were all read.
  EXPECT_EQ(result.device_id_read + result.usercode_read + result.feabits_read, 3);
  ASSERT_EQ(progress.size(), static_cast<size_t>(ISP_ROW_COUNT));
  // Progress counts finished rows from 1, one call after each row, so the first call reports 1 and
  // the last reports ISP_ROW_COUNT.
  EXPECT_EQ(progress.front(), 1u);
  EXPECT_EQ(progress.back(), static_cast<uint32_t>(ISP_ROW_COUNT));
  // Transparent mode's 1 ms, then 1 s after each address reset; nothing else.
  EXPECT_EQ(virtual_clock::Delays(), (std::vector<uint64_t>{1000, 1000000, 1000000}));
  // Each row is read exactly once; CF and UFM together make ISP_ROW_COUNT reads of 0x73.
  EXPECT_EQ(device_->counters().Opcode(0x73), static_cast<uint64_t>(ISP_ROW_COUNT));
  ExpectLeftAsFound();
}

// The transfers of a verify, as runs of one opcode: the update's checks and reads in its order,
// then the way out.
TEST_F(ReadBack, VerifySendsTheSequencesChecksAndReadsInItsOrder) {
  Arrange(nullptr);
  IspVerifyResult result{};
  ASSERT_EQ(ISPVerify(image_.get(), &result, nullptr, nullptr), 0);
  std::vector<std::pair<int, int>> runs;  // opcode, count
  // Consecutive transfers with the same first byte are folded into one (opcode, count) pair. For
  // example, 3C 3C FB becomes {3C, 2}, {FB, 1}.
  for (const sim::TranscriptEntry& entry : device_->transcript()) {
    if (!runs.empty() && runs.back().first == entry.out[0]) {
      ++runs.back().second;
    } else {
      runs.push_back({entry.out[0], 1});
    }
  }
  const std::vector<std::pair<int, int>> expected = {
      {0xE0, 1},                  // device ID
      {0x3C, 1},                  // key protection
      {0x74, 1},                  // transparent mode, 1 ms
      {0xF0, 1},                  // ready
      {0x3C, 2},                  // fail flag, key protection again
      {0xFB, 1},                  // FEABITS
      {0xC0, 1},                  // USERCODE
      {0x46, 1},                  // CF address, 1 s
      {0x73, ISP_CF_ROW_COUNT},   // CF rows
      {0xFF, 1},                  // bypass
      {0x47, 1},                  // UFM address, 1 s
      {0x73, ISP_UFM_ROW_COUNT},  // UFM rows
      {0xFF, 1},                  // bypass
      {0x3C, 2},                  // fail flag, done flag
      {0x47, 1},                  // the way out: both addresses at row 0, CF selected,
      {0x46, 1},                  // configuration interface disabled, bypass
      {0x26, 1},
      {0xFF, 1}};
  EXPECT_EQ(runs, expected);
}

struct DifferenceCase {
  const char* name;
  ::Arrange arrange;
  int difference;
  uint32_t row;
  int code;
};

void PrintTo(const DifferenceCase& c, std::ostream* os) { *os << c.name; }

void FlipRow(sim::Device& device, int row) { device.row(row)[5] ^= 0x10; }

class VerifyDifferences : public ReadBack, public testing::WithParamInterface<DifferenceCase> {};

TEST_P(VerifyDifferences, NameTheFirstDifferenceAndLeaveTheDeviceAsFound) {
  const DifferenceCase& c = GetParam();
  Arrange(c.arrange);
  IspVerifyResult result{};
  EXPECT_EQ(ISPVerify(image_.get(), &result, nullptr, nullptr), 0);
  // A difference of None must come with the outcome Holds, and any other difference with Differs.
  EXPECT_EQ(result.outcome, c.difference == IspDifferenceNone ? IspVerifyOutcomeHolds
                                                              : IspVerifyOutcomeDiffers);
  EXPECT_EQ(result.difference, c.difference);
  EXPECT_EQ(result.row, c.row);
  EXPECT_EQ(result.code, c.code);
  ExpectLeftAsFound();
}

// In LastUfmRow, the last device row, ISP_ROW_COUNT - 1, is reported as UFM row ISP_UFM_ROW_COUNT
// - 1, because UFM rows are numbered from 0. In BlankDevice, resetting the state leaves the
// configuration's feabits alone, and USERCODE is read before any row, so USERCODE is the first
// difference found.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyDifferences,
    testing::Values(
        DifferenceCase{"FeabitsUnderTheMask",
                       [](sim::Device& d) { d.config().feabits ^= 0x0010; },
                       IspDifferenceFeabits, 0, ERR_FEABITS_MISMATCH},
        DifferenceCase{"FeabitsOutsideTheMaskStillHold",
                       [](sim::Device& d) { d.config().feabits ^= 0x000D; }, IspDifferenceNone,
                       0, 0},
        DifferenceCase{"Usercode", [](sim::Device& d) { d.state().usercode[3] ^= 0x80; },
                       IspDifferenceUsercode, 0, ERR_USERCODE_MISMATCH},
        DifferenceCase{"FirstCfRow", [](sim::Device& d) { FlipRow(d, 0); }, IspDifferenceCFRow,
                       0, ERR_CF_MISMATCH},
        DifferenceCase{"TwoCfRowsNameTheFirst",
                       [](sim::Device& d) {
                         // Row 2000 is flipped before row 17, yet 17 is expected. The first
                         // difference is the first in read order, not in the order the flash was
                         // changed.
                         FlipRow(d, 2000);
                         FlipRow(d, 17);
                       },
                       IspDifferenceCFRow, 17, ERR_CF_MISMATCH},
        DifferenceCase{"LastUfmRow",
                       [](sim::Device& d) { FlipRow(d, ISP_ROW_COUNT - 1); },
                       IspDifferenceUFMRow, ISP_UFM_ROW_COUNT - 1, ERR_UFM_MISMATCH},
        DifferenceCase{"NoDone",
                       [](sim::Device& d) {
                         // Rows and USERCODE still match here, so the missing DONE is the only
                         // difference reported.
                         d.state().done_fuse = false;
                         d.state().done = false;
                       },
                       IspDifferenceDone, 0, ERR_DONE_DEASSERTED},
        DifferenceCase{"BlankDevice", [](sim::Device& d) { d.state() = sim::State(); },
                       IspDifferenceUsercode, 0, ERR_USERCODE_MISMATCH}),
    testing::PrintToStringParamName());

struct DoubtCase {
  const char* name;
  ::Arrange arrange;
  int code;
};

void PrintTo(const DoubtCase& c, std::ostream* os) { *os << c.name; }

// The `occurrence`-th transfer with `opcode` fails on the bus.
::Arrange FailTransfer(uint8_t opcode, uint64_t occurrence) {
  // opcode and occurrence are captured by value because the returned function runs later, inside
  // Arrange, after this call has returned.
  return [=](sim::Device& d) {
    sim::TransferFault fault;
    fault.opcode = opcode;
    fault.occurrence = occurrence;
    fault.code = -EIO;
    d.faults().transfers.push_back(fault);
  };
}

::Arrange Faults(const char* text) {
  return [=](sim::Device& d) {
    std::string error;
    // A failed ASSERT here returns only from the lambda; the test itself goes on, and the failure
    // is still recorded.
    ASSERT_TRUE(sim::ParseFaults(text, &d.faults(), &error)) << error;
  };
}

// The same arrangements serve verify and both read tests, each expecting the same code. In
// BusErrorMidUfm, the first ISP_CF_ROW_COUNT transfers of 0x73 are CF rows, so occurrence
// ISP_CF_ROW_COUNT + 300 is the 300th UFM read.
const std::vector<DoubtCase> kDoubts = {
    {"BusErrorOnTheDeviceId", FailTransfer(0xE0, 1), ERR_CHECK_DEVICE_ID},
    {"AnotherDevice", [](sim::Device& d) { d.config().device_id = 0x012BB042; },
     ERR_DEVICE_ID_MISMATCH},
    {"KeyProtection", [](sim::Device& d) { d.config().key_protection = true; },
     ERR_KEY_PROTECTED},
    {"BusErrorEnteringTransparentMode", FailTransfer(0x74, 1), ERR_ENABLE_TRANSPARENT},
    {"BusErrorOnFeabits", FailTransfer(0xFB, 1), ERR_VERIFY_FEABITS},
    {"BusErrorOnUsercode", FailTransfer(0xC0, 1), ERR_READ_USERCODE},
    {"BusErrorMidCf", FailTransfer(0x73, 1500), ERR_READ_CF_PAGE},
    {"BusErrorMidUfm", FailTransfer(0x73, ISP_CF_ROW_COUNT + 300), ERR_READ_UFM_PAGE},
    {"BusErrorOnTheUfmReset", FailTransfer(0x47, 1), ERR_RESET_UFM_ADDRESS},
    {"FailFlagAfterTheReads", Faults("status-fail=0x73:40"), ERR_RESULT_FAIL},
};

class VerifyDoubts : public ReadBack, public testing::WithParamInterface<DoubtCase> {};

TEST_P(VerifyDoubts, CannotTellAndLeaveTheDeviceAsFound) {
  const DoubtCase& c = GetParam();
  Arrange(c.arrange);
  IspVerifyResult result{};
  EXPECT_EQ(ISPVerify(image_.get(), &result, nullptr, nullptr), c.code);
  // When the device cannot be read, nothing is claimed either way: the outcome is Unknown and no
  // difference is named, even though the image and the device agree.
  EXPECT_EQ(result.outcome, IspVerifyOutcomeUnknown);
  EXPECT_EQ(result.code, c.code);
  EXPECT_EQ(result.difference, IspDifferenceNone);
  ExpectLeftAsFound();
}

INSTANTIATE_TEST_SUITE_P(Cases, VerifyDoubts, testing::ValuesIn(kDoubts),
                         testing::PrintToStringParamName());

// A row that differs because the device refused to read it (it answers FF and raises the fail
// flag) is a doubt, not a difference.
TEST_F(ReadBack, ARowTheDeviceRefusedIsNoDifference) {
  Arrange(Faults("status-fail=0x73:10"));
  device_->row(11)[0] ^= 1;
  // Arrange saved the state before row 11 was flipped, so the snapshot is taken again. Otherwise
  // ExpectLeftAsFound would blame the verify for the test's own change.
  before_ = StateText(device_->state());
  IspVerifyResult result{};
  EXPECT_EQ(ISPVerify(image_.get(), &result, nullptr, nullptr), ERR_RESULT_FAIL);
  EXPECT_EQ(result.outcome, IspVerifyOutcomeUnknown);
  ExpectLeftAsFound();
}

TEST_F(ReadBack, ReadGivesTheHeldImageAsACompleteFileWould) {
  Arrange(nullptr);
  auto read = std::make_unique<IspInfo>();
  // The 0x5A fill shows that ISPRead writes every member that SameImage compares.
  std::memset(read.get(), 0x5A, sizeof(*read));
  uint32_t device_id = 0;
  std::vector<uint32_t> progress;
  EXPECT_EQ(ISPRead(read.get(), &device_id, CountRows, &progress), 0);
  EXPECT_EQ(device_id, 0x012BB043u);
  EXPECT_EQ(progress.size(), static_cast<size_t>(ISP_ROW_COUNT));
  EXPECT_TRUE(SameImage(*read, *image_))
      << "usercode " << std::hex << read->usercode << " feabits " << read->feabits;
  EXPECT_EQ(read->default_fuse_state, 0);
  // This is the fuse count that a complete file for this device gives. Together with
  // default_fuse_state 0, it makes the read record look like one parsed from a whole file.
  EXPECT_EQ(read->fuse_count, 491264u);
  EXPECT_EQ(virtual_clock::Delays(), (std::vector<uint64_t>{1000, 1000000, 1000000}));
  ExpectLeftAsFound();
}

class ReadFailures : public ReadBack, public testing::WithParamInterface<DoubtCase> {};

TEST_P(ReadFailures, ClearTheRecordAndLeaveTheDeviceAsFound) {
  const DoubtCase& c = GetParam();
  Arrange(c.arrange);
  auto read = std::make_unique<IspInfo>();
  std::memset(read.get(), 0x5A, sizeof(*read));
  EXPECT_EQ(ISPRead(read.get(), nullptr, nullptr, nullptr), c.code);
  const IspInfo cleared{};
  // On failure the whole record, not just its members, must compare equal to a value-initialized
  // IspInfo, so no partly read rows survive in it.
  EXPECT_EQ(std::memcmp(read.get(), &cleared, sizeof(IspInfo)), 0);
  ExpectLeftAsFound();
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadFailures, testing::ValuesIn(kDoubts),
                         testing::PrintToStringParamName());

// Whether the image read is a configuration that a rollback may program back: only a device whose
// DONE fuse is programmed (the done flag set) gives one; the rows are what the flash holds either
// way, and the device is left as found.
struct WholeCase {
  const char* name;
  Arrange arrange;
  bool whole;
};

void PrintTo(const WholeCase& c, std::ostream* os) { *os << c.name; }

const WholeCase kWholeCases[] = {
    {"HeldWithDone", nullptr, true},
    {"RowsWithoutDone",  // an update cut after its last row, or a first programming never ended
     [](sim::Device& d) { d.state().done_fuse = false; d.state().done = false; }, false},
    {"Blank", [](sim::Device& d) { d.state() = sim::State{}; }, false},
    {"HalfProgrammed",
     [](sim::Device& d) {
       // Rows 1000 to the last are zeroed, so the image differs from the one held. Whether the
       // device is whole still depends only on DONE.
       for (int r = 1000; r < ISP_ROW_COUNT; ++r) d.row(r).fill(0);
       d.state().done_fuse = false;
       d.state().done = false;
     },
     false},
    {"DoneFlagNeverAsserted", [](sim::Device& d) { d.state().done = false; }, false},
};

class ReadConfiguration : public ReadBack, public testing::WithParamInterface<WholeCase> {};

TEST_P(ReadConfiguration, SaysWhetherTheDeviceHeldACompleteConfiguration) {
  const WholeCase& c = GetParam();
  Arrange(c.arrange);
  auto read = std::make_unique<IspInfo>();
  IspReadFacts facts{};
  // facts.whole starts as the opposite of the expected answer, so the check below proves that
  // ISPReadConfiguration wrote it.
  facts.whole = !c.whole;
  ASSERT_EQ(ISPReadConfiguration(read.get(), &facts, nullptr, nullptr), 0);
  EXPECT_EQ(facts.whole, c.whole ? 1 : 0);
  EXPECT_EQ(facts.status_read, 1);
  // The test ties bit 0x100 of the status register to the whole verdict in every case.
  EXPECT_EQ((facts.status_register & 0x100) != 0, c.whole);
  EXPECT_EQ(facts.device_id, 0x012BB043u);
  // Row 5 is read back as the flash holds it, whether or not the configuration is whole.
  EXPECT_EQ(std::memcmp(read->cf_rows[5], device_->row(5).data(), ISP_ROW_SIZE), 0);
  ExpectLeftAsFound();
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadConfiguration, testing::ValuesIn(kWholeCases),
                         testing::PrintToStringParamName());

TEST_P(ReadFailures, AreNeverAWholeConfiguration) {
  const DoubtCase& c = GetParam();
  Arrange(c.arrange);
  auto read = std::make_unique<IspInfo>();
  IspReadFacts facts{};
  // whole starts at 1 so that a failure which never writes facts would show.
  facts.whole = 1;
  EXPECT_EQ(ISPReadConfiguration(read.get(), &facts, nullptr, nullptr), c.code);
  EXPECT_EQ(facts.whole, 0);
  const IspInfo cleared{};
  EXPECT_EQ(std::memcmp(read.get(), &cleared, sizeof(IspInfo)), 0);
  ExpectLeftAsFound();
}

// ISPErase leaves nothing to run: no row, no USERCODE, no DONE fuse, done flag clear after its
// refresh. Refused by the device (key protection), it erases nothing.
TEST_F(ReadBack, EraseLeavesNoConfigurationToRun) {
  Arrange(nullptr);
  EXPECT_EQ(ISPErase(), 0);
  // After the erase, the state file must match a default State in every field except one refresh
  // attempt, the refresh that follows the erase.
  EXPECT_EQ(StateText(device_->state()), StateText([] {
              sim::State erased;
              erased.refresh_attempts = 1;
              return erased;
            }()));
  // Exactly one 0x0E is sent, and the other two of the changing opcodes counted here are never
  // sent.
  EXPECT_EQ(device_->counters().Opcode(0x0E), 1u);
  EXPECT_EQ(device_->counters().Opcode(0x5E), 0u);
  EXPECT_EQ(device_->counters().Opcode(0x70), 0u);
}

TEST_F(ReadBack, EraseRefusedByTheDeviceChangesNothing) {
  Arrange([](sim::Device& d) { d.config().key_protection = true; });
  EXPECT_EQ(ISPErase(), ERR_KEY_PROTECTED);
  // A refused erase sends no 0x0E at all, and the DONE fuse stays programmed.
  EXPECT_EQ(device_->counters().Opcode(0x0E), 0u);
  EXPECT_TRUE(device_->state().done_fuse);
}

TEST(ReadBackArguments, NullPointersSendNothing) {
  sim::Device device;
  sim::Attach(&device);
  IspInfo* const no_image = nullptr;
  IspVerifyResult result{};
  auto image = std::make_unique<IspInfo>();
  // Each missing pointer returns -1; the zero transfer count below shows this happens before
  // anything is sent.
  EXPECT_EQ(ISPVerify(no_image, &result, nullptr, nullptr), -1);
  EXPECT_EQ(ISPVerify(image.get(), nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(ISPRead(no_image, nullptr, nullptr, nullptr), -1);
  IspReadFacts facts{};
  EXPECT_EQ(ISPReadConfiguration(no_image, &facts, nullptr, nullptr), -1);
  EXPECT_EQ(ISPReadConfiguration(image.get(), nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(device.counters().transfers, 0u);
  sim::Attach(nullptr);
}

// ---- CheckJEDFile ------------------------------------------------------------------------------

struct FileCase {
  const char* name;
  // Writes the file at `path` from *p_image, and leaves in it the image the file gives.
  std::function<void(const std::string& path, IspInfo* p_image)> make;
  int result;
  const char* reason;  // the start of the reason
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

void WriteWith(const std::string& path, const IspInfo& image, jed_writer::Options options) {
  std::string error;
  ASSERT_TRUE(jed_writer::WriteJedFile(path, image, options, &error)) << error;
}

// This keeps the text up to but not including the first ETX byte. If there is no ETX, find gives
// npos and the whole text is kept.
std::string CutAtEtx(std::string text) { return text.substr(0, text.find('\x03')); }

class CheckFile : public testing::TestWithParam<FileCase> {};

TEST_P(CheckFile, JudgesAsTheUpdateDoes) {
  const FileCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("cpld.jed");
  const std::unique_ptr<IspInfo> image = Image();
  // make writes the file and also adjusts the image to what a correct reader should produce from
  // it. For Missing it does nothing, so the path never exists.
  c.make(path, image.get());
  auto record = std::make_unique<IspInfo>();
  // The record is filled with 0x77 and the reason with 'x', so unwritten output cannot pass.
  std::memset(record.get(), 0x77, sizeof(*record));
  char reason[JED_FILE_REASON_SIZE];
  std::memset(reason, 'x', sizeof(reason));
  EXPECT_EQ(CheckJEDFile(path.c_str(), record.get(), reason, sizeof(reason)), c.result);
  // rfind at position 0 is a prefix test. An empty expected reason matches any text, so the
  // success cases check only the result and the image.
  EXPECT_EQ(std::string(reason).rfind(c.reason, 0), 0u) << reason;
  if (c.result == 0) {
    EXPECT_TRUE(SameImage(*record, *image));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckFile,
    testing::Values(
        FileCase{"Complete", [](const std::string& p, IspInfo* i) { WriteWith(p, *i, {}); },
                 0, ""},
        FileCase{"RowsLeftToTheDefaultStateAreFilled",
                 [](const std::string& p, IspInfo* i) {
                   // F1: the rows from 3000 on, which the file leaves out, are all ones.
                   i->default_fuse_state = 1;
                   jed_writer::Options options;
                   options.row_count = 3000;
                   WriteWith(p, *i, options);
                   // The rows from 3000 to the last are set to all ones, the default state the
                   // file declares, because that is what the reader should fill in for rows the
                   // file leaves out.
                   std::memset(i->cf_rows[3000], 0xFF, (ISP_ROW_COUNT - 3000) * ISP_ROW_SIZE);
                 },
                 0, ""},
        FileCase{"Missing", [](const std::string&, IspInfo*) {}, ERR_OPEN_FIRMWARE,
                 "the file cannot be opened"},
        FileCase{"ADirectory", [](const std::string& p, IspInfo*) { mkdir(p.c_str(), 0755); },
                 ERR_OPEN_FIRMWARE, "the file cannot be opened, or is not a regular file"},
        FileCase{"NoStx", [](const std::string& p, IspInfo*) { WriteFile(p, "QF1*\n"); },
                 ERR_PARSE_FIRMWARE, "the reader rejects it: it has no STX byte"},
        FileCase{"CutShort",
                 [](const std::string& p, IspInfo* i) {
                   std::string text, error;
                   ASSERT_TRUE(jed_writer::WriteJed(*i, {}, &text, &error)) << error;
                   WriteFile(p, CutAtEtx(text));
                 },
                 ERR_PARSE_FIRMWARE, "the file ends before its ETX byte"},
        FileCase{"IncompleteWithoutDefaultState",
                 [](const std::string& p, IspInfo* i) {
                   jed_writer::Options options;
                   options.row_count = 100;
                   options.default_fuse_state_field = false;
                   WriteWith(p, *i, options);
                 },
                 ERR_PARSE_FIRMWARE, "3738 of the 3838 rows are in no L field"}),
    testing::PrintToStringParamName());

TEST(CheckFileArguments, NullPathOrRecordIsRefused) {
  auto record = std::make_unique<IspInfo>();
  EXPECT_EQ(CheckJEDFile(nullptr, record.get(), nullptr, 0), -1);
  EXPECT_EQ(CheckJEDFile("/nonexistent", nullptr, nullptr, 0), -1);
  // No reason buffer is fine; a short one is cut with its NUL.
  char reason[8];
  // The path's directory does not exist, so the open fails with ERR_OPEN_FIRMWARE.
  EXPECT_EQ(CheckJEDFile("/nonexistent/cpld.jed", record.get(), reason, sizeof(reason)),
            ERR_OPEN_FIRMWARE);
  // An 8-byte buffer holds the first 7 characters of "the file cannot be opened" plus its NUL.
  EXPECT_STREQ(reason, "the fil");
}

}  // namespace
