// The daily series of numbered log files of one directory, as it lies on disk:
//   logs/10.0.0.7/log05032008.0.csv, log05032008.1.csv, ... and, once archived,
//   log04032008.0.csv.gz, ...
// Naming, the search for a day's latest number, and the archiving of a past day. It holds
// no state beyond the directory's name, so any thread may use its own copy.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

class Reporter;
struct ArchiveCounters;

class LogSeries {
  public:
    // `directory` ends with "/".
    explicit LogSeries(std::string directory) : directory_(std::move(directory)) {}

    const std::string& directory() const { return directory_; }
    // directory + "log" + date + "." + number + ".csv"
    std::string fileName(const std::string& date, int64_t number) const;

    // The last `most` bytes of the series of `date` up to file `last`, in order: file `last` and
    // as many before it as they take (files that cannot be read are passed over).
    //   most 100, file 4 of 60 bytes and file 3 of 500: the 40 last of file 3, then file 4.
    std::string tail(const std::string& date, int64_t last, size_t most) const;

    // Makes the directory with its missing parents.
    std::error_code makeDirectory() const;

    // The number at which the series of `date` (ddmmYYYY) goes on: the highest number among
    // its files, 0 when there is none. When that number's file exists only as an archive
    // (the day came back after its files were archived), the next number: writing the old
    // number again would make a second file of that name, whose archive would replace the
    // first one's.
    //   log05032008.0.csv.gz, log05032008.1.csv.gz      -> 2
    //   log05032008.0.csv.gz, log05032008.1.csv         -> 1
    std::error_code latestNumber(const std::string& date, int64_t& number) const;
    // The bytes the series of `date` holds now: the sizes of its log files (archives left out).
    // The error is that of a directory that cannot be listed.
    std::error_code dayBytes(const std::string& date, uint64_t& bytes) const;
    // Numbers above this are passed over as no number of the series: the next-file step
    // could not count on from them.
    static constexpr int64_t kMostNumber = 999999999999999999;

    // Archives the files of `date`: each becomes name + ".gz" beside it, and the file is
    // removed once its archive is complete. A file that cannot be archived stays, with one
    // line on standard error. The error is that of a directory that cannot be listed.
    // Archived files and failures are counted in `counters` when given (by the thread that
    // archives: they have one writer).
    std::error_code archiveDay(const std::string& date, Reporter& reporter,
                               ArchiveCounters* counters = nullptr) const;

    // Retention: removes the files of the series whose date is more than `keepDays` days before
    // `today` (ddmmYYYY), counted on the calendar. Only regular files with names of the
    // series go (see seriesDate); anything else in the directory stays, a directory of such
    // a name too. `removed` counts what went. The error is that of a directory that cannot
    // be listed.
    //   today 13122026, keepDays 3: log09122026.0.csv.gz goes, log10122026.0.csv.gz stays.
    std::error_code removeOldDays(const std::string& today, unsigned keepDays,
                                  size_t& removed) const;

    // The latest modification time (Unix time) among the regular files of the series whose
    // date is before `today` (ddmmYYYY); `newest` is left as it is when there is none. Today's
    // files and later days' are left out: a clock set a year ahead writes its own "today".
    std::error_code newestBefore(const std::string& today, int64_t& newest) const;

    // What archiving leaves when the process is killed in the middle of it, put right: a
    // temporary archive (".gz.tmp") is removed, and a file whose archive is complete (it
    // unpacks to exactly the file's bytes) is removed, as archiving would have done next.
    // Returns how many files went.
    size_t tidyInterruptedArchiving() const;

    // The number a directory entry gives to the series of the day whose prefix is `prefix`
    // ("log" + date), or -1. The prefix may stand anywhere in the name; the number is read
    // (as atoi reads) from the character after the prefix's length plus one, up to the next
    // ".": log05032008.12.csv -> 12, log05032008.x.csv -> 0, log05032008.csv -> -1. A number
    // too long for 64 bits reads as the largest one.
    static int64_t numberInName(const std::string& name, const std::string& prefix);
    // Whether a directory entry belongs to the files of the day with this prefix that
    // archiving takes: the prefix anywhere in the name, and no ".gz" in it.
    static bool isToArchive(const std::string& name, const std::string& prefix);
    // Whether a group name can be the name of its directory below the output directory: "../x"
    // would leave it, a name with a line feed or a tab is a trap for every script that lists
    // the directory, ".x" would hide the group among the server's own entries (".journal"),
    // and a name longer than a directory entry can be (255 bytes) could never be made.
    static bool isDirectoryName(const std::string& name);
    // Whether a directory entry is named as a file of the series is: "log" + ddmmYYYY + "." +
    // number + ".csv", with or without ".gz", and nothing more; `date` gets its ddmmYYYY.
    //   log05032008.12.csv, log05032008.0.csv.gz          -> 05032008
    //   log05032008.0.csv.gz.tmp, xlog05032008.0.csv, log05032008.csv, log05032008.x.csv -> no
    static bool seriesDate(const std::string& name, std::string& date);
    // Whether the gzip file `archive` unpacks to exactly the bytes of `file`.
    static bool archiveHolds(const std::string& archive, const std::string& file);

  private:
    std::string directory_;
};
