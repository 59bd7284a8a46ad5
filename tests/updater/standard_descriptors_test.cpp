// Descriptors 0 to 2 closed at start are opened on /dev/null before the program opens anything.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "emulator.h"
#include "child_process.h"
#include "standard_descriptors.h"

namespace {

std::string Target(int fd) {
  char target[256] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  return readlink(link.c_str(), target, sizeof(target) - 1) > 0 ? target : "<closed>";
}

TEST(StandardDescriptors, ClosedOnesAreOpenedOnDevNullAndOthersKept) {
  SKIP_UNDER_EMULATOR();
  const struct {
    const char* name;
    std::vector<int> closed;
  } cases[] = {{"all three", {0, 1, 2}}, {"output and error", {1, 2}}, {"error", {2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failures = child_process::Run([&] {
      // What stays open must stay what it was: a pipe here.
      int kept[2];
      if (pipe(kept) != 0) return std::string("pipe failed");
      for (int fd = 0; fd <= 2; ++fd) dup2(kept[0], fd);
      const std::string kept_target = Target(kept[0]);
      for (int fd : c.closed) close(fd);
      std::string result;
      child_process::Check(standard_descriptors::OpenMissing(), "reported failure", &result);
      for (int fd = 0; fd <= 2; ++fd) {
        const bool was_closed = std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end();
        const std::string expected = was_closed ? "/dev/null" : kept_target;
        child_process::Check(Target(fd) == expected,
                             std::to_string(fd) + " is " + Target(fd), &result);
        // Output and error written to the null device succeed, as to an open terminal.
        if (was_closed && fd > 0) {
          child_process::Check(write(fd, "x", 1) == 1,
                               std::to_string(fd) + " does not take a write", &result);
        }
      }
      // The next file opened, as the lock file is, lands above them.
      const int next = open("/proc/self/stat", O_RDONLY);
      child_process::Check(next > 2, "a file opened next became descriptor " +
                                         std::to_string(next), &result);
      return result;
    });
    EXPECT_EQ(failures, "");
  }
}

}  // namespace
