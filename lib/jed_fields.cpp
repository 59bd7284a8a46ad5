// The fuse file reader's values and field handlers: bit strings, value formats, and what each
// field (F, QF, L, U, E, notes) writes into the record.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostic.h"
#include "fusekit.h"
#include "image_rows.h"
#include "jed_internal.h"

namespace {

using jed_text::DigitValue;
using jed_text::HasFieldTerminator;
using jed_text::kFieldTerminator;

constexpr char kDiagnosticModule[] = "jed";
// The diagnostic texts are the system's own, spelling included ("lenght", "Unknow", "Fail to
// parser"): logs are matched against them, so they are kept as they are.

constexpr uint32_t kRowBits = ISP_ROW_SIZE * 8;

// Sizes of the scratch strings the handlers convert their values from.
constexpr uint32_t kAddressTextSize = 32;
constexpr uint32_t kFuseCountTextSize = 32;
constexpr uint32_t kUserCodeTextSize = 64;
constexpr uint32_t kFeatureRowTextSize = 32;

// Longest value of the ASCII forms, format prefix included: "UA" and four characters for the U
// field, two characters for the E field's value line.
constexpr size_t kUserCodeAsciiMaxLength = 6;
constexpr size_t kFeatureRowAsciiMaxLength = 2;

// The line's character at `position`, or NUL past its end.
char CharAt(const JedLine* p_line, int32_t position) {
  return position < p_line->length ? p_line->buffer[position] : '\0';
}

// The byte at `position` of the line as read, line end included, or zero past its end.
uint8_t ByteAsRead(const JedLine* p_line, size_t position) {
  return position < p_line->read_size ? static_cast<uint8_t>(p_line->buffer[position]) : 0;
}

// Reads `prefix` literally and then an unsigned number as scanf's %u (base 10) or %X (base 16)
// does: leading white space, an optional sign, for base 16 an optional 0x or 0X, then digits up
// to the first other character. Unlike scanf it is defined for any number of digits: a magnitude
// beyond 32 bits yields 0xFFFFFFFF, and a minus sign negates modulo 2^32 (what strtoul gives on a
// 32-bit target). Returns whether a value was converted.
bool ScanUnsigned(const char* p_text, const char* prefix, int base, uint32_t* p_value) {
  for (; *prefix != '\0'; ++prefix, ++p_text) {
    if (*p_text != *prefix) return false;
  }
  while (std::isspace(static_cast<unsigned char>(*p_text))) ++p_text;
  bool negative = false;
  if (*p_text == '+' || *p_text == '-') {
    negative = *p_text == '-';
    ++p_text;
  }
  if (base == 16 && p_text[0] == '0' && (p_text[1] == 'x' || p_text[1] == 'X') &&
      DigitValue(p_text[2]) < 16) {
    p_text += 2;
  }
  if (DigitValue(*p_text) >= base) return false;
  uint64_t magnitude = 0;
  for (; DigitValue(*p_text) < base; ++p_text) {
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(DigitValue(*p_text));
    if (magnitude > UINT32_MAX) magnitude = uint64_t{UINT32_MAX} + 1;  // stays above, no wrap
  }
  if (magnitude > UINT32_MAX) {
    *p_value = UINT32_MAX;
  } else {
    const uint32_t value = static_cast<uint32_t>(magnitude);
    *p_value = negative ? 0u - value : value;
  }
  return true;
}

// Value formats pass as their 32-bit numbers: a client may have put a number that is none of the
// formats into the exported table, and C++ leaves reading such a number as the enum undefined.
static_assert(sizeof(JEDECFieldValueFormat) == sizeof(int32_t), "a format is a 32-bit int");

int32_t FormatNumber(const JEDECFieldValueFormat* p_format) {
  int32_t number;
  std::memcpy(&number, p_format, sizeof(number));
  return number;
}

void StoreFormatNumber(int32_t number, JEDECFieldValueFormat* p_format) {
  std::memcpy(p_format, &number, sizeof(number));
}

void NoteRowDefined(uint32_t row) {
  uint8_t& byte = jed_file_facts.rows_defined[row / 8];
  const uint8_t bit = static_cast<uint8_t>(1u << (row % 8));
  if ((byte & bit) == 0) ++jed_file_facts.row_count_defined;
  byte = static_cast<uint8_t>(byte | bit);
}

// Eight characters '0'/'1' as one byte, or -1 when any of them is another character. The
// characters are loaded as one little-endian word, each in the low bit of its byte, and a
// multiplication gathers those bits into the top byte, in either order.
int EightBitsToByte(const char* p_bits, bool msb_first) {
  uint64_t word;
  std::memcpy(&word, p_bits, sizeof(word));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  constexpr uint64_t kLowBits = 0x0101010101010101;
  constexpr uint64_t kAllZeroCharacters = 0x3030303030303030;
  if ((word & ~kLowBits) != kAllZeroCharacters) return -1;
  const uint64_t bits = word & kLowBits;
  // Character j sits at bit 8j; these factors move it to bit 63 - j or bit 56 + j, with no two
  // partial products on the same bit.
  constexpr uint64_t kFirstToHighest = 0x8040201008040201;
  constexpr uint64_t kFirstToLowest = 0x0102040810204080;
  return static_cast<int>((bits * (msb_first ? kFirstToHighest : kFirstToLowest)) >> 56);
}

// A row's characters as its bytes, first character in the most significant bit; false, with
// the row unchanged, when any character is not '0' or '1'.
bool RowTextToBytes(const char* p_text, uint8_t* p_row) {
  uint8_t bytes[ISP_ROW_SIZE];
  for (int i = 0; i < ISP_ROW_SIZE; ++i) {
    const int byte = EightBitsToByte(p_text + 8 * i, true);
    if (byte < 0) return false;
    bytes[i] = static_cast<uint8_t>(byte);
  }
  std::memcpy(p_row, bytes, sizeof(bytes));
  return true;
}

}  // namespace

extern "C" {

// ---- Values ------------------------------------------------------------------------------------

int GetFieldValueFormatType(char character, JEDECFieldValueFormat* p_format) {
  if (character == '\0') return -1;
  for (const JEDECFieldValueFormatEntry& entry : jedec_file_field_value_format_table) {
    if (entry.characters != nullptr && std::strchr(entry.characters, character) != nullptr) {
      StoreFormatNumber(FormatNumber(&entry.type), p_format);
      return 0;
    }
  }
  return -1;
}

int BitStringToBytes(const char* p_bits, uint32_t bit_count, uint8_t* p_bytes,
                     uint32_t byte_count, uint8_t msb_first) {
  uint32_t i = 0;
  while (i < bit_count) {
    // Whole bytes of valid characters at once; anything else bit by bit, which reports it.
    if (i % 8 == 0 && bit_count - i >= 8 && i / 8 < byte_count) {
      const int byte = EightBitsToByte(p_bits + i, msb_first != 0);
      if (byte >= 0) {
        p_bytes[i / 8] = static_cast<uint8_t>(byte);
        i += 8;
        continue;
      }
    }
    const char character = p_bits[i];
    if (character != '0' && character != '1') {
      DIAGNOSTIC("The value (0x%x) of %uth bit is invalid",
                 static_cast<unsigned>(static_cast<unsigned char>(character)), i);
      return -1;
    }
    const uint32_t byte_index = i / 8;
    if (byte_index >= byte_count) {
      DIAGNOSTIC("The byte index %u is over buffer size %u", byte_index, byte_count);
      return -1;
    }
    const uint8_t mask = static_cast<uint8_t>(1u << (msb_first ? 7 - i % 8 : i % 8));
    if (character == '1') {
      p_bytes[byte_index] |= mask;
    } else {
      p_bytes[byte_index] &= static_cast<uint8_t>(~mask);
    }
    ++i;
  }
  return 0;
}

// ---- Field handlers ----------------------------------------------------------------------------

int ParseNoteField(JedFile* p_jed_file, JedLine* p_line, IspInfo* p_isp_info) {
  return ParseFieldLines(p_jed_file, p_line, p_isp_info, NoteLineHandler);
}

int ParseDefaultFuseStateField(JedFile* p_jed_file, JedLine* p_line, IspInfo* p_isp_info) {
  const int result = ParseFieldLines(p_jed_file, p_line, p_isp_info, DefaultFuseStateLineHandler);
  if (result == 0) jed_file_facts.default_fuse_state_seen = true;
  return result;
}

int ParseFuseCountField(JedFile* p_jed_file, JedLine* p_line, IspInfo* p_isp_info) {
  const int result = ParseFieldLines(p_jed_file, p_line, p_isp_info, FuseCountLineHandler);
  if (result == 0) jed_file_facts.fuse_count_seen = true;
  return result;
}

int ParseUserCodeField(JedFile* p_jed_file, JedLine* p_line, IspInfo* p_isp_info) {
  const int result = ParseFieldLines(p_jed_file, p_line, p_isp_info, UserCodeLineHandler);
  if (result == 0) jed_file_facts.usercode_seen = true;
  return result;
}

int ParseFeatureRowField(JedFile* p_jed_file, JedLine* p_line, IspInfo* p_isp_info) {
  const int result = ParseFieldLines(p_jed_file, p_line, p_isp_info, FeatureRowLineHandler);
  if (result == 0) jed_file_facts.feature_row_seen = true;
  return result;
}

int ParseStartOfTextField(JedFile*, JedLine*, IspInfo*) { return 0; }

int ParseEndOfTextField(JedFile*, JedLine*, IspInfo*) { return 0; }

// L: the first fuse address, then one row of 128 fuses per line, then a line holding '*'.
int ParseFuseListField(JedFile* p_jed_file, JedLine* p_line, IspInfo* p_isp_info) {
  if (p_line->length <= 0) {
    DIAGNOSTIC_NO_LINE_END("line size %d is incorrect", p_line->length);
    return -1;
  }
  if (p_line->buffer[0] != 'L') {
    DIAGNOSTIC("The first character of field syntax %c is not 'L'", p_line->buffer[0]);
    return -1;
  }
  if (p_line->length >= static_cast<int32_t>(kAddressTextSize)) {
    DIAGNOSTIC("The line size %d is incorrect", p_line->length);
    return -1;
  }
  char address_text[kAddressTextSize] = {};
  std::memcpy(address_text, p_line->buffer, static_cast<size_t>(p_line->length));
  uint32_t first_address = 0;
  if (!ScanUnsigned(address_text, "L", 10, &first_address)) {
    DIAGNOSTIC("Fail to parser first fuse address");
    return -1;
  }
  if (first_address % kRowBits != 0) {
    DIAGNOSTIC("The first fuse address %u must flash page alignment", first_address);
    return -1;
  }
  const uint32_t first_row = first_address / kRowBits;
  if (HasFieldTerminator(p_line)) return 0;

  for (uint32_t index = 1;; ++index) {
    if (!ReadNextLineAndTrim(p_jed_file, p_line)) return 0;
    // The common line first: a whole row of '0' and '1', which cannot hold the '*'. Anything
    // else takes the checks below in their order, with their diagnostics.
    const uint64_t next_row = uint64_t{first_row} + index - 1;
    if (p_line->length == static_cast<int32_t>(kRowBits) && next_row < ISP_ROW_COUNT &&
        RowTextToBytes(p_line->buffer,
                       fusekit::ImageRow(p_isp_info, static_cast<uint32_t>(next_row)))) {
      NoteRowDefined(static_cast<uint32_t>(next_row));
      continue;
    }
    uint8_t has_terminator = 0;
    if (CheckFieldTerminator(p_line, &has_terminator) < 0) {
      DIAGNOSTIC("Fail to check field terminator");
      return -1;
    }
    // The '*' stands on a line of its own after the last row; nothing on it is stored.
    if (has_terminator) return 0;
    if (p_line->length != static_cast<int32_t>(kRowBits)) {
      DIAGNOSTIC("The L%u flash page size of line %u is not %u", first_address, index, kRowBits);
      return -1;
    }
    // Rows only grow within a field, so the first row past the record ends it before `index`
    // can grow large.
    const uint64_t row = uint64_t{first_row} + index - 1;
    if (row >= ISP_ROW_COUNT) {
      DIAGNOSTIC("The row %llu of line %u is outside rows 0 to %d",
                 static_cast<unsigned long long>(row), index, ISP_ROW_COUNT - 1);
      return -1;
    }
    uint8_t* p_row = fusekit::ImageRow(p_isp_info, static_cast<uint32_t>(row));
    if (BitStringToBytes(p_line->buffer, kRowBits, p_row, ISP_ROW_SIZE, 1) < 0) {
      DIAGNOSTIC("Fail to parser row data");
      return -1;
    }
    NoteRowDefined(static_cast<uint32_t>(row));
  }
}

// ---- Line handlers -----------------------------------------------------------------------------

int NoteLineHandler(uint32_t, JedLine*, IspInfo*) { return 0; }

int UnknownFieldLineHandler(uint32_t, JedLine*, IspInfo*) { return 0; }

// F: "F0*" or "F1*".
int DefaultFuseStateLineHandler(uint32_t index, JedLine* p_line, IspInfo* p_isp_info) {
  if (index != 0) {
    DIAGNOSTIC("The field \"Default Fuse State\" is one-line field");
    return -1;
  }
  uint32_t field_length = 0;
  if (GetFieldLength(p_line, &field_length) < 0) {
    DIAGNOSTIC("Fail to get field lenght");
    return -1;
  }
  if (field_length != 2) {
    DIAGNOSTIC("The field lenght %d is incorrect", static_cast<int>(field_length));
    return -1;
  }
  if (p_line->buffer[0] != 'F') {
    DIAGNOSTIC("The field syntax %c is not 'F'", p_line->buffer[0]);
    return -1;
  }
  switch (p_line->buffer[1]) {
    case '0':
      p_isp_info->default_fuse_state = 0;
      return 0;
    case '1':
      p_isp_info->default_fuse_state = 1;
      return 0;
    default:
      DIAGNOSTIC("The field value 0x%x is not 'F'",
                 static_cast<unsigned>(static_cast<unsigned char>(p_line->buffer[1])));
      return -1;
  }
}

// QF: "QF" and decimal digits, then '*'.
int FuseCountLineHandler(uint32_t index, JedLine* p_line, IspInfo* p_isp_info) {
  if (index != 0) {
    DIAGNOSTIC("The field \"Fuse Count\" is one-line field");
    return -1;
  }
  if (!HasFieldTerminator(p_line)) {
    DIAGNOSTIC("This line doesn't contain field terminator");
    return -1;
  }
  if (CharAt(p_line, 0) != 'Q') {
    DIAGNOSTIC("The first character of field syntax %c is not 'Q'", CharAt(p_line, 0));
    return -1;
  }
  if (CharAt(p_line, 1) != 'F') {
    DIAGNOSTIC("The second character of field syntax %c is not 'F'", CharAt(p_line, 1));
    return -1;
  }
  uint32_t field_length = 0;
  if (GetFieldLength(p_line, &field_length) < 0) return -1;
  for (uint32_t position = 2; position < field_length; ++position) {
    const char character = p_line->buffer[position];
    if (!std::isdigit(static_cast<unsigned char>(character))) {
      DIAGNOSTIC("The field value %c is not digit", character);
      return -1;
    }
  }
  char text[kFuseCountTextSize] = {};
  if (ConvertToString(p_line, text, sizeof(text)) < 0) {
    DIAGNOSTIC("Fail to convert to string");
    return -1;
  }
  uint32_t fuse_count = 0;
  if (!ScanUnsigned(text, "QF", 10, &fuse_count)) {
    DIAGNOSTIC("Fail to parser fuse count");
    return -1;
  }
  p_isp_info->fuse_count = fuse_count;
  return 0;
}

// U: "U", a format character, the value, then '*'.
int UserCodeLineHandler(uint32_t index, JedLine* p_line, IspInfo* p_isp_info) {
  if (index != 0) {
    DIAGNOSTIC("The field \"U Field\" is one-line field");
    return -1;
  }
  if (!HasFieldTerminator(p_line)) {
    DIAGNOSTIC("This line doesn't contain field terminator");
    return -1;
  }
  if (CharAt(p_line, 0) != 'U') {
    DIAGNOSTIC("The first character of field syntax %c is not 'U'", CharAt(p_line, 0));
    return -1;
  }
  JEDECFieldValueFormat format = JEDECFieldValueFormatNone;
  if (GetFieldValueFormatType(CharAt(p_line, 1), &format) < 0) {
    DIAGNOSTIC("Fail to get field value format type");
    return -1;
  }
  char text[kUserCodeTextSize] = {};
  if (ConvertToString(p_line, text, sizeof(text)) < 0) {
    DIAGNOSTIC("Fail to convert to string");
    return -1;
  }
  const size_t text_length = std::strlen(text);
  const int32_t format_number = FormatNumber(&format);
  switch (format_number) {
    case JEDECFieldValueFormatHex: {
      uint32_t usercode = 0;
      if (!ScanUnsigned(text, "UH", 16, &usercode)) {
        DIAGNOSTIC("Fail to parser USERCODE value");
        return -1;
      }
      p_isp_info->usercode = usercode;
      return 0;
    }
    case JEDECFieldValueFormatAscii: {
      if (text_length > kUserCodeAsciiMaxLength) return -1;
      // The four bytes after "UA" as read, whatever they are, in memory order.
      uint8_t bytes[sizeof(p_isp_info->usercode)];
      for (size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = ByteAsRead(p_line, 2 + i);
      std::memcpy(&p_isp_info->usercode, bytes, sizeof(bytes));
      return 0;
    }
    case JEDECFieldValueFormatBinary:
      // The format character is the first bit; bit i of the value is character 1 + i.
      if (BitStringToBytes(text + 1, static_cast<uint32_t>(text_length - 1),
                           reinterpret_cast<uint8_t*>(&p_isp_info->usercode),
                           sizeof(p_isp_info->usercode), 0) < 0) {
        DIAGNOSTIC("Fail to parser USERCODE value");
        return -1;
      }
      return 0;
    default:
      DIAGNOSTIC("Unknow field value format type %d", static_cast<int>(format_number));
      return -1;
  }
}

// E: "E" and a format character on the first line (the rest of it is not stored), the FEABITS
// value and '*' on the second.
int FeatureRowLineHandler(uint32_t index, JedLine* p_line, IspInfo* p_isp_info) {
  if (index == 0) {
    if (CharAt(p_line, 0) != 'E') {
      DIAGNOSTIC("The first character of field syntax %c is not 'E'", CharAt(p_line, 0));
      return -1;
    }
    if (GetFieldValueFormatType(CharAt(p_line, 1), &feature_row_value_format) < 0) {
      DIAGNOSTIC("Fail to get field value format type");
      return -1;
    }
    return 0;
  }
  if (index != 1) {
    DIAGNOSTIC("The field \"E Field\" only has two lines");
    return -1;
  }
  // The value line must end its field; GetFieldLength reports a line that does not.
  uint32_t field_length = 0;
  if (GetFieldLength(p_line, &field_length) < 0) return -1;
  char text[kFeatureRowTextSize] = {};
  if (ConvertToString(p_line, text, sizeof(text)) < 0) {
    DIAGNOSTIC("Fail to convert to string");
    return -1;
  }
  const size_t text_length = std::strlen(text);
  const int32_t format_number = FormatNumber(&feature_row_value_format);
  switch (format_number) {
    case JEDECFieldValueFormatHex: {
      uint32_t value = 0;
      if (!ScanUnsigned(text, "", 16, &value)) {
        DIAGNOSTIC("Fail to parser FEABITS value");
        return -1;
      }
      p_isp_info->feabits = static_cast<uint16_t>(value);
      return 0;
    }
    case JEDECFieldValueFormatAscii: {
      if (text_length > kFeatureRowAsciiMaxLength) return -1;
      uint8_t bytes[sizeof(p_isp_info->feabits)];
      for (size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = ByteAsRead(p_line, i);
      std::memcpy(&p_isp_info->feabits, bytes, sizeof(bytes));
      return 0;
    }
    case JEDECFieldValueFormatBinary:
      if (BitStringToBytes(text, static_cast<uint32_t>(text_length),
                           reinterpret_cast<uint8_t*>(&p_isp_info->feabits),
                           sizeof(p_isp_info->feabits), 0) < 0) {
        DIAGNOSTIC("Fail to parser FEABITS value");
        return -1;
      }
      return 0;
    default:
      DIAGNOSTIC("Unknown field value format type %d", static_cast<int>(format_number));
      return -1;
  }
}

}  // extern "C"
