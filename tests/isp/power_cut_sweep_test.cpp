// A power cut before each transfer of a complete update in turn: from there on the device answers
// nothing; then it powers up again (flash kept, volatile state lost) and the update runs again.
// Every second run must succeed and leave the device holding the image with DONE programmed.
//
// The same for what the fleet paths do: a backup read and an update, cut anywhere, then the
// boot's recovery of such a deployment (the backup restored unless the device holds it), must
// end with the previous image whole; and a recovery cut anywhere, then recovery again, too.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <cstdio>
#include <string>
#include <vector>

#include "fusekit.h"
#include "output_capture.h"
#include "sim/device.h"
#include "sim/image_compare.h"
#include "update_sequence.h"
#include "virtual_clock.h"

namespace {

// Cut `index` comes before transfer index + 1; the last one comes after the update's last transfer.
using update_sequence::CutBefore;
using update_sequence::Sequence;
using update_sequence::Swept;

constexpr int kChunks = 16;

// Standard error goes to /dev/null while it exists: the sweep judges results and the device, and
// the diagnostics of thousands of runs would cost more than the runs (buffered, they cost one
// write of 2 MiB at a time).
class StderrDiscarded {
 public:
  StderrDiscarded() : saved_(dup(2)) {
    std::fflush(stderr);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null_fd, 2);
    close(null_fd);
  }
  ~StderrDiscarded() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }
  StderrDiscarded(const StderrDiscarded&) = delete;
  StderrDiscarded& operator=(const StderrDiscarded&) = delete;

 private:
  int saved_;
};

class PowerCutSweep : public testing::TestWithParam<int> {};

TEST_P(PowerCutSweep, NextRunEndsHoldingTheImage) {
  const auto image = update_sequence::MakeImage();
  // No progress file: an empty path fails at once, and ISPFull goes on without it. The progress
  // file's rewrites would cost most of the sweep's time.
  const std::string progress = "";
  InitCPLDDevice(5, 0x40);

  const size_t cuts = Sequence().size() + 1;
  const size_t first = cuts * GetParam() / kChunks;
  const size_t end = cuts * (GetParam() + 1) / kChunks;
  size_t runs = 0;
  size_t survived = 0;
  const auto start = std::chrono::steady_clock::now();
  const StderrDiscarded discarded;
  const output_capture::BufferedStderr buffered;
  for (size_t index = first; index < end; ++index) {
    if (!Swept(index)) continue;
    ++runs;
    SCOPED_TRACE(testing::Message() << "power cut before transfer " << index + 1);
    virtual_clock::Reset();
    sim::Config config;
    config.feabits = image->feabits;
    sim::Device device(config, CutBefore(index + 1));
    sim::Attach(&device);
    output_capture::StartStdout();
    const int cut_result = ISPFull(image.get(), progress.c_str());
    device.PowerCycle();
    device.faults() = sim::Faults();
    ResetProgress();
    const int result = ISPFull(image.get(), progress.c_str());
    output_capture::TakeStdout();
    sim::Attach(nullptr);

    // A cut before the refresh always stops the update (the last three transfers are the
    // refresh, its check and the final bypass).
    if (index + 3 < Sequence().size()) {
      ASSERT_LT(cut_result, 0);
    }
    ASSERT_EQ(result, 0);
    const sim::Comparison comparison = sim::Compare(device.state(), *image);
    ASSERT_TRUE(comparison.Matches()) << "first CF mismatch " << comparison.first_cf_mismatch
                                      << ", first UFM mismatch " << comparison.first_ufm_mismatch;
    ASSERT_TRUE(device.state().done);
    ASSERT_FALSE(device.state().transparent);
    ++survived;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("power cuts before transfers %zu to %zu: %zu of %zu survived in %.1f s\n", first + 1,
              end, survived, runs, seconds);
}

INSTANTIATE_TEST_SUITE_P(Chunks, PowerCutSweep, testing::Range(0, kChunks));

// ---- Backup, update and the boot's recovery ----------------------------------------------------

constexpr int kRecoveryChunks = 4;
// Every cut in the first and last transfers of a run and around each phase's start, every
// 13th elsewhere: a full sweep of three sequences in a row would take minutes. Under the
// sanitizers or an emulator, where a run costs several times as much, the edges are shorter and
// the stride longer.
constexpr size_t kRecoveryStride = update_sequence::kSweepSampled ? 91 : 13;
constexpr size_t kRecoveryEdge = update_sequence::kSweepSampled ? 16 : 64;

// A device that holds `image` whole, as after a good update.
std::unique_ptr<sim::Device> HoldingDevice(const IspInfo& image, const sim::Faults& faults) {
  sim::Config config;
  config.feabits = image.feabits;
  auto device = std::make_unique<sim::Device>(config, faults);
  for (int r = 0; r < ISP_ROW_COUNT; ++r) {
    const uint8_t* row = r < ISP_CF_ROW_COUNT ? image.cf_rows[r] : image.ufm_rows[r - ISP_CF_ROW_COUNT];
    std::memcpy(device->row(r).data(), row, ISP_ROW_SIZE);
  }
  for (int i = 0; i < 4; ++i) device->state().usercode[i] = static_cast<uint8_t>(image.usercode >> (8 * i));
  device->state().done_fuse = true;
  device->state().done = true;
  return device;
}

// The boot's recovery of a deployment whose backup is `backup`: nothing when the device holds
// it, else the backup programmed (fusekit restore).
int Recover(const IspInfo& backup) {
  IspVerifyResult verify{};
  const int code = ISPVerify(&backup, &verify, nullptr, nullptr);
  if (code != 0) return code;
  if (verify.outcome == IspVerifyOutcomeHolds) return 0;
  ResetProgress();
  return ISPFull(&backup, "");
}

// The deployment: read the backup (a device that held nothing whole, or a read that failed,
// stops it before the erase), then the update. Returns whether the update began.
bool Deploy(const IspInfo& image, IspInfo* p_backup) {
  IspReadFacts facts{};
  if (ISPReadConfiguration(p_backup, &facts, nullptr, nullptr) != 0 || facts.whole == 0) return false;
  ResetProgress();
  ISPFull(&image, "");
  return true;
}

bool Sampled(size_t index, size_t count, const std::vector<size_t>& phase_starts) {
  if (index < kRecoveryEdge || index + kRecoveryEdge >= count || index % kRecoveryStride == 0) {
    return true;
  }
  for (size_t start : phase_starts) {
    if (index + 8 >= start && index < start + 8) return true;
  }
  return false;
}

struct RecoveryFixture {
  std::unique_ptr<IspInfo> old_image = update_sequence::MakeImage();
  std::unique_ptr<IspInfo> new_image = update_sequence::MakeImage();
  std::unique_ptr<IspInfo> backup = std::make_unique<IspInfo>();
  RecoveryFixture() {
    new_image->usercode ^= 0xFF;
    new_image->cf_rows[7][3] ^= 0x10;
    new_image->ufm_rows[100][0] ^= 0x01;
  }
};

class BackupUpdateCut : public testing::TestWithParam<int> {};

// A cut anywhere in a deployment (backup read, then update), then the recovery: the device holds
// the previous image whole, or was never touched.
TEST_P(BackupUpdateCut, RecoveryEndsWithThePreviousImage) {
  RecoveryFixture f;
  InitCPLDDevice(5, 0x40);
  // The transfers of a deployment that is not cut, and where its update begins.
  size_t read_transfers = 0, total = 0;
  {
    auto device = HoldingDevice(*f.old_image, sim::Faults());
    sim::Attach(device.get());
    IspReadFacts facts{};
    ASSERT_EQ(ISPReadConfiguration(f.backup.get(), &facts, nullptr, nullptr), 0);
    read_transfers = device->counters().transfers;
    ResetProgress();
    ASSERT_EQ(ISPFull(f.new_image.get(), ""), 0);
    total = device->counters().transfers;
    sim::Attach(nullptr);
  }
  const size_t cuts = total + 1;
  const size_t first = cuts * GetParam() / kRecoveryChunks;
  const size_t end = cuts * (GetParam() + 1) / kRecoveryChunks;
  size_t runs = 0, untouched = 0, restored = 0;
  const StderrDiscarded discarded;
  const output_capture::BufferedStderr buffered;
  for (size_t index = first; index < end; ++index) {
    if (!Sampled(index, cuts, {read_transfers})) continue;
    ++runs;
    SCOPED_TRACE(testing::Message() << "power cut before transfer " << index + 1);
    virtual_clock::Reset();
    auto device = HoldingDevice(*f.old_image, CutBefore(index + 1));
    sim::Attach(device.get());
    output_capture::StartStdout();
    ResetProgress();
    const bool began = Deploy(*f.new_image, f.backup.get());
    device->PowerCycle();
    device->faults() = sim::Faults();
    // The record exists once the update began; the recovery acts on it, else there is none.
    const int recovered = began ? Recover(*f.backup) : 0;
    output_capture::TakeStdout();
    sim::Attach(nullptr);
    // A cut in the read stops the deployment, except in the read's last transfers (leaving
    // transparent mode), whose failure is only reported: the update then begins and is cut.
    if (index >= read_transfers) {
      ASSERT_TRUE(began);
    }
    if (index + 4 < read_transfers) {
      ASSERT_FALSE(began);
    }
    ASSERT_EQ(recovered, 0);
    const sim::Comparison comparison = sim::Compare(device->state(), *f.old_image);
    ASSERT_TRUE(comparison.Matches()) << "first CF mismatch " << comparison.first_cf_mismatch
                                      << ", first UFM mismatch " << comparison.first_ufm_mismatch;
    ASSERT_TRUE(device->state().done);
    (began ? restored : untouched) += 1;
  }
  std::printf("deployment cut before transfers %zu to %zu of %zu: %zu runs, %zu untouched, %zu "
              "restored by the recovery, all holding the previous image\n",
              first + 1, end, cuts, runs, untouched, restored);
}

INSTANTIATE_TEST_SUITE_P(Chunks, BackupUpdateCut, testing::Range(0, kRecoveryChunks));

class RecoveryCut : public testing::TestWithParam<int> {};

// A deployment cut mid-CF, then its recovery cut anywhere, then the recovery again: the previous
// image whole.
TEST_P(RecoveryCut, RecoveryAgainEndsWithThePreviousImage) {
  RecoveryFixture f;
  InitCPLDDevice(5, 0x40);
  // The device as the deployment's cut leaves it, and the recovery's transfers from there.
  size_t read_transfers = 0;
  {
    auto device = HoldingDevice(*f.old_image, sim::Faults());
    sim::Attach(device.get());
    IspReadFacts facts{};
    ASSERT_EQ(ISPReadConfiguration(f.backup.get(), &facts, nullptr, nullptr), 0);
    read_transfers = device->counters().transfers;
    sim::Attach(nullptr);
  }
  const size_t update_cut = read_transfers + 3000;  // mid-CF
  sim::State cut_state;
  {
    auto device = HoldingDevice(*f.old_image, CutBefore(update_cut));
    sim::Attach(device.get());
    output_capture::StartStdout();
    ResetProgress();
    ASSERT_TRUE(Deploy(*f.new_image, f.backup.get()));
    device->PowerCycle();
    cut_state = device->state();
    output_capture::TakeStdout();
    sim::Attach(nullptr);
  }
  size_t recovery_transfers = 0;
  {
    sim::Device device;
    device.config().feabits = f.old_image->feabits;
    device.state() = cut_state;
    sim::Attach(&device);
    output_capture::StartStdout();
    ASSERT_EQ(Recover(*f.backup), 0);
    output_capture::TakeStdout();
    recovery_transfers = device.counters().transfers;
    sim::Attach(nullptr);
  }
  const size_t cuts = recovery_transfers + 1;
  const size_t first = cuts * GetParam() / kRecoveryChunks;
  const size_t end = cuts * (GetParam() + 1) / kRecoveryChunks;
  size_t runs = 0;
  const StderrDiscarded discarded;
  const output_capture::BufferedStderr buffered;
  for (size_t index = first; index < end; ++index) {
    if (!Sampled(index, cuts, {})) continue;
    ++runs;
    SCOPED_TRACE(testing::Message() << "recovery cut before transfer " << index + 1);
    virtual_clock::Reset();
    sim::Device device(sim::Config(), CutBefore(index + 1));
    device.config().feabits = f.old_image->feabits;
    device.state() = cut_state;
    sim::Attach(&device);
    output_capture::StartStdout();
    Recover(*f.backup);
    device.PowerCycle();
    device.faults() = sim::Faults();
    const int again = Recover(*f.backup);
    output_capture::TakeStdout();
    sim::Attach(nullptr);
    ASSERT_EQ(again, 0);
    const sim::Comparison comparison = sim::Compare(device.state(), *f.old_image);
    ASSERT_TRUE(comparison.Matches()) << "first CF mismatch " << comparison.first_cf_mismatch
                                      << ", first UFM mismatch " << comparison.first_ufm_mismatch;
    ASSERT_TRUE(device.state().done);
  }
  std::printf("recovery cut before transfers %zu to %zu of %zu: %zu runs, all holding the "
              "previous image after the recovery again\n",
              first + 1, end, cuts, runs);
}

INSTANTIATE_TEST_SUITE_P(Chunks, RecoveryCut, testing::Range(0, kRecoveryChunks));

// A restore with no previous configuration (the device half programmed by the update, the
// backup saying there was none) cut before each of its erase's transfers, then run again:
// every run ends erased, DONE clear, nothing activated. Every cut, no sampling.
TEST(NothingToRestoreCut, EraseAgainLeavesNothingToRun) {
  RecoveryFixture f;
  InitCPLDDevice(5, 0x40);
  auto half = HoldingDevice(*f.new_image, sim::Faults());
  half->state().done_fuse = false;
  half->state().done = false;
  const sim::State cut_state = half->state();
  size_t erase_transfers = 0;
  {
    sim::Device device;
    device.state() = cut_state;
    sim::Attach(&device);
    ASSERT_EQ(ISPErase(), 0);
    erase_transfers = device.counters().transfers;
    sim::Attach(nullptr);
  }
  size_t runs = 0;
  for (size_t index = 0; index <= erase_transfers; ++index) {
    SCOPED_TRACE(testing::Message() << "cut before transfer " << index + 1);
    ++runs;
    virtual_clock::Reset();
    sim::Device device(sim::Config(), CutBefore(index + 1));
    device.state() = cut_state;
    sim::Attach(&device);
    ISPErase();
    device.PowerCycle();
    device.faults() = sim::Faults();
    const int again = ISPErase();
    sim::Attach(nullptr);
    ASSERT_EQ(again, 0);
    for (int r = 0; r < ISP_ROW_COUNT; ++r) ASSERT_TRUE(sim::IsBlank(device.row(r))) << "row " << r;
    ASSERT_FALSE(device.state().done_fuse);
    ASSERT_FALSE(device.state().done);
  }
  std::printf("erase of a restore with nothing to restore cut before each of its %zu transfers "
              "and after: %zu runs, all erased with DONE clear after the erase again\n",
              erase_transfers, runs);
}

}  // namespace
