/*
 * Turns an image record into JEDEC fuse file text, writes it out, and builds reproducible sample
 * images. FillSampleImage seeds SplitMix64 and draws the rows, FEABITS and USERCODE from it.
 * WriteJed appends to a Text builder in a fixed order: STX, notes, QF, G, F, the L fields from
 * WriteFuseList, E, U, C (from FuseChecksum) and ETX. It then adds the transmission checksum,
 * summed over every byte built so far, which is why nothing may be appended before it.
 * WriteJedFile sends that text to a file or to standard output. WriteRawImage dumps the rows and
 * USERCODE as bytes.
 */
#include "jed_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "fuse_file_check.h"
#include "image_rows.h"

namespace jed_writer {
namespace {

// With 16-byte rows this is 128 fuses per row, and every L field address is a multiple of it.
constexpr uint32_t kRowBits = ISP_ROW_SIZE * 8;
constexpr uint32_t kFeatureRowBits = 64;
constexpr uint32_t kRowCount = ISP_ROW_COUNT;

// SplitMix64 adds a fixed increment to the state, then mixes the bits. The same seed always yields
// the same sequence, so a sample image can be rebuilt from its seed alone.
uint64_t SplitMix64(uint64_t* p_state) {
  uint64_t z = (*p_state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Builds the text line by line with the chosen line end.
class Text {
 public:
  explicit Text(bool crlf) : line_end_(crlf ? "\r\n" : "\n") {}
  void Line(const std::string& line) {
    text_ += line;
    text_ += line_end_;
  }
  std::string& text() { return text_; }

 private:
  const char* line_end_;
  std::string text_;
};

// The result is cut to 31 characters by snprintf. Every format used here stays well under that.
std::string Format(const char* format, unsigned value) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), format, value);
  return buffer;
}

// Bits of `value`, least significant first.
std::string BitsLsbFirst(uint32_t value, int count) {
  std::string bits;
  for (int i = 0; i < count; ++i) bits += (value >> i) & 1u ? '1' : '0';
  return bits;
}

// Writes one L field for rows first_row to end_row - 1, one line of kRowBits characters per row.
// Within each byte the most significant bit comes first, so a byte of 0x80 starts "10000000". The
// address is in fuses: first_row 2 gives "L000256". An empty range writes nothing at all, not even
// the '*'.
void WriteFuseList(const IspInfo& image, uint32_t first_row, uint32_t end_row, Text* p_text) {
  if (first_row >= end_row) return;
  p_text->Line(Format("L%06u", first_row * kRowBits));
  // The line is reused for each row. Every character is overwritten, so nothing carries over from
  // the previous row.
  std::string line(kRowBits, '0');
  for (uint32_t row = first_row; row < end_row; ++row) {
    const uint8_t* p_row = fusekit::ImageRow(image, row);
    for (uint32_t j = 0; j < kRowBits; ++j) line[j] = (p_row[j / 8] >> (7 - j % 8)) & 1u ? '1' : '0';
    p_text->Line(line);
  }
  p_text->Line("*");
}

}  // namespace

// Each row takes two 64-bit draws, copied in host byte order. Bytes 0 and 1 are then overwritten
// with the row number, with the top bit set: row 300 (0x12C) gets 0x2C and 0x81.
void FillSampleImage(uint32_t seed, IspInfo* p_image) {
  uint64_t state = seed;
  for (uint32_t row = 0; row < ISP_ROW_COUNT; ++row) {
    uint8_t* p_row = fusekit::ImageRow(p_image, row);
    const uint64_t low = SplitMix64(&state);
    const uint64_t high = SplitMix64(&state);
    std::memcpy(p_row, &low, 8);
    std::memcpy(p_row + 8, &high, 8);
    p_row[0] = static_cast<uint8_t>(row);
    p_row[1] = static_cast<uint8_t>(row >> 8 | 0x80);
  }
  // One more draw supplies both values: its low 16 bits become FEABITS and its high 32 bits become
  // USERCODE.
  const uint64_t values = SplitMix64(&state);
  p_image->feabits = static_cast<uint16_t>(values);
  p_image->usercode = static_cast<uint32_t>(values >> 32);
  p_image->default_fuse_state = 0;
  p_image->fuse_count = ISP_ROW_COUNT * kRowBits;
}

std::unique_ptr<IspInfo> SampleImage(uint32_t seed) {
  auto image = std::make_unique<IspInfo>();
  FillSampleImage(seed, image.get());
  return image;
}

// Works on a heap copy so the caller's image is untouched. Rows from row_count on are filled as a
// device would leave them, all 0xFF for a nonzero default state and all 0x00 otherwise, and the
// checksum then covers the whole device. For example, row_count 3000 with state 1 counts rows 3000
// to 3837 as all ones.
uint16_t FuseChecksum(const IspInfo& image, uint32_t row_count) {
  auto programmed = std::make_unique<IspInfo>(image);
  const int fill = image.default_fuse_state ? 0xFF : 0x00;
  for (uint32_t row = row_count; row < ISP_ROW_COUNT; ++row) {
    std::memset(fusekit::ImageRow(programmed.get(), row), fill, ISP_ROW_SIZE);
  }
  return fuse_file_check::FuseChecksum(*programmed, fuse_file_check::kDeviceFuseCount,
                                       image.default_fuse_state);
}

bool IsAsciiWritable(uint32_t usercode) {
  uint8_t bytes[4];
  std::memcpy(bytes, &usercode, sizeof(bytes));
  for (uint8_t byte : bytes) {
    if (byte < 0x20 || byte > 0x7E || byte == '*') return false;
  }
  return true;
}

bool WriteJed(const IspInfo& image, const Options& options, std::string* p_text,
              std::string* p_error) {
  // A row count of zero passes: no L field is written and the checksum takes every row at the
  // default state.
  if (options.row_count > kRowCount) {
    *p_error = "row count over " + std::to_string(ISP_ROW_COUNT);
    return false;
  }
  if (options.usercode_format == UserCodeFormat::kAscii && !IsAsciiWritable(image.usercode)) {
    *p_error = "USERCODE " + Format("0x%08X", image.usercode) +
               " is not four printable characters other than '*'";
    return false;
  }

  Text text(options.crlf);
  // STX and ETX are added without a line end, so STX sits directly before the first line and ETX
  // directly after the last '*' line.
  text.text() += '\x02';
  text.Line("fusekit-make-jed fuse map*");
  text.Line("NOTE configuration flash " + std::to_string(ISP_CF_ROW_COUNT) + " rows, user flash " +
            std::to_string(ISP_UFM_ROW_COUNT) + " rows of " + std::to_string(kRowBits) + " fuses*");
  // QF comes from the image's fuse_count, not from row_count, so listing fewer rows does not
  // change it.
  text.Line(Format("QF%u*", image.fuse_count));
  text.Line("G0*");
  if (options.default_fuse_state_field) {
    text.Line(Format("F%u*", image.default_fuse_state ? 1u : 0u));
  }
  text.Line("NOTE configuration flash*");
  const uint32_t cf_row_count = ISP_CF_ROW_COUNT;
  // The first list stops at the smaller of row_count and the configuration flash row count. The
  // user flash list and its note appear only when row_count goes beyond the configuration flash.
  WriteFuseList(image, 0, options.row_count < cf_row_count ? options.row_count : cf_row_count, &text);
  if (options.row_count > ISP_CF_ROW_COUNT) {
    text.Line("NOTE user flash*");
    WriteFuseList(image, ISP_CF_ROW_COUNT, options.row_count, &text);
  }
  text.Line("NOTE feature row*");
  if (options.feature_row_format == FeatureRowFormat::kHex) {
    text.Line("EH");
    text.Line(Format("%04X*", image.feabits));
  } else {
    text.Line("E" + std::string(kFeatureRowBits, '0'));
    text.Line(BitsLsbFirst(image.feabits, 16) + "*");
  }
  switch (options.usercode_format) {
    case UserCodeFormat::kHex:
      text.Line(Format("UH%08X*", image.usercode));
      break;
    case UserCodeFormat::kBinary:
      text.Line("U" + BitsLsbFirst(image.usercode, 32) + "*");
      break;
    case UserCodeFormat::kAscii: {
      char characters[5] = {};
      std::memcpy(characters, &image.usercode, 4);
      text.Line(std::string("UA") + characters + "*");
      break;
    }
  }
  if (options.fuse_checksum_field) {
    text.Line(Format("C%04X*", FuseChecksum(image, options.row_count)));
  }
  text.text() += '\x03';

  // Bytes are summed as unsigned char, so bytes above 0x7F count as positive. The sum runs from
  // STX to ETX inclusive, counting each CR when crlf is set. Only the low 16 bits are written.
  uint32_t transmission_sum = 0;
  for (unsigned char byte : text.text()) transmission_sum += byte;
  switch (options.transmission_checksum) {
    case TransmissionChecksum::kComputed:
      text.Line(Format("%04X", transmission_sum & 0xFFFFu));
      break;
    case TransmissionChecksum::kZero:
      text.Line("0000");
      break;
    case TransmissionChecksum::kNone:
      // With no checksum, an empty line is written, leaving just a line end after the ETX.
      text.Line("");
      break;
  }
  *p_text = std::move(text.text());
  return true;
}

// The rows go out in the record's own byte layout, configuration flash first. USERCODE is split by
// shifts, so it is least significant byte first on any host.
bool WriteRawImage(const std::string& path, const IspInfo& image) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const uint8_t usercode[4] = {static_cast<uint8_t>(image.usercode),
                               static_cast<uint8_t>(image.usercode >> 8),
                               static_cast<uint8_t>(image.usercode >> 16),
                               static_cast<uint8_t>(image.usercode >> 24)};
  bool ok = std::fwrite(image.cf_rows, sizeof(image.cf_rows), 1, file) == 1 &&
            std::fwrite(image.ufm_rows, sizeof(image.ufm_rows), 1, file) == 1 &&
            std::fwrite(usercode, sizeof(usercode), 1, file) == 1;
  // fclose runs even when a write failed, so the file is always closed. The result is false if
  // either step failed.
  ok = std::fclose(file) == 0 && ok;
  return ok;
}

bool WriteJedFile(const std::string& path, const IspInfo& image, const Options& options,
                  std::string* p_error) {
  std::string text;
  if (!WriteJed(image, options, &text, p_error)) return false;
  // "-" selects standard output, which is flushed rather than closed so it stays usable.
  FILE* file = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    *p_error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const bool closed = file == stdout ? std::fflush(file) == 0 : std::fclose(file) == 0;
  if (!written || !closed) {
    *p_error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace jed_writer
