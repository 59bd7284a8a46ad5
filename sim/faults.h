// Faults injected into the simulated device, and their text form (FUSEKIT_SIM_FAULTS).
#ifndef FUSEKIT_SIM_FAULTS_H
#define FUSEKIT_SIM_FAULTS_H

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// An opcode in a fault that means "any transfer" (TransferFault) or "from power-on" (the others).
constexpr int kAnyOpcode = -1;
constexpr int kPowerOn = -1;
// A busy period that never ends.
constexpr uint32_t kForever = UINT32_MAX;

// The `occurrence`-th transfer whose first byte is `opcode` (kAnyOpcode: any transfer), counting
// refused ones too, and the `count - 1` matching ones after it (0: all from there on) return
// `code` without reaching the device.
struct TransferFault {
  int opcode = kAnyOpcode;
  uint64_t occurrence = 1;
  uint64_t count = 1;
  int code = -EIO;
};

// Once the `occurrence`-th command `opcode` has been executed (kPowerOn: from the first transfer),
// the device reads busy for `polls` busy-byte reads (kForever: for ever), in place of its own time.
struct BusyFault {
  int opcode = kPowerOn;
  uint64_t occurrence = 1;
  uint32_t polls = kForever;
};

// From the execution of the `occurrence`-th command `opcode` (kPowerOn: from the start) every
// status read has `bits` set in addition.
struct StatusFault {
  uint32_t bits = 0;
  int opcode = kPowerOn;
  uint64_t occurrence = 1;
};

// When the `occurrence`-th transfer whose first byte is `opcode` arrives, `signal` is sent to this
// process before the device acts on it.
struct SignalFault {
  int opcode = 0;
  uint64_t occurrence = 1;
  int signal = 0;
};

// Everything injected into one device.
struct Faults {
  std::vector<TransferFault> transfers;
  std::vector<SignalFault> signals;
  std::vector<BusyFault> busy;
  std::vector<StatusFault> status;
  // Rows whose read-back (not the flash) has bit 0 of its first byte flipped.
  std::vector<int> corrupt_cf_rows;   // CF rows 0..3197
  std::vector<int> corrupt_ufm_rows;  // UFM rows 0..639
  bool corrupt_usercode = false;      // the same for the USERCODE read-back
  // Row reads (counted from 1 over CF and UFM) whose answer alone has bit 0 of its first byte
  // flipped: a transient fault that a second read does not repeat.
  std::vector<uint64_t> corrupt_reads;
  // Refreshes of this Device object before this one fail; 1: the first succeeds; 0: none does.
  uint32_t refresh_succeeds_from = 1;
  // ProgramDONE is executed but the done flag never asserts.
  bool done_never_asserts = false;
};

// Adds the faults of a list "name[=value],..." (sim/README.md) to `faults`. Returns false with a
// message in `error` on an unknown name or a malformed value; `faults` is then unchanged.
bool ParseFaults(const std::string& text, Faults* faults, std::string* error);

// The fault names that ParseFaults accepts, in the order of the table in sim/README.md.
std::vector<std::string> FaultNames();

}  // namespace sim

#endif
