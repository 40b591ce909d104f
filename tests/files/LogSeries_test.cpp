#include "files/LogSeries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "core/Reporter.h"
#include "core/Statistics.h"
#include "files/CompressUtil.h"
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

// A process killed while archiving leaves a temporary archive, or a complete archive beside
// the file it was made of; the next start puts that right and nothing else.
// The tail of a day runs back over its files in order, as far as asked, past a missing file.
TEST_F(LogSeriesTest, TheTailOfADayRunsBackOverItsFiles) {
    const LogSeries series(dir.path() + "/");
    testutil::writeFile(series.fileName("05032008", 0), "aaaa");
    testutil::writeFile(series.fileName("05032008", 1), "bbbb");
    testutil::writeFile(series.fileName("05032008", 3), "dd");  // no file 2
    const struct {
        size_t most;
        const char* tail;
    } rows[] = {{0, ""}, {1, "d"}, {2, "dd"}, {5, "bbbdd"}, {10, "aaaabbbbdd"}, {99, "aaaabbbbdd"}};
    for (const auto& r : rows) EXPECT_EQ(series.tail("05032008", 3, r.most), r.tail) << r.most;
    EXPECT_EQ(series.tail("06032008", 3, 10), "") << "another day";
}

TEST_F(LogSeriesTest, WhatInterruptedArchivingLeftIsPutRight) {
    LogSeries series(dir.path() + "/");
    const std::string bytes = "04-03-2008;23:59;10.0.0.7;last\r\n";
    auto write = [&](const std::string& name, const std::string& content) {
        testutil::writeFile(dir.file(name), content);
    };
    write("log04032008.0.csv", bytes);  // its archive is complete: the file goes
    ASSERT_FALSE(CompressUtil::compressFile(dir.file("log04032008.0.csv"),
                                            dir.file("log04032008.0.csv.gz")));
    write("log04032008.1.csv", bytes + "more\r\n");  // its archive holds less: both stay
    ASSERT_FALSE(CompressUtil::compressFile(dir.file("log04032008.0.csv"),
                                            dir.file("log04032008.1.csv.gz")));
    write("log04032008.2.csv", bytes);  // a cut archive: both stay
    ASSERT_FALSE(CompressUtil::compressFile(dir.file("log04032008.2.csv"),
                                            dir.file("log04032008.2.csv.gz")));
    const std::string full = testutil::readFile(dir.file("log04032008.2.csv.gz"));
    write("log04032008.2.csv.gz", full.substr(0, full.size() - 6));
    write("log04032008.3.csv.gz.tmp", "half an archive");  // goes
    write("log05032008.0.csv", bytes);                     // today's: stays

    EXPECT_EQ(series.tidyInterruptedArchiving(), 2u);
    EXPECT_EQ(testutil::listNames(dir.path()),
              (std::vector<std::string>{"log04032008.0.csv.gz", "log04032008.1.csv",
                                        "log04032008.1.csv.gz", "log04032008.2.csv",
                                        "log04032008.2.csv.gz", "log05032008.0.csv"}));
}

// Each archived file and each file that could not be archived is counted once; the other days
// and the archives already there are not touched. A directory standing where an archive is to
// go makes its log file fail (and stay).
TEST_F(LogSeriesTest, ArchivingCountsEachArchivedFileAndEachFailure) {
    LogSeries series(dir.path() + "/");
    for (const char* name : {"log04032008.0.csv", "log04032008.1.csv", "log04032008.2.csv",
                             "log04032008.9.csv.gz", "log05032008.0.csv"})
        testutil::writeFile(dir.file(name), "a line\r\n");
    ASSERT_EQ(mkdir(dir.file("log04032008.2.csv.gz").c_str(), 0700), 0);
    std::FILE* err = std::tmpfile();
    Reporter reporter(stdout, err);
    ArchiveCounters counters;
    EXPECT_FALSE(series.archiveDay("04032008", reporter, &counters));
    std::fclose(err);
    EXPECT_EQ(counters.filesArchived.get(), 2u);
    EXPECT_EQ(counters.archiveErrors.get(), 1u);
    EXPECT_EQ(counters.filesRemoved.get(), 0u);
    EXPECT_EQ(testutil::listNames(dir.path()),
              (std::vector<std::string>{"log04032008.0.csv.gz", "log04032008.1.csv.gz",
                                        "log04032008.2.csv", "log04032008.2.csv.gz",
                                        "log04032008.9.csv.gz", "log05032008.0.csv"}));
}

}  // namespace
