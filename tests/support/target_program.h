// Starts programs from a test and collects what they print: the one launcher of the tests. A
// program built for the target runs directly on a native build; on a cross build (where the test
// itself runs under the emulator) the host kernel cannot run it, so it is started through the
// same emulator.
#ifndef FUSEKIT_TEST_TARGET_PROGRAM_H
#define FUSEKIT_TEST_TARGET_PROGRAM_H

#include <string>
#include <vector>

namespace target_program {

struct Outcome {
  int exit_status;  // the exit status, or 128 + the signal that ended the program, or -1
  std::string out;
  std::string err;
};

struct Options {
  // "NAME=value" entries added to the test's own environment, replacing entries of the same name.
  std::vector<std::string> environment;
  // The test's own entries whose names begin with one of these are left out.
  std::vector<std::string> unset_prefixes;
  // Standard output is a pipe whose reader has gone (as for `program | head -n 1`); `out` stays
  // empty.
  bool stdout_closed = false;
  // The same for standard error; `err` stays empty.
  bool stderr_closed = false;
  // Standard output and error not open at all when the program starts; `out` and `err` stay empty.
  bool output_descriptors_closed = false;
};

// The command line that runs `program` with `arguments` on this build: the emulator first, if any.
std::vector<std::string> Command(const std::string& program,
                                 const std::vector<std::string>& arguments = {});

// The settings that preload `library` into a program: LD_PRELOAD and, in a sanitizer build, the
// AddressSanitizer option that lets the preload come before its runtime (the preloaded library
// carries that runtime as a dependency, so it cannot come first).
std::vector<std::string> Preload(const std::string& library);

// Runs `command` as given (the first word is the program; nothing is added in front) and waits
// for it. It is started directly, never through a shell: a host shell would try to load target
// libraries named in LD_PRELOAD.
Outcome RunCommand(const std::vector<std::string>& command, const Options& options = {});

// Runs the target program `program` with `arguments` (through the emulator on a cross build),
// with `environment` added to the test's own; an LD_PRELOAD entry in it is treated as Preload
// would set it.
Outcome Run(const std::string& program, const std::vector<std::string>& arguments = {},
            const std::vector<std::string>& environment = {});

}  // namespace target_program

#endif
