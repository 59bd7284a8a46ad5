// A complete update as a fixed script of device commands, through libfusekit's command layer:
// check, enable, erase, program and read back CF, USERCODE and UFM, DONE, disable, refresh. It
// stands in for the full programming sequence where the simulator's tests and benchmark need a
// whole update's traffic and the step that failed by name; it polls the busy byte until ready
// after each operation and stops at the first thing that goes wrong.
#ifndef FUSEKIT_TEST_SCRIPTED_UPDATE_H
#define FUSEKIT_TEST_SCRIPTED_UPDATE_H

#include <string>

#include "fusekit.h"

namespace scripted_update {

// Runs the script against the bound device. Returns true on success; otherwise false with the
// failed step in `failure` (e.g. "device ID", "program CF", "verify UFM", "refresh").
bool Run(const IspInfo& image, std::string* failure);

}  // namespace scripted_update

#endif
