// Writing a device's image as a JEDEC fuse file that appears whole or not at all: the file is
// prepared beside its final name before the device is touched (so that an output that cannot be
// written is known first), written and flushed to storage, then renamed over the final name.
#ifndef FUSEKIT_PROGRAM_FUSE_FILE_OUTPUT_H
#define FUSEKIT_PROGRAM_FUSE_FILE_OUTPUT_H

#include <limits.h>

#include "fusekit.h"

namespace fusekit_program {

struct PendingFile {
  char final_path[PATH_MAX];
  char temporary_path[PATH_MAX];
  int fd = -1;
};

// Creates the temporary file beside `path`. Refuses a `path` that exists and is not a regular
// file. Returns 0, or an errno value.
int PrepareOutput(const char* path, PendingFile* p_file);

// Writes the image as a fuse file (STX, QF, F0, the rows as L fields, E, U, the fuse checksum,
// ETX and the transmission checksum), flushes it and renames it to its final name. Returns 0, or
// an errno value; the temporary file is gone either way.
int CommitFuseFile(const IspInfo& image, PendingFile* p_file);

// The first line of a backup taken of a device that held no complete configuration. Such a file
// is no fuse file (no STX): every reader of fuse files refuses it, so nothing programs it, and
// restore knows from it that there is no previous configuration to put back.
constexpr char kNoConfigurationLine[] = "fusekit backup: no configuration";

// Writes that marker with `explanation` as its second line, flushed and renamed like a fuse file.
// Returns 0, or an errno value; the temporary file is gone either way.
int CommitNoConfiguration(const char* explanation, PendingFile* p_file);

// Whether `path` is such a marker.
bool IsNoConfiguration(const char* path);

// Removes the temporary file of an output that is not wanted after all.
void DiscardOutput(PendingFile* p_file);

}  // namespace fusekit_program

#endif
