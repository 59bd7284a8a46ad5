// Every seed of the fuzzer, replayed as an ordinary test in every build (native, sanitizers,
// ARM): the reader and the update program's checks give each an outcome they may give.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuse_file_target.h"
#include "output_capture.h"

namespace {

std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(FUZZ_CORPUS_DIR)) {
    if (entry.is_regular_file()) seeds.push_back(entry.path().filename().string());
  }
  std::sort(seeds.begin(), seeds.end());
  return seeds;
}

class FuzzSeed : public testing::TestWithParam<std::string> {};

TEST_P(FuzzSeed, HasAnOutcomeTheReaderAndTheChecksMayGive) {
  const std::string path = std::string(FUZZ_CORPUS_DIR) + "/" + GetParam();
  auto record = std::make_unique<IspInfo>();
  auto report = std::make_unique<fuse_file_check::Report>();
  output_capture::StartStderr();  // the reader's diagnostics
  const char* problem = fuse_file_target::Check(path.c_str(), record.get(), report.get());
  const std::string diagnostics = output_capture::TakeStderr();
  EXPECT_EQ(problem, nullptr) << problem << "\n" << diagnostics;
}

INSTANTIATE_TEST_SUITE_P(Corpus, FuzzSeed, testing::ValuesIn(Seeds()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
