// The four subcommands. Each returns the program's exit status (fusekit(8)):
#ifndef FUSEKIT_PROGRAM_COMMANDS_H
#define FUSEKIT_PROGRAM_COMMANDS_H

#include "options.h"

namespace fusekit_program {

enum ExitStatus : int {
  kExitSuccess = 0,
  kExitDiffers = 1,         // verify: the device differs from the file
  kExitNoConfiguration = 1, // read: the device holds no complete configuration; no file
  kExitUsage = 2,
  kExitCannotTell = 3,      // the device could not be asked or read
  kExitFileRefused = 4,     // the fuse file is refused; nothing sent
  kExitOutputFailed = 5,    // an output file cannot be written
  kExitNoLock = 73,         // update: the lock file cannot be locked
  kExitAnotherUpdate = 75,  // update: another update holds the lock
};

int RunProbe(const Options& options);
int RunVerify(const Options& options);
int RunRead(const Options& options);
int RunUpdate(const Options& options);
int RunRestore(const Options& options);
int RunRecover(const Options& options);

}  // namespace fusekit_program

#endif
