#include "diagnostic.h"

#include <cstdarg>
#include <cstdio>

namespace fusekit {
namespace {

// "(module:line) text" and the line feed when asked for, into `buffer`; its length, or -1 when
// it does not fit.
int FormatLine(char* buffer, size_t size, const char* module, int line, bool line_end,
               const char* format, va_list args) {
  const int prefix = std::snprintf(buffer, size, "(%s:%d) ", module, line);
  if (prefix < 0 || static_cast<size_t>(prefix) >= size) return -1;
  const int body = std::vsnprintf(buffer + prefix, size - static_cast<size_t>(prefix), format, args);
  if (body < 0) return -1;
  const size_t length = static_cast<size_t>(prefix) + static_cast<size_t>(body) + (line_end ? 1 : 0);
  if (length >= size) return -1;
  if (line_end) {
    buffer[length - 1] = '\n';
    buffer[length] = '\0';
  }
  return static_cast<int>(length);
}

}  // namespace

// The line is formatted first and written in one piece, so that a line that a signal handler
// writes meanwhile lands between two diagnostics, never inside one. A line too long for the
// buffer is written in parts.
void Report(const char* module, int line, bool line_end, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = FormatLine(text, sizeof(text), module, line, line_end, format, copy);
  va_end(copy);
  flockfile(stderr);
  if (length >= 0) {
    std::fwrite(text, 1, static_cast<size_t>(length), stderr);
  } else {
    std::fprintf(stderr, "(%s:%d) ", module, line);
    std::vfprintf(stderr, format, args);
    if (line_end) std::fputc('\n', stderr);
  }
  funlockfile(stderr);
  va_end(args);
}

int FormatReport(char* buffer, size_t size, const char* module, int line, const char* format,
                 ...) {
  va_list args;
  va_start(args, format);
  const int length = FormatLine(buffer, size, module, line, true, format, args);
  va_end(args);
  return length;
}

}  // namespace fusekit
