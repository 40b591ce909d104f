#include "kit/logs.h"

#include <algorithm>
#include <regex>
#include <tuple>

#include "kit/files.h"

namespace testutil {

namespace {
struct LogFileKey {
    int year, month, day;
    unsigned long long number;
    std::string name;
    bool operator<(const LogFileKey& o) const {
        return std::tie(year, month, day, number, name) <
               std::tie(o.year, o.month, o.day, o.number, o.name);
    }
};
}  // namespace

std::vector<std::string> senderLogFiles(const std::string& dir) {
    static const std::regex pattern(R"(log(\d\d)(\d\d)(\d{4})\.(\d{1,18})\.csv(\.gz)?)");
    std::vector<LogFileKey> keys;
    for (const std::string& name : listNames(dir)) {
        std::smatch m;
        if (!std::regex_match(name, m, pattern)) continue;
        keys.push_back(
            {std::stoi(m[3]), std::stoi(m[2]), std::stoi(m[1]), std::stoull(m[4]), name});
    }
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> names;
    for (const LogFileKey& k : keys) names.push_back(k.name);
    return names;
}

std::string readSenderLog(const std::string& dir) {
    std::string all;
    for (const std::string& name : senderLogFiles(dir)) {
        const std::string path = dir + "/" + name;
        const bool gz = name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
        all += gz ? gunzipFile(path) : readFile(path);
    }
    return all;
}

std::vector<std::string> splitCrLf(const std::string& text, std::string* rest) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    if (rest) *rest = text.substr(start);
    return lines;
}

std::map<std::string, std::string> promSamples(const std::string& text) {
    std::map<std::string, std::string> samples;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t blank = line.rfind(' ');
        if (line.empty() || line[0] == '#' || blank == std::string::npos) continue;
        samples[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return samples;
}

}  // namespace testutil
