// fusekit: asks the board's CPLD what it holds and updates it only when needed. One subcommand
// per job: probe, verify FILE, read FILE, update FILE. Nothing is sent on the bus before the
// arguments and the files are known to be good. fusekit(8) describes the output and the exit
// statuses.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "options.h"
#include "output.h"
#include "signal_guard.h"
#include "standard_descriptors.h"

namespace {

using fusekit_program::Command;

constexpr char kDiagnosticModule[] = "main";

constexpr char kCommonOptions[] =
    "  --bus N        I2C bus number, 0 to 1023 (default 5: /dev/i2c5)\n"
    "  --address A    7-bit slave address, 0 to 0x7F (default 0x40)\n"
    "                 N and A: decimal (a leading 0 too: 010 is ten) or 0x hexadecimal\n"
    "  --json         one JSON object per line, UTF-8: progress events, then the result\n"
    "  -h, --help     print this text and exit; nothing is read, written or sent\n"
    "  -V, --version  print the version and exit\n";

constexpr char kUsage[] =
    "usage: fusekit SUBCOMMAND [OPTIONS] [FILE]\n"
    "Asks the board's CPLD what it holds, and updates it only when needed.\n"
    "  probe          the device ID and the decoded status register\n"
    "  verify FILE    whether the device holds the fuse file's image, with DONE set\n"
    "  read FILE      write the device's image to FILE as a fuse file\n"
    "  update FILE    program the fuse file, as fuseupdate does\n"
    "  restore BACKUP put back what update --backup saved\n"
    "  recover        finish an update that a power cut stopped (run at boot)\n"
    "Options of every subcommand:\n";

constexpr char kProbeUsage[] =
    "usage: fusekit probe [OPTIONS]\n"
    "Reads the device ID and the status register (two reads; nothing else is sent) and prints\n"
    "them decoded: done, busy, fail, key protection, OTP, refresh error.\n"
    "Exit status: 0 answered, 2 usage, 3 no answer or another device.\n";

constexpr char kVerifyUsage[] =
    "usage: fusekit verify [OPTIONS] FILE\n"
    "Compares the device with the fuse file's image: FEABITS, USERCODE, every row, DONE. Never\n"
    "erases, programs or refreshes.\n"
    "Exit status: 0 holds with DONE set, 1 differs (where is said), 2 usage, 3 cannot tell,\n"
    "4 fuse file refused.\n";

constexpr char kReadUsage[] =
    "usage: fusekit read [OPTIONS] FILE\n"
    "Writes the device's image to FILE as a fuse file that update programs back. The file\n"
    "appears whole or not at all. Never erases, programs or refreshes.\n"
    "A device that holds no complete configuration (DONE clear or fail flag set) gives no\n"
    "file.\n"
    "Exit status: 0 written, 1 no complete configuration, 2 usage, 3 the device cannot be\n"
    "read, 5 FILE cannot be written.\n";

constexpr char kUpdateUsage[] =
    "usage: fusekit update [OPTIONS] FILE [--if-different] [--backup BACKUP]\n"
    "                      [--kept-backup BACKUP] [--origin NAME] [--no-report-files]\n"
    "Programs the fuse file with every guarantee of fuseupdate: the same lock, held signals,\n"
    "the same checks of the file before the erase, and the status, progress, result and\n"
    "marker files.\n"
    "  --if-different     verify first; when the device already holds the image, exit 0\n"
    "                     without erasing\n"
    "  --backup BACKUP    read the device to BACKUP first; no backup, no update. A device\n"
    "                     that holds no complete configuration gives a BACKUP that says so\n"
    "  --kept-backup BACKUP  a backup kept from an earlier run of this deployment: the\n"
    "                     update record names it, nothing is read\n"
    "  --origin NAME      who started the update, for the update record (fusekit update)\n"
    "  --no-report-files  leave the status, progress, result and marker files alone\n"
    "Before the erase the update record /var/lib/fusekit/interrupted-update is put on\n"
    "storage; fusekit recover finishes the update from it when a cut stopped it.\n"
    "Exit status: 0 done or skipped, 2 usage, 3 cannot tell (verify or backup), 4 fuse file\n"
    "refused, 5 BACKUP cannot be written, 73/75 the update lock, 6 to 40 the update failed.\n";

constexpr char kRestoreUsage[] =
    "usage: fusekit restore [OPTIONS] BACKUP [--reason TEXT] [--no-report-files]\n"
    "Ends a failed or abandoned update by putting back what update --backup saved: the\n"
    "configuration, unless the device already holds it; or, when BACKUP says that the device\n"
    "held none, an erase, so that no image of the update runs. The status file then says\n"
    "\"05\" and the result file \"TEXT; \" and what was done (default TEXT: the update was\n"
    "rolled back).\n"
    "Exit status: 0 restored (or held) or erased, 2 usage, 3 cannot tell, 4 BACKUP refused,\n"
    "73/75 the update lock, 6 to 40 the restore failed.\n";

constexpr char kRecoverUsage[] =
    "usage: fusekit recover [OPTIONS] [--dropped-runner PROGRAM]\n"
    "Finishes an update that a power cut or a kill stopped, as recorded in\n"
    "/var/lib/fusekit/interrupted-update: an update with a backup is restored from it, one\n"
    "without is installed again; at most 3 times, then given up. A dropped file's run that did\n"
    "not end (/var/cpld.jed.attempts) is run again with PROGRAM. No record: nothing is sent.\n"
    "Exit status: 0 nothing to do or finished, 1 given up, 3 no device answered (the record\n"
    "stays), 4 the file is refused, 5 the record cannot be read or written, 73/75 the update\n"
    "lock, 6 to 40 the recovery failed on the device.\n";

// The usage of the subcommand (or of the program) in `buffer`.
void HelpText(Command command, char* buffer, size_t size) {
  const char* usage = kUsage;
  switch (command) {
    case Command::kProbe: usage = kProbeUsage; break;
    case Command::kVerify: usage = kVerifyUsage; break;
    case Command::kRead: usage = kReadUsage; break;
    case Command::kUpdate: usage = kUpdateUsage; break;
    case Command::kRestore: usage = kRestoreUsage; break;
    case Command::kRecover: usage = kRecoverUsage; break;
    case Command::kNone: break;
  }
  std::snprintf(buffer, size, "%s%s%s", usage, command != Command::kNone ? "Options:\n" : "",
                kCommonOptions);
}

// --help and --version: the text on standard output, or with --json as the message of a result
// object (outcome "help" or "version"), so that standard output carries only JSON lines. Returns
// the exit status: 1 when the text could not be written.
int AnswerInformationRequest(const fusekit_program::Options& options) {
  static char text[sizeof(kUsage) + sizeof(kUpdateUsage) + sizeof(kRestoreUsage) + sizeof(kRecoverUsage) + sizeof(kCommonOptions) + 16];
  if (options.help) {
    HelpText(options.command, text, sizeof(text));
  } else {
    std::snprintf(text, sizeof(text), "fusekit (fusekit) %s", FUSEKIT_VERSION);
  }
  if (!options.json) {
    std::fputs(text, stdout);
    if (!options.help) std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  fusekit_program::BeginOutput(fusekit_program::CommandName(options.command), true);
  fusekit_program::Result result;
  result.outcome = options.help ? "help" : "version";
  result.message = text;
  return fusekit_program::Finish(result) == 0 && fusekit_program::OutputWritten() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any file is opened: the lock file or the bus device must not become standard output
  // or error.
  standard_descriptors::OpenMissing();
  // Before anything is written or sent: a closed pipe on standard output or error only makes
  // writes fail, and a verify, read or update, once the device is asked, runs to its end.
  signal_guard::Install(kDiagnosticModule, __LINE__);
  fusekit_program::Options options;
  char error[256] = "";
  const bool parsed = fusekit_program::ParseOptions(argc, argv, &options, error, sizeof(error));
  if (options.help || options.version) return AnswerInformationRequest(options);
  fusekit_program::BeginOutput(fusekit_program::CommandName(options.command), options.json);
  if (!parsed) {
    std::fprintf(stderr, "fusekit: %s; see fusekit --help\n", error);
    fusekit_program::Result result;
    result.outcome = "usage";
    result.exit_status = fusekit_program::kExitUsage;
    result.message = error;
    // The sentence is on standard error already; JSON callers get the result object too.
    if (options.json) fusekit_program::Finish(result);
    return result.exit_status;
  }
  switch (options.command) {
    case Command::kProbe: return fusekit_program::RunProbe(options);
    case Command::kVerify: return fusekit_program::RunVerify(options);
    case Command::kRead: return fusekit_program::RunRead(options);
    case Command::kUpdate: return fusekit_program::RunUpdate(options);
    case Command::kRestore: return fusekit_program::RunRestore(options);
    case Command::kRecover: return fusekit_program::RunRecover(options);
    case Command::kNone: break;
  }
  return fusekit_program::kExitUsage;
}
