/*
 * Names, finds and archives a directory's numbered daily log files: latestNumber reads the listing
 * to pick the number of a day's next file (names of the form log<date>.<number>.csv), and
 * archiveDay gzips each not yet compressed file of a day.
 */
#include "LogSeries.h"

#include <cstdlib>

#include "CompressUtil.h"
#include "LogFormat.h"
#include "Reporter.h"
#include "platform.h"

std::string LogSeries::fileName(const std::string& date, int64_t number) const {
    return logformat::buildLogFileName(directory_, date, number);
}

std::error_code LogSeries::makeDirectory() const {
    return platform::makeDirectories(directory_);
}

// The number runs from just past the character after the prefix to the first dot: prefix "logD",
// name "logD.12.csv" gives 12; -1 without prefix or dot.
int64_t LogSeries::numberInName(const std::string& name, const std::string& prefix) {
    if (name.find(prefix) == std::string::npos) return -1;
    if (name.size() <= prefix.size() + 1) return -1;
    const std::string otherpart = name.substr(prefix.size() + 1);
    const size_t dot = otherpart.find('.');
    if (dot == std::string::npos) return -1;
    return std::strtoll(otherpart.substr(0, dot).c_str(), nullptr, 10);
}

bool LogSeries::isToArchive(const std::string& name, const std::string& prefix) {
    return name.find(prefix) != std::string::npos && name.find(".gz") == std::string::npos;
}

std::error_code LogSeries::latestNumber(const std::string& date, int64_t& number) const {
    number = 0;
    std::vector<std::string> names;
    if (std::error_code error = platform::listDirectory(directory_, names)) return error;
    const std::string prefix = "log" + date;
    for (const std::string& name : names) {
        const int64_t n = numberInName(name, prefix);
        // Numbers above kMostNumber are passed over; with none found the result stays 0.
        if (n > number && n <= kMostNumber) number = n;
    }
    const std::string file = prefix + "." + std::to_string(number) + ".csv";
    bool fileThere = false, archiveThere = false;
    for (const std::string& name : names) {
        fileThere |= name == file;
        archiveThere |= name.size() == file.size() + 3 && name.compare(0, file.size(), file) == 0 &&
                        name.compare(file.size(), 3, ".gz") == 0;
    }
    // That number exists only as its .gz archive, so the next one is taken and a new file never
    // reopens an archived number.
    if (archiveThere && !fileThere) ++number;
    return {};
}

std::error_code LogSeries::archiveDay(const std::string& date, Reporter& reporter) const {
    std::vector<std::string> names;
    if (std::error_code error = platform::listDirectory(directory_, names)) return error;
    const std::string prefix = "log" + date;
    for (const std::string& name : names) {
        if (!isToArchive(name, prefix)) continue;
        const std::string inputFilename = directory_ + name;
        const std::string outputFilename = inputFilename + ".gz";
        // A file that cannot be compressed is reported and kept; only a failed listing returns an
        // error.
        if (std::error_code error = CompressUtil::compressFile(inputFilename, outputFilename)) {
            reporter.problem("cannot archive " + inputFilename + ": " + error.message());
            continue;
        }
        std::remove(inputFilename.c_str());
    }
    return {};
}
