// The receivers' memory guard on a faked memory load and the times it is handed.
#include "reception/MemoryGuard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/Reporter.h"
#include "core/Statistics.h"
#include "kit/scoped.h"

namespace {

int gLoad = 0;
int fakeLoad() {
    return gLoad;
}

TEST(MemoryGuard, PausesFromNinetyPercentAndSaysSoAtMostOnceASecond) {
    testutil::ScopedHooks hooks;
    hooks->memoryLoad = fakeLoad;
    FILE* out = tmpfile();
    Reporter reporter(out, stderr);
    ReceiverCounters counters;
    MemoryGuard guard(reporter, &counters);
    gLoad = 89;
    EXPECT_FALSE(guard.mustPause(0));
    gLoad = 90;
    EXPECT_FALSE(guard.mustPause(50));  // the reading of 0 ms still holds
    EXPECT_TRUE(guard.mustPause(100));
    EXPECT_TRUE(guard.mustPause(110));  // while dropping every test reads afresh
    EXPECT_TRUE(guard.mustPause(900));
    EXPECT_TRUE(guard.mustPause(1100));  // a second after the first report
    gLoad = 89;
    EXPECT_FALSE(guard.mustPause(1110));
    gLoad = 100;
    EXPECT_TRUE(guard.mustPause(1300));  // a new state begins: reported at once
    // Two pauses; the first lasted from 100 to 1110 ms, the second has only begun.
    EXPECT_EQ(counters.memoryPauses.get(), 2u);
    EXPECT_EQ(counters.memoryPauseMs.get(), 1010u);
    EXPECT_TRUE(guard.mustPause(1450));
    EXPECT_EQ(counters.memoryPauseMs.get(), 1160u) << "a pause in progress counts as it goes";

    std::fflush(out);
    rewind(out);
    char buf[256] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, out);
    std::fclose(out);
    EXPECT_EQ(std::string(buf, n), "dropping messages\ndropping messages\ndropping messages\n");
}

}  // namespace
