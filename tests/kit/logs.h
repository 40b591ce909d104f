// Reading back what the server wrote: a sender directory's daily series of log files.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testutil {

// A sender directory's log files (logDDMMYYYY.N.csv, also .csv.gz) concatenated by date, then
// by N as a number (.10 after .9); other names are passed over.
std::string readSenderLog(const std::string& dir);
// The log file names of a directory in that order.
std::vector<std::string> senderLogFiles(const std::string& dir);
// Lines ended by CR LF, without it; bytes after the last CR LF go to *rest.
std::vector<std::string> splitCrLf(const std::string& text, std::string* rest = nullptr);

// The samples of a Prometheus text file: "name" or "name{label=\"value\"}" -> the value's text.
// Comment lines (# HELP, # TYPE) are passed over.
std::map<std::string, std::string> promSamples(const std::string& text);

}  // namespace testutil
