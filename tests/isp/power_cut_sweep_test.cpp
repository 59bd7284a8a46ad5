// A power cut before each transfer of a complete update in turn: from there on the device answers
// nothing; then it powers up again (flash kept, volatile state lost) and the update runs again.
// Every second run must succeed and leave the device holding the image with DONE programmed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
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

using update_sequence::Transfer;

constexpr int kChunks = 16;

const std::vector<Transfer>& Sequence() {
  static const std::vector<Transfer> sequence = update_sequence::CompleteUpdate();
  return sequence;
}

// Cut `index` comes before transfer index + 1; the last one comes after the update's last transfer.
bool Swept(size_t index) { return update_sequence::Swept(Sequence(), index); }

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
    sim::Faults cut;
    sim::TransferFault off;
    off.opcode = sim::kAnyOpcode;
    off.occurrence = index + 1;
    off.count = 0;  // every transfer from there on
    off.code = sim::kNoDeviceCode;
    cut.transfers.push_back(off);
    sim::Device device(config, cut);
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

}  // namespace
