// The one test that every table of fuse files instantiates: the file parsed into a marked record
// gives the listed result, diagnostics and record.
#include <gtest/gtest.h>

#include "jed_test_support.h"

namespace jed_test {

TEST_P(FuseFile, GivesTheListedResultDiagnosticsAndRecord) { CheckFileCase(GetParam()); }

}  // namespace jed_test
