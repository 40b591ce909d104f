// Reads the HOSTNAME field of arbitrary input, as a header and as a bare name, and checks
// that every name given is safe as a directory name: 1 to 253 bytes of lower-case letters,
// digits, "-", "_" and ".", not beginning with "." or "-", without two dots in a row or a
// trailing dot (so never "." or ".."), or else the text the server gives an IPv6 address's
// directory; that a name read again gives itself; and that the input read as a `host`
// pattern is refused or matches the names it is meant to.
//   input: the text as a message would carry it
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/Address.h"
#include "core/HostField.h"

namespace {

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "hostfield_fuzz: %s\n", what);
    std::abort();
}

bool safeByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

void checkName(const HostName& n, const char* out) {
    if (n.outcome != HostOutcome::kName) {
        check(n.length == 0, "no name, no length");
        return;
    }
    check(n.length >= 1 && n.length <= kHostNameMax, "a name of 1 to 253 bytes");
    const std::string name(out, n.length);
    if (name.find(':') != std::string::npos) {
        SenderAddress a{};
        check(parseAddress(name, a) && addressText(a) == name, "an address as its directory");
    } else {
        for (char c : name) check(safeByte(c), "lower-case letters, digits, - _ .");
        check(name[0] != '.' && name[0] != '-', "no leading . or -");
        check(name.back() != '.', "no trailing dot");
        check(name.find("..") == std::string::npos, "no two dots in a row");
        check(name.find('/') == std::string::npos, "no /");
    }
    // A name given reads again as itself.
    char again[kHostNameMax];
    const HostName n2 = hostDirectoryName(name.data(), name.size(), again);
    check(n2.outcome == HostOutcome::kName && std::string(again, n2.length) == name,
          "a name gives itself");
    check(static_cast<size_t>(n.outcome) < kHostOutcomes, "a known outcome");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    char out[kHostNameMax];
    checkName(readHostField(text, size, out), out);
    checkName(hostDirectoryName(text, size, out), out);

    const std::string input(text, size);
    HostPattern pattern;
    if (readHostPattern(input, pattern).empty()) {
        const std::string& p = pattern.name;
        checkName({HostOutcome::kName, p.size()}, p.data());
        if (pattern.wildcard) {
            check(!hostMatches(pattern, p.data(), p.size()), "*.x.y does not match x.y");
            const std::string below = "a." + p;
            check(hostMatches(pattern, below.data(), below.size()), "*.x.y matches a.x.y");
        } else {
            check(hostMatches(pattern, p.data(), p.size()), "a name matches itself");
            const std::string dotted = p + ".";
            check(hostMatches(pattern, dotted.data(), dotted.size()), "a trailing dot");
        }
    }
    return 0;
}
