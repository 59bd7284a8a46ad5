// A complete update against the simulated device on the real clock: how far the wall time of
// ISPFull lies above the sum of its fixed sleeps (5.7906 s: five pauses of 1 s, 3838 row settles
// of 200 us, and 1 ms / 10 ms settles after transparent mode, erase, USERCODE and the address
// resets). The device answers at once, so what remains is sleep overshoot, polling, bus calls
// and the 7676 rewrites of the progress file.
//
// BM_ISPFullRealClock: the progress file goes to /dev/shm (memory) when it exists; set
// FUSEKIT_BENCH_PROGRESS_DIR to measure another file system. The second variant runs with the
// thread's timer slack at 1 ns instead of the kernel's default (50 us), which is what most of the
// overshoot of the 3838 short sleeps comes from; a program that calls ISPFull can set it so.
//
// BM_ISPFullAgainstReplayedSleeps: what the 7676 rewrites of the progress file cost on a disk
// file system (where /var lives on many boards) and in memory. Each iteration first replays the
// 3848 fixed sleeps of a complete update alone, then runs ISPFull, both with a timer slack of
// 1 ns as fuseupdate sets it, and reports how far ISPFull lies above the replay. The disk file
// goes to FUSEKIT_BENCH_DISK_DIR, by default the working directory when it is not in memory,
// else /var/tmp. Goal: at most 1 % above the replay with the progress file on disk.
//
// On a virtual machine each short sleep overshoots by a varying 30 to 100 us, so two runs of
// the same 3848 sleeps differ by a few percent: the comparison with the replay is that noisy.
// The benchmark therefore also times every sleep (this program's own usleep and sleep, which
// sleep for real and count) and reports the time ISPFull spends outside them, relative to the
// nominal sleeps: the bus calls, the polling and the progress file, free of sleep jitter
// (outside_sleeps_pct).
#include <benchmark/benchmark.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fusekit.h"
#include "jed_writer.h"
#include "sim/device.h"

namespace {

// Time spent inside sleep and usleep since the last reset.
double seconds_in_sleeps = 0;

void SleepFor(uint64_t microseconds) {
  const auto start = std::chrono::steady_clock::now();
  timespec duration{static_cast<time_t>(microseconds / 1000000),
                    static_cast<long>(microseconds % 1000000) * 1000};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &duration, &duration) == EINTR) {
  }
  seconds_in_sleeps += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// The library's waits land here: real sleeps, timed.
extern "C" int usleep(useconds_t microseconds) {
  SleepFor(microseconds);
  return 0;
}

extern "C" unsigned int sleep(unsigned int seconds) {
  SleepFor(uint64_t{seconds} * 1000000u);
  return 0;
}

namespace {

constexpr double kNominalSleepSeconds = 5 * 1.0 + 3838 * 200e-6 + 3 * 1e-3 + 2 * 10e-3;


std::string ProgressDirectory() {
  const char* chosen = getenv("FUSEKIT_BENCH_PROGRESS_DIR");
  if (chosen != nullptr && *chosen != '\0') return chosen;
  return access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One complete update of a fresh simulated device, timed; the set-up is outside the benchmark's
// timing. Returns false, having told the benchmark, when the update fails.
bool TimedUpdate(benchmark::State& state, const IspInfo& image, const std::string& progress_path,
                 double* p_wall_seconds) {
  state.PauseTiming();
  sim::Config config;
  config.feabits = image.feabits;
  sim::Device device(config);
  sim::Attach(&device);
  ResetProgress();
  state.ResumeTiming();
  const auto start = std::chrono::steady_clock::now();
  const int result = ISPFull(&image, progress_path.c_str());
  *p_wall_seconds = Seconds(start);
  sim::Attach(nullptr);
  if (result != 0) state.SkipWithError("ISPFull failed");
  return result == 0;
}

void BM_ISPFullRealClock(benchmark::State& state) {
  const auto image = jed_writer::SampleImage(1);
  const std::string progress_path =
      ProgressDirectory() + "/fusekit_bench_progress_" + std::to_string(getpid());
  InitCPLDDevice(5, 0x40);
  const bool fine_timer_slack = state.range(0) != 0;
  const int default_slack_ns = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  if (fine_timer_slack) prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  double wall_seconds = 0;
  for (auto _ : state) {
    double wall = 0;
    if (!TimedUpdate(state, *image, progress_path, &wall)) break;
    wall_seconds += wall;
  }
  if (fine_timer_slack) {
    prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(default_slack_ns), 0, 0, 0);
  }
  std::remove(progress_path.c_str());
  state.SetLabel("progress file in " + ProgressDirectory() + ", timer slack " +
                 (fine_timer_slack ? "1" : std::to_string(default_slack_ns)) + " ns");
  if (state.iterations() == 0) return;
  const double mean_wall_seconds = wall_seconds / static_cast<double>(state.iterations());
  state.counters["nominal_sleep_s"] = kNominalSleepSeconds;
  state.counters["wall_s"] = mean_wall_seconds;
  state.counters["above_nominal_pct"] = (mean_wall_seconds / kNominalSleepSeconds - 1) * 100;
}

// The fixed sleeps of a complete update, in their order: transparent mode, erase, the CF
// address reset, 3198 rows, USERCODE, the pause before CF verification, the UFM address reset,
// 640 rows, the pause before UFM verification, the refresh's two pauses and the final one.
std::vector<uint32_t> FixedSleepsUs() {
  std::vector<uint32_t> sleeps = {1000, 10000, 1000};
  sleeps.insert(sleeps.end(), ISP_CF_ROW_COUNT, 200);
  sleeps.insert(sleeps.end(), {10000, 1000000, 1000});
  sleeps.insert(sleeps.end(), ISP_UFM_ROW_COUNT, 200);
  sleeps.insert(sleeps.end(), {1000000, 1000000, 1000000, 1000000});
  return sleeps;
}

bool InMemory(const std::string& directory) {
  struct statfs info {};
  return statfs(directory.c_str(), &info) == 0 &&
         (info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC);
}

std::string DiskDirectory() {
  const char* chosen = getenv("FUSEKIT_BENCH_DISK_DIR");
  if (chosen != nullptr && *chosen != '\0') return chosen;
  return InMemory(".") ? "/var/tmp" : ".";
}

std::string FileSystemName(const std::string& directory) {
  struct statfs info {};
  if (statfs(directory.c_str(), &info) != 0) return "unknown";
  switch (info.f_type) {
    case TMPFS_MAGIC: return "tmpfs";
    case EXT4_SUPER_MAGIC: return "ext4";
    case BTRFS_SUPER_MAGIC: return "btrfs";
    case XFS_SUPER_MAGIC: return "xfs";
    case OVERLAYFS_SUPER_MAGIC: return "overlayfs";
    default: return "other";
  }
}

void BM_ISPFullAgainstReplayedSleeps(benchmark::State& state) {
  // 0: /dev/null, the baseline without a file system; 1: memory; 2: disk.
  const int where = static_cast<int>(state.range(0));
  const std::string directory = where == 2 ? DiskDirectory() : ProgressDirectory();
  const std::string progress_path =
      where == 0 ? "/dev/null" : directory + "/fusekit_bench_progress_" + std::to_string(getpid());
  const auto image = jed_writer::SampleImage(1);
  const std::vector<uint32_t> sleeps = FixedSleepsUs();
  InitCPLDDevice(5, 0x40);
  const int default_slack_ns = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  double replay_seconds = 0, wall_seconds = 0, outside_sleeps_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (const uint32_t microseconds : sleeps) usleep(microseconds);
    replay_seconds += Seconds(start);

    seconds_in_sleeps = 0;
    double wall = 0;
    if (!TimedUpdate(state, *image, progress_path, &wall)) break;
    wall_seconds += wall;
    outside_sleeps_seconds += wall - seconds_in_sleeps;
  }
  prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(default_slack_ns), 0, 0, 0);
  if (where != 0) std::remove(progress_path.c_str());
  state.SetLabel(where == 0 ? std::string("progress file /dev/null")
                            : std::string("progress file on ") + FileSystemName(directory) +
                                  " in " + directory);
  if (state.iterations() == 0) return;
  const double iterations = static_cast<double>(state.iterations());
  state.counters["replayed_sleeps_s"] = replay_seconds / iterations;
  state.counters["wall_s"] = wall_seconds / iterations;
  state.counters["above_replay_pct"] = (wall_seconds / replay_seconds - 1) * 100;
  state.counters["outside_sleeps_ms"] = outside_sleeps_seconds / iterations * 1000;
  state.counters["outside_sleeps_pct"] =
      outside_sleeps_seconds / iterations / kNominalSleepSeconds * 100;
}

BENCHMARK(BM_ISPFullAgainstReplayedSleeps)
    ->ArgName("progress_null_memory_disk")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(false);

BENCHMARK(BM_ISPFullRealClock)
    ->ArgName("fine_timer_slack")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(false);

}  // namespace

BENCHMARK_MAIN();
