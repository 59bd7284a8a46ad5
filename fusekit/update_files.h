// The files through which the board's other software follows an update, written as fuseupdate
// writes them: the marker /var/bp_cpld_upgrade while it runs, the status "04" (running), "02"
// (passed) or "05" (failed) in /conf/i2c_cpld_update_status, the progress file
// /var/i2c_cpld_update_progress (100 held for 7 s after a pass, then 0), and on failure the
// result text in /conf/cpld_update_result.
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
