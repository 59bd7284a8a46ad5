// Tests that fork a child or start a thread inside their own process cannot run under the user-mode
// emulator of the ARM build (qemu-user 7.2 here): such children crash or hang there. They run in
// every native build (release, sanitizers, clang); under the emulator they are reported as skipped.
#ifndef FUSEKIT_TEST_EMULATOR_H
#define FUSEKIT_TEST_EMULATOR_H

#include <gtest/gtest.h>

#ifndef FUSEKIT_UNDER_EMULATOR
#define FUSEKIT_UNDER_EMULATOR 0
#endif

#define SKIP_UNDER_EMULATOR()                                                               \
  do {                                                                                      \
    if (FUSEKIT_UNDER_EMULATOR)                                                             \
      GTEST_SKIP() << "forks or starts a thread in the test process, which the emulator " \
                      "cannot run; covered by the native builds";                           \
  } while (0)

#endif
