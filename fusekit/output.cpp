#include "output.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace fusekit_program {
namespace {

constexpr int kBarWidth = 40;

const char* current_command = "fusekit";
// Where the JSON lines go: standard output as the program was started with it. In JSON mode the
// program's file descriptor 1 is standard error, so that lines the library prints (such as
// "Start clean up...") never mix with the JSON.
std::FILE* json_out = stdout;
bool json_mode = false;
bool bar_shown = false;  // a progress bar line is open on standard error
const char* last_phase = nullptr;
int last_percent = -1;

// The length of the well-formed UTF-8 character at `p` (1 to 4), or 0 when the bytes there are
// not one: a stray continuation byte, an overlong form, a surrogate, a code point above
// U+10FFFF, or a sequence cut short (the terminating zero ends it).
int Utf8Length(const unsigned char* p) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return 1;
  int length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (p[1] < low || p[1] > high) return 0;
  for (int i = 2; i < length; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return length;
}

void PutJsonString(const char* text) { WriteJsonString(json_out, text); }

void PutHex(bool present, uint32_t value, int digits) {
  if (present) {
    std::fprintf(json_out, "\"0x%0*X\"", digits, value);
  } else {
    std::fputs("null", json_out);
  }
}

void EndBar() {
  if (!bar_shown) return;
  std::fputc('\n', stderr);
  bar_shown = false;
}

void PutStatus(uint32_t status) {
  std::fprintf(json_out, "{\"register\":\"0x%08X\",\"done\":%s,\"busy\":%s,\"fail\":%s,"
              "\"key_protection\":%s,\"otp\":%s,\"refresh_error\":%u}",
              status, status & 0x100 ? "true" : "false", status & 0x1000 ? "true" : "false",
              status & 0x2000 ? "true" : "false", status & 0x20 ? "true" : "false",
              status & 0x20040 ? "true" : "false", (status >> 23) & 0x7);
}

}  // namespace

void WriteJsonString(std::FILE* out, const char* text) {
  if (text == nullptr) {
    std::fputs("null", out);
    return;
  }
  std::fputc('"', out);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    if (*p == '"' || *p == '\\') {
      std::fprintf(out, "\\%c", *p);
      ++p;
    } else if (*p < 0x20 || *p == 0x7F) {
      std::fprintf(out, "\\u%04x", *p);
      ++p;
    } else if (const int length = Utf8Length(p)) {
      std::fwrite(p, 1, static_cast<size_t>(length), out);
      p += length;
    } else {
      std::fputs("\\ufffd", out);  // one replacement character for each byte that is not UTF-8
      ++p;
    }
  }
  std::fputc('"', out);
}

void FormatText(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatTextV(buffer, size, format, args);
  va_end(args);
}

void FormatTextV(char* buffer, size_t size, const char* format, va_list args) {
  if (size == 0) return;
  const int length = std::vsnprintf(buffer, size, format, args);
  if (length < 0) {
    buffer[0] = '\0';
    return;
  }
  if (static_cast<size_t>(length) < size) return;
  // Cut short: drop a character that the cut split, so that the text still ends whole.
  size_t end = std::strlen(buffer);
  size_t start = end;
  while (start > 0 && (static_cast<unsigned char>(buffer[start - 1]) & 0xC0) == 0x80 &&
         end - start < 3) {
    --start;
  }
  if (start > 0 && static_cast<unsigned char>(buffer[start - 1]) >= 0xC0) {
    --start;
    if (Utf8Length(reinterpret_cast<const unsigned char*>(buffer + start)) == 0) {
      buffer[start] = '\0';
    }
  }
}

void BeginOutput(const char* command, bool json) {
  current_command = command;
  json_mode = json;
  if (json_mode) {
    const int json_fd = dup(STDOUT_FILENO);
    std::FILE* file = json_fd < 0 ? nullptr : fdopen(json_fd, "w");
    if (file != nullptr) {
      json_out = file;
      std::fflush(stdout);
      dup2(STDERR_FILENO, STDOUT_FILENO);
    } else if (json_fd >= 0) {
      close(json_fd);
    }
  }
  // Callers read the lines as they come.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (json_out != stdout) std::setvbuf(json_out, nullptr, _IOLBF, 0);
}

void Say(const char* format, ...) {
  if (json_mode) return;
  EndBar();
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::putchar('\n');
}

void Progress(const char* phase, uint32_t percent) {
  if (percent > 100) percent = 100;
  if (last_phase != nullptr && std::strcmp(phase, last_phase) == 0 &&
      static_cast<int>(percent) == last_percent) {
    return;
  }
  last_phase = phase;
  last_percent = static_cast<int>(percent);
  if (json_mode) {
    std::fprintf(json_out, "{\"event\":\"progress\",\"command\":\"%s\",\"phase\":\"%s\",\"percent\":%u}\n",
                current_command, phase, percent);
    return;
  }
  if (!isatty(STDERR_FILENO)) return;
  char bar[kBarWidth + 1];
  const int filled = static_cast<int>(percent) * kBarWidth / 100;
  std::memset(bar, '#', static_cast<size_t>(filled));
  std::memset(bar + filled, '.', static_cast<size_t>(kBarWidth - filled));
  bar[kBarWidth] = '\0';
  std::fprintf(stderr, "\r%-7s [%s] %3u%%", phase, bar, percent);
  bar_shown = true;
}

bool OutputWritten() { return std::fflush(json_out) == 0 && !std::ferror(json_out); }

int Finish(const Result& result) {
  if (!json_mode) {
    EndBar();
    if (result.message != nullptr) std::printf("%s\n", result.message);
    std::fflush(stdout);
    return result.exit_status;
  }
  std::fprintf(json_out, "{\"event\":\"result\",\"command\":\"%s\",\"outcome\":", current_command);
  PutJsonString(result.outcome);
  std::fprintf(json_out, ",\"exit_status\":%d,\"message\":", result.exit_status);
  PutJsonString(result.message);
  std::fputs(",\"device_id\":", json_out);
  PutHex(result.has_device_id, result.device_id, 8);
  std::fputs(",\"usercode\":", json_out);
  PutHex(result.has_usercode, result.usercode, 8);
  std::fputs(",\"difference\":", json_out);
  if (result.difference.area == nullptr) {
    std::fputs("null", json_out);
  } else {
    std::fprintf(json_out, "{\"area\":\"%s\",\"row\":", result.difference.area);
    if (result.difference.row >= 0) {
      std::fprintf(json_out, "%lld}", static_cast<long long>(result.difference.row));
    } else {
      std::fputs("null}", json_out);
    }
  }
  std::fputs(",\"file\":", json_out);
  PutJsonString(result.file);
  std::fputs(",\"backup\":", json_out);
  PutJsonString(result.backup);
  std::fputs(",\"status\":", json_out);
  if (result.has_status) {
    PutStatus(result.status_register);
  } else {
    std::fputs("null", json_out);
  }
  std::fputs(",\"configuration\":", json_out);
  PutJsonString(result.configuration);
  std::fputs("}\n", json_out);
  std::fflush(json_out);
  return result.exit_status;
}

}  // namespace fusekit_program
