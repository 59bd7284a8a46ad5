// fusekit-make-jed: writes a sample JEDEC fuse file, its rows drawn from a seed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "image_rows.h"
#include "jed_writer.h"

namespace {

const char kUsage[] =
    "usage: fusekit-make-jed [options] OUTPUT\n"
    "Writes a JEDEC fuse file for the CPLD (OUTPUT '-' for standard output); its rows are\n"
    "pseudo-random bits drawn from the seed.\n"
    "  --seed N                     seed of the rows, FEABITS and USERCODE (default 1)\n"
    "  --feabits V                  FEABITS value, 16 bits (default: from the seed)\n"
    "  --usercode V                 USERCODE value, 32 bits (default: from the seed)\n"
    "  --usercode-format hex|binary|ascii   form of the U field (default hex)\n"
    "  --feature-row-format binary|hex      form of the E field (default binary)\n"
    "  --rows N                     list rows 0 to N-1 only (default all 3838)\n"
    "  --default-fuse-state 0|1|none  the F field, or none (default 0); rows not listed take\n"
    "                               this state in the image and the fuse checksum\n"
    "  --no-fuse-checksum           no C field\n"
    "  --transmission-checksum computed|0000|none   the digits after the ETX (default computed)\n"
    "  --crlf                       CR LF line ends\n"
    "  --image PATH                 also write the image as raw bytes: rows 0 to 3837 (16 bytes\n"
    "                               each), then USERCODE least significant byte first\n"
    "Numbers may be decimal, 0x-prefixed hexadecimal or 0-prefixed octal.\n";

// Base 0 lets strtoull accept 0x hexadecimal and 0-prefixed octal as well as decimal. "0x10" gives
// 16. "08" fails because parsing stops at '8', which leaves characters after the number. A leading
// '-' is refused because strtoull would turn it into a huge value. Out-of-range input sets errno.
bool ParseNumber(const char* text, unsigned long long limit, unsigned long long* p_value) {
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0' || value > limit) return false;
  *p_value = value;
  return true;
}

// The named values of the options that take one.
template <typename Value>
using Choices = std::initializer_list<std::pair<const char*, Value>>;
// Names are matched exactly and case-sensitively. The first entry that matches wins.
const Choices<jed_writer::TransmissionChecksum> kTransmissionChecksums = {
    {"computed", jed_writer::TransmissionChecksum::kComputed},
    {"0000", jed_writer::TransmissionChecksum::kZero},
    {"none", jed_writer::TransmissionChecksum::kNone}};
const Choices<jed_writer::UserCodeFormat> kUserCodeFormats = {
    {"hex", jed_writer::UserCodeFormat::kHex},
    {"binary", jed_writer::UserCodeFormat::kBinary},
    {"ascii", jed_writer::UserCodeFormat::kAscii}};
const Choices<jed_writer::FeatureRowFormat> kFeatureRowFormats = {
    {"binary", jed_writer::FeatureRowFormat::kBinary},
    {"hex", jed_writer::FeatureRowFormat::kHex}};

// One of the named values of an option; false when `value` names none of them.
template <typename Value>
bool ParseChoice(const char* value, Choices<Value> choices, Value* p_chosen) {
  for (const auto& choice : choices) {
    if (value != nullptr && std::strcmp(value, choice.first) == 0) {
      *p_chosen = choice.second;
      return true;
    }
  }
  return false;
}

// Usage errors exit 2, apart from the 1 used when writing the output fails.
int Fail(const std::string& message) {
  std::fprintf(stderr, "fusekit-make-jed: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long seed = 1;
  bool has_feabits = false, has_usercode = false;
  unsigned long long feabits = 0, usercode = 0, rows = ISP_ROW_COUNT, default_fuse_state = 0;
  jed_writer::Options options;
  const char* output = nullptr;
  const char* image_path = nullptr;

  // Options that take a value fall through to the ++i at the end of the loop, which skips their
  // value. Flags and OUTPUT use continue instead, so the next argument is read normally.
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    // --help is answered wherever it appears, but only if no earlier argument has already failed.
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (argument == "--crlf") {
      options.crlf = true;
      continue;
    } else if (argument == "--image") {
      if (value == nullptr) return Fail("--image needs a PATH");
      image_path = value;
    } else if (argument == "--seed") {
      if (!ParseNumber(value, UINT32_MAX, &seed)) return Fail("bad --seed");
    } else if (argument == "--feabits") {
      if (!ParseNumber(value, UINT16_MAX, &feabits)) return Fail("bad --feabits");
      has_feabits = true;
    } else if (argument == "--usercode") {
      if (!ParseNumber(value, UINT32_MAX, &usercode)) return Fail("bad --usercode");
      has_usercode = true;
    } else if (argument == "--rows") {
      if (!ParseNumber(value, ISP_ROW_COUNT, &rows)) return Fail("bad --rows");
    } else if (argument == "--default-fuse-state") {
      // "none" drops the F field only. default_fuse_state stays 0, so unlisted rows and the
      // checksum still take state 0.
      if (value != nullptr && std::string(value) == "none") {
        options.default_fuse_state_field = false;
      } else if (!ParseNumber(value, 1, &default_fuse_state)) {
        return Fail("bad --default-fuse-state");
      }
    } else if (argument == "--no-fuse-checksum") {
      options.fuse_checksum_field = false;
      continue;
    } else if (argument == "--transmission-checksum") {
      if (!ParseChoice(value, kTransmissionChecksums, &options.transmission_checksum)) {
        return Fail("bad --transmission-checksum");
      }
    } else if (argument == "--usercode-format") {
      if (!ParseChoice(value, kUserCodeFormats, &options.usercode_format)) {
        return Fail("bad --usercode-format");
      }
    } else if (argument == "--feature-row-format") {
      if (!ParseChoice(value, kFeatureRowFormats, &options.feature_row_format)) {
        return Fail("bad --feature-row-format");
      }
    } else if (argument.size() > 1 && argument[0] == '-') {
      return Fail("unknown option " + argument);
    } else {
      if (output != nullptr) return Fail("more than one OUTPUT");
      output = argv[i];
      continue;
    }
    ++i;  // the option's value
  }
  if (output == nullptr) return Fail("no OUTPUT");

  // Static storage keeps the large record off the stack.
  static IspInfo image;
  jed_writer::FillSampleImage(static_cast<uint32_t>(seed), &image);
  // The overrides are applied after the fill, so every other seed-derived value stays the same as
  // with the seed alone.
  if (has_feabits) image.feabits = static_cast<uint16_t>(feabits);
  if (has_usercode) image.usercode = static_cast<uint32_t>(usercode);
  image.default_fuse_state = static_cast<int32_t>(default_fuse_state);
  options.row_count = static_cast<uint32_t>(rows);
  // The raw image holds what a device programmed from the file holds: the rows not listed at
  // the default state.
  for (uint32_t row = options.row_count; row < ISP_ROW_COUNT; ++row) {
    std::memset(fusekit::ImageRow(&image, row), default_fuse_state != 0 ? 0xFF : 0x00, ISP_ROW_SIZE);
  }

  std::string error;
  // The raw image is written only after the fuse file succeeds. A failed fuse file therefore
  // leaves no raw image behind.
  if (!jed_writer::WriteJedFile(output, image, options, &error)) {
    std::fprintf(stderr, "fusekit-make-jed: %s\n", error.c_str());
    return 1;
  }
  // On failure errno still holds the reason from the failing fopen, fwrite or fclose, and it is
  // printed.
  if (image_path != nullptr && !jed_writer::WriteRawImage(image_path, image)) {
    std::fprintf(stderr, "fusekit-make-jed: cannot write %s: %s\n", image_path,
                 std::strerror(errno));
    return 1;
  }
  return 0;
}
