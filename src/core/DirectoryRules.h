// How the directory of a message is chosen beyond the groups of sender addresses (config.xml's
// `directory_by`, `hostnames_per_address` and the groups' `host` elements): a record only,
// read by the configuration, handed to the dispatcher, and kept in the journal with the run's
// other settings so that a replay files every line where the run filed it.
#pragma once

#include <string>
#include <vector>

#include "core/HostField.h"

// A group's `host` element: its pattern, and the group.
struct HostGroup {
    HostPattern pattern;
    std::string group;
};

struct DirectoryRules {
    // directory_by: false "address" (each sender's address, or its group), true "hostname"
    // (the HOSTNAME field of each message; see flow/Dispatcher.h for the order of the rules).
    bool byHostname = false;
    // hostnames_per_address: the host names one sender address may open directories for in
    // one day; the further new ones go to the address's directory.
    unsigned hostnamesPerAddress = 1000;
    // The groups' `host` elements, in the order of config.xml.
    std::vector<HostGroup> hostGroups;

    // Whether any of them differs from its default: --check-config then lists them.
    bool set() const { return byHostname || hostnamesPerAddress != 1000 || !hostGroups.empty(); }
};

inline bool operator==(const HostPattern& a, const HostPattern& b) {
    return a.name == b.name && a.wildcard == b.wildcard;
}
inline bool operator==(const HostGroup& a, const HostGroup& b) {
    return a.pattern == b.pattern && a.group == b.group;
}
inline bool operator==(const DirectoryRules& a, const DirectoryRules& b) {
    return a.byHostname == b.byHostname && a.hostnamesPerAddress == b.hostnamesPerAddress &&
           a.hostGroups == b.hostGroups;
}
inline bool operator!=(const DirectoryRules& a, const DirectoryRules& b) {
    return !(a == b);
}

// A pattern as config.xml would write it: "gw1.example", "*.branch.example".
inline std::string hostPatternText(const HostPattern& pattern) {
    return (pattern.wildcard ? "*." : "") + pattern.name;
}
