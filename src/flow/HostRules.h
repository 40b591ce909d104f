// The groups a host name is filed under when messages go to directories by the HOSTNAME of
// their header (directory_by hostname), tried in this order:
//   1. the group whose `host` is the name itself;
//   2. the group whose `host` pattern "*.suffix" matches it, the longest suffix first; a
//      pattern listed in two groups keeps its first;
//   3. a name that is an address (readHostField writes it as the server names that address's
//      directory): the group whose `ip` lists that address, as for a message the address sent
//      itself.
//     "*.branch.example" in "branches", "*.lab.branch.example" in "lab", 192.0.2.7 in "routers":
//     "gw1.lab.branch.example" -> lab, "gw2.branch.example" -> branches, "192.0.2.7" ->
//     routers, "gw3.example" -> none (its own directory, see flow/HostTally.h)
// Exact names before patterns, however config.xml orders them: a name is the operator's most
// precise word. A look-up allocates nothing once its key has grown to the longest name.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/DirectoryRules.h"

class HostRules {
  public:
    HostRules() = default;
    explicit HostRules(const std::vector<HostGroup>& hostGroups);

    // The group of `name` (as readHostField writes it: lower case, no trailing dot), or null
    // when none takes it. `ipGroups`: sender address -> group, as config.xml's `ip` gives them.
    const std::string* groupOf(const char* name, size_t length,
                               const std::map<std::string, std::string>& ipGroups) const;

  private:
    std::unordered_map<std::string, std::string> names_;     // "gw1.example" -> group
    std::unordered_map<std::string, std::string> suffixes_;  // "branch.example" -> group
    mutable std::string key_;
};
