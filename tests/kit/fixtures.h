// The GoogleTest side of the kit, header-only so that the kit library itself does not depend
// on GoogleTest (benchmarks and the soak program link it too).
#pragma once

#include <gtest/gtest.h>

#include "kit/files.h"

namespace testutil {

// Fixture: every test gets its own temporary directory, dir.
class TempDirTest : public ::testing::Test {
  protected:
    TempDir dir;
};

}  // namespace testutil
