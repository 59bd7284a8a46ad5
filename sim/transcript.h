// What the simulated device saw: a transcript of the transfers and counters, and their text.
#ifndef FUSEKIT_SIM_TRANSCRIPT_H
#define FUSEKIT_SIM_TRANSCRIPT_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class Device;

// The platform call that made a transfer: i2c_master_write, i2c_master_read or i2c_writeread.
enum class TransferKind : uint8_t { kWrite, kRead, kWriteRead };

// One transfer as the device saw it (kept when Config::record_transcript is set).
struct TranscriptEntry {
  uint64_t number = 0;   // 1 for the first transfer
  uint64_t time_us = 0;  // simulator clock when the transfer started
  TransferKind kind = TransferKind::kWrite;
  int result = 0;        // what the platform call returned
  int out_length = 0;    // bytes written, as asked by the caller
  int in_length = 0;     // bytes read, as asked by the caller
  std::array<uint8_t, 24> out{};  // the first bytes written (up to 24)
  std::array<uint8_t, 16> in{};   // the first bytes read back (up to 16)

  // The bytes written, and those read back (none for a failed transfer), as far as kept.
  std::vector<uint8_t> Out() const;
  std::vector<uint8_t> In() const;
};

// One line for people: "#12 t=1200us writeread E0 00 00 00 -> 01 2B B0 43 = 8".
std::string Describe(const TranscriptEntry& entry);

// What happened to the transfers so far.
struct Counters {
  uint64_t transfers = 0;           // every platform call
  uint64_t executed = 0;            // commands the device took
  uint64_t refused = 0;             // not acknowledged (unknown command, length, kind, address)
  uint64_t injected_failures = 0;   // failed by a TransferFault
  uint64_t ignored_while_busy = 0;  // acknowledged but dropped because the device was busy
  uint64_t rejected_operations = 0; // executed but refused by the device (fail flag raised)
  uint64_t busy_answers = 0;        // busy-byte reads that answered busy
  std::array<uint64_t, 256> by_opcode{};  // transfers by first byte written (refused ones too)

  uint64_t Opcode(uint8_t op) const { return by_opcode[op]; }
};

// Counters, bus time and elapsed time as a few lines of text (what the drop-in reports at exit).
std::string Summary(const Device& device);

}  // namespace sim

#endif
