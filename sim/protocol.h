// The device's geometry and its I2C command protocol: opcodes, status register bits, the busy
// byte, and what a transfer that the device does not take returns.
#ifndef FUSEKIT_SIM_PROTOCOL_H
#define FUSEKIT_SIM_PROTOCOL_H

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

namespace sim {

constexpr int kRowSize = 16;
constexpr int kCfRowCount = 3198;
constexpr int kUfmRowCount = 640;
constexpr int kRowCount = kCfRowCount + kUfmRowCount;  // rows 0..3837; UFM row u is row 3198 + u
constexpr uint32_t kDefaultDeviceId = 0x012BB043;
constexpr uint8_t kDefaultSlaveAddress = 0x40;

using Row = std::array<uint8_t, kRowSize>;

// Whether a row is erased: every byte 00.
inline bool IsBlank(const Row& row) {
  return std::all_of(row.begin(), row.end(), [](uint8_t byte) { return byte == 0; });
}

// Command opcodes: the first byte of every command.
namespace opcode {
constexpr uint8_t kReadDeviceId = 0xE0;           // E0 00 00 00, answers 4 bytes
constexpr uint8_t kReadBusy = 0xF0;               // F0 00 00 00, answers 1 byte
constexpr uint8_t kReadStatus = 0x3C;             // 3C 00 00 00, answers 4 bytes
constexpr uint8_t kEnableTransparent = 0x74;      // 74 08 00
constexpr uint8_t kReadFeabits = 0xFB;            // FB 00 00 00, answers 2 bytes
constexpr uint8_t kErase = 0x0E;                  // 0E 0C 00 00
constexpr uint8_t kResetCfAddress = 0x46;         // 46 00 00 00
constexpr uint8_t kProgramPage = 0x70;            // 70 00 00 00 + 16 bytes
constexpr uint8_t kProgramUsercode = 0xC2;        // C2 00 00 00 + 4 bytes
constexpr uint8_t kRefresh = 0x79;                // 79 00 00
constexpr uint8_t kReadUsercode = 0xC0;           // C0 00 00 00, answers 4 bytes
constexpr uint8_t kReadPage = 0x73;               // 73 00 00 01, answers 16 bytes
constexpr uint8_t kBypass = 0xFF;                 // FF FF FF FF
constexpr uint8_t kResetUfmAddress = 0x47;        // 47 00 00 00
constexpr uint8_t kProgramDone = 0x5E;            // 5E 00 00 00
constexpr uint8_t kDisableInterface = 0x26;       // 26 00 00
}  // namespace opcode

// Status register bits, as masks of the host-order value.
namespace status {
constexpr uint32_t kKeyProtection = 0x00000020;
constexpr uint32_t kOtp = 0x00000040;
constexpr uint32_t kOtpHigh = 0x00020000;
constexpr uint32_t kDone = 0x00000100;
constexpr uint32_t kBusy = 0x00001000;
constexpr uint32_t kFail = 0x00002000;
constexpr uint32_t kRefreshErrorField = 0x03800000;
constexpr uint32_t kRefreshError = 0x00800000;  // what a failed refresh sets within the field
}  // namespace status

// The busy byte (F0) while the device is busy.
constexpr uint8_t kBusyByteFlag = 0x80;

// A transfer the device does not acknowledge: unknown command, wrong operands, length or kind.
constexpr int kRefusedCode = -EIO;
// A transfer to another slave address (nobody acknowledges), or with no device attached.
constexpr int kNoDeviceCode = -ENXIO;
// A transfer on another bus than the configured one.
constexpr int kNoBusCode = -ENOENT;
// Every transfer once the simulator has been misconfigured.
constexpr int kMisconfiguredCode = -EIO;

}  // namespace sim

#endif
