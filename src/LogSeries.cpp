#include "LogSeries.h"

#include <cstdlib>

#include "CompressUtil.h"
#include "LogFormat.h"
#include "Reporter.h"
#include "Statistics.h"
#include "platform.h"

std::string LogSeries::fileName(const std::string& date, int64_t number) const {
    return logformat::buildLogFileName(directory_, date, number);
}

std::error_code LogSeries::makeDirectory() const {
    return platform::makeDirectories(directory_);
}

int64_t LogSeries::numberInName(const std::string& name, const std::string& prefix) {
    if (name.find(prefix) == std::string::npos) return -1;
    if (name.size() <= prefix.size() + 1) return -1;
    const std::string otherpart = name.substr(prefix.size() + 1);
    const size_t dot = otherpart.find('.');
    if (dot == std::string::npos) return -1;
    return std::atoll(otherpart.substr(0, dot).c_str());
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
        // Numbers past what a file number holds are passed over.
        if (n > number && n <= 0x7fffffff) number = n;
    }
    return {};
}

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
