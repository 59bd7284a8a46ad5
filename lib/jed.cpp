// Fuse file reader: reads a JEDEC fuse file into an IspInfo record. Finds the start of text, reads
// line by line, recognises each field by the keyword at the start of its first line and lets the
// field's handler convert it into the record.
// The transmission checksum pass is in jed_checksum.cpp, the values and field handlers in
// jed_fields.cpp.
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

using jed_text::kFieldTerminator;

constexpr char kDiagnosticModule[] = "jed";
// The diagnostic texts are the system's own, spelling included ("lenght", "Unknow", "Fail to
// parser"): logs are matched against them, so they are kept as they are.

constexpr char kStartOfText = 0x02;
// A full-size fuse file is about 0.5 MB; nothing larger than this is read.
constexpr int64_t kMaxFileSize = int64_t{16} << 20;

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
    jed_text::NoteFuseChecksumField(p_line);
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
  jed_text::ScanForEndOfText(p_line->buffer, static_cast<size_t>(read_size));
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
  *p_has_terminator = jed_text::HasFieldTerminator(p_line) ? 1 : 0;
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

}  // extern "C"
