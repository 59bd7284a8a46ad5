// Writes a well-formed JEDEC fuse file from an image record: start of text, notes, fuse count,
// default fuse state, the rows as L fields, the feature row, USERCODE, fuse checksum, end of text
// and transmission checksum. ParserJEDFile reads it back into the same record.
#ifndef FUSEKIT_JED_WRITER_H
#define FUSEKIT_JED_WRITER_H

#include <cstdint>
#include <memory>
#include <string>

#include "fusekit.h"

namespace jed_writer {

enum class UserCodeFormat { kHex, kBinary, kAscii };
enum class FeatureRowFormat { kBinary, kHex };
// The four hexadecimal digits after the ETX: the sum of the bytes from STX to ETX, 0000 ("not
// computed"), or none at all.
enum class TransmissionChecksum { kComputed, kZero, kNone };

struct Options {
  UserCodeFormat usercode_format = UserCodeFormat::kHex;
  // Binary: "E" and 64 bits on the first line, the 16 FEABITS bits and '*' on the second.
  // Hex: "EH" on the first line, four hex digits and '*' on the second.
  FeatureRowFormat feature_row_format = FeatureRowFormat::kBinary;
  bool crlf = false;
  // Rows 0 to row_count - 1 are listed; the fuse checksum takes the others at the default state.
  uint32_t row_count = ISP_ROW_COUNT;
  // Whether the F field (the image's default fuse state) and the C field are written.
  bool default_fuse_state_field = true;
  bool fuse_checksum_field = true;
  TransmissionChecksum transmission_checksum = TransmissionChecksum::kComputed;
};

// A pseudo-random image from `seed`: every row, FEABITS and USERCODE; default fuse state 0 and the
// fuse count of the whole record. No row is blank and no two rows are alike (the first two bytes
// of row r hold r, with the top bit set), so that a row programmed in the wrong place, or not at
// all, cannot pass verification. The one image generator of the writer, the tests and the
// benchmarks.
void FillSampleImage(uint32_t seed, IspInfo* p_image);

// The same in a record of its own.
std::unique_ptr<IspInfo> SampleImage(uint32_t seed);

// The JEDEC fuse checksum over every row of the record, rows from `row_count` on at the image's
// default fuse state: what fuseupdate computes for the image as it would be programmed.
uint16_t FuseChecksum(const IspInfo& image, uint32_t row_count);

// Whether `usercode` can be written in the ASCII form: four printable characters, none of them '*'.
bool IsAsciiWritable(uint32_t usercode);

// The fuse file's text. Fails (false, *p_error set) for an ASCII USERCODE that cannot be written
// or a row count beyond the record.
bool WriteJed(const IspInfo& image, const Options& options, std::string* p_text,
              std::string* p_error);

// Writes the image as raw bytes, the layout the simulator's state file tool compares a device
// with: rows 0 to 3837 (16 bytes each), then USERCODE least significant byte first. Returns
// whether it was written; errno tells why not.
bool WriteRawImage(const std::string& path, const IspInfo& image);

// Writes the text to `path`. Fails on the reasons above and on I/O errors.
bool WriteJedFile(const std::string& path, const IspInfo& image, const Options& options,
                  std::string* p_error);

}  // namespace jed_writer

#endif
