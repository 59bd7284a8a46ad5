// The record of an update in progress: written and put on storage before the first erase, removed
// once the device holds a whole configuration again (or the update ended with its failure
// reported and nothing to put back). A record that is still there at boot names an update that a
// power cut (or a kill) stopped: `fusekit recover` finishes it.
//
// The file is text, one KEY=VALUE a line after the line "fusekit update record 1":
//   origin=WHO        who started the update ("fusekit update", "mender", "swupdate", "restore")
//   file=PATH         the fuse file being installed
//   backup=PATH       the backup that is valid for this update (empty: none)
//   recoveries=N      how many boot recoveries have started on it
//   report_files=no   the update was run with --no-report-files: the recovery leaves the
//                     status, progress, result and marker files alone too (absent: yes)
#ifndef FUSEKIT_PROGRAM_UPDATE_RECORD_H
#define FUSEKIT_PROGRAM_UPDATE_RECORD_H

#include <limits.h>

namespace fusekit_program {

constexpr char kUpdateRecordFolder[] = "/var/lib/fusekit";
constexpr char kUpdateRecordPath[] = "/var/lib/fusekit/interrupted-update";

struct UpdateRecord {
  char origin[64] = "";
  char file[PATH_MAX] = "";
  char backup[PATH_MAX] = "";
  int recoveries = 0;
  bool report_files = true;
};

// Writes the record under a temporary name, flushes it, renames it over the record and flushes
// the folder (made 0700 when missing). Returns 0 or an errno value; a record that could not be
// put on storage is removed again.
int WriteUpdateRecord(const UpdateRecord& record);

// Reads the record. Returns 0, ENOENT when there is none, EINVAL when it is not a record.
int ReadUpdateRecord(UpdateRecord* p_record);

// Removes the record and flushes its folder. Returns 0 (also when there was none) or an errno value.
int RemoveUpdateRecord();

}  // namespace fusekit_program

#endif
