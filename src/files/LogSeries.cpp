/*
 * Works on one directory's series of files named log, an eight-digit date, a dot, a number and
 * .csv, each possibly compressed to a .gz beside it. Every method lists the directory afresh and
 * keeps no state but directory_, so callers may use them in any order. Paths are built by
 * appending a name to directory_ directly, so directory_ must already end with its separator. The
 * methods cover the next free file number, a day's byte count, deleting and dating past days,
 * compressing a day, cleaning up after interrupted compression and reading the end of a day's
 * output.
 */
#include "files/LogSeries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "core/Reporter.h"
#include "core/Statistics.h"
#include "core/platform.h"
#include "files/CompressUtil.h"
#include "files/LogFile.h"
#include "files/LogFormat.h"

std::string LogSeries::fileName(const std::string& date, int64_t number) const {
    return logformat::buildLogFileName(directory_, date, number);
}

std::error_code LogSeries::makeDirectory() const {
    return platform::makeDirectories(directory_);
}

// The number is read from just past the prefix and its dot up to the next dot: "log01022024.7.csv"
// with prefix "log01022024" gives 7. A name too short to hold anything after prefix and dot gives
// -1.
int64_t LogSeries::numberInName(const std::string& name, const std::string& prefix) {
    if (name.find(prefix) == std::string::npos) return -1;
    if (name.size() <= prefix.size() + 1) return -1;
    const std::string otherpart = name.substr(prefix.size() + 1);
    const size_t dot = otherpart.find('.');
    if (dot == std::string::npos) return -1;
    return std::strtoll(otherpart.substr(0, dot).c_str(), nullptr, 10);
}

// Any name containing ".gz" is excluded, so archives and .gz.tmp leftovers are never compressed
// again.
bool LogSeries::isToArchive(const std::string& name, const std::string& prefix) {
    return name.find(prefix) != std::string::npos && name.find(".gz") == std::string::npos;
}

// Finds the highest number of the day not above kMostNumber, 0 when the day has no files; a
// listing error leaves number at 0.
std::error_code LogSeries::latestNumber(const std::string& date, int64_t& number) const {
    number = 0;
    std::vector<std::string> names;
    if (std::error_code error = platform::listDirectory(directory_, names)) return error;
    const std::string prefix = "log" + date;
    for (const std::string& name : names) {
        const int64_t n = numberInName(name, prefix);
        if (n > number && n <= kMostNumber) number = n;
    }
    const std::string file = prefix + "." + std::to_string(number) + ".csv";
    bool fileThere = false, archiveThere = false;
    for (const std::string& name : names) {
        fileThere |= name == file;
        archiveThere |= name.size() == file.size() + 3 && name.compare(0, file.size(), file) == 0 &&
                        name.compare(file.size(), 3, ".gz") == 0;
    }
    // When the highest file exists only as its archive, the next number is taken so the archived
    // one is not written again: only "log01022024.3.csv.gz" present gives 4.
    if (archiveThere && !fileThere) ++number;
    return {};
}

// Sums the sizes of the day's uncompressed .csv files only; archives of the day are not counted.
std::error_code LogSeries::dayBytes(const std::string& date, uint64_t& bytes) const {
    bytes = 0;
    std::vector<std::string> names;
    if (std::error_code error = platform::listDirectory(directory_, names)) return error;
    for (const std::string& name : names) {
        std::string itsDate;
        // seriesDate accepts only names of at least 17 characters, so the four-character suffix
        // comparison always has room.
        if (!seriesDate(name, itsDate) || itsDate != date ||
            name.compare(name.size() - 4, 4, ".csv") != 0)
            continue;
        const platform::PathStatus st = platform::pathStatus(directory_ + name);
        if (st.exists && !st.isDirectory && st.size > 0) bytes += static_cast<uint64_t>(st.size);
    }
    return {};
}

bool LogSeries::isDirectoryName(const std::string& name) {
    // A leading dot also rules out "." and "..".
    if (name.empty() || name.size() > 255 || name[0] == '.') return false;
    for (char c : name) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (c == '/' || b < 0x20 || b == 0x7f) return false;
    }
    return true;
}

// The date's digits are checked, not whether they form a real day: "log01022024.12.csv.gz" yields
// "01022024".
bool LogSeries::seriesDate(const std::string& name, std::string& date) {
    // log DDMMYYYY . N .csv [.gz]
    if (name.size() < 3 + 8 + 1 + 1 + 4 || name.compare(0, 3, "log") != 0) return false;
    for (size_t i = 3; i < 11; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    if (name[11] != '.') return false;
    size_t at = 12;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
    if (at == 12) return false;
    const std::string rest = name.substr(at);
    if (rest != ".csv" && rest != ".csv.gz") return false;
    date = name.substr(3, 8);
    return true;
}

namespace {
// Each regular file of the series in `directory` dated before `today`, with how many days
// before, looked at relative to the directory itself: the check and what `each` does concern
// the same entry, whatever is renamed above it meanwhile. The error is that of a directory
// that cannot be listed or opened.
std::error_code eachPastFile(
    const std::string& directory, const std::string& today,
    const std::function<void(int dir, const std::string& name, long daysBefore,
                             const struct stat& sb)>& each) {
    long todayNumber = 0;
    // An unreadable today yields no files and no error.
    if (!logformat::dayNumber(today, todayNumber)) return {};
    std::vector<std::string> names;
    if (std::error_code error = platform::listDirectory(directory, names)) return error;
    const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return platform::errnoCode(errno);
    for (const std::string& name : names) {
        std::string date;
        long day = 0;
        if (!LogSeries::seriesDate(name, date) || !logformat::dayNumber(date, day) ||
            day >= todayNumber)
            continue;
        struct stat sb;
        // Symbolic links and anything that is not a regular file are skipped, since fstatat does
        // not follow links here.
        if (fstatat(dir, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode))
            continue;
        each(dir, name, todayNumber - day, sb);
    }
    close(dir);
    return {};
}
}  // namespace

// Deletes both .csv and .gz files more than keepDays before today: with keepDays 2, a file three
// days old goes and one two days old stays. Only successful unlinks are counted; failures are
// passed over silently.
std::error_code LogSeries::removeOldDays(const std::string& today, unsigned keepDays,
                                         size_t& removed) const {
    removed = 0;
    return eachPastFile(
        directory_, today,
        [&](int dir, const std::string& name, long daysBefore, const struct stat&) {
            if (daysBefore > static_cast<long>(keepDays) && unlinkat(dir, name.c_str(), 0) == 0)
                ++removed;
        });
}

// newest is not reset here, so the caller's starting value acts as the floor; it is raised to the
// latest modification time of any past file.
std::error_code LogSeries::newestBefore(const std::string& today, int64_t& newest) const {
    return eachPastFile(directory_, today,
                        [&](int, const std::string&, long, const struct stat& sb) {
                            newest = std::max(newest, static_cast<int64_t>(sb.st_mtime));
                        });
}

// True only when decompressing the archive gives exactly the file's bytes, no more and no less. A
// file that cannot be opened, including a symbolic link refused by O_NOFOLLOW, or an archive that
// cannot be opened, gives false.
bool LogSeries::archiveHolds(const std::string& archive, const std::string& file) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    gzFile gz = gzopen(archive.c_str(), "rb");
    bool same = gz != nullptr;
    static constexpr unsigned kChunk = 64 * 1024;
    std::string packed(kChunk, '\0'), plain(kChunk, '\0');
    while (same) {
        const int unpacked = gzread(gz, &packed[0], kChunk);
        if (unpacked < 0) {
            same = false;
            break;
        }
        size_t got = 0;
        // read may return fewer bytes than asked, so it is repeated until the chunk's length is
        // matched or the file ends.
        while (got < static_cast<size_t>(unpacked)) {
            const ssize_t n = read(fd, &plain[got], static_cast<size_t>(unpacked) - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got != static_cast<size_t>(unpacked) || std::memcmp(&packed[0], &plain[0], got) != 0) {
            same = false;
            break;
        }
        // gzread returns 0 at the end of the archive; the file must then be at its end as well.
        if (unpacked == 0) {
            char extra;
            same = read(fd, &extra, 1) == 0;  // the file holds no more than the archive
            break;
        }
    }
    // An error that zlib recorded on the stream also makes the result false.
    if (gz) {
        int errnum = Z_OK;
        gzerror(gz, &errnum);
        same = same && errnum == Z_OK;
        gzclose(gz);
    }
    close(fd);
    return same;
}

// Removes .gz.tmp leftovers, and every uncompressed file whose archive beside it holds the same
// content, so a compression cut off before the original was deleted is completed. It returns the
// number of files removed, or 0 when the directory cannot be listed.
size_t LogSeries::tidyInterruptedArchiving() const {
    std::vector<std::string> names;
    if (platform::listDirectory(directory_, names)) return 0;
    const std::set<std::string> present(names.begin(), names.end());
    size_t removed = 0;
    for (const std::string& name : names) {
        const std::string path = directory_ + name;
        if (name.size() > 7 && name.compare(name.size() - 7, 7, ".gz.tmp") == 0) {
            removed += unlink(path.c_str()) == 0;
        } else if (name.find(".gz") == std::string::npos && present.count(name + ".gz") &&
                   archiveHolds(path + ".gz", path)) {
            removed += unlink(path.c_str()) == 0;
        }
    }
    return removed;
}

// A file that fails to compress is reported and counted, and the others are still tried; only a
// listing failure is returned as an error. The original is removed only after its archive was
// written.
std::error_code LogSeries::archiveDay(const std::string& date, Reporter& reporter,
                                      ArchiveCounters* counters) const {
    std::vector<std::string> names;
    if (std::error_code error = platform::listDirectory(directory_, names)) return error;
    const std::string prefix = "log" + date;
    for (const std::string& name : names) {
        if (!isToArchive(name, prefix)) continue;
        const std::string inputFilename = directory_ + name;
        const std::string outputFilename = inputFilename + ".gz";
        if (std::error_code error = CompressUtil::compressFile(inputFilename, outputFilename)) {
            reporter.problem("cannot archive " + inputFilename + ": " + error.message());
            if (counters) counters->archiveErrors.add();
            continue;
        }
        std::remove(inputFilename.c_str());
        if (counters) counters->filesArchived.add();
    }
    return {};
}

// Walks from file `last` down to 0, prepending each file's end until `most` bytes are gathered.
// With most 100, file 3 of 40 bytes and file 2 of 500, it takes all of file 3 and the last 60 of
// file 2. Missing, empty or unreadable files are skipped.
std::string LogSeries::tail(const std::string& date, int64_t last, size_t most) const {
    std::string out;
    for (int64_t number = last; number >= 0 && out.size() < most; --number) {
        std::string part;
        const std::string name = fileName(date, number);
        const int64_t size = platform::pathStatus(name).size;
        if (size <= 0) continue;
        const uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(size), most - out.size());
        if (!LogFile::readRange(name, static_cast<uint64_t>(size) - want, want, part)) continue;
        out.insert(0, part);
    }
    return out;
}
