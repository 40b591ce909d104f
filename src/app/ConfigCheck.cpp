#include "app/ConfigCheck.h"

#include <cerrno>
#include <iomanip>
#include <map>
#include <ostream>
#include <sstream>
#include <vector>

#include "app/Config.h"
#include "core/Statistics.h"
#include "core/platform.h"
#include "reception/StreamReceiver.h"

namespace {

// A name as long as the column or longer still gets a space before its value.
void row(std::ostream& out, const char* name, const std::string& value) {
    out << std::left << std::setw(15) << name << ' ' << value << '\n';
}

// The limits, each only when given (a file without them is listed as before they came).
void limitRows(std::ostream& out, const Limits& limits) {
    const LimitValues& all = limits.all;
    if (all.senderRate) row(out, "sender_rate", std::to_string(all.senderRate) + " a second");
    if (all.senderBurst) {
        row(out, "sender_burst", std::to_string(all.senderBurst));
    } else if (all.senderRate) {
        row(out, "sender_burst", std::to_string(all.senderRate) + " (one second of sender_rate)");
    }
    if (all.directoryDayMiB)
        row(out, "directory_day_mb", std::to_string(all.directoryDayMiB) + " MiB a day");
    if (limits.statsMaxSenders)
        row(out, "stats_max_senders", std::to_string(limits.statsMaxSenders));
}

// "(sender_rate 100, directory_day_mb 8)" for a group whose element gives limits, else "".
std::string groupLimitsText(const Limits& limits, const std::string& group) {
    auto found = limits.groups.find(group);
    if (found == limits.groups.end()) return "";
    const LimitValues& own = found->second;
    std::string text;
    const auto add = [&text](const char* name, uint64_t value) {
        if (!value) return;
        text += (text.empty() ? " (" : ", ") + std::string(name) + " " + std::to_string(value);
    };
    add("sender_rate", own.senderRate);
    add("sender_burst", own.senderBurst);
    add("directory_day_mb", own.directoryDayMiB);
    return text.empty() ? text : text + ")";
}

// A server certificate that ends within this many days is named.
constexpr int kExpiryWarningDays = 30;

}  // namespace

int checkConfig(const std::string& fileName, std::ostream& out, std::ostream& err) {
    if (platform::pathStatus(fileName).isDirectory) {
        err << "brindleaf: " << fileName << " is a directory, not a config.xml" << std::endl;
        return 1;
    }
    StartupValues values;
    std::map<std::string, std::string> mymap;
    // The reader's own words are its complaints, one line each; its echo is not wanted here.
    std::ostringstream echo, complaints;
    errno = 0;
    if (!readConfigFile(fileName.c_str(), values, mymap, echo, complaints)) {
        err << "brindleaf: cannot open " << fileName << ": " << std::strerror(errno) << std::endl;
        return 1;
    }

    row(out, "file", fileName);
    row(out, "output_screen", onOff(values.output));
    row(out, "raw", onOff(values.raw));
    row(out, "output_dir", values.outputdir);
    row(out, "port", std::to_string(values.echoServPort));
    row(out, "journal_sync_ms", std::to_string(values.journalSyncMs));
    row(out, "stats_file", values.statsFile.empty() ? "none" : values.statsFile);
    row(out, "stats_interval", std::to_string(values.statsIntervalSeconds));
    row(out, "keep_days",
        values.keepDays == 0 ? "0 (keep every day)" : std::to_string(values.keepDays));
    // Filing by host name, when any of its settings is set.
    const DirectoryRules& rules = values.directoryRules;
    if (rules.set()) {
        row(out, "directory_by", rules.byHostname ? "hostname" : "address");
        row(out, "hostnames_per_address", std::to_string(rules.hostnamesPerAddress));
    }
    limitRows(out, values.limits);
    // A group's addresses, then its host names, then its limits.
    std::map<std::string, std::vector<std::string>> groups;
    for (const auto& entry : mymap) groups[entry.second].push_back(entry.first);
    for (const HostGroup& host : rules.hostGroups)
        groups[host.group].push_back(hostPatternText(host.pattern));
    for (const auto& group : groups) {
        std::string addresses;
        for (const std::string& address : group.second)
            addresses += (addresses.empty() ? "" : " ") + address;
        row(out, ("group " + group.first).c_str(),
            addresses + groupLimitsText(values.limits, group.first));
    }
    // TLS: its rows, and its files read as the start reads them. A certificate near its end
    // is a warning, not a problem: the server still starts with it.
    std::vector<std::string> warnings;
    if (values.tlsInForce()) {
        const TlsSettings& tls = values.tlsSettings;
        const char* const auth[] = {"none", "optional", "required"};
        // RELP over TLS alone: the files' rows, and "tls false" with the others below.
        if (values.tls) {
            row(out, "tls", onOff(true));
            row(out, "tls_port", std::to_string(values.tlsPort));
        }
        row(out, "tls_certificate", tls.certificate.empty() ? "none" : tls.certificate);
        row(out, "tls_key", tls.key.empty() ? "none" : tls.key);
        row(out, "tls_ca", tls.ca.empty() ? "none" : tls.ca);
        row(out, "tls_client_auth", auth[static_cast<int>(tls.clientAuth)]);
        // One row for them all, as a group's addresses; the name is longer than the column.
        if (!tls.permittedPeers.empty()) {
            out << "tls_permitted_peer";
            for (const std::string& peer : tls.permittedPeers) out << ' ' << peer;
            out << '\n';
        }
        std::string problem;
        if (!TlsContext::load(tls, problem))
            complaints << "brindleaf: config.xml: " << problem << '\n';
        warnings = TlsContext::warnings(tls, kExpiryWarningDays);
    }

    // The values of the settings listed after those above (so that their rows stay as they
    // were): every value the server would use is shown.
    row(out, "tcp", onOff(values.tcp));
    row(out, "ipv6", onOff(values.ipv6));
    row(out, "tcp_max_connections",
        std::to_string(values.tcpMaxConnections ? values.tcpMaxConnections
                                                : StreamReceiver::kDefaultMaxConnections));
    row(out, "tcp_idle_seconds", std::to_string(values.tcpIdleSeconds));
    if (!values.tls) row(out, "tls", onOff(false));
    // RELP, only when it is on: without it the rows are as they were.
    if (values.relp) {
        row(out, "relp", onOff(true));
        row(out, "relp_port", std::to_string(values.relpPort));
        row(out, "relp_tls", onOff(values.relpTls));
    }
    // Two listeners on one port: the start would fail to bind the second.
    for (const std::string& clash : listenerClashes(listenersOf(values)))
        complaints << "brindleaf: config.xml: " << clash << '\n';

    // "brindleaf: config.xml: x" -> "brindleaf: FILE: x", so the line names the file checked.
    const std::string readerPrefix = "brindleaf: config.xml: ";
    // The server would refuse it at its first write: better to hear it now.
    if (!values.statsFile.empty()) {
        if (std::error_code refusal = statsFileRefusal(values.statsFile))
            complaints << readerPrefix << "stats_file " << values.statsFile << " is "
                       << refusal.message() << ": nothing would be written there\n";
    }
    size_t problems = 0;
    std::istringstream lines(complaints.str());
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, readerPrefix.size(), readerPrefix) == 0)
            line = "brindleaf: " + fileName + ": " + line.substr(readerPrefix.size());
        err << line << '\n';
        ++problems;
    }
    for (const std::string& warning : warnings)
        err << "brindleaf: " << fileName << ": warning: " << warning << '\n';
    out << groups.size() << (groups.size() == 1 ? " group, " : " groups, ") << problems
        << (problems == 1 ? " problem" : " problems") << std::endl;
    err.flush();
    return problems == 0 ? 0 : 1;
}
