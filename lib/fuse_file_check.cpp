/*
 * Decides whether a file that ParserJEDFile accepted may be programmed, using what the reader left
 * in the global jed_file_facts, so Judge must run right after a successful ParserJEDFile on the
 * same image. Judge fills the rows that no L field covers and recomputes the fuse checksum with
 * FuseChecksum. It checks the stated transmission checksum against the sums the file would give
 * under other conventions, and collects every objection as a text in a Report. CheckJEDFile chains
 * the reader and Judge and copies one reason into the caller's buffer, taking the first when there
 * are several.
 */
#include "fuse_file_check.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "diagnostic.h"
#include "image_rows.h"
#include "jed_internal.h"

namespace fuse_file_check {
namespace {

// One checksum word per image byte: the record's fuses divided into 8-fuse words.
constexpr uint32_t kRecordWords = kDeviceFuseCount / 8;

// The row bytes hold the lowest fuse address in the most significant bit; a checksum word holds
// it in the least significant bit.
constexpr std::array<uint8_t, 256> kReversedBits = [] {
  // Built at compile time; each entry is its index with the bit order mirrored, e.g. 0x01 gives
  // 0x80 and 0x06 gives 0x60.
  std::array<uint8_t, 256> table{};
  for (int byte = 0; byte < 256; ++byte) {
    int reversed = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if (byte & (1 << bit)) reversed |= 0x80 >> bit;
    }
    table[byte] = static_cast<uint8_t>(reversed);
  }
  return table;
}();

// Row r is bit r % 8 of byte r / 8, least significant bit first; e.g. row 10 is bit 2 of byte 1.
bool RowDefined(const JedFileFacts& facts, uint32_t row) {
  return (facts.rows_defined[row / 8] >> (row % 8)) & 1u;
}

void AddReason(Report* p_report, const char* format, ...) __attribute__((format(printf, 2, 3)));

void AddReason(Report* p_report, const char* format, ...) {
  // Once kMaxReasons are held, further reasons are dropped; each text is cut to kReasonSize - 1
  // characters.
  if (p_report->reason_count >= kMaxReasons) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(p_report->reasons[p_report->reason_count], kReasonSize, format, args);
  va_end(args);
  ++p_report->reason_count;
}

// The sums that the same file gives under the other conventions: of the low 7 bits of each byte,
// and before a conversion of its line ends (CR LF to LF, or LF to CR LF), with either byte sum.
struct TransmissionSums {
  uint16_t seven_bit;
  uint16_t converted[4];
  int converted_count;

  bool Converted(uint16_t sum) const {
    for (int i = 0; i < converted_count; ++i) {
      if (converted[i] == sum) return true;
    }
    return false;
  }
};

TransmissionSums OtherTransmissionSums(const JedFileFacts& facts) {
  TransmissionSums sums{};
  const uint32_t as_read = facts.transmission_sum;
  // Each byte with its top bit set added 0x80; subtracting 0x80 per such byte gives the sum of the
  // low 7 bits.
  const uint32_t high_bits = 0x80u * facts.transmission_high_bytes;
  sums.seven_bit = static_cast<uint16_t>(as_read - high_bits);
  // Each CR LF that was an LF added a CR (13); each LF that was a CR LF lost one.
  const uint32_t originals[] = {as_read - 13u * facts.transmission_crlf_line_ends,
                                as_read + 13u * facts.transmission_lf_line_ends};
  const uint32_t changed[] = {facts.transmission_crlf_line_ends, facts.transmission_lf_line_ends};
  // Only a line-end kind that occurs gives candidates, so there are 0, 2 or 4. The 16-bit
  // truncation matches the wrap of a 16-bit sum, e.g. 0x1234 with 3 CR LF line ends gives 0x1234 -
  // 39 = 0x120D.
  for (int i = 0; i < 2; ++i) {
    if (changed[i] == 0) continue;
    sums.converted[sums.converted_count++] = static_cast<uint16_t>(originals[i]);
    sums.converted[sums.converted_count++] = static_cast<uint16_t>(originals[i] - high_bits);
  }
  return sums;
}

}  // namespace

// Sums reversed image bytes while they lie in the record, then the default word for whole words
// past it, then the low bits of a partial word. E.g. fuse_count 12 gives the reversed byte 0 plus
// the reversed byte 1 masked to 0x0F.
uint16_t FuseChecksum(const IspInfo& image, uint32_t fuse_count, int32_t default_fuse_state) {
  const uint32_t default_word = default_fuse_state != 0 ? 0xFF : 0x00;
  const uint32_t whole_words = fuse_count / 8;
  uint32_t sum = 0;
  const uint32_t record_words = whole_words < kRecordWords ? whole_words : kRecordWords;
  for (uint32_t word = 0; word < record_words; ++word) {
    // word / ISP_ROW_SIZE picks the row and word % ISP_ROW_SIZE the byte, in the rows' single
    // numbering.
    sum += kReversedBits[fusekit::ImageRow(image, word / ISP_ROW_SIZE)[word % ISP_ROW_SIZE]];
  }
  // Whole words beyond the record, all at the default state; only the low 16 bits matter.
  if (whole_words > kRecordWords) sum += (whole_words - kRecordWords) % 65536u * default_word;
  const uint32_t partial_fuses = fuse_count % 8;
  if (partial_fuses != 0) {
    // A partial word inside the record comes from the image; past it, only default fuses remain.
    const uint32_t word = whole_words < kRecordWords
                              ? kReversedBits[fusekit::ImageRow(image, whole_words / ISP_ROW_SIZE)
                                                  [whole_words % ISP_ROW_SIZE]]
                              : default_word;
    sum += word & ((1u << partial_fuses) - 1);
  }
  return static_cast<uint16_t>(sum);
}

bool Judge(IspInfo* p_image, Report* p_report) {
  const JedFileFacts& facts = jed_file_facts;
  Report& report = *p_report;
  // Zeroing first leaves every flag false and count 0 unless set below, including the two
  // transmission outcome flags.
  report = Report{};
  report.etx_seen = facts.etx_seen;
  report.default_fuse_state_seen = facts.default_fuse_state_seen;
  report.default_fuse_state = p_image->default_fuse_state;
  report.fuse_count_seen = facts.fuse_count_seen;
  report.fuse_count = p_image->fuse_count;
  report.usercode_seen = facts.usercode_seen;
  report.usercode = p_image->usercode;
  report.feature_row_seen = facts.feature_row_seen;
  report.feabits = p_image->feabits;
  report.rows_defined = facts.row_count_defined;
  report.rows_defaulted = ISP_ROW_COUNT - facts.row_count_defined;
  report.fields_after_etx = facts.fields_after_end_of_text;
  report.transmission_checksum_present = facts.transmission_checksum_present;
  report.transmission_checksum_stated = facts.transmission_checksum_stated;
  report.transmission_checksum_computed = facts.transmission_sum;
  report.fuse_checksum_present = facts.fuse_checksum_present;
  report.fuse_checksum_stated = facts.fuse_checksum_stated;

  // Rows the L fields leave out take the default state of the F field.
  if (report.rows_defaulted > 0 && report.default_fuse_state_seen) {
    const int fill = p_image->default_fuse_state != 0 ? 0xFF : 0x00;
    for (uint32_t row = 0; row < ISP_ROW_COUNT; ++row) {
      if (!RowDefined(facts, row)) std::memset(fusekit::ImageRow(p_image, row), fill, ISP_ROW_SIZE);
    }
  }
  // Without a QF field the whole record is counted.
  const uint32_t counted_fuses = report.fuse_count_seen ? report.fuse_count : kDeviceFuseCount;
  report.fuse_checksum_computed_valid = report.rows_defaulted == 0 || report.default_fuse_state_seen;
  if (report.fuse_checksum_computed_valid) {
    report.fuse_checksum_computed =
        FuseChecksum(*p_image, counted_fuses, report.default_fuse_state_seen
                                                  ? p_image->default_fuse_state
                                                  : 0);
  }

  const bool fuse_checksum_matches = report.fuse_checksum_present &&
                                     report.fuse_checksum_computed_valid &&
                                     report.fuse_checksum_stated == report.fuse_checksum_computed;
  const TransmissionSums sums = OtherTransmissionSums(facts);
  const uint16_t stated = report.transmission_checksum_stated;
  // 0000 means that the checksum was not computed.
  const bool transmission_checked = report.transmission_checksum_present && stated != 0 &&
                                    stated != report.transmission_checksum_computed;
  bool looks_converted = false;
  if (transmission_checked) {
    report.transmission_checksum_seven_bit = stated == sums.seven_bit;
    looks_converted = !report.transmission_checksum_seven_bit && sums.Converted(stated);
    report.transmission_checksum_line_ends_converted = looks_converted && fuse_checksum_matches;
  }

  // Reasons are added in this order, which decides which one CheckJEDFile hands back.
  if (!report.etx_seen) {
    AddReason(&report, "the file ends before its ETX byte: it is cut short");
  }
  if (transmission_checked && !report.transmission_checksum_seven_bit && !looks_converted) {
    AddReason(&report,
              "its transmission checksum %04X differs from %04X, the sum of its bytes from STX "
              "to ETX",
              stated, report.transmission_checksum_computed);
  } else if (looks_converted && !fuse_checksum_matches) {
    AddReason(&report,
              "its transmission checksum %04X differs from %04X, the sum of its bytes from STX "
              "to ETX; its line ends look converted (LF, CR LF), and no fuse checksum matches",
              stated, report.transmission_checksum_computed);
  }
  if (report.fields_after_etx > 0) {
    AddReason(&report, "%u field(s) after its ETX byte would change the image, outside its "
              "transmission checksum", report.fields_after_etx);
  }
  if (report.rows_defined == 0) {
    AddReason(&report, "its L fields define no row");
  } else if (report.rows_defaulted > 0 && !report.default_fuse_state_seen) {
    AddReason(&report, "%u of the %d rows are in no L field, and it has no F field to give their "
              "default state", report.rows_defaulted, ISP_ROW_COUNT);
  }
  if (report.fuse_count_seen && report.fuse_count != kDeviceFuseCount) {
    AddReason(&report, "its QF field counts %u fuses; the device has %u", report.fuse_count,
              kDeviceFuseCount);
  }
  if (report.fuse_checksum_present && report.fuse_checksum_computed_valid &&
      report.fuse_checksum_stated != report.fuse_checksum_computed) {
    AddReason(&report,
              "its fuse checksum %04X differs from %04X, the checksum of its fuses as they "
              "would be programmed",
              report.fuse_checksum_stated, report.fuse_checksum_computed);
  }
  // Each check that fails adds a reason, so true means all passed.
  return report.reason_count == 0;
}

}  // namespace fuse_file_check

namespace {

// Why the reader gave up on a file, from its result and what it saw.
const char* ReaderReason(int result) {
  switch (result) {
    case ERR_OPEN_FIRMWARE:
      return "the file cannot be opened, or is not a regular file";
    case ERR_CLOSE_FIRMWARE:
      return "the file cannot be closed after reading";
    default:
      break;
  }
  // The result codes come first; facts are only consulted for the remaining failures.
  if (jed_file_facts.file_too_large) return "the file is larger than 16 MiB";
  if (!jed_file_facts.stx_seen) return "the reader rejects it: it has no STX byte";
  return "the reader rejects it: a line or field is malformed";
}

void CopyReason(const char* reason, char* p_reason, size_t reason_size) {
  // A null buffer or zero size is skipped; otherwise snprintf always terminates the text,
  // truncating if needed.
  if (p_reason == nullptr || reason_size == 0) return;
  std::snprintf(p_reason, reason_size, "%s", reason);
}

// Overwritten by every CheckJEDFile call; only its first reason leaves the function.
fuse_file_check::Report check_report;

}  // namespace

extern "C" FUSEKIT_API int CheckJEDFile(const char* jed_file_path, IspInfo* p_isp_info,
                                        char* p_reason, size_t reason_size) {
  // Shadows no outer name here; RETURN_IF_NULL and DIAGNOSTIC need it to report under "jed".
  constexpr char kDiagnosticModule[] = "jed";  // the fuse file reader's
  RETURN_IF_NULL(jed_file_path);
  RETURN_IF_NULL(p_isp_info);
  // Fields the file never sets start at zero.
  std::memset(p_isp_info, 0, sizeof(*p_isp_info));
  const int result = ParserJEDFile(jed_file_path, p_isp_info);
  if (result < 0) {
    CopyReason(ReaderReason(result), p_reason, reason_size);
    return result;
  }
  if (!fuse_file_check::Judge(p_isp_info, &check_report)) {
    CopyReason(check_report.reasons[0], p_reason, reason_size);
    return ERR_PARSE_FIRMWARE;
  }
  // On success the caller's buffer holds an empty text.
  CopyReason("", p_reason, reason_size);
  return 0;
}

// A caller buffer of JED_FILE_REASON_SIZE bytes then receives a reason uncut.
static_assert(fuse_file_check::kReasonSize <= JED_FILE_REASON_SIZE,
              "JED_FILE_REASON_SIZE holds every reason whole");
