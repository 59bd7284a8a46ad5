// Numbers, flags, hex bytes and lists in the simulator's settings and state files.
#include "number_text.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace sim {

// The sign and any 0x prefix are stripped before strtoull sees the digits, so "-0x10" gives -16.
// The isxdigit check rejects a blank, "+" or second "-" that strtoull would skip or take.
bool ParseInteger(const std::string& text, int64_t minimum, int64_t maximum, int64_t* value) {
  size_t position = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) position = 1;
  int base = 10;
  if (text.size() > position + 1 && text[position] == '0' &&
      (text[position + 1] == 'x' || text[position + 1] == 'X')) {
    base = 16;
    position += 2;
  }
  if (position >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[position]))) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long magnitude = std::strtoull(text.c_str() + position, &end, base);
  // Capping the magnitude at INT64_MAX keeps the negation below from overflowing; *end must be the
  // terminator, so "12a" fails.
  if (errno != 0 || *end != '\0' || magnitude > static_cast<unsigned long long>(INT64_MAX)) {
    return false;
  }
  const int64_t number =
      negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (number < minimum || number > maximum) return false;
  *value = number;
  return true;
}

bool ParseFlag(const std::string& text, bool* flag) {
  if (text != "0" && text != "1") return false;
  *flag = text == "1";
  return true;
}

bool ParseHex(const std::string& text, uint8_t* bytes, size_t count) {
  if (text.size() != 2 * count) return false;
  for (size_t i = 0; i < count; ++i) {
    int64_t value;
    // Each pair is parsed with a 0x prefix, so both letter cases pass and a sign fails; bytes
    // before a bad pair stay written.
    if (!ParseInteger("0x" + text.substr(2 * i, 2), 0, 0xFF, &value)) return false;
    bytes[i] = static_cast<uint8_t>(value);
  }
  return true;
}

std::string HexText(const uint8_t* bytes, size_t count) {
  std::string text;
  char digits[3];
  for (size_t i = 0; i < count; ++i) {
    // Three characters hold the two digits of one byte plus the terminator.
    std::snprintf(digits, sizeof(digits), "%02X", bytes[i]);
    text += digits;
  }
  return text;
}

// Empty text gives one empty part; adjacent or trailing separators give empty parts, e.g. "a,,b,"
// gives "a", "", "b", "".
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  // All-blank or empty text returns here, so last is only looked up when some character is kept.
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace sim
