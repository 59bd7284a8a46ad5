// What fusekit tells its caller on standard output. For a person: plain sentences, and a progress
// bar on standard error while it is a terminal. With --json: one JSON object per line, progress
// events and then exactly one result object (fusekit(8) lists the fields).
#ifndef FUSEKIT_PROGRAM_OUTPUT_H
#define FUSEKIT_PROGRAM_OUTPUT_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace fusekit_program {

// The first difference between a device and an image, as the result names it.
struct Difference {
  const char* area;  // "feabits", "usercode", "cf", "ufm" or "done"; null: none
  int64_t row;       // the row in its area for "cf" and "ufm"; -1 otherwise
};

// The result object's values; absent ones are null in JSON and left out of the sentence.
struct Result {
  const char* outcome = nullptr;  // e.g. "holds", "differs", "unknown", "updated", "skipped"
  int exit_status = 0;
  const char* message = nullptr;  // one sentence for people
  bool has_device_id = false;
  uint32_t device_id = 0;
  bool has_usercode = false;
  uint32_t usercode = 0;
  Difference difference = {nullptr, -1};
  const char* file = nullptr;    // the fuse file or output file
  const char* backup = nullptr;  // update --backup, once written
  // read, update --backup and restore: whether the device held (or the backup is) a complete
  // configuration, "whole" or "none"; null when it was not asked
  const char* configuration = nullptr;
  // probe only: the status register and its flags
  bool has_status = false;
  uint32_t status_register = 0;
};

// Writes `text` as a JSON string, "null" for none: quotes, backslashes and control characters
// escaped, well-formed UTF-8 as it is, and each byte that is not part of a UTF-8 character as
// \ufffd (the replacement character), so that every line is UTF-8 whatever the input.
void WriteJsonString(std::FILE* out, const char* text);

// snprintf into `buffer`; a text that does not fit is cut before the character that the end of
// the buffer would split, never inside it.
void FormatText(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void FormatTextV(char* buffer, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Starts the output of one run of `command` ("probe", ...; "fusekit" before one is known).
void BeginOutput(const char* command, bool json);

// A sentence for a person (nothing in JSON mode).
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// `phase` ("verify", "read", "backup", "update") has reached `percent`; repeated percentages
// are dropped.
void Progress(const char* phase, uint32_t percent);

// Whether everything written to the output so far has reached it (standard output, or in JSON
// mode the JSON lines' stream).
bool OutputWritten();

// The result: the JSON object, or the message as the last sentence. Returns its exit status.
int Finish(const Result& result);

}  // namespace fusekit_program

#endif
