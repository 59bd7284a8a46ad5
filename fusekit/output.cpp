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

// A JSON string: quotes, backslashes and control characters escaped; other bytes as they are.
void PutJsonString(const char* text) {
  if (text == nullptr) {
    std::fputs("null", json_out);
    return;
  }
  std::fputc('"', json_out);
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p == '"' || *p == '\\') {
      std::fprintf(json_out, "\\%c", *p);
    } else if (*p < 0x20) {
      std::fprintf(json_out, "\\u%04x", *p);
    } else {
      std::fputc(*p, json_out);
    }
  }
  std::fputc('"', json_out);
}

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
  std::fputs("}\n", json_out);
  std::fflush(json_out);
  return result.exit_status;
}

}  // namespace fusekit_program
