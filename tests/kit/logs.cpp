/*
 * Reads back a sender directory's daily log files and builds expected data for tests.
 * senderLogFiles keeps names of the form logDDMMYYYY.N.csv, with an optional .gz, and orders them
 * by date and then by N. readSenderLog concatenates them in that order, gunzipping the .gz ones,
 * and storedTexts splits the result into CR LF lines and drops each stamp. promSamples and
 * sampleNumber read Prometheus text, and LogLineMaker turns a xorshift state into reproducible
 * synthetic log lines.
 */
#include "kit/logs.h"

#include <algorithm>
#include <cstdio>
#include <regex>
#include <stdexcept>
#include <tuple>

#include "kit/files.h"

namespace testutil {

namespace {
// Sort key for a log file name. Fields compare in declaration order: year, month and day first,
// then N as a number, with the name only breaking the ties that remain.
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
    // Groups 1 to 3 are day, month and year as in DDMMYYYY. N is limited to 18 digits, so stoull
    // below cannot overflow.
    static const std::regex pattern(R"(log(\d\d)(\d\d)(\d{4})\.(\d{1,18})\.csv(\.gz)?)");
    std::vector<LogFileKey> keys;
    for (const std::string& name : listNames(dir)) {
        std::smatch m;
        if (!std::regex_match(name, m, pattern)) continue;
        // Example: log05032008.10.csv gives {2008, 3, 5, 10}. It sorts after log05032008.9.csv
        // because 9 < 10, even though it would sort before it as a string.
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
        // Only names that matched the pattern arrive here, so a .gz suffix is the sole sign of a
        // compressed file.
        const bool gz = name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
        all += gz ? gunzipFile(path) : readFile(path);
    }
    return all;
}

std::vector<std::string> splitCrLf(const std::string& text, std::string* rest) {
    std::vector<std::string> lines;
    size_t start = 0;
    // A lone LF stays inside its line. Example: "a\r\nb\nc\r\nd" gives "a" and "b\nc", with "d"
    // left for rest.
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
        // Splits at the last space, so labels holding spaces stay in the key. A repeated key keeps
        // the last value.
        const size_t blank = line.rfind(' ');
        if (line.empty() || line[0] == '#' || blank == std::string::npos) continue;
        samples[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return samples;
}

uint64_t sampleNumber(const std::map<std::string, std::string>& samples, const std::string& key) {
    auto found = samples.find(key);
    // stoull throws std::invalid_argument when the value text has no leading number.
    return found == samples.end() ? 0 : std::stoull(found->second);
}

// A zero state would stay zero under the xorshift steps in next, so seed 0 is taken as 1.
LogLineMaker::LogLineMaker(uint32_t seed, std::string stampDate)
    : random_(seed ? seed : 1), stampDate_(std::move(stampDate)) {}

// One 32-bit xorshift step with shifts 13, 17 and 5. The state alone fixes every later line, so
// equal seeds give equal output.
uint32_t LogLineMaker::next() {
    random_ ^= random_ << 13;
    random_ ^= random_ >> 17;
    random_ ^= random_ << 5;
    return random_;
}

size_t LogLineMaker::append(std::string& out) {
    static const char* const kTemplates[] = {
        "<38>sshd[%u]: Accepted password for admin from 192.168.0.%u port %u ssh2",
        "<86>sshd[%u]: pam_unix(sshd:session): session closed for user u%u (%u)",
        "<134>kernel: [%u.%06u] eth0: link up, %u Mbps, full duplex",
        "<30>dhcpd[%u]: DHCPACK on 192.168.0.%u to 00:1a:2b:3c:4d:%02x via eth1",
        "<132>firewall: DROP IN=eth0 SRC=10.0.%u.%u DST=192.168.0.5 LEN=%u PROTO=TCP",
        "<14>cron[%u]: (root) CMD (run-parts /etc/cron.hourly) job %u pid %u",
    };
    const unsigned n = sizeof kTemplates / sizeof kTemplates[0];
    char text[256];
    // Each template takes up to three unsigned conversions, fed a, b and c in order. b stays below
    // 255, so %02x prints exactly two hex digits.
    const char* t = kTemplates[next() % n];
    const unsigned a = next() % 65536, b = next() % 255, c = next() % 65536;
    std::snprintf(text, sizeof text, t, a, b, c);
    const unsigned hour = next() % 24, minute = next() % 60, host = 1 + next() % 20;
    char line[360];
    // Layout: date;HH:MM;192.168.0.host;text followed by CR LF, with host from 1 to 20.
    const int length = std::snprintf(line, sizeof line, "%s;%02u:%02u;192.168.0.%u;%s\r\n",
                                     stampDate_.c_str(), hour, minute, host, text);
    out.append(line, static_cast<size_t>(length));
    return static_cast<size_t>(length);
}

uint64_t LogLineMaker::writeFile(const std::string& path, uint64_t bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    uint64_t written = 0, lines = 0;
    std::string chunk;
    while (written < bytes) {
        chunk.clear();
        // Fills chunks of about 1 MiB and stops the first time the total reaches bytes, so the
        // file can pass bytes by up to one line. Example: bytes 100 with 80-byte lines writes two
        // lines, 160 bytes; bytes 0 writes an empty file and returns 0.
        while (chunk.size() < (1u << 20) && written + chunk.size() < bytes) {
            append(chunk);
            ++lines;
        }
        if (std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size()) {
            std::fclose(f);
            throw std::runtime_error("cannot write " + path);
        }
        written += chunk.size();
    }
    if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + path);
    return lines;
}

std::vector<std::string> storedTexts(const std::string& dir) {
    std::vector<std::string> out;
    // The stamp "DD-MM-YYYY;HH:MM;" is 17 characters (10 + 1 + 5 + 1), so substr(17) starts at the
    // sender address.
    for (const std::string& line : splitCrLf(readSenderLog(dir))) out.push_back(line.substr(17));
    return out;
}

size_t occurrences(const std::string& text, const std::string& word) {
    size_t n = 0;
    // Searching again from at + 1, rather than past the whole match, is what makes overlaps count.
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

}  // namespace testutil
