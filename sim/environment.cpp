// Configuration of the simulated device from FUSEKIT_SIM_* environment variables (drop-in use).
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "environment.h"
#include "number_text.h"

namespace sim {
namespace {

constexpr char kPrefix[] = "FUSEKIT_SIM_";

// "N" polls, "forever", "Nus" or "Nms".
bool ParseBusy(const std::string& text, BusyTime* busy) {
  // Checks "forever" first, then a "us" or "ms" suffix, then a plain poll count. The suffix branch
  // needs at least one character before the unit, so "ms" alone falls through to the plain parse
  // and is rejected. "2ms" gives microseconds 2000 with polls 0, and "300us" gives 300. Capping
  // the number at INT64_MAX / 1000 keeps the ms-to-µs product within range.
  int64_t value;
  if (text == "forever") {
    *busy = BusyTime{kForever, 0};
    return true;
  }
  for (const char* unit : {"us", "ms"}) {
    const size_t length = std::strlen(unit);
    if (text.size() > length && text.compare(text.size() - length, length, unit) == 0) {
      if (!ParseInteger(text.substr(0, text.size() - length), 0, INT64_MAX / 1000, &value)) {
        return false;
      }
      *busy = BusyTime{0, static_cast<uint64_t>(value) * (unit[0] == 'm' ? 1000u : 1u)};
      return true;
    }
  }
  // A written count stops at kForever - 1, so a number can never be mistaken for the forever
  // marker.
  if (!ParseInteger(text, 0, kForever - 1, &value)) return false;
  *busy = BusyTime{static_cast<uint32_t>(value), 0};
  return true;
}

std::string DirectoryOf(const std::string& path) {
  // "state.bin" gives ".", "/state" gives "/", and "/tmp/a/state" gives "/tmp/a".
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Applies one variable; returns false with a message in `error`.
bool Apply(const std::string& name, const std::string& value, Config* config, Faults* faults,
           EnvironmentSettings* settings, std::string* error) {
  // Names are matched one after another, and anything with the prefix that no branch knows is an
  // error. The `malformed` lambda always returns false, so `ParseFlag(...) || malformed(...)`
  // yields false with the message set.
  int64_t number;
  const auto malformed = [&](const char* expected) {
    *error = name + "=" + value + ": malformed value (expected " + expected + ")";
    return false;
  };
  if (name == "FUSEKIT_SIM_STATE") {
    if (value.empty()) return malformed("a file path");
    settings->state_path = value;
    return true;
  }
  if (name == "FUSEKIT_SIM_TRANSCRIPT" || name == "FUSEKIT_SIM_REPORT") {
    if (value.empty()) return malformed("a file path or -");
    (name == "FUSEKIT_SIM_REPORT" ? settings->report_path : settings->transcript_path) = value;
    // Only the transcript variable turns recording on. The report variable sets its path alone.
    if (name == "FUSEKIT_SIM_TRANSCRIPT") config->record_transcript = true;
    return true;
  }
  if (name == "FUSEKIT_SIM_DEVICE_ID") {
    if (!ParseInteger(value, 0, UINT32_MAX, &number)) return malformed("a 32-bit number");
    config->device_id = static_cast<uint32_t>(number);
    return true;
  }
  if (name == "FUSEKIT_SIM_FEABITS") {
    if (!ParseInteger(value, 0, UINT16_MAX, &number)) return malformed("a 16-bit number");
    config->feabits = static_cast<uint16_t>(number);
    return true;
  }
  if (name == "FUSEKIT_SIM_KEY_PROTECTION") {
    return ParseFlag(value, &config->key_protection) || malformed("0 or 1");
  }
  if (name == "FUSEKIT_SIM_OTP") return ParseFlag(value, &config->otp) || malformed("0 or 1");
  if (name == "FUSEKIT_SIM_BUS") {
    if (value.empty()) return malformed("a device path or any");
    // "any" is stored as the empty path, which the device treats as any bus.
    config->device_path = value == "any" ? "" : value;
    return true;
  }
  if (name == "FUSEKIT_SIM_ADDRESS") {
    if (value == "any") {
      // A negative address means any address.
      config->slave_address = -1;
      return true;
    }
    if (!ParseInteger(value, 0, 0xFF, &number)) return malformed("an address 0 to 0xFF or any");
    config->slave_address = static_cast<int>(number);
    return true;
  }
  if (name == "FUSEKIT_SIM_BUS_HZ") {
    if (!ParseInteger(value, 1, 10000000, &number)) return malformed("a bus clock in Hz");
    config->bus_hz = static_cast<uint32_t>(number);
    return true;
  }
  // Member pointers let the six busy variables share one parse path. A new busy period needs only
  // a row in the table below.
  struct BusyVariable {
    const char* name;
    BusyTime Config::*field;
  };
  static const BusyVariable kBusyVariables[] = {
      {"FUSEKIT_SIM_BUSY_ERASE", &Config::erase_busy},
      {"FUSEKIT_SIM_BUSY_ROW", &Config::row_busy},
      {"FUSEKIT_SIM_BUSY_USERCODE", &Config::usercode_busy},
      {"FUSEKIT_SIM_BUSY_DONE", &Config::done_busy},
      {"FUSEKIT_SIM_BUSY_TRANSPARENT", &Config::transparent_busy},
      {"FUSEKIT_SIM_BUSY_REFRESH", &Config::refresh_busy},
  };
  for (const BusyVariable& variable : kBusyVariables) {
    if (name == variable.name) {
      return ParseBusy(value, &(config->*variable.field)) ||
             malformed("a poll count, forever, or a time such as 300us or 2ms");
    }
  }
  if (name == "FUSEKIT_SIM_FAULTS") {
    std::string fault_error;
    // ParseFaults starts from the faults already gathered, so several FUSEKIT_SIM_FAULTS items add
    // up. On failure its message gets the variable name in front.
    if (ParseFaults(value, faults, &fault_error)) return true;
    *error = name + ": " + fault_error;
    return false;
  }
  *error = "unknown setting " + name;
  return false;
}

// Locks the state file for this process and loads it when it exists (a fresh device when it
// does not, as long as it can be created).
bool PrepareStateFile(const std::string& path, StateLock* lock, State* state, std::string* error) {
  // Any stat error other than a missing file, or a path that is not a regular file, fails at once.
  // For a missing file, the directory must be writable and searchable so the first save can create
  // it.
  struct stat info {};
  const bool exists = stat(path.c_str(), &info) == 0;
  if (!exists && errno != ENOENT) {
    *error = "state file " + path + ": " + std::strerror(errno);
    return false;
  }
  if (exists && !S_ISREG(info.st_mode)) {
    *error = "state file " + path + ": not a regular file";
    return false;
  }
  if (!exists) {
    const std::string directory = DirectoryOf(path);
    if (access(directory.c_str(), W_OK | X_OK) != 0) {
      *error = "state file " + path + ": cannot be created in " + directory + ": " +
               std::strerror(errno);
      return false;
    }
  }
  // The lock is taken before LoadState, so the load happens while it is held.
  if (!lock->Acquire(path, true, error)) return false;
  // A fresh device; the file appears when the state is first saved.
  return !exists || LoadState(path, state, error);
}

}  // namespace

bool ParseEnvironment(const char* const* environment, Config* config, Faults* faults,
                      EnvironmentSettings* settings, std::string* error) {
  // A null environment is accepted and yields no settings. Entries are applied in order, so a
  // later duplicate name overrides an earlier one. The first bad entry stops the scan.
  for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, kPrefix, sizeof(kPrefix) - 1) != 0) continue;
    const char* equals = std::strchr(*entry, '=');
    // An entry without '=' gets an empty value, which most settings reject as malformed.
    const std::string name = equals ? std::string(*entry, equals) : std::string(*entry);
    const std::string value = equals ? std::string(equals + 1) : std::string();
    if (!Apply(name, value, config, faults, settings, error)) return false;
  }
  return true;
}

bool ConfigureFromEnvironment(Device* device, const char* const* environment,
                              EnvironmentSettings* settings) {
  // Everything is built on copies, so the device is changed only after parsing and state loading
  // have both succeeded. Without a state file, the copied state is written back unchanged.
  Config config = device->config();
  Faults faults = device->faults();
  EnvironmentSettings wanted;
  std::string error;
  bool ok = ParseEnvironment(environment, &config, &faults, &wanted, &error);
  State state = device->state();
  if (ok && !wanted.state_path.empty()) {
    ok = PrepareStateFile(wanted.state_path, &wanted.state_lock, &state, &error);
  }
  if (!ok) {
    device->Misconfigure(error + "; every transfer will fail");
    return false;
  }
  device->config() = config;
  device->faults() = faults;
  device->state() = state;
  // An empty state path turns write-through off. Moving `wanted` hands the held lock on to the
  // caller.
  device->WriteThrough(wanted.state_path);
  *settings = std::move(wanted);
  return true;
}

}  // namespace sim
