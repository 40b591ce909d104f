// Reading back what the server wrote: a sender directory's daily series of log files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testutil {

// A sender directory's log files (logDDMMYYYY.N.csv, also .csv.gz) concatenated by date, then
// by N as a number (.10 after .9); other names are passed over.
std::string readSenderLog(const std::string& dir);
// The log file names of a directory in that order.
std::vector<std::string> senderLogFiles(const std::string& dir);
// The lines of a sender directory's log files (as readSenderLog) without their stamp
// ("DD-MM-YYYY;HH:MM;"), each from its sender on:
//     "05-03-2008;14:07;127.0.0.2;<13>a\r\n"  ->  "127.0.0.2;<13>a"
std::vector<std::string> storedTexts(const std::string& dir);
// Lines ended by CR LF, without it; bytes after the last CR LF go to *rest.
std::vector<std::string> splitCrLf(const std::string& text, std::string* rest = nullptr);
// How often `word` stands in `text`, overlaps counted ("aa" in "aaa": 2).
size_t occurrences(const std::string& text, const std::string& word);

// The samples of a Prometheus text file: "name" or "name{label=\"value\"}" -> the value's text.
// Comment lines (# HELP, # TYPE) are passed over.
std::map<std::string, std::string> promSamples(const std::string& text);
// The number of the sample `key`; 0 when there is none.
uint64_t sampleNumber(const std::map<std::string, std::string>& samples, const std::string& key);

// Typical CSV log lines of one day as the server writes them, varied as real traffic is (six
// kinds of syslog text with changing numbers and addresses), so that they gzip about as real
// files do (about 6:1), not as one line repeated. The same seed gives the same lines.
//     LogLineMaker lines(7, "05-03-2008");
//     lines.append(out);  // "05-03-2008;14:07;192.168.0.3;<38>sshd[4711]: Accepted ...\r\n"
class LogLineMaker {
  public:
    // stampDate: "DD-MM-YYYY", the date the lines carry.
    explicit LogLineMaker(uint32_t seed = 2463534242u, std::string stampDate = "05-03-2008");
    // Appends one line, CR LF included; returns its length.
    size_t append(std::string& out);
    // Writes lines to `path` (replacing it) until it holds at least `bytes`; returns how many
    // lines. Throws when the file cannot be written.
    uint64_t writeFile(const std::string& path, uint64_t bytes);

  private:
    uint32_t random_;
    std::string stampDate_;
    uint32_t next();
};

}  // namespace testutil
