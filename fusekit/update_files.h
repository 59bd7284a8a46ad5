// The files through which the board's other software follows an update (the marker, the status,
// the progress and the result file), written by the library's module that fuseupdate uses too,
// or, for an update run with --no-report-files, left alone.
#ifndef FUSEKIT_PROGRAM_UPDATE_FILES_H
#define FUSEKIT_PROGRAM_UPDATE_FILES_H

namespace fusekit_program {

// With `enabled` false, every call below writes nothing and the progress goes to /dev/null.
void BeginUpdateFiles(bool enabled);

// The progress file to hand to ISPFull.
const char* UpdateProgressPath();

// Reports the update's result (0 or a result code) and removes the marker.
void EndUpdateFiles(int result);

}  // namespace fusekit_program

#endif
