/*
 * Starts /bin/sh -c with the command through posix_spawn, passing the program's environment, and
 * waits for it, retrying the wait whenever a signal interrupts it.
 */
#include "shell_command.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace shell_command {

int Run(const char* command) {
  char shell[] = "/bin/sh";
  char option[] = "-c";
  char* argv[] = {shell, option, const_cast<char*>(command), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, shell, nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace shell_command
