/*
 * Parses operator-written permitted peers and checks a client's certificate against them. Both
 * sides of a name comparison pass through the same label rules, with the case lowered, so matching
 * comes down to a string comparison. Fingerprints are compared as 32 raw bytes.
 */
#include "reception/PeerMatch.h"

#include <cstddef>

namespace {

constexpr size_t kMostNameBytes = 253;

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool nameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// A host name in lower case without its final dot, or "" when `text` is none: labels of
// letters, digits, "-" and "_", none empty.
std::string hostName(std::string text) {
    // Only one final dot is dropped, so "a.." keeps a trailing dot, which the check at the end
    // rejects.
    if (!text.empty() && text.back() == '.') text.pop_back();
    if (text.empty() || text.size() > kMostNameBytes) return "";
    bool labelStart = true;
    for (char& c : text) {
        if (c == '.') {
            if (labelStart) return "";
            labelStart = true;
        } else if (nameByte(c)) {
            c = lower(c);
            labelStart = false;
        } else {
            return "";
        }
    }
    return labelStart ? "" : text;
}

size_t labels(const std::string& name) {
    // Counts the dots plus one, so "b.example" has two labels; hostName has already ruled out
    // empty labels.
    size_t n = 1;
    for (char c : name) n += c == '.' ? 1 : 0;
    return n;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

bool parsePermittedPeer(const std::string& text, PermittedPeer& peer, std::string& why) {
    peer = PermittedPeer();
    const std::string prefix = "sha256:";
    bool isFingerprint = text.size() >= prefix.size();
    for (size_t i = 0; isFingerprint && i < prefix.size(); ++i)
        isFingerprint = lower(text[i]) == prefix[i];
    if (isFingerprint) {
        peer.kind = PermittedPeer::Kind::Fingerprint;
        size_t digits = 0;
        for (size_t i = prefix.size(); i < text.size(); ++i) {
            // Colons are skipped wherever they stand, including at either end or doubled; only the
            // hex digits are counted.
            if (text[i] == ':') continue;
            const int v = hexValue(text[i]);
            if (v < 0 || digits >= 64) {
                why = "is not SHA256: and 64 hex digits";
                return false;
            }
            // Digit n goes into byte n/2, with the even digit in the high nibble: "ab" fills byte
            // 0 with 0xab.
            peer.sha256[digits / 2] =
                static_cast<unsigned char>(peer.sha256[digits / 2] | (v << (digits % 2 ? 0 : 4)));
            ++digits;
        }
        if (digits != 64) {
            why = "is not SHA256: and 64 hex digits";
            return false;
        }
        return true;
    }
    // A "*" anywhere other than as the whole leftmost label reaches hostName and is rejected
    // there.
    const bool wildcard = text.size() > 2 && text[0] == '*' && text[1] == '.';
    const std::string rest = hostName(wildcard ? text.substr(2) : text);
    if (rest.empty()) {
        why =
            "is neither a DNS name (\"*.\" allowed as the whole leftmost label) nor SHA256: and "
            "64 hex digits";
        return false;
    }
    if (wildcard && labels(rest) < 2) {
        why = "has a wildcard with fewer than two labels after it";
        return false;
    }
    peer.name = wildcard ? "*." + rest : rest;
    return true;
}

bool peerNameMatches(const std::string& permittedName, const std::string& certificateName) {
    const std::string name = hostName(certificateName);
    if (name.empty() || permittedName.empty()) return false;
    if (permittedName.compare(0, 2, "*.") != 0) return name == permittedName;
    // "*.b.example" takes exactly one non-empty label before ".b.example".
    const size_t dot = name.find('.');
    return dot != std::string::npos && dot > 0 &&
           name.compare(dot, std::string::npos, permittedName, 1, std::string::npos) == 0;
}

bool peerPermitted(const std::vector<PermittedPeer>& permitted,
                   const std::vector<std::string>& certificateNames,
                   const std::array<unsigned char, 32>& sha256) {
    for (const PermittedPeer& p : permitted) {
        if (p.kind == PermittedPeer::Kind::Fingerprint) {
            // A fingerprint entry never tests names, and a name entry never tests the digest.
            if (p.sha256 == sha256) return true;
            continue;
        }
        for (const std::string& name : certificateNames)
            if (peerNameMatches(p.name, name)) return true;
    }
    return false;
}
