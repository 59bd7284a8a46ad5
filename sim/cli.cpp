// fusekit-sim: creates and inspects the simulated device's state files.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "environment.h"
#include "image_compare.h"
#include "number_text.h"
#include "state_file.h"

namespace {

// Bytes of a raw image without USERCODE: every CF row, then every UFM row, 3838 rows of 16 bytes,
// which the usage gives as 61408.
constexpr size_t kImageRowBytes = static_cast<size_t>(sim::kRowCount) * sim::kRowSize;

// Exit statuses.
constexpr int kMatch = 0;
constexpr int kMismatch = 1;
// Returned for bad arguments, unreadable files and failed loads or saves, so that a script can
// tell an error from a mismatch; the other commands use kMatch for success.
constexpr int kError = 2;

const char kUsage[] =
    "usage: fusekit-sim COMMAND STATE [ARGUMENTS]\n"
    "  init STATE [IMAGE]        create a state file: a blank device, or one that holds IMAGE\n"
    "                            with DONE programmed, as after a good update\n"
    "  dump STATE                registers and a summary of the flash\n"
    "  hash STATE [--rows]       CRC-32 of CF, UFM and USERCODE; --rows: of every non-blank row\n"
    "  rows STATE FIRST [COUNT]  rows in hex, numbered 0..3837 (CF, then UFM from 3198)\n"
    "  compare STATE IMAGE       exit 0 when the device holds IMAGE and DONE is programmed,\n"
    "                            1 when it does not, 2 on error\n"
    "  compare-rows STATE ROW=HEX...  exit 0 when each row holds its 32 hex digits, else 1\n"
    "  export STATE IMAGE        write the device's rows and USERCODE as a raw image\n"
    "  check NAME=VALUE...       check drop-in settings (FUSEKIT_SIM_FAULTS=..., ...) with the\n"
    "                            drop-in library's own parser: exit 0 when all are valid, else 2\n"
    "IMAGE is a raw image: 3838 rows of 16 bytes (61408 bytes: CF rows 0..3197, then UFM rows\n"
    "0..639), optionally followed by the 4 USERCODE bytes least significant first (61412 bytes).\n";

// Prints the message on standard error with the program's prefix and gives the error status, so
// that callers can write return Fail(...).
int Fail(const std::string& message) {
  std::fprintf(stderr, "fusekit-sim: %s\n", message.c_str());
  return kError;
}

// Reads the whole file and accepts only the two sizes that the usage allows; on failure *error
// holds the reason.
bool ReadImage(const std::string& path, std::vector<uint8_t>* image, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot open image " + path + ": " + std::strerror(errno);
    return false;
  }
  image->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (image->size() != kImageRowBytes && image->size() != kImageRowBytes + 4) {
    *error = "image " + path + " has " + std::to_string(image->size()) + " bytes; expected " +
             std::to_string(kImageRowBytes) + " or " + std::to_string(kImageRowBytes + 4);
    return false;
  }
  return true;
}

// Builds a state in memory and saves it under the lock that main has taken. Without an image the
// state stays as sim::State starts; with one, the rows are filled in RowOf order and DONE, both
// fuse and flag, is set as after a good update.
int Init(const std::string& state_path, const std::vector<std::string>& arguments) {
  if (arguments.size() > 1) return Fail("init takes at most one image");
  // Static storage keeps the state, whose flash rows alone take 61408 bytes, off the stack.
  static sim::State state;
  if (arguments.size() == 1) {
    std::vector<uint8_t> image;
    std::string error;
    if (!ReadImage(arguments[0], &image, &error)) return Fail(error);
    // Row r is the r-th 16-byte slice of the image: row 3198, the first UFM row, starts at byte
    // 51168.
    for (int r = 0; r < sim::kRowCount; ++r) {
      std::memcpy(sim::RowOf(state, r).data(), &image[r * sim::kRowSize],
                  sim::kRowSize);
    }
    // USERCODE is copied only from a 61412-byte image; otherwise it keeps the starting state's
    // value.
    if (image.size() > kImageRowBytes) {
      std::memcpy(state.usercode.data(), &image[kImageRowBytes], 4);
    }
    state.done_fuse = true;
    state.done = true;
  }
  std::string error;
  if (!sim::SaveState(state, state_path, &error)) return Fail(error);
  return kMatch;
}

int Dump(const sim::State& state) {
  int cf_used = 0, ufm_used = 0;
  for (const sim::Row& row : state.cf) cf_used += sim::IsBlank(row) ? 0 : 1;
  for (const sim::Row& row : state.ufm) ufm_used += sim::IsBlank(row) ? 0 : 1;
  // The bytes are stored least significant first, so 78 56 34 12 prints as the value 0x12345678;
  // byte 3 is made unsigned before the 24-bit shift so that a byte of 0x80 or more does not
  // overflow int.
  std::printf("usercode bytes     %s (as a value 0x%08X)\n",
              sim::HexText(state.usercode.data(), 4).c_str(),
              static_cast<unsigned>(state.usercode[0] | state.usercode[1] << 8 |
                                    state.usercode[2] << 16 |
                                    static_cast<unsigned>(state.usercode[3]) << 24));
  std::printf("done fuse          %d\n", state.done_fuse);
  std::printf("done flag          %d\n", state.done);
  std::printf("transparent mode   %d\n", state.transparent);
  std::printf("fail flag          %d\n", state.fail);
  std::printf("refresh error      %d\n", state.refresh_error);
  std::printf("refresh attempts   %llu\n", static_cast<unsigned long long>(state.refresh_attempts));
  std::printf("row area           %s\n", state.area == sim::Area::kCf ? "CF" : "UFM");
  std::printf("CF pointer         %u\n", state.cf_pointer);
  std::printf("UFM pointer        %u\n", state.ufm_pointer);
  std::printf("CF rows in use     %d of %d\n", cf_used, sim::kCfRowCount);
  std::printf("UFM rows in use    %d of %d\n", ufm_used, sim::kUfmRowCount);
  return kMatch;
}

int Hash(const sim::State& state, const std::vector<std::string>& arguments) {
  const bool rows = arguments.size() == 1 && arguments[0] == "--rows";
  if (!arguments.empty() && !rows) return Fail("hash takes only --rows");
  // Each CRC covers a whole area as one block, which relies on the rows of state.cf and state.ufm
  // lying back to back; blank rows count here, unlike with --rows.
  std::printf("cf       %08X\n", sim::Crc32(state.cf[0].data(), sizeof(state.cf)));
  std::printf("ufm      %08X\n", sim::Crc32(state.ufm[0].data(), sizeof(state.ufm)));
  std::printf("usercode %08X\n", sim::Crc32(state.usercode.data(), 4));
  if (rows) {
    for (int r = 0; r < sim::kRowCount; ++r) {
      const sim::Row& row = sim::RowOf(state, r);
      if (!sim::IsBlank(row)) std::printf("row %4d %08X\n", r, sim::Crc32(row.data(), row.size()));
    }
  }
  return kMatch;
}

int Rows(const sim::State& state, const std::vector<std::string>& arguments) {
  int64_t first, count = 1;
  // FIRST must be 0 to 3837 and COUNT 1 to the rows left, so FIRST 3830 allows COUNT up to 8; the
  // || order parses FIRST before it is used as the bound for COUNT.
  if (arguments.empty() || arguments.size() > 2 ||
      !sim::ParseInteger(arguments[0], 0, sim::kRowCount - 1, &first) ||
      (arguments.size() == 2 &&
       !sim::ParseInteger(arguments[1], 1, sim::kRowCount - first, &count))) {
    return Fail("rows takes FIRST (0 to 3837) and an optional COUNT that stays within the rows");
  }
  for (int64_t r = first; r < first + count; ++r) {
    const int row = static_cast<int>(r);
    // Rows below kCfRowCount are CF rows; the label is padded to three characters so that the hex
    // columns line up.
    std::printf("%4d %s %s\n", row, row < sim::kCfRowCount ? "cf " : "ufm",
                sim::HexText(sim::RowOf(state, row).data(), sim::kRowSize).c_str());
  }
  return kMatch;
}

int Compare(const sim::State& state, const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) return Fail("compare takes one image");
  std::vector<uint8_t> image;
  std::string error;
  if (!ReadImage(arguments[0], &image, &error)) return Fail(error);
  // The USERCODE pointer is null when the image stops after its rows.
  const sim::Comparison result = sim::Compare(
      state, image.data(), image.size() > kImageRowBytes ? &image[kImageRowBytes] : nullptr);
  if (result.Matches()) {
    std::printf("match\n");
    return kMatch;
  }
  std::printf("mismatch:");
  if (result.mismatched_rows > 0) {
    std::printf(" %d rows differ (first CF row %d, first UFM row %d);", result.mismatched_rows,
                result.first_cf_mismatch, result.first_ufm_mismatch);
  }
  if (!result.usercode_matches) std::printf(" USERCODE differs;");
  if (!result.done) std::printf(" DONE not programmed;");
  std::printf("\n");
  return kMismatch;
}

int CompareRows(const sim::State& state, const std::vector<std::string>& arguments) {
  if (arguments.empty()) return Fail("compare-rows takes ROW=HEX arguments");
  int status = kMatch;
  // Every argument is checked; a malformed one ends the command with the error status even after
  // differing rows were printed, and any differing row makes the result 1.
  for (const std::string& argument : arguments) {
    const size_t equals = argument.find('=');
    int64_t r;
    sim::Row expected{};
    if (equals == std::string::npos ||
        !sim::ParseInteger(argument.substr(0, equals), 0, sim::kRowCount - 1, &r) ||
        !sim::ParseHex(argument.substr(equals + 1), expected.data(), expected.size())) {
      return Fail("malformed row \"" + argument + "\" (expected ROW=32 hex digits)");
    }
    const sim::Row& actual = sim::RowOf(state, static_cast<int>(r));
    if (actual != expected) {
      std::printf("row %d differs: device holds %s\n", static_cast<int>(r),
                  sim::HexText(actual.data(), sim::kRowSize).c_str());
      status = kMismatch;
    }
  }
  if (status == kMatch) std::printf("match\n");
  return status;
}

int Export(const sim::State& state, const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) return Fail("export takes one image path");
  // The output always has 61412 bytes, USERCODE included, so init can read it back. A file that
  // cannot be opened leaves the stream failed, the writes then do nothing, and the check after
  // close reports it.
  std::ofstream file(arguments[0], std::ios::binary | std::ios::trunc);
  for (int r = 0; r < sim::kRowCount; ++r) {
    file.write(reinterpret_cast<const char*>(sim::RowOf(state, r).data()), sim::kRowSize);
  }
  file.write(reinterpret_cast<const char*>(state.usercode.data()), 4);
  file.close();
  if (!file) return Fail("cannot write " + arguments[0]);
  return kMatch;
}

// Checks settings as the drop-in library would read them from its environment.
int Check(char** settings) {
  // The settings are gathered as a null-terminated list in the form of environ, so
  // ParseEnvironment reads them as it would the library's environment. Anything that does not
  // start with FUSEKIT_SIM_ or lacks an '=' is an error before parsing.
  std::vector<const char*> environment;
  for (char** setting = settings; *setting != nullptr; ++setting) {
    if (std::strncmp(*setting, "FUSEKIT_SIM_", 12) != 0 || std::strchr(*setting, '=') == nullptr) {
      return Fail(std::string("not a FUSEKIT_SIM_NAME=VALUE setting: ") + *setting);
    }
    environment.push_back(*setting);
  }
  environment.push_back(nullptr);
  sim::Config config;
  sim::Faults faults;
  // The parsed values are discarded: only whether parsing succeeds matters.
  sim::EnvironmentSettings unused;
  std::string error;
  if (!sim::ParseEnvironment(environment.data(), &config, &faults, &unused, &error)) {
    return Fail(error);
  }
  return kMatch;
}

}  // namespace

int main(int argc, char** argv) {
  // With fewer than two arguments, only the usage is printed: "--help" alone prints it on standard
  // output and succeeds, and anything else prints it on standard error with the error status.
  if (argc < 3) {
    std::fputs(kUsage, argc == 2 && std::strcmp(argv[1], "--help") == 0 ? stdout : stderr);
    return argc == 2 && std::strcmp(argv[1], "--help") == 0 ? kMatch : kError;
  }
  const std::string command = argv[1];
  const std::string state_path = argv[2];
  const std::vector<std::string> arguments(argv + 3, argv + argc);
  // check takes its settings from argv[2] on, where the other commands have STATE, and is handled
  // before the lock, so it never touches a state file.
  if (command == "check") return Check(argv + 2);
  if (command != "init" && command != "dump" && command != "hash" && command != "rows" &&
      command != "compare" && command != "compare-rows" && command != "export") {
    std::fputs(kUsage, stderr);
    return kError;
  }
  // No drop-in library may load or save the state meanwhile; readers may share it.
  sim::StateLock lock;
  std::string error;
  // The second argument is true only for init, the one command that replaces the state file; the
  // others only read it.
  if (!lock.Acquire(state_path, command == "init", &error)) return Fail(error);
  if (command == "init") return Init(state_path, arguments);

  // Static storage, for the same reason as in Init.
  static sim::State state;
  if (!sim::LoadState(state_path, &state, &error)) return Fail(error);
  if (command == "dump") return arguments.empty() ? Dump(state) : Fail("dump takes no arguments");
  if (command == "hash") return Hash(state, arguments);
  if (command == "rows") return Rows(state, arguments);
  if (command == "compare") return Compare(state, arguments);
  if (command == "compare-rows") return CompareRows(state, arguments);
  // Only export remains, because every other command has returned above.
  return Export(state, arguments);
}
