// Messages for filing by host name (directory_by hostname): syslog headers of both forms
// around a HOSTNAME, and a table of real-world and hostile names with where a server files
// each, shared by the dispatcher's tests and the real binary's.
#pragma once

#include <string>
#include <vector>

#include "core/DirectoryRules.h"

namespace testutil {

// A message with `host` in the HOSTNAME field of a header of either form:
//   rfc5424  "<13>1 2026-12-13T19:20:28Z HOST app - - - TEXT"
//   rfc3164  "<13>Dec 13 19:20:28 HOST app: TEXT"
std::string rfc5424Text(const std::string& host, const std::string& text);
std::string rfc3164Text(const std::string& host, const std::string& text);

// A group's `host` element: `pattern` ("*.branch.example", "gw1.example") read as config.xml's
// are, filed under `group`. Throws std::invalid_argument when the pattern is refused.
HostGroup hostGroup(const std::string& pattern, const std::string& group);

// The groups the cases below assume, as they stand inside config.xml's `maps` element: "branch"
// takes *.branch.example and the address 192.0.2.9.
extern const char* const kHostCaseMaps;

struct HostCase {
    const char* what;
    std::string text;       // the whole message
    std::string directory;  // where it is filed; "" the sender address's directory
    const char* outcome;    // its label in brindleaf_hostname_messages_total
};
// Names as relays and devices write them, and hostile ones (traversal, separators, leading
// dots, control bytes, bytes beyond ASCII, overlong, upper case, addresses, a group's host),
// each once, texts all different.
std::vector<HostCase> hostCases();

}  // namespace testutil
