// What the simulated device holds: its flash and registers. This is what a state file keeps.
#ifndef FUSEKIT_SIM_STATE_H
#define FUSEKIT_SIM_STATE_H

#include <array>
#include <cstdint>

#include "protocol.h"

namespace sim {

// The flash area that the row commands work on.
enum class Area : uint8_t { kCf, kUfm };

struct State {
  std::array<Row, kCfRowCount> cf{};
  std::array<Row, kUfmRowCount> ufm{};
  std::array<uint8_t, 4> usercode{};  // as received after C2, i.e. least significant byte first
  bool done_fuse = false;             // ProgramDONE executed since the last erase
  bool transparent = false;           // configuration interface enabled
  Area area = Area::kCf;              // area the row commands work on
  uint32_t cf_pointer = 0;            // next CF row for 70/73
  uint32_t ufm_pointer = 0;           // next UFM row for 70/73
  bool fail = false;                  // fail flag
  bool refresh_error = false;         // last refresh failed
  bool done = false;                  // done flag (after ProgramDONE or a good refresh)
  uint64_t refresh_attempts = 0;      // 79 commands executed over all runs (information only)
};

// Row r of the common numbering 0..3837: CF rows, then UFM rows.
inline Row& RowOf(State& state, int r) {
  return r < kCfRowCount ? state.cf[r] : state.ufm[r - kCfRowCount];
}
inline const Row& RowOf(const State& state, int r) {
  return r < kCfRowCount ? state.cf[r] : state.ufm[r - kCfRowCount];
}

}  // namespace sim

#endif
