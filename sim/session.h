// One simulated device configured from FUSEKIT_SIM_* settings, with what its host process does
// around it: the state file loaded at the start, saved after the commands that change it for good
// (erase, USERCODE, DONE, disable, refresh) and at the end; the transcript and the report written
// at the end. The drop-in library and the USB-to-I2C adapter both drive the device through it.
#ifndef FUSEKIT_SIM_SESSION_H
#define FUSEKIT_SIM_SESSION_H

#include <cstdint>
#include <string>

#include "device.h"
#include "environment.h"

namespace sim {

class Session {
 public:
  // Configures the device from the FUSEKIT_SIM_* entries of `environment` (null-terminated
  // "NAME=VALUE" strings, like environ). A problem is reported once on standard error and leaves
  // the device misconfigured: every transfer then fails and nothing is written at the end.
  explicit Session(const char* const* environment);
  ~Session();  // Finish()
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Device& device() { return device_; }
  const EnvironmentSettings& settings() const { return settings_; }
  bool configured() const { return configured_; }

  // Puts the device out of order with `message` (Device::Misconfigure); nothing is written at
  // the end. For settings that a host of the device cannot honour.
  void Refuse(const std::string& message);

  // Records a finished transfer: the state file is saved after a milestone command.
  void After(const uint8_t* write_data, int write_length, int result);

  // Saves the state when it changed, writes the transcript and the report as asked, and releases
  // the state file. Once; later calls do nothing.
  void Finish();

 private:
  void SaveState();

  Device device_;
  EnvironmentSettings settings_;
  bool configured_ = false;
  bool dirty_ = false;
  bool finished_ = false;
  bool save_failure_reported_ = false;
};

}  // namespace sim

#endif
