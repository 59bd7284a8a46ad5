// Runs a piece of a test in a child process: for code that changes what a process can change only
// once (signal dispositions, its standard descriptors, a lock held until exit).
#ifndef FUSEKIT_TEST_CHILD_PROCESS_H
#define FUSEKIT_TEST_CHILD_PROCESS_H

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace child_process {

// Runs `body` in a child and returns what it returned: an empty text when all its checks held,
// else what failed. The text travels through a pipe on a descriptor above 2, so the child may
// close or replace its standard descriptors. Nothing that gtest records can be used in `body`.
inline std::string Run(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    const int report = fds[1] > 2 ? fds[1] : dup(fds[1]);
    std::string failures = body();
    if (write(report, failures.data(), failures.size()) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    text += " [child ended with wait status " + std::to_string(status) + "]";
  }
  return text;
}

// Adds `what` to `failures` unless `holds`.
inline void Check(bool holds, const std::string& what, std::string* failures) {
  if (!holds) *failures += what + "; ";
}

}  // namespace child_process

#endif
