/*
 * Starts test programs with posix_spawn and collects their exit status and both output streams.
 * Command puts the space-separated emulator words in front of the program. Preload turns a library
 * into an LD_PRELOAD entry, plus an ASAN_OPTIONS entry in AddressSanitizer builds. Run passes any
 * LD_PRELOAD entry through Preload and hands the Command result to RunCommand. RunCommand merges
 * the environment, spawns the program with its output on two pipes, and drains both pipes before
 * waitpid, so a program that writes a lot cannot stall on a full pipe.
 */
#include "target_program.h"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

// The test's own environment, from which RunCommand copies the entries it keeps.
extern char** environ;

namespace target_program {

namespace {

// Space-separated emulator command of a cross build, empty on a native one.
constexpr char kEmulator[] = FUSEKIT_TARGET_EMULATOR;

// Reads both pipes until the program has closed them, so that neither can fill up and stall it.
// A descriptor of -1 is not read.
void Drain(int out_fd, int err_fd, std::string* p_out, std::string* p_err) {
  // poll ignores a negative descriptor, so a reader closed beforehand (-1) is skipped and left out
  // of open_count.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {p_out, p_err};
  int open_count = (out_fd >= 0) + (err_fd >= 0);
  char buffer[4096];
  while (open_count > 0) {
    // If poll fails, whatever has been read so far is kept, and the caller still waits for the
    // program.
    if (poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        // A read of 0 (every writer closed) or an error closes this descriptor and stops polling
        // it.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

std::vector<std::string> Command(const std::string& program,
                                 const std::vector<std::string>& arguments) {
  std::vector<std::string> command;
  std::istringstream emulator(kEmulator);
  // An empty kEmulator yields no words, so a native command is just the program and its arguments.
  for (std::string word; emulator >> word;) command.push_back(word);
  command.push_back(program);
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

std::vector<std::string> Preload(const std::string& library) {
  std::vector<std::string> settings = {"LD_PRELOAD=" + library};
#if defined(__SANITIZE_ADDRESS__)
  const char* options = getenv("ASAN_OPTIONS");
  // Appends to any existing ASAN_OPTIONS; with none set, the entry becomes
  // "ASAN_OPTIONS=:verify_asan_link_order=0".
  settings.push_back(std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") +
                     ":verify_asan_link_order=0");
#endif
  return settings;
}

Outcome RunCommand(const std::vector<std::string>& command, const Options& options) {
  Outcome outcome{-1, "", ""};
  std::vector<char*> argv;
  // argv borrows the strings of `command`, which outlive the spawn.
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  // The given entries replace the test's own entries of the same name; unset prefixes drop them.
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* equals = strchr(*entry, '=');
    // An entry without '=' gets length 0, so no given entry can replace it; only a prefix can drop
    // it.
    const size_t name_length = equals != nullptr ? static_cast<size_t>(equals - *entry) : 0;
    bool dropped = false;
    for (const std::string& given : options.environment) {
      // Matches the name together with its '=': "PATH=/bin" has length 4, so "PATH=/x" drops it,
      // but "PATHX=1" does not.
      dropped = dropped || (name_length > 0 && given.size() > name_length &&
                            given.compare(0, name_length + 1, *entry, name_length + 1) == 0);
    }
    for (const std::string& prefix : options.unset_prefixes) {
      dropped = dropped || std::strncmp(*entry, prefix.c_str(), prefix.size()) == 0;
    }
    if (!dropped) envp.push_back(*entry);
  }
  for (const std::string& entry : options.environment) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0) return outcome;
  if (pipe(err_pipe) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return outcome;
  }
  // With the reader gone, the program's writes to standard output fail with EPIPE or raise
  // SIGPIPE.
  if (options.stdout_closed) {
    close(out_pipe[0]);  // the reader is gone before the program starts
    out_pipe[0] = -1;
  }
  if (options.stderr_closed) {
    close(err_pipe[0]);
    err_pipe[0] = -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.output_descriptors_closed) {
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out_pipe[1]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[1]);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  }
  // The child closes its copies of the read ends, so it does not hold its own output pipes open.
  if (out_pipe[0] >= 0) posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  if (err_pipe[0] >= 0) posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the first word must be a path.
  const int spawn_error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the write ends so that Drain sees end of file once the program closes its
  // own.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawn_error != 0) {
    if (out_pipe[0] >= 0) close(out_pipe[0]);
    if (err_pipe[0] >= 0) close(err_pipe[0]);
    outcome.err = std::string("cannot start ") + argv[0] + ": " + strerror(spawn_error);
    return outcome;
  }
  Drain(out_pipe[0], err_pipe[0], &outcome.out, &outcome.err);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
    // A signal gives 128 plus its number, e.g. 137 for SIGKILL; if waitpid fails, the status stays
    // -1.
    if (WIFSIGNALED(status)) outcome.exit_status = 128 + WTERMSIG(status);
  }
  return outcome;
}

Outcome Run(const std::string& program, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment) {
  Options options;
  for (const std::string& entry : environment) {
    // The prefix "LD_PRELOAD=" is 11 characters long, so substr(11) is the library path.
    if (entry.compare(0, 11, "LD_PRELOAD=") == 0) {
      for (const std::string& setting : Preload(entry.substr(11))) {
        options.environment.push_back(setting);
      }
    } else {
      options.environment.push_back(entry);
    }
  }
  return RunCommand(Command(program, arguments), options);
}

}  // namespace target_program
