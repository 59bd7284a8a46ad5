// A complete update with one bus failure injected at each transfer in turn: every run must end
// with the code that the failing step calls for, clean up exactly when programming had begun,
// and leave the device either running the image or blank.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "blank_device.h"
#include "fusekit.h"
#include "output_capture.h"
#include "sim/device.h"
#include "sim/image_compare.h"
#include "update_sequence.h"
#include "virtual_clock.h"

namespace {

using update_sequence::Sequence;
using update_sequence::Swept;
using update_sequence::Transfer;

constexpr int kChunks = 8;

// Where chunk `chunk` of the sweep begins; chunk kChunks begins at the end. A run that fails at
// transfer i has made the i transfers before it, so a run's cost grows with i and the chunks
// hold equal sums of indices: the k-th boundary lies at n * sqrt(k / kChunks).
size_t ChunkStart(int chunk) {
  if (chunk >= kChunks) return Sequence().size();
  return static_cast<size_t>(static_cast<double>(Sequence().size()) *
                             std::sqrt(static_cast<double>(chunk) / kChunks));
}

class FaultSweep : public testing::TestWithParam<int> {};

TEST(FaultSweepChunks, CoverEveryTransferOnce) {
  EXPECT_EQ(ChunkStart(0), 0u);
  for (int chunk = 0; chunk < kChunks; ++chunk) {
    EXPECT_LT(ChunkStart(chunk), ChunkStart(chunk + 1)) << chunk;
  }
  EXPECT_EQ(ChunkStart(kChunks), Sequence().size());
}

TEST_P(FaultSweep, EachTransferFailingOnce) {
  const auto image = update_sequence::MakeImage();
  // The sweep judges results, clean-ups and the device, not the progress file (its own tests
  // do). Its thousands of rewrites per run were nearly all of a run's cost in system calls: with
  // no progress path each step fails at once, and its diagnostics collect in a buffer that is
  // written to the capture once per run.
  const std::string progress = "";
  const output_capture::BufferedStderr buffered;
  InitCPLDDevice(5, 0x40);

  const size_t first = ChunkStart(GetParam());
  const size_t end = ChunkStart(GetParam() + 1);
  size_t runs = 0;
  for (size_t index = first; index < end; ++index) {
    if (!Swept(index)) continue;
    ++runs;
    const Transfer& expected = Sequence()[index];
    SCOPED_TRACE(testing::Message() << "failing transfer " << index + 1 << " (opcode 0x"
                                    << std::hex << int{expected.opcode} << ")");
    virtual_clock::Reset();
    sim::Config config;
    config.feabits = image->feabits;
    sim::Device device(config, update_sequence::FailingFrom(index + 1, -EIO, 1));
    sim::Attach(&device);
    output_capture::StartStdout();
    output_capture::StartStderr();
    const int result = ISPFull(image.get(), progress.c_str());
    std::fflush(stderr);
    const std::string err = output_capture::TakeStderr();
    const std::string out = output_capture::TakeStdout();
    sim::Attach(nullptr);

    ASSERT_EQ(device.counters().injected_failures, 1u);
    ASSERT_EQ(result, expected.result_when_it_fails);
    const bool cleaned_up = out.find("Start clean up...\n") != std::string::npos;
    ASSERT_EQ(cleaned_up, expected.clean_up_when_it_fails);
    // The failing transfer's bus error is always reported.
    ASSERT_NE(err.find("I2C bus IO error, code: 0xfffffffb"), std::string::npos);
    if (result == 0) {
      ASSERT_TRUE(sim::Compare(device.state(), *image).Matches());
    } else if (cleaned_up) {
      ASSERT_TRUE(Blank(device));
      ASSERT_FALSE(device.state().transparent);
    } else {
      ASSERT_EQ(device.counters().Opcode(update_sequence::op::kRefresh), 0u);
    }
  }
  std::printf("transfers %zu to %zu: %zu runs\n", first + 1, end, runs);
}

INSTANTIATE_TEST_SUITE_P(Chunks, FaultSweep, testing::Range(0, kChunks));

}  // namespace
