// Drop-in libboardi2c.so.1: the platform's three I2C calls answered by one simulated device that
// is configured from FUSEKIT_SIM_* variables on the first call (sim::Session). The device's state
// goes to the state file after the commands that change it for good and when the process exits,
// so the next run finds what this one left.
#include "board_i2c.h"
#include "session.h"

extern char** environ;

namespace {

sim::Session& Instance() {
  static sim::Session session(environ);
  return session;
}

}  // namespace

extern "C" {

int i2c_master_write(const char* device, uint8_t address, const uint8_t* data, int length) {
  sim::Session& session = Instance();
  const int result = session.device().Write(device, address, data, length);
  session.After(data, length, result);
  return result;
}

int i2c_master_read(const char* device, uint8_t address, uint8_t* data, int length) {
  sim::Session& session = Instance();
  const int result = session.device().Read(device, address, data, length);
  session.After(nullptr, 0, result);
  return result;
}

int i2c_writeread(const char* device, uint8_t address, const uint8_t* write_data,
                  uint8_t* read_data, int write_length, int read_length) {
  sim::Session& session = Instance();
  const int result = session.device().WriteRead(device, address, write_data, read_data,
                                                write_length, read_length);
  session.After(write_data, write_length, result);
  return result;
}

}
