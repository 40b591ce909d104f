/*
 * Builds syslog messages that carry a chosen host name in either header form, turns a host pattern
 * into a group entry the way the configuration reader does, and lists the host cases with the
 * directory and outcome label a server should give each. The two text builders use a fixed header,
 * so cases differ only in host and text. hostCases depends on the groups in kCashCaseMaps for its
 * two grouped entries.
 */
#include "kit/hostnames.h"

#include <stdexcept>

namespace testutil {

std::string rfc5424Text(const std::string& host, const std::string& text) {
    // Only host and text vary; the stamp and app name stay fixed, so two cases can be told apart
    // only by these two fields.
    return "<13>1 2026-12-13T19:20:28Z " + host + " app - - - " + text;
}

std::string rfc3164Text(const std::string& host, const std::string& text) {
    // In this form "app:" is the TAG that follows the host.
    return "<13>Dec 13 19:20:28 " + host + " app: " + text;
}

HostGroup hostGroup(const std::string& pattern, const std::string& group) {
    HostGroup g;
    // readHostPattern fills g.pattern and returns a non-empty text when it refuses the pattern;
    // that text becomes the exception's message.
    const std::string problem = readHostPattern(pattern, g.pattern);
    if (!problem.empty()) throw std::invalid_argument(pattern + ": " + problem);
    g.group = group;
    return g;
}

// The "branch" group here is what the cases "an address of a group's ip" and "a group's host"
// expect as their directory.
const char* const kHostCaseMaps =
    "<group name=\"branch\"><ip>192.0.2.9</ip><host>*.branch.example</host></group>";

std::vector<HostCase> hostCases() {
    // 253 bytes is the longest name the table expects to be accepted; the "254 bytes" case, one
    // byte longer, expects too_long.
    const std::string longest(253, 'a');
    // The accepted cases show the expected normal form: lower case, no trailing dot, and an IPv6
    // address in its short form. The "no host" and "no header" texts are written out in full
    // because neither builder can leave the host out.
    const std::vector<HostCase> plain = {
        {"a name", rfc3164Text("gw1", "a name"), "gw1", "name"},
        {"upper case and a trailing dot", rfc5424Text("GW2.Example.ORG.", "upper"),
         "gw2.example.org", "name"},
        {"253 bytes", rfc3164Text(longest, "longest"), longest, "name"},
        {"an address", rfc3164Text("192.0.2.7", "an address"), "192.0.2.7", "name"},
        {"an IPv6 address, written long", rfc5424Text("2001:DB8:0:0::7", "v6"), "2001:db8::7",
         "name"},
        {"an address of a group's ip", rfc3164Text("192.0.2.9", "grouped ip"), "branch", "name"},
        {"a group's host", rfc5424Text("gw3.Branch.Example", "grouped host"), "branch", "name"},
        {"traversal", rfc3164Text("..", "dots"), "", "traversal"},
        {"traversal into a parent", rfc5424Text("../etc", "parent"), "", "traversal"},
        {"an empty label", rfc3164Text("a..b", "empty label"), "", "traversal"},
        {"a separator", rfc3164Text("a/b", "slash"), "", "separator"},
        {"a backslash", rfc5424Text("a\\b", "backslash"), "", "separator"},
        {"a leading dot", rfc3164Text(".hidden", "hidden"), "", "bad_start"},
        {"a leading dash", rfc5424Text("-rf", "dash"), "", "bad_start"},
        {"a control byte", rfc3164Text("ho\x01st", "control"), "", "control"},
        {"an escape", rfc5424Text("\x1b[2J", "escape"), "", "control"},
        {"beyond ASCII", rfc3164Text("h\xc3\xb4st", "utf-8"), "", "non_ascii"},
        {"254 bytes", rfc5424Text(std::string(254, 'b'), "too long"), "", "too_long"},
        {"a port", rfc3164Text("host:514", "port"), "", "bad_byte"},
        {"a zone", rfc5424Text("fe80::1%eth0", "zone"), "", "zone"},
        {"RFC 5424's nil", rfc5424Text("-", "nil"), "", "nil"},
        {"no host, a TAG", "<13>Dec 13 19:20:28 sshd[42]: no host", "", "absent"},
        {"no header", "<13>no header at all", "", "no_header"},
    };
    // Each call builds and returns a new vector.
    return plain;
}

}  // namespace testutil
