#include "flow/HostRules.h"

HostRules::HostRules(const std::vector<HostGroup>& hostGroups) {
    for (const HostGroup& g : hostGroups)
        (g.pattern.wildcard ? suffixes_ : names_).emplace(g.pattern.name, g.group);
}

const std::string* HostRules::groupOf(const char* name, size_t length,
                                      const std::map<std::string, std::string>& ipGroups) const {
    if (!names_.empty()) {
        key_.assign(name, length);
        auto exact = names_.find(key_);
        if (exact != names_.end()) return &exact->second;
    }
    if (!suffixes_.empty()) {
        // What follows each dot, from the left: the longest suffix first. A name never begins
        // with a dot, so at least one byte stands before the suffix.
        for (size_t i = 1; i < length; ++i) {
            if (name[i - 1] != '.') continue;
            key_.assign(name + i, length - i);
            auto suffix = suffixes_.find(key_);
            if (suffix != suffixes_.end()) return &suffix->second;
        }
    }
    if (!ipGroups.empty()) {
        // Only addresses are keys there: another name finds nothing.
        key_.assign(name, length);
        auto ip = ipGroups.find(key_);
        if (ip != ipGroups.end()) return &ip->second;
    }
    return nullptr;
}
