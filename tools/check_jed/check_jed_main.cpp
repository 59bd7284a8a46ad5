// fusekit-check-jed: whether fuseupdate would program a fuse file, and what the file holds. It
// reads the file with the library's reader and judges it with the update program's own checks.
#include <cstdio>
#include <cstring>

#include "fuse_file_check.h"
#include "fusekit.h"
#include "jed_internal.h"

namespace {

// Exit statuses.
enum : int { kProgrammable = 0, kRefused = 1, kUnreadable = 2 };

const char kUsage[] =
    "usage: fusekit-check-jed FILE\n"
    "Reads a JEDEC fuse file as fuseupdate does and says whether fuseupdate would program it,\n"
    "and what it holds. Exit status: 0 when fuseupdate would program it, 1 when it would refuse\n"
    "it (the reasons on standard output), 2 when the file cannot be read (missing, not a\n"
    "regular file, larger than 16 MiB). The reader's diagnostics go to standard error.\n";

// Static storage keeps the large record off the stack and starts every field at zero, as
// fuseupdate's own record does, so fields the file leaves out read as zero when the check judges
// it.
IspInfo image;
fuse_file_check::Report report;

// Prints STX without a test because the output only gets here when the reader accepted the file,
// and the reader rejects a file that has no STX byte. After that, each field the report saw is
// appended in the order of the table. L counts as seen once any row is defined.
void PrintFields(const fuse_file_check::Report& r) {
  const struct {
    bool seen;
    const char* name;
  } fields[] = {{r.fuse_count_seen, "QF"},  {r.default_fuse_state_seen, "F"},
                {r.rows_defined > 0, "L"},  {r.feature_row_seen, "E"},
                {r.usercode_seen, "U"},     {r.fuse_checksum_present, "C"},
                {r.etx_seen, "ETX"}};
  std::printf("%-23s STX", "fields:");
  for (const auto& field : fields) {
    if (field.seen) std::printf(", %s", field.name);
  }
  std::printf("\n");
}

void PrintReport(const fuse_file_check::Report& r) {
  std::printf("%-23s %u defined by L fields, %u left to the default state\n", "rows:",
              r.rows_defined, r.rows_defaulted);
  if (r.default_fuse_state_seen) {
    std::printf("%-23s %d (F field)\n", "default fuse state:", r.default_fuse_state);
  } else {
    std::printf("%-23s none (no F field)\n", "default fuse state:");
  }
  if (r.fuse_count_seen) {
    std::printf("%-23s %u (QF field)\n", "fuse count:", r.fuse_count);
  } else {
    std::printf("%-23s none (no QF field; the checksum counts all %u)\n", "fuse count:",
                fuse_file_check::kDeviceFuseCount);
  }
  if (r.usercode_seen) {
    std::printf("%-23s 0x%08X\n", "USERCODE:", r.usercode);
  } else {
    // The value is printed even without a U field: it is what the judged record holds, so it is
    // what would be programmed.
    std::printf("%-23s none (no U field: 0x%08X would be programmed)\n", "USERCODE:", r.usercode);
  }
  if (r.feature_row_seen) {
    std::printf("%-23s 0x%04X\n", "FEABITS:", r.feabits);
  } else {
    std::printf("%-23s none (no E field: 0x%04X would be compared)\n", "FEABITS:", r.feabits);
  }
  // "none" stays when the file states no checksum. "-" stays when the report could not compute
  // one.
  char stated[16] = "none";
  char computed[16] = "-";
  if (r.fuse_checksum_present) std::snprintf(stated, sizeof(stated), "%04X", r.fuse_checksum_stated);
  if (r.fuse_checksum_computed_valid) {
    std::snprintf(computed, sizeof(computed), "%04X", r.fuse_checksum_computed);
  }
  std::printf("%-23s stated %s, computed %s\n", "fuse checksum:", stated, computed);
  // The buffer still holds the fuse checksum's digits, so it is reset before the transmission
  // checksum is formatted into it.
  std::strcpy(stated, "none");
  if (r.transmission_checksum_present) {
    std::snprintf(stated, sizeof(stated), "%04X", r.transmission_checksum_stated);
  }
  std::snprintf(computed, sizeof(computed), "%04X", r.transmission_checksum_computed);
  // Later notes replace earlier ones, so only one note is shown. For example, a file with no ETX
  // whose checksum matches the 7-bit sum shows only the 7-bit note.
  const char* note = r.etx_seen ? "" : " (to the end of the file: no ETX)";
  if (r.transmission_checksum_seven_bit) note = " (stated as the sum of 7-bit bytes)";
  if (r.transmission_checksum_line_ends_converted) {
    note = " (stated before its line ends were converted; the fuse checksum matches)";
  }
  std::printf("%-23s stated %s, computed %s%s\n", "transmission checksum:", stated, computed,
              note);
  if (r.fields_after_etx > 0) {
    std::printf("%-23s %u\n", "fields after the ETX:", r.fields_after_etx);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Help is answered only as the sole argument, with exit status 0. Any other argument count is a
  // usage error and exits 2, like an unreadable file.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return kProgrammable;
  }
  if (argc != 2) {
    std::fputs(kUsage, stderr);
    return kUnreadable;
  }
  const char* path = argv[1];
  std::printf("%-23s %s\n", "file:", path);
  const int result = ParserJEDFile(path, &image);
  // An open or close error, or a parse error the reader marks as a too-large file, means the file
  // was never judged. These give status 2, kept apart from refusals.
  if (result == ERR_OPEN_FIRMWARE || result == ERR_CLOSE_FIRMWARE ||
      (result == ERR_PARSE_FIRMWARE && jed_file_facts.file_too_large)) {
    std::printf("verdict: the file cannot be read (see the diagnostics)\n");
    return kUnreadable;
  }
  // Every other negative result is a refusal by the reader itself. Whether STX was seen decides
  // which of the two reasons is printed.
  if (result < 0) {
    std::printf("verdict: fuseupdate would refuse this file:\n");
    std::printf("  - the reader rejects it (see the diagnostics): %s\n",
                jed_file_facts.stx_seen ? "a line or field is malformed" : "it has no STX byte");
    return kRefused;
  }
  // Judge fills the report whether or not it accepts the image, so the fields and values are
  // printed for refused files too.
  const bool programmable = fuse_file_check::Judge(&image, &report);
  PrintFields(report);
  PrintReport(report);
  if (programmable) {
    std::printf("verdict: fuseupdate would program this file\n");
    return kProgrammable;
  }
  std::printf("verdict: fuseupdate would refuse this file:\n");
  for (int i = 0; i < report.reason_count; ++i) std::printf("  - %s\n", report.reasons[i]);
  return kRefused;
}
