// The USB-to-I2C adapter that the Linux i2c-tiny-usb driver talks to, as vendor control requests
// on endpoint 0, with the simulated device as the only slave on its bus (README.md beside this
// file). Independent of the USB transport: the program feeds it the requests that arrive.
#ifndef FUSEKIT_SIM_USB_I2C_ADAPTER_H
#define FUSEKIT_SIM_USB_I2C_ADAPTER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/session.h"

namespace usb_i2c {

// The adapter's vendor requests (bRequest) and what they carry.
enum Request : uint8_t {
  kEcho = 0,           // IN 2 bytes: wValue back
  kGetFunctionality = 1,  // IN 4 bytes, little-endian I2C_FUNC_* bits
  kSetDelay = 2,       // OUT, no data: the bit delay in microseconds (wValue)
  kGetStatus = 3,      // IN 1 byte: the last message's address acknowledged or not
  kIo = 4,             // one I2C message: wValue its flags, wIndex its address, data its bytes
};
constexpr uint8_t kIoBegin = 1;  // added to kIo: the message starts with a start condition
constexpr uint8_t kIoEnd = 2;    // added to kIo: a stop condition follows it
constexpr uint8_t kStatusAck = 1;
constexpr uint8_t kStatusNak = 2;
constexpr uint16_t kMessageRead = 0x0001;  // I2C_M_RD in wValue
// I2C_FUNC_I2C with the SMBus calls that the kernel emulates on top of it.
constexpr uint32_t kFunctionality = 0x0eff0009;

// What answers a request: a stall (the driver's transfer fails with EIO), or success with the
// data stage of an IN request.
struct Reply {
  bool stall = false;
  std::vector<uint8_t> data;
};

class Adapter {
 public:
  // The simulated device is configured from the FUSEKIT_SIM_* entries of `environment`, like
  // the drop-in library (scenario 0). A one-byte write of K to `control_address` (a negative
  // value: none) ends the current scenario (state, transcript and report written) and starts
  // scenario K, configured from the NAME=VALUE lines of scenario_files[K - 1].
  Adapter(const char* const* environment, std::vector<std::string> scenario_files,
          int control_address);

  // One vendor control request; `in` for device-to-host. `data`/`length` is the OUT data stage,
  // or for IN the length asked (data unused).
  Reply Handle(uint8_t request, uint16_t value, uint16_t index, bool in, const uint8_t* data,
               int length);

  // Ends the current scenario: its files are written.
  void Finish();

  sim::Session& session() { return *session_; }
  int scenario() const { return scenario_; }

 private:
  Reply Message(bool begin, bool end, bool read, uint8_t address, const uint8_t* data,
                int length);
  Reply Control(bool begin, bool end, bool read, const uint8_t* data, int length);
  void Start(const std::vector<std::string>& settings);
  // Maps a device result to the bus: acknowledged, not acknowledged, or a failed request.
  Reply Conclude(int result, std::vector<uint8_t> answer, int read_length);
  bool Answers(uint8_t address) const;

  std::vector<std::string> scenario_files_;
  int control_address_;
  std::unique_ptr<sim::Session> session_;
  int scenario_ = 0;
  uint8_t status_ = 0;
  bool pending_ = false;  // a write that a repeated start will follow
  uint8_t pending_address_ = 0;
  std::vector<uint8_t> pending_data_;
};

// Reads the NAME=VALUE lines of a settings file (blank lines and lines starting with # are
// skipped). False with the reason in `error`.
bool ReadSettings(const std::string& path, std::vector<std::string>* settings,
                  std::string* error);

}  // namespace usb_i2c

#endif
