// Numbers, flags, hex bytes and lists in the simulator's settings and state files.
#ifndef FUSEKIT_SIM_NUMBER_TEXT_H
#define FUSEKIT_SIM_NUMBER_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Parses all of `text` as an integer within [minimum, maximum]: decimal or 0x-prefixed
// hexadecimal, optionally negative. Returns false for anything else (empty text, stray
// characters, out of range).
bool ParseInteger(const std::string& text, int64_t minimum, int64_t maximum, int64_t* value);

// Parses "0" or "1".
bool ParseFlag(const std::string& text, bool* flag);

// Parses exactly 2 * `count` hex digits into `count` bytes (partly written on failure).
bool ParseHex(const std::string& text, uint8_t* bytes, size_t count);

// `count` bytes as upper-case hex digits, two per byte, without separators.
std::string HexText(const uint8_t* bytes, size_t count);

// Splits `text` at every `separator`.
std::vector<std::string> Split(const std::string& text, char separator);

// `text` without leading and trailing blanks.
std::string Trim(const std::string& text);

}  // namespace sim

#endif
