// The update lock: taken by one process for as long as it runs, and taken even from a lock file
// that can only be read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "emulator.h"
#include "child_process.h"
#include "temp_dir.h"
#include "update_lock.h"

namespace {

using update_lock::Outcome;

Outcome Take(const std::string& path, int* p_error = nullptr) {
  int error = 0;
  const Outcome outcome = update_lock::Take(path.c_str(), &error);
  if (p_error != nullptr) *p_error = error;
  return outcome;
}

// Only its owner can open the lock file (anyone who can open it can block every update with a
// shared lock): made so, and a file that an earlier version left readable is closed too.
TEST(UpdateLock, OnlyItsOwnerCanOpenTheLockFile) {
  TempDir dir;
  for (const bool existed : {false, true}) {
    const std::string path = dir.File(existed ? "old.lock" : "new.lock");
    if (existed) close(open(path.c_str(), O_WRONLY | O_CREAT, 0644));
    if (existed) chmod(path.c_str(), 0644);
    ASSERT_EQ(Take(path), Outcome::kTaken);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << (existed ? "existing" : "new");
  }
}

// A running update is a process that has taken the lock and goes on: others see it held until it
// ends, however long that is, and then free.
TEST(UpdateLock, IsHeldByARunningUpdateUntilItEnds) {
  SKIP_UNDER_EMULATOR();
  TempDir dir;
  const std::string path = dir.File("fuseupdate.lock");
  int taken[2], finish[2];
  ASSERT_EQ(pipe(taken), 0);
  ASSERT_EQ(pipe(finish), 0);
  const pid_t update = fork();
  ASSERT_GE(update, 0);
  if (update == 0) {
    const char outcome = Take(path) == Outcome::kTaken ? 'T' : 'F';
    if (write(taken[1], &outcome, 1) != 1) _exit(2);
    char go;
    if (read(finish[0], &go, 1) < 0) _exit(2);  // runs on until the test lets it end
    _exit(0);
  }
  char outcome = 0;
  ASSERT_EQ(read(taken[0], &outcome, 1), 1);
  EXPECT_EQ(outcome, 'T');
  EXPECT_EQ(Take(path), Outcome::kHeldElsewhere);
  EXPECT_EQ(Take(path), Outcome::kHeldElsewhere) << "a refused attempt leaves it held";

  ASSERT_EQ(write(finish[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(update, &status, 0), update);
  EXPECT_EQ(Take(path), Outcome::kTaken);
  EXPECT_EQ(access(path.c_str(), F_OK), 0) << "the lock file stays";
  for (int fd : {taken[0], taken[1], finish[0], finish[1]}) close(fd);
}

// The programs an update starts (the status shell) do not inherit the lock's descriptor: one that
// outlived the update would keep the next one from running.
TEST(UpdateLock, IsNotInheritedByTheProgramsTheUpdateStarts) {
  SKIP_UNDER_EMULATOR();
  TempDir dir;
  const std::string path = dir.File("fuseupdate.lock");
  const std::string listing = dir.File("listing");
  const std::string failures = child_process::Run([&] {
    std::string result;
    int error = 0;
    child_process::Check(update_lock::Take(path.c_str(), &error) == Outcome::kTaken,
                         "not taken", &result);
    // The shell lists the targets of its own descriptors.
    const std::string command = "for f in /proc/$$/fd/*; do readlink \"$f\"; done > " + listing;
    child_process::Check(std::system(command.c_str()) == 0, "the shell failed", &result);
    return result;
  });
  EXPECT_EQ(failures, "");
  const std::string targets = FileText(listing);
  EXPECT_NE(targets, "<missing>");
  EXPECT_EQ(targets.find(path), std::string::npos) << targets;
}

TEST(UpdateLock, FileThatCannotBeMadeIsUnavailableWithItsReason) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0755), 0);
  const struct {
    std::string path;
    int error;
  } cases[] = {
      {dir.File("missing/fuseupdate.lock"), ENOENT},
      {dir.File("folder"), EISDIR},
  };
  for (const auto& c : cases) {
    int error = 0;
    EXPECT_EQ(Take(c.path, &error), Outcome::kUnavailable) << c.path;
    EXPECT_EQ(error, c.error) << c.path << ": " << std::strerror(error);
  }
}

// A lock file that exists on a read-only /var (made so in a mount namespace of the child's own):
// flock needs only a descriptor open for reading.
TEST(UpdateLock, ExistingFileOnAReadOnlyFileSystemIsLocked) {
  SKIP_UNDER_EMULATOR();
  TempDir dir;
  const std::string var = dir.File("var");
  ASSERT_EQ(mkdir(var.c_str(), 0755), 0);
  const std::string path = var + "/fuseupdate.lock";
  const std::string missing = var + "/other.lock";
  WriteFile(path, "");
  const std::string failures = child_process::Run([&] {
    if (unshare(CLONE_NEWNS) != 0) return std::string("SKIP");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(var.c_str(), var.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, var.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return std::string("SKIP");
    }
    std::string result;
    int error = 0;
    child_process::Check(open(path.c_str(), O_RDWR) < 0 && errno == EROFS,
                         "the file system is not read-only", &result);
    child_process::Check(update_lock::Take(path.c_str(), &error) == Outcome::kTaken,
                         "the existing file was not locked", &result);
    // A missing file on it cannot be made: the reason is the write's, not the read's ENOENT.
    child_process::Check(update_lock::Take(missing.c_str(), &error) == Outcome::kUnavailable &&
                             error == EROFS,
                         std::string("a missing file gave ") + std::strerror(error), &result);
    return result;
  });
  if (failures == "SKIP") GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(failures, "");
}

}  // namespace
