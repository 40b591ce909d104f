// Start-up values and the configuration file "config.xml".
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "core/DirectoryRules.h"
#include "core/Limits.h"
#include "reception/HandedSockets.h"
#include "reception/TlsContext.h"

// The values of a run, settled from the defaults, then config.xml, then the command line.
struct StartupValues {
    bool output = false;                 // echo every message on standard output
    bool raw = false;                    // log lines hold the bare message text
    int logfilesize = 10 * 1024 * 1024;  // cut size of one log file, bytes
    std::string outputdir = ".";         // root of the log directories
    unsigned short echoServPort = 514;   // UDP port to listen on
    bool configFileUsed = false;         // config.xml could be opened
    unsigned journalSyncMs = 0;          // fdatasync the journal this often; 0: never
    std::string statsFile;               // the statistics file; "": none
    unsigned statsIntervalSeconds = 10;  // how often the statistics file is written
    bool ipv6 = false;                   // also listen on IPv6 (UDP, and TCP with tcp)
    bool tcp = false;                    // also accept syslog over TCP on the same port
    unsigned tcpMaxConnections = 0;      // connections open at once (0: 1024); one more refused
    unsigned tcpIdleSeconds = 600;       // a connection silent this long is closed
    unsigned keepDays = 0;               // remove days older than this many; 0: keep all
    bool tls = false;                    // also accept syslog over TLS on tlsPort
    unsigned short tlsPort = 6514;
    TlsSettings tlsSettings;  // files, client checks and permitted peers, read at the start
    // sender_rate, sender_burst, directory_day_mb and stats_max_senders, of the settings and
    // of each group that gives them as attributes.
    Limits limits;
    // directory_by, hostnames_per_address, and the groups' `host` elements.
    DirectoryRules directoryRules;
    bool relp = false;  // also accept RELP on relpPort
    unsigned short relpPort = 2514;
    bool relpTls = false;  // RELP over TLS from the first byte, with the TLS settings above

    // The TLS settings serve a listener: syslog over TLS, or RELP over TLS.
    bool tlsInForce() const { return tls || (relp && relpTls); }
};

// Applies the text of a configuration file: the settings to `values`, the sender-to-group
// entries to `mymap` (a key already present keeps its first group), the groups' `host`
// elements to values.directoryRules. Echo lines go to `out`,
// each flushed; complaints about unusable elements go to `err`, one line each, as does where
// the parser stopped short of the end. A text nesting elements more than 256 deep is not
// parsed at all (one line on `err`).
void applyConfigText(const std::string& text, StartupValues& values,
                     std::map<std::string, std::string>& mymap, std::ostream& out,
                     std::ostream& err);

// Opens `fileName` (following a link); when it opens, sets values.configFileUsed, reads it
// whole and applies it as above. What is not a regular file of at most 16 MiB is not read:
// one line on `err`, and it is applied as an empty text. Returns whether the file could be
// opened.
bool readConfigFile(const char* fileName, StartupValues& values,
                    std::map<std::string, std::string>& mymap, std::ostream& out,
                    std::ostream& err);

// A flag as config.xml writes it: "true" or "false".
const char* onOff(bool flag);

// One listening socket a configuration opens: the setting that gives its port, what it takes,
// and its transport, family (AF_INET, AF_INET6) and port.
struct Listener {
    const char* setting;  // "port", "tls_port", "relp_port"
    const char* what;     // "UDP", "TCP", "TLS", "RELP"
    Transport transport;
    int family;
    unsigned short port;
};

// Every listening socket `values` asks for, in the order the server binds them: UDP on `port`,
// TCP on `port` with tcp, TLS on tls_port with tls, RELP on relp_port with relp, each on IPv4
// and, with ipv6, on IPv6.
std::vector<Listener> listenersOf(const StartupValues& values);

// Listeners of one transport and family on one port cannot both be bound: one line for each
// pair of settings that clash (once, whatever the families), without "brindleaf: ". UDP and
// TCP on one port do not clash.
//   tcp on, port 514, tls on, tls_port 514  ->
//   "port (TCP) and tls_port (TLS) are both TCP port 514; each needs a port of its own"
std::vector<std::string> listenerClashes(const std::vector<Listener>& listeners);
