// SIGHUP reads config.xml again. What can change without a new socket or a new root of the
// log tree takes effect at once; what cannot is reported and keeps its running value; a file
// with any problem --check-config would report changes nothing.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/Config.h"

struct ReloadDecision {
    bool applied = false;  // false: the running configuration stays whole
    StartupValues values;  // the running values, with what the new file changes at once
    std::map<std::string, std::string> groups;
    // For standard error, one line each (without "brindleaf: "): what needs a restart, or why
    // nothing changed.
    std::vector<std::string> lines;
};

// Reads `fileName` as a start would (then the command line `argv` over it, which wins as at
// the start) and holds the outcome against the running values and groups.
//   port 514 -> 5514 in the file: "reload: port 5514 needs a restart; still 514"
//   a file cut short: "reload: config.xml: row 3, column 1: ...; the configuration stays"
ReloadDecision decideReload(const char* fileName, const StartupValues& running,
                            const std::map<std::string, std::string>& runningGroups, int argc,
                            const char* const* argv);
