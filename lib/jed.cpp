// Fuse file reader: reads a JEDEC fuse file into an IspInfo record. Finds the start of text, reads
// line by line, recognises each field by the keyword at the start of its first line and lets the
// field's handler convert it into the record.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostic.h"
#include "fusekit.h"
#include "image_rows.h"
#include "jed_internal.h"

namespace {

constexpr char kDiagnosticModule[] = "jed";
// The diagnostic texts are the system's own, spelling included ("lenght", "Unknow", "Fail to
// parser"): logs are matched against them, so they are kept as they are.

constexpr char kStartOfText = 0x02;
constexpr char kEndOfText = 0x03;
constexpr char kFieldTerminator = '*';
// A full-size fuse file is about 0.5 MB; nothing larger than this is read.
constexpr int64_t kMaxFileSize = int64_t{16} << 20;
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

bool HasFieldTerminator(const JedLine* p_line) {
  return p_line->length > 0 &&
         std::memchr(p_line->buffer, kFieldTerminator, static_cast<size_t>(p_line->length)) !=
             nullptr;
}

// The value of a hexadecimal digit; any other character gets a value above every base.
int DigitValue(char character) {
  if (character >= '0' && character <= '9') return character - '0';
  if (character >= 'a' && character <= 'f') return character - 'a' + 10;
  if (character >= 'A' && character <= 'F') return character - 'A' + 10;
  return 99;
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

bool ReadStartOfText(FILE* fp) {
  int byte;
  while ((byte = std::getc(fp)) != EOF) {
    if (byte == kStartOfText) {
      jed_file_facts.stx_seen = true;
      jed_file_facts.transmission_sum = static_cast<uint8_t>(kStartOfText);
      return true;
    }
  }
  return false;
}

// The open fuse file as a stream that ends after the number of bytes the file held when it was
// opened: a file that grows meanwhile cannot make the reader read, or hold, more than that.
struct BoundedFile {
  int fd;
  uint64_t bytes_left;
};

ssize_t ReadBounded(void* cookie, char* buffer, size_t size) {
  BoundedFile* p_file = static_cast<BoundedFile*>(cookie);
  if (size > p_file->bytes_left) size = static_cast<size_t>(p_file->bytes_left);
  if (size == 0) return 0;
  ssize_t count;
  do {
    count = read(p_file->fd, buffer, size);
  } while (count < 0 && errno == EINTR);
  if (count > 0) p_file->bytes_left -= static_cast<uint64_t>(count);
  return count;
}

int CloseBounded(void* cookie) { return close(static_cast<BoundedFile*>(cookie)->fd); }

const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "special file";
}

// Adds to the transmission sum the bytes of a line up to and including its first ETX, and counts
// among them the bytes with the high bit set; returns how many bytes that was (`size` when the
// line holds no ETX). Every line of a fuse file passes through here, so it takes many bytes at a
// time, until a group that holds an ETX byte; the bytes from there on are taken one at a time.
size_t SumToEndOfText(const char* p_bytes, size_t size, JedFileFacts* p_facts) {
  uint32_t sum = 0;
  uint32_t high = 0;
  size_t done = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: the sum of absolute differences from zero adds each half's bytes
  // into a 64-bit lane, and the same of each byte's high bit counts the high bytes.
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi8(1);
  const __m128i etx = _mm_set1_epi8(kEndOfText);
  __m128i sums = zero;
  __m128i highs = zero;
  for (; size - done >= 16; done += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_bytes + done));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, etx)) != 0) break;
    sums = _mm_add_epi64(sums, _mm_sad_epu8(bytes, zero));
    highs = _mm_add_epi64(highs, _mm_sad_epu8(_mm_and_si128(_mm_srli_epi16(bytes, 7), ones), zero));
  }
  sum += static_cast<uint32_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  high += static_cast<uint32_t>(_mm_cvtsi128_si32(highs)) +
          static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(highs, 8)));
#else
  // Eight bytes at a time: each word's bytes are added pairwise into four 16-bit lanes, which 128
  // words cannot overflow (128 * 510 < 65536), and its high bits into eight 8-bit lanes
  // (128 < 256); the lanes are folded after every 128 words.
  constexpr uint64_t kEvenBytes = 0x00FF00FF00FF00FF;
  constexpr uint64_t kLowBits = 0x0101010101010101;
  constexpr uint64_t kHighBits = 0x8080808080808080;
  constexpr uint64_t kEtxBytes = kLowBits * static_cast<uint8_t>(kEndOfText);
  bool etx_ahead = false;
  while (size - done >= 8 && !etx_ahead) {
    const size_t block = (size - done) / 8 < 128 ? (size - done) / 8 : 128;
    uint64_t lanes = 0;
    uint64_t high_lanes = 0;
    size_t i = 0;
    for (; i < block; ++i) {
      uint64_t word;
      std::memcpy(&word, p_bytes + done + 8 * i, sizeof(word));
      // A zero byte in word ^ ETX marks an ETX in the word.
      const uint64_t x = word ^ kEtxBytes;
      if (((x - kLowBits) & ~x & kHighBits) != 0) {
        etx_ahead = true;
        break;
      }
      lanes += (word & kEvenBytes) + ((word >> 8) & kEvenBytes);
      high_lanes += (word >> 7) & kLowBits;
    }
    sum += static_cast<uint32_t>((lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) +
                                 ((lanes >> 32) & 0xFFFF) + (lanes >> 48));
    // The eight byte lanes add up in the top byte of the product.
    high += static_cast<uint32_t>((high_lanes * kLowBits) >> 56);
    done += 8 * i;
  }
#endif
  for (; done < size; ++done) {
    const uint8_t byte = static_cast<uint8_t>(p_bytes[done]);
    sum += byte;
    high += byte >> 7;
    if (byte == static_cast<uint8_t>(kEndOfText)) {
      ++done;
      break;
    }
  }
  p_facts->transmission_sum = static_cast<uint16_t>(p_facts->transmission_sum + sum);
  p_facts->transmission_high_bytes += high;
  return done;
}

// Records an ETX in the line just read, and sums the bytes up to it.
void ScanForEndOfText(const char* p_bytes, size_t size) {
  JedFileFacts& facts = jed_file_facts;
  facts.line_after_end_of_text = facts.etx_seen;
  if (facts.etx_seen) return;
  const size_t summed = SumToEndOfText(p_bytes, size, &facts);
  const bool etx_here = summed > 0 && p_bytes[summed - 1] == kEndOfText;
  if (!etx_here) {
    // getline leaves a line feed, if any, last.
    if (size > 0 && p_bytes[size - 1] == '\n') {
      if (size > 1 && p_bytes[size - 2] == '\r') {
        ++facts.transmission_crlf_line_ends;
      } else {
        ++facts.transmission_lf_line_ends;
      }
    }
    return;
  }
  facts.etx_seen = true;
  // The transmission checksum: four hexadecimal digits right after the ETX.
  const char* p_digits = p_bytes + summed;
  const size_t available = size - summed;
  uint32_t stated = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (i >= available || DigitValue(p_digits[i]) >= 16) return;
    stated = stated * 16 + static_cast<uint32_t>(DigitValue(p_digits[i]));
  }
  facts.transmission_checksum_present = true;
  facts.transmission_checksum_stated = static_cast<uint16_t>(stated);
}

// A fuse checksum field at the start of a line: C, four hexadecimal digits and '*'.
void NoteFuseChecksumField(const JedLine* p_line) {
  if (p_line->length < 6 || p_line->buffer[0] != 'C' || p_line->buffer[5] != kFieldTerminator) {
    return;
  }
  uint32_t stated = 0;
  for (int i = 1; i <= 4; ++i) {
    const int digit = DigitValue(p_line->buffer[i]);
    if (digit >= 16) return;
    stated = stated * 16 + static_cast<uint32_t>(digit);
  }
  jed_file_facts.fuse_checksum_present = true;
  jed_file_facts.fuse_checksum_stated = static_cast<uint16_t>(stated);
}

void SetSyntaxLengths() {
  for (JEDECFileFieldEntry& entry : jedec_file_format_table) {
    entry.syntax_length = entry.syntax != nullptr ? std::strlen(entry.syntax) : 0;
  }
}

const JEDECFileFieldEntry* MatchField(const JedLine* p_line) {
  for (const JEDECFileFieldEntry& entry : jedec_file_format_table) {
    if (entry.syntax == nullptr || p_line->length < 0 ||
        static_cast<size_t>(p_line->length) < entry.syntax_length) {
      continue;
    }
    if (std::memcmp(p_line->buffer, entry.syntax, entry.syntax_length) == 0) return &entry;
  }
  return nullptr;
}

// Hands the current line's field to its handler; a line that starts no known field is skipped
// through the first line that holds '*'.
int DispatchField(JedFile* p_jed_file, JedLine* p_line, IspInfo* p_isp_info) {
  const JEDECFileFieldEntry* p_entry = MatchField(p_line);
  if (p_entry == nullptr) {
    NoteFuseChecksumField(p_line);
    return ParseFieldLines(p_jed_file, p_line, p_isp_info, UnknownFieldLineHandler);
  }
  // F, QF, L, U and E write the record; a note, STX or ETX does not.
  const ptrdiff_t type = p_entry - jedec_file_format_table;
  const bool writes_record =
      type >= JEDECFileFieldTypeDefaultFuseState && type <= JEDECFileFieldTypeFeatureRow;
  if (writes_record && jed_file_facts.line_after_end_of_text) {
    ++jed_file_facts.fields_after_end_of_text;
  }
  if (p_entry->handler == nullptr) return 0;
  return p_entry->handler(p_jed_file, p_line, p_isp_info);
}

int ParseText(FILE* fp, IspInfo* p_isp_info) {
  if (!ReadStartOfText(fp)) {
    DIAGNOSTIC("Fail to seek to start of text");
    return ERR_PARSE_FIRMWARE;
  }
  JedFile jed_file = {fp, false};
  JedLine line = {nullptr, 0, 0, 0};
  int result = 0;
  int has_line = ReadNextLineAndTrim(&jed_file, &line);
  SetSyntaxLengths();
  while (has_line) {
    result = DispatchField(&jed_file, &line, p_isp_info);
    if (result < 0) {
      DIAGNOSTIC("Fail to parser");
      result = ERR_PARSE_FIRMWARE;
      break;
    }
    has_line = ReadNextLineAndTrim(&jed_file, &line);
  }
  if (result >= 0 && jed_file.read_failed) {
    DIAGNOSTIC("Fail to parser");
    result = ERR_PARSE_FIRMWARE;
  }
  std::free(line.buffer);
  return result;
}

}  // namespace

extern "C" {

// Exported through their declarations in fusekit.h.
const char JEDECFileFieldTypeStartOfTextFieldSyntax[2] = {0x02, 0x00};
const char JEDECFileFieldTypeEndOfTextFieldSyntax[2] = {0x03, 0x00};

FUSEKIT_API JEDECFileFieldEntry jedec_file_format_table[JEDEC_FILE_FIELD_TYPE_COUNT] = {
    {JEDECFileFieldTypeNote, "NOTE", ParseNoteField, 0},
    {JEDECFileFieldTypeDefaultFuseState, "F", ParseDefaultFuseStateField, 0},
    {JEDECFileFieldTypeFuseCount, "QF", ParseFuseCountField, 0},
    {JEDECFileFieldTypeFuseList, "L", ParseFuseListField, 0},
    {JEDECFileFieldTypeUserCode, "U", ParseUserCodeField, 0},
    {JEDECFileFieldTypeFeatureRow, "E", ParseFeatureRowField, 0},
    {JEDECFileFieldTypeStartOfText, JEDECFileFieldTypeStartOfTextFieldSyntax,
     ParseStartOfTextField, 0},
    {JEDECFileFieldTypeEndOfText, JEDECFileFieldTypeEndOfTextFieldSyntax, ParseEndOfTextField,
     0},
};

FUSEKIT_API JEDECFieldValueFormatEntry
    jedec_file_field_value_format_table[JEDEC_FIELD_VALUE_FORMAT_COUNT] = {
        {JEDECFieldValueFormatAscii, "A"},
        {JEDECFieldValueFormatHex, "H"},
        {JEDECFieldValueFormatBinary, "01"},
};

JEDECFieldValueFormat feature_row_value_format = JEDECFieldValueFormatNone;

JedFileFacts jed_file_facts;

FUSEKIT_API int ParserJEDFile(const char* jed_file_path, IspInfo* p_isp_info) {
  RETURN_IF_NULL(jed_file_path);
  RETURN_IF_NULL(p_isp_info);
  jed_file_facts = JedFileFacts{};
  // Opened without blocking, so that a FIFO cannot stall the reader; only a regular file is read.
  const int fd = open(jed_file_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    DIAGNOSTIC("Fail to open file:%s", jed_file_path);
    return ERR_OPEN_FIRMWARE;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    DIAGNOSTIC("Fail to open file:%s", jed_file_path);
    close(fd);
    return ERR_OPEN_FIRMWARE;
  }
  if (!S_ISREG(info.st_mode)) {
    DIAGNOSTIC("Fail to open file:%s", jed_file_path);
    DIAGNOSTIC("It is a %s, not a regular file", FileKind(info.st_mode));
    close(fd);
    return ERR_OPEN_FIRMWARE;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  BoundedFile bounded = {fd, static_cast<uint64_t>(info.st_size)};
  FILE* fp = fopencookie(&bounded, "r", cookie_io_functions_t{ReadBounded, nullptr, nullptr,
                                                             CloseBounded});
  if (fp == nullptr) {
    DIAGNOSTIC("Fail to open file:%s", jed_file_path);
    close(fd);
    return ERR_OPEN_FIRMWARE;
  }
  int result;
  if (info.st_size > kMaxFileSize) {
    jed_file_facts.file_too_large = true;
    DIAGNOSTIC("The file size %lld is over the limit of %lld bytes",
               static_cast<long long>(info.st_size), static_cast<long long>(kMaxFileSize));
    result = ERR_PARSE_FIRMWARE;
  } else {
    result = ParseText(fp, p_isp_info);
  }
  if (std::fclose(fp) != 0) {
    DIAGNOSTIC("Fail to close jedec file");
    DIAGNOSTIC("Fail to close JED file");
    result = ERR_CLOSE_FIRMWARE;
  }
  return result;
}

// ---- Scanning ----------------------------------------------------------------------------------

int ReadNextLineAndTrim(JedFile* p_jed_file, JedLine* p_line) {
  if (p_jed_file->read_failed) return 0;
  const ssize_t read_size = getline(&p_line->buffer, &p_line->capacity, p_jed_file->fp);
  if (read_size < 0) {
    if (!std::feof(p_jed_file->fp)) {
      DIAGNOSTIC("Fail to read line: %s", std::strerror(errno));
      p_jed_file->read_failed = true;
    }
    return 0;
  }
  ScanForEndOfText(p_line->buffer, static_cast<size_t>(read_size));
  size_t length = static_cast<size_t>(read_size);
  if (length > 0 && p_line->buffer[length - 1] == '\n') {
    --length;
    if (length > 0 && p_line->buffer[length - 1] == '\r') --length;
  }
  // `length` is a signed 32-bit count: a longer line cannot be represented, so it fails the parse.
  if (length > static_cast<size_t>(INT32_MAX)) {
    DIAGNOSTIC("The line size %zu is over %d", length, INT32_MAX);
    p_jed_file->read_failed = true;
    return 0;
  }
  p_line->length = static_cast<int32_t>(length);
  p_line->read_size = static_cast<size_t>(read_size);
  return 1;
}

int CheckFieldTerminator(const JedLine* p_line, uint8_t* p_has_terminator) {
  if (p_line->length <= 0) {
    DIAGNOSTIC_NO_LINE_END("line size %d is incorrect", p_line->length);
    return -1;
  }
  *p_has_terminator = HasFieldTerminator(p_line) ? 1 : 0;
  return 0;
}

int ParseFieldLines(JedFile* p_jed_file, JedLine* p_line, IspInfo* p_isp_info,
                    JEDECFileLineHandler line_handler) {
  if (p_line->length <= 0) {
    DIAGNOSTIC_NO_LINE_END("line size %d is incorrect", p_line->length);
    return -1;
  }
  for (uint32_t index = 0;; ++index) {
    if (line_handler(index, p_line, p_isp_info) < 0) {
      DIAGNOSTIC("Fail to execute line handler");
      return -1;
    }
    uint8_t has_terminator = 0;
    if (CheckFieldTerminator(p_line, &has_terminator) < 0) {
      DIAGNOSTIC("Fail to check field terminator");
      return -1;
    }
    if (has_terminator) return 0;
    // A field still open at the end of the file is accepted.
    if (!ReadNextLineAndTrim(p_jed_file, p_line)) return 0;
  }
}

int GetFieldLength(const JedLine* p_line, uint32_t* p_field_length) {
  uint8_t has_terminator = 0;
  if (CheckFieldTerminator(p_line, &has_terminator) < 0) {
    DIAGNOSTIC("Fail to check field terminator");
    return -1;
  }
  if (!has_terminator) {
    DIAGNOSTIC("This line doesn't contain field terminator");
    return -1;
  }
  const void* p_terminator =
      std::memchr(p_line->buffer, kFieldTerminator, static_cast<size_t>(p_line->length));
  *p_field_length = static_cast<uint32_t>(static_cast<const char*>(p_terminator) - p_line->buffer);
  return 0;
}

int ConvertToString(const JedLine* p_line, char* p_string, uint32_t string_size) {
  uint32_t field_length = 0;
  if (GetFieldLength(p_line, &field_length) < 0) {
    DIAGNOSTIC("Fail to get field lenght");
    return -1;
  }
  if (field_length >= string_size) {
    DIAGNOSTIC("String buffer is insufficient");
    return -1;
  }
  std::memcpy(p_string, p_line->buffer, field_length);
  p_string[field_length] = '\0';
  return 0;
}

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
  uint8_t has_terminator = 0;
  if (CheckFieldTerminator(p_line, &has_terminator) < 0) {
    DIAGNOSTIC("Fail to check field terminator");
    return -1;
  }
  if (!has_terminator) {
    DIAGNOSTIC("This line doesn't contain field terminator");
    return -1;
  }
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
