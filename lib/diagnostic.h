// Diagnostics: one line on standard error, "(module:line) text". Every module of the library and
// the update program reports through these macros, after defining kDiagnosticModule.
#ifndef FUSEKIT_DIAGNOSTIC_H
#define FUSEKIT_DIAGNOSTIC_H

#include <cstddef>

namespace fusekit {

// Writes "(module:line) ", the formatted text and, when line_end is set, a line feed.
void Report(const char* module, int line, bool line_end, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Formats the same line, line feed included, into `buffer` (for a report that has to be written
// later without formatting, e.g. from a signal handler). Returns its length, or -1 when it does
// not fit.
int FormatReport(char* buffer, size_t size, const char* module, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace fusekit

#define DIAGNOSTIC(...) ::fusekit::Report(kDiagnosticModule, __LINE__, true, __VA_ARGS__)
// Reports a null pointer argument by its parameter's name ("p_page is NULL") and returns -1 from
// the calling function, before it does anything else.
#define RETURN_IF_NULL(pointer)             \
  do {                                      \
    if ((pointer) == nullptr) {             \
      DIAGNOSTIC("%s is NULL", #pointer);   \
      return -1;                            \
    }                                       \
  } while (0)
// The one report without a line end: the next report continues its line.
#define DIAGNOSTIC_NO_LINE_END(...) \
  ::fusekit::Report(kDiagnosticModule, __LINE__, false, __VA_ARGS__)

#endif
