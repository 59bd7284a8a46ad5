// Internals of the programming sequence, shared with its tests; not exported from the library.
#ifndef FUSEKIT_ISP_INTERNAL_H
#define FUSEKIT_ISP_INTERNAL_H

#include <cstdint>

namespace fusekit {
namespace isp {

// What the sequence expects of the device and the waits it gives it, shared by the update and by
// the read-back that verifies or reads a device without changing it.
constexpr uint32_t kExpectedDeviceId = 0x012BB043;
constexpr uint16_t kFeabitsCompareMask = 0xFFF2;
constexpr unsigned kCommandSettleUs = 1000;        // after transparent mode, before programming rows
constexpr unsigned kVerifySettleUs = 1000000;      // after an address reset, before reading rows

}  // namespace isp
}  // namespace fusekit

extern "C" {

// Polls the busy byte until the device is ready or 15 000 polls found it busy (1 ms apart).
// Returns 0 in both cases, with *p_timeout 0 or 1, or the negative result of a failed poll.
int WaitDeviceReady(uint8_t* p_timeout);

// Waits for the device, then checks the fail flag of the command it just finished.
// Returns 0, ERR_CHECK_READY, ERR_TIMEOUT, ERR_CHECK_RESULT or ERR_RESULT_FAIL.
int WaitAndCheckResult(void);

// Enters transparent mode as the update does: the command, its settle time, then the wait for
// the device and the check of the command's result. Returns 0, ERR_ENABLE_TRANSPARENT or what
// WaitAndCheckResult returns.
int EnterTransparentMode(void);

// Sends one 16-byte row and waits until the device has taken it.
// Returns 0, ERR_PROGRAM_PAGE, ERR_CHECK_READY or ERR_TIMEOUT.
int ProgramPageAndWait(const uint8_t* p_page);

}

#endif
