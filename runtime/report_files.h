// The files through which the board's other software follows an update, written the same way by
// every program that updates the device: the marker /var/bp_cpld_upgrade while it runs, the
// status "04" (running), "02" (passed) or "05" (failed) in /conf/i2c_cpld_update_status, the
// progress file /var/i2c_cpld_update_progress (100 held for 7 s after a pass, then 0), and on
// failure the result text in /conf/cpld_update_result. The status and result files are put on
// storage with their folder once written: a reported outcome survives a power cut right after it,
// and a cut during the update leaves "04". A flush that fails is reported, never fatal.
#ifndef FUSEKIT_REPORT_FILES_H
#define FUSEKIT_REPORT_FILES_H

namespace report_files {

// The progress file that the programming sequence keeps.
constexpr char kProgressPath[] = "/var/i2c_cpld_update_progress";

// The failure text as the result file holds it (and fuseupdate prints it): one %s, the text.
constexpr char kFailureFormat[] = "\nProcessing failure: %s\n\n";

// Creates the marker and writes the status "04".
void Begin();

// Replaces the result file's content with the failure text (a longer old content leaves no tail),
// on storage before it returns.
void WriteResult(const char* text);

// Writes the status "05".
void RecordFailed();

// Sets the progress file to 100 and reads it back, up to five times, half a second apart.
// `on_retry`, when given, is told of each retry (1 to 4) before it starts. Never fails the update.
void ConfirmProgressComplete(void (*on_retry)(int attempt));

// Writes the status "02", holds for 7 s so that watchers see 100, then resets the progress to 0.
// A held signal received before or during the hold ends it early.
void RecordPassed();

// Removes the marker.
void End();

// For a run that finds the device already holding the image it was asked for: when an earlier
// update that a cut stopped left the marker or the status "04", writes the status "02" (on
// storage), resets the progress to 0 and removes the marker. Any other status is left as it is.
void SettleInterrupted();

}  // namespace report_files

#endif
