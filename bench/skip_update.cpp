// What knowing before touching saves: a complete update, a verify, and `update --if-different` on
// a device that already holds the image (the fuse file checked, then the verify, no erase), on the
// simulated device's bus-timing model at 400 kHz with 200 us of programming per row. Waits run on
// the virtual clock; modeled_s is the device's time from the first transfer to the end of the
// last, the sequence's own waits included.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "fusekit.h"
#include "jed_writer.h"
#include "sim/device.h"

namespace {

constexpr uint32_t kBusHz = 400000;

sim::Config TimedConfig() {
  sim::Config config;
  config.bus_hz = kBusHz;
  config.row_busy.microseconds = 200;
  return config;
}

// The sample fuse file, written once; its image as the checks give it.
struct Fixture {
  std::string path;
  std::unique_ptr<IspInfo> image = std::make_unique<IspInfo>();
  Fixture() {
    char folder[] = "/tmp/fusekit_bench_XXXXXX";
    if (mkdtemp(folder) == nullptr) std::abort();
    path = std::string(folder) + "/cpld.jed";
    auto sample = jed_writer::SampleImage(1);
    sample->feabits = 0x0000;  // the default simulated device's
    std::string error;
    if (!jed_writer::WriteJedFile(path, *sample, {}, &error)) std::abort();
    if (CheckJEDFile(path.c_str(), image.get(), nullptr, 0) != 0) std::abort();
  }
  ~Fixture() {
    unlink(path.c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
  }
};

const Fixture& TheFixture() {
  static const Fixture fixture;
  return fixture;
}

// A device that holds the image, as after a good update.
void Hold(const IspInfo& image, sim::Device* p_device) {
  for (int r = 0; r < ISP_ROW_COUNT; ++r) {
    const uint8_t* row = r < ISP_CF_ROW_COUNT ? image.cf_rows[r]
                                              : image.ufm_rows[r - ISP_CF_ROW_COUNT];
    std::copy(row, row + ISP_ROW_SIZE, p_device->row(r).begin());
  }
  for (int i = 0; i < 4; ++i) {
    p_device->state().usercode[i] = static_cast<uint8_t>(image.usercode >> (8 * i));
  }
  p_device->state().done_fuse = true;
  p_device->state().done = true;
}

// The modeled time of one complete update of a blank device.
uint64_t FullUpdateUs(sim::Device* p_device) {
  const Fixture& fixture = TheFixture();
  *p_device = sim::Device(TimedConfig());
  sim::Attach(p_device);
  InitCPLDDevice(5, 0x40);
  IspInfo* image = fixture.image.get();
  if (CheckJEDFile(fixture.path.c_str(), image, nullptr, 0) != 0) return 0;
  ResetProgress();
  if (ISPFull(image, "/dev/null") != 0) return 0;
  return p_device->ElapsedUs();
}

void Report(benchmark::State& bench, const sim::Device& device, uint64_t elapsed_us) {
  bench.counters["modeled_s"] = static_cast<double>(elapsed_us) / 1e6;
  bench.counters["erases"] = static_cast<double>(device.counters().Opcode(0x0E));
  bench.counters["rows_programmed"] = static_cast<double>(device.counters().Opcode(0x70));
}

void BM_FullUpdate(benchmark::State& bench) {
  auto device = std::make_unique<sim::Device>();
  uint64_t elapsed_us = 0;
  for (auto _ : bench) {
    elapsed_us = FullUpdateUs(device.get());
    if (elapsed_us == 0) {
      bench.SkipWithError("the update failed");
      break;
    }
  }
  Report(bench, *device, elapsed_us);
  sim::Attach(nullptr);
}
BENCHMARK(BM_FullUpdate)->Unit(benchmark::kMillisecond);

// Verifies a current device; with `check_file`, reads and checks the fuse file first, as
// `fusekit update --if-different` does before it decides to skip.
void RunVerify(benchmark::State& bench, bool check_file) {
  const Fixture& fixture = TheFixture();
  auto device = std::make_unique<sim::Device>();
  const uint64_t full_us = FullUpdateUs(device.get());
  auto image = std::make_unique<IspInfo>(*fixture.image);
  uint64_t elapsed_us = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    *device = sim::Device(TimedConfig());
    Hold(*fixture.image, device.get());
    sim::Attach(device.get());
    InitCPLDDevice(5, 0x40);
    bench.ResumeTiming();
    if (check_file && CheckJEDFile(fixture.path.c_str(), image.get(), nullptr, 0) != 0) {
      bench.SkipWithError("the fuse file is refused");
      break;
    }
    IspVerifyResult result{};
    if (ISPVerify(image.get(), &result, nullptr, nullptr) != 0 ||
        result.outcome != IspVerifyOutcomeHolds) {
      bench.SkipWithError("the device does not hold the image");
      break;
    }
    elapsed_us = device->ElapsedUs();
  }
  Report(bench, *device, elapsed_us);
  if (full_us > 0) {
    bench.counters["share_of_full_update"] =
        static_cast<double>(elapsed_us) / static_cast<double>(full_us);
  }
  sim::Attach(nullptr);
}

void BM_Verify(benchmark::State& bench) { RunVerify(bench, false); }
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond);

void BM_UpdateIfDifferentOnACurrentDevice(benchmark::State& bench) { RunVerify(bench, true); }
BENCHMARK(BM_UpdateIfDifferentOnACurrentDevice)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
