// The simulated device (sim/README.md describes how it behaves) and the platform calls of
// fusekit_sim that reach it.
#ifndef FUSEKIT_SIM_DEVICE_H
#define FUSEKIT_SIM_DEVICE_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "faults.h"
#include "protocol.h"
#include "state.h"
#include "transcript.h"

namespace sim {

// How long an operation keeps the device busy: `polls` busy-byte reads (kForever: for ever) and
// also until `microseconds` have passed on the simulator's clock; both zero: ready at once.
struct BusyTime {
  uint32_t polls = 0;
  uint64_t microseconds = 0;
};

// Device properties and the behaviour of this run.
struct Config {
  uint32_t device_id = kDefaultDeviceId;
  uint16_t feabits = 0x0000;
  bool key_protection = false;  // status bit 0x20; erase and programming are refused
  bool otp = false;             // status bits 0x40 and 0x20000; erase and programming refused

  // Where the device answers. An empty path accepts any bus; a negative address any address.
  std::string device_path;          // e.g. "/dev/i2c5"
  int slave_address = kDefaultSlaveAddress;

  // Busy periods of the operations (default: ready at once).
  BusyTime erase_busy;
  BusyTime row_busy;        // each ProgramPage
  BusyTime usercode_busy;   // ProgramUSERCODE
  BusyTime done_busy;       // ProgramDONE
  BusyTime transparent_busy;  // entering transparent mode
  BusyTime refresh_busy;

  // Bus clock in Hz (e.g. 100000 or 400000): every transfer also advances the simulator's clock
  // by its time on the bus. 0: off.
  uint32_t bus_hz = 0;

  // Keep a transcript of every transfer (off by default; a complete update is ~20k transfers).
  bool record_transcript = false;

  // Clock in microseconds. Null: `virtual_clock_now_us` when the process has it (tests, or the
  // virtual clock preloaded), else CLOCK_MONOTONIC.
  uint64_t (*clock)() = nullptr;
};

class Device {
 public:
  explicit Device(Config config = Config(), Faults faults = Faults());

  // The three platform calls as the device sees them. Each is one transaction and returns the
  // number of bytes transferred, or a negative errno value.
  int Write(const char* device_path, uint8_t address, const uint8_t* data, int length);
  int Read(const char* device_path, uint8_t address, uint8_t* data, int length);
  int WriteRead(const char* device_path, uint8_t address, const uint8_t* write_data,
                uint8_t* read_data, int write_length, int read_length);

  // Configuration and faults may be changed between transfers.
  Config& config() { return config_; }
  const Config& config() const { return config_; }
  Faults& faults() { return faults_; }
  const Faults& faults() const { return faults_; }

  // Flash and registers; may be read and changed between transfers.
  State& state() { return state_; }
  const State& state() const { return state_; }
  // Row r of the common numbering 0..3837 (RowOf).
  Row& row(int r) { return RowOf(state_, r); }
  const Row& row(int r) const { return RowOf(state_, r); }

  // The status register as a status read would answer it now (host order), without counting.
  uint32_t StatusRegister() const;
  // Whether the busy byte would read busy now.
  bool Busy() const;

  const Counters& counters() const { return counters_; }
  const std::vector<TranscriptEntry>& transcript() const { return transcript_; }
  void ClearTranscript() { transcript_.clear(); }

  // Simulator clock: the clock of Config plus the modeled bus time of all transfers so far.
  uint64_t NowUs() const;
  // Modeled bus time of all transfers so far (0 without Config::bus_hz).
  uint64_t BusTimeUs() const { return bus_time_ns_ / 1000u; }
  // Simulator time from the first transfer to the end of the last one.
  uint64_t ElapsedUs() const;

  // A power cut and the power-up after it: the flash (CF, UFM, USERCODE, DONE fuse) is kept, the
  // volatile state is lost. The device comes up out of transparent mode with CF selected and both
  // pointers at row 0, neither busy nor failed, and its done flag set when the DONE fuse is
  // programmed (it loads the configuration at power-up). Counters and faults stay: they are the
  // test's, not the device's.
  void PowerCycle();

  // Puts the device out of order: reports `message` once on standard error (prefixed
  // "fusekit-sim: "), and from then on every transfer fails with kMisconfiguredCode.
  void Misconfigure(const std::string& message);
  bool misconfigured() const { return misconfigured_; }

  // Writes every programmed row through to the journal of the state file at `path`
  // (JournalRow) as it is programmed; empty: no write-through (the default). A failure is
  // reported once on standard error.
  void WriteThrough(const std::string& path) { write_through_path_ = path; }

  // Saves or loads the state (SaveState, LoadState).
  bool Save(const std::string& path, std::string* error) const;
  bool Load(const std::string& path, std::string* error);

 private:
  int Transfer(TransferKind kind, const char* device_path, uint8_t address,
               const uint8_t* write_data, int write_length, uint8_t* read_data, int read_length);
  int Execute(TransferKind kind, const uint8_t* out, int out_length, uint8_t* in, int in_length);
  void ApplyPowerOnFaults();
  bool InjectedFailure(bool has_opcode, uint8_t op, uint64_t number, int* code) const;
  void RaiseInjectedSignals(uint8_t op) const;
  void HoldBusy(uint32_t polls);
  void StartBusy(const BusyTime& busy);
  bool ChangesAllowed() const;
  void Reject();

  Config config_;
  Faults faults_;
  State state_;
  Counters counters_;
  std::vector<TranscriptEntry> transcript_;
  std::array<uint64_t, 256> executed_by_opcode_{};
  uint64_t row_reads_ = 0;        // row reads answered, for corrupt-read
  uint64_t busy_polls_left_ = 0;  // UINT64_MAX: busy for ever
  uint64_t busy_until_us_ = 0;    // 0: no time-based busy period
  uint64_t bus_time_ns_ = 0;
  uint64_t first_transfer_us_ = 0;
  uint64_t last_transfer_end_us_ = 0;
  bool misconfigured_ = false;
  std::string write_through_path_;
  std::string journal_base_;
  bool write_through_failed_ = false;
};

// The device that the platform calls of fusekit_sim (i2c_master_write, i2c_master_read,
// i2c_writeread) talk to; null detaches, and every call then fails with kNoDeviceCode. Not owned.
void Attach(Device* device);
Device* Attached();

}  // namespace sim

#endif
