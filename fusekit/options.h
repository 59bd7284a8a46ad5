// The command line of fusekit: one subcommand, its file, and the options.
#ifndef FUSEKIT_PROGRAM_OPTIONS_H
#define FUSEKIT_PROGRAM_OPTIONS_H

namespace fusekit_program {

enum class Command { kNone, kProbe, kVerify, kRead, kUpdate, kRestore, kRecover };

struct Options {
  Command command = Command::kNone;
  const char* file = nullptr;         // the fuse file (verify, update), the output (read) or
                                      // the backup (restore)
  int bus = 5;
  int address = 0x40;
  bool json = false;
  bool help = false;
  bool version = false;
  bool if_different = false;          // update only
  const char* backup = nullptr;       // update only
  bool no_report_files = false;       // update and restore
  const char* reason = nullptr;       // restore only: what failed, for the result file
  const char* origin = nullptr;       // update only: who started it, for the update record
  const char* kept_backup = nullptr;  // update only: a backup kept from an earlier run, valid
                                      // for this update (the record names it; nothing is read)
  const char* dropped_runner = nullptr;  // recover only: the dropped-file unit's script
};

// The subcommand's name ("probe", ...); "fusekit" for none.
const char* CommandName(Command command);

// Parses argv. Returns true, or false with a message (one sentence, no line end) in p_error of
// error_size bytes. --help and --version are honoured even when the rest is wrong, so that asking
// what the program does never sends anything; *p_options then still says which subcommand.
bool ParseOptions(int argc, char** argv, Options* p_options, char* p_error, int error_size);

}  // namespace fusekit_program

#endif
