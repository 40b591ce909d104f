#include "app/Reload.h"

#include <cerrno>
#include <cstring>
#include <sstream>

#include "app/CommandLine.h"

namespace {

// A value that only a restart can change: reported, and the running one kept.
template <typename T>
void keep(const char* name, const std::string& wanted, const std::string& running, T& value,
          const T& runningValue, std::vector<std::string>& lines) {
    if (wanted == running) return;
    lines.push_back(std::string("reload: ") + name + " " + wanted + " needs a restart; still " +
                    running);
    value = runningValue;
}

// Settings this server reads at its start only: a change waits for the next one.
void later(const char* name, const std::string& wanted, const std::string& running,
           std::vector<std::string>& lines) {
    if (wanted == running) return;
    lines.push_back(std::string("reload: ") + name + " " + wanted +
                    " takes effect at the next start; still " + running);
}

}  // namespace

ReloadDecision decideReload(const char* fileName, const StartupValues& running,
                            const std::map<std::string, std::string>& runningGroups, int argc,
                            const char* const* argv) {
    ReloadDecision d;
    d.values = running;
    d.groups = runningGroups;
    StartupValues fresh;
    std::map<std::string, std::string> groups;
    std::ostringstream echo, complaints;
    errno = 0;
    if (!readConfigFile(fileName, fresh, groups, echo, complaints)) {
        d.lines.push_back(std::string("reload: cannot open ") + fileName + ": " +
                          std::strerror(errno) + "; the configuration stays as it was");
        return d;
    }
    std::istringstream problems(complaints.str());
    std::string first;
    size_t count = 0;
    for (std::string line; std::getline(problems, line); ++count) {
        if (count == 0) first = line;
    }
    if (count > 0) {
        const std::string prefix = "brindleaf: ";
        if (first.compare(0, prefix.size(), prefix) == 0) first.erase(0, prefix.size());
        d.lines.push_back("reload: " + first +
                          (count > 1 ? " (and " + std::to_string(count - 1) + " more)" : "") +
                          "; the configuration stays as it was");
        return d;
    }
    if (argc > 1) {
        std::ostringstream quiet;
        parseArguments(argc, argv, fresh, quiet, quiet);
    }
    keep("port", std::to_string(fresh.echoServPort), std::to_string(running.echoServPort),
         fresh.echoServPort, running.echoServPort, d.lines);
    keep("output_dir", fresh.outputdir, running.outputdir, fresh.outputdir, running.outputdir,
         d.lines);
    keep("raw", onOff(fresh.raw), onOff(running.raw), fresh.raw, running.raw, d.lines);
    keep("tcp", onOff(fresh.tcp), onOff(running.tcp), fresh.tcp, running.tcp, d.lines);
    keep("ipv6", onOff(fresh.ipv6), onOff(running.ipv6), fresh.ipv6, running.ipv6, d.lines);
    later("journal_sync_ms", std::to_string(fresh.journalSyncMs),
          std::to_string(running.journalSyncMs), d.lines);
    d.applied = true;
    d.values.output = fresh.output;
    d.values.statsFile = fresh.statsFile;
    d.values.statsIntervalSeconds = fresh.statsIntervalSeconds;
    d.values.keepDays = fresh.keepDays;
    d.values.tcpMaxConnections = fresh.tcpMaxConnections;
    d.values.tcpIdleSeconds = fresh.tcpIdleSeconds;
    d.groups = groups;
    return d;
}
