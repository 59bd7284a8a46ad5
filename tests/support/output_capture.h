// Captures what the code under test writes to standard error or standard output.
#ifndef FUSEKIT_TEST_OUTPUT_CAPTURE_H
#define FUSEKIT_TEST_OUTPUT_CAPTURE_H

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace output_capture {

// Standard error fully buffered while it exists (2 MiB holds every diagnostic of a run), and
// unbuffered again after it: the thousands of diagnostics of a sweep's runs then cost no system
// call each.
class BufferedStderr {
 public:
  BufferedStderr() { std::setvbuf(stderr, buffer_, _IOFBF, sizeof(buffer_)); }
  ~BufferedStderr() {
    std::fflush(stderr);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
  }
  BufferedStderr(const BufferedStderr&) = delete;
  BufferedStderr& operator=(const BufferedStderr&) = delete;

 private:
  inline static char buffer_[1 << 21];
};

inline void StartStderr() { testing::internal::CaptureStderr(); }
inline std::string TakeStderr() { return testing::internal::GetCapturedStderr(); }
inline void StartStdout() { testing::internal::CaptureStdout(); }
inline std::string TakeStdout() { return testing::internal::GetCapturedStdout(); }

// The lines of `output`, without their line feeds; a last line without one counts too.
inline std::vector<std::string> Lines(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    lines.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Splits a diagnostic line "(module:line) text" into its module and text; false when the line
// has another form. (Plain string work: <regex> would add seconds to every test's compilation.)
inline bool SplitDiagnostic(const std::string& line, std::string* p_module, std::string* p_text) {
  if (line.size() < 5 || line[0] != '(') return false;
  size_t position = 1;
  while (position < line.size() && (std::islower(static_cast<unsigned char>(line[position])) ||
                                    line[position] == '_')) {
    ++position;
  }
  if (position == 1 || position >= line.size() || line[position] != ':') return false;
  const size_t colon = position++;
  const size_t digits = position;
  while (position < line.size() && std::isdigit(static_cast<unsigned char>(line[position]))) {
    ++position;
  }
  if (position == digits || line.compare(position, 2, ") ") != 0) return false;
  *p_module = line.substr(1, colon - 1);
  *p_text = line.substr(position + 2);
  return true;
}

// The texts of the diagnostics in `output`, each "(module:line) text" with the prefix checked
// against `module` and stripped. A prefix of another form yields the raw line, so it fails to match.
inline std::vector<std::string> DiagnosticTexts(const std::string& output, const char* module) {
  std::vector<std::string> texts;
  for (const std::string& line : Lines(output)) {
    std::string found_module, text;
    texts.push_back(SplitDiagnostic(line, &found_module, &text) && found_module == module ? text
                                                                                         : line);
  }
  return texts;
}

// The diagnostics of every module in `output` as "module: text" lines, so that a test can check
// the whole chain that one failure writes (bus error, query, sequence step).
inline std::vector<std::string> DiagnosticLines(const std::string& output) {
  std::vector<std::string> lines;
  for (const std::string& line : Lines(output)) {
    std::string module, text;
    lines.push_back(SplitDiagnostic(line, &module, &text) ? module + ": " + text : line);
  }
  return lines;
}

// Only the lines of one module, as "module: text".
inline std::vector<std::string> DiagnosticLinesOf(const std::string& output,
                                                  const std::string& module) {
  std::vector<std::string> lines;
  for (const std::string& line : DiagnosticLines(output)) {
    if (line.compare(0, module.size() + 2, module + ": ") == 0) lines.push_back(line);
  }
  return lines;
}

}  // namespace output_capture

#endif
