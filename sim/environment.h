// The drop-in library's configuration from FUSEKIT_SIM_* environment variables (sim/README.md).
#ifndef FUSEKIT_SIM_ENVIRONMENT_H
#define FUSEKIT_SIM_ENVIRONMENT_H

#include <string>

#include "device.h"
#include "state_file.h"

namespace sim {

// What the environment asks of the drop-in library besides the device's own settings.
struct EnvironmentSettings {
  std::string state_path;       // FUSEKIT_SIM_STATE: loaded at start, saved as it changes
  std::string transcript_path;  // FUSEKIT_SIM_TRANSCRIPT: transcript written at exit ("-": stderr)
  std::string report_path;      // FUSEKIT_SIM_REPORT: counters and timing at exit ("-": stderr)
  StateLock state_lock;         // held while the drop-in may load and save the state file
};

// Applies the FUSEKIT_SIM_* entries of `environment` (null-terminated "NAME=VALUE", like environ)
// to the device, and locks the state file and loads it if it exists. On any problem it calls
// Misconfigure and returns false; the device's configuration, faults and state stay as they were.
bool ConfigureFromEnvironment(Device* device, const char* const* environment,
                              EnvironmentSettings* settings);

// Applies the FUSEKIT_SIM_* entries of `environment` to `config`, `faults` and `settings` alone,
// without a device and without reading the state file. Returns false with the first problem in
// `error`.
bool ParseEnvironment(const char* const* environment, Config* config, Faults* faults,
                      EnvironmentSettings* settings, std::string* error);

}  // namespace sim

#endif
