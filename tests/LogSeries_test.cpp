#include "LogSeries.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/scoped.h"

namespace {

TEST(LogSeries, NumbersInNames) {
    const std::string prefix = "log05032008";
    const struct {
        const char* name;
        int64_t number;
    } cases[] = {
        {"log05032008.12.csv", 12},
        {"log05032008.0.csv", 0},
        {"log05032008.12.csv.gz", 12},  // an archive bearing today's prefix counts too
        {"log05032008.x.csv", 0},       // not a number: atoi's 0
        {"log05032008.csv", -1},        // no second "."
        {"log05032008.", -1},           // nothing after the prefix and its "."
        {"log04032008.7.csv", -1},      // another day
        // The prefix anywhere; the number is read from the 13th character on, whatever
        // stands there: here from ".7.csv" and ".csv", both 0.
        {"xlog05032008.7.csv", 0},
        {"log050320089.csv", 0},
        {"notes", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LogSeries::numberInName(c.name, prefix), c.number) << c.name;
}

TEST(LogSeries, WhatArchivingTakes) {
    const std::string prefix = "log04032008";
    EXPECT_TRUE(LogSeries::isToArchive("log04032008.0.csv", prefix));
    EXPECT_TRUE(LogSeries::isToArchive("log04032008.txt", prefix));
    EXPECT_TRUE(LogSeries::isToArchive("old-log04032008.5.csv", prefix));
    EXPECT_FALSE(LogSeries::isToArchive("log04032008.0.csv.gz", prefix));
    EXPECT_FALSE(LogSeries::isToArchive("log04032008.0.csv.gz.tmp", prefix));
    EXPECT_FALSE(LogSeries::isToArchive("log05032008.0.csv", prefix));
}

class LogSeriesTest : public testutil::TempDirTest {};

TEST_F(LogSeriesTest, LatestNumberOfADayAndNamesOfItsFiles) {
    LogSeries series(dir.path() + "/");
    EXPECT_EQ(series.fileName("05032008", 3), dir.path() + "/log05032008.3.csv");
    for (const char* name :
         {"log05032008.0.csv", "log05032008.2.csv", "log05032008.10.csv", "log06032008.99.csv",
          "log05032008.1000000000000000000.csv", "log05032008.99999999999999999999999.csv"})
        testutil::writeFile(dir.file(name), "");
    int64_t number = -1;
    ASSERT_FALSE(series.latestNumber("05032008", number));
    EXPECT_EQ(number, 10) << "numbers the series could not count on from are passed over";
    ASSERT_FALSE(series.latestNumber("07032008", number));
    EXPECT_EQ(number, 0);
    // File numbers are 64-bit: past 2^31 the series goes on.
    testutil::writeFile(dir.file("log05032008.2147483648.csv"), "");
    ASSERT_FALSE(series.latestNumber("05032008", number));
    EXPECT_EQ(number, 2147483648);
    // The highest number there only as an archive (the day came back after its files were
    // archived): the next number, so that no number is used twice.
    testutil::writeFile(dir.file("log08032008.0.csv.gz"), "");
    testutil::writeFile(dir.file("log08032008.1.csv.gz"), "");
    ASSERT_FALSE(series.latestNumber("08032008", number));
    EXPECT_EQ(number, 2);
    testutil::writeFile(dir.file("log08032008.1.csv"), "");  // the file is there as well
    ASSERT_FALSE(series.latestNumber("08032008", number));
    EXPECT_EQ(number, 1);
    LogSeries missing(dir.path() + "/missing/");
    EXPECT_TRUE(missing.latestNumber("05032008", number));
}

}  // namespace
