// Which TLS clients may send: each permitted peer is a DNS name or the SHA-256 fingerprint of
// a certificate. Names are matched against the names a client certificate carries (its
// subjectAltName DNS entries, or its subject CN when it has none), with no library between:
// the wildcard rules are where receivers have let strangers in.
//   "*.branch.example"  takes "gw1.branch.example", not "branch.example",
//                       "a.gw1.branch.example" nor "gw1.evilbranch.example"
//   "gw1.example"       takes "GW1.example." too (case and one final dot do not count)
// A certificate name is a host name or nothing: one with a "*", a NUL, an empty label or any
// byte beside letters, digits, "-" and "_" matches no pattern, so a certificate issued for
// "*.example" is not a pass for "gw1.example", nor "gw1.example\0.evil" for "gw1.example".
#pragma once

#include <array>
#include <string>
#include <vector>

struct PermittedPeer {
    enum class Kind { Name, Fingerprint };
    Kind kind = Kind::Name;
    std::string name;                        // lower case, without a final dot
    std::array<unsigned char, 32> sha256{};  // the DER certificate's digest
};

// Reads one permitted peer as an operator writes it: "SHA256:" (any case) and 64 hex digits,
// colons allowed between them, or a DNS name whose leftmost label may be "*" (then at least
// two labels follow it: "*.example" would take every host of a top-level domain). False with
// `why` (the rest of a sentence) when it is neither.
bool parsePermittedPeer(const std::string& text, PermittedPeer& peer, std::string& why);

// Whether a name a certificate carries matches a permitted name (as parsePermittedPeer left
// it).
bool peerNameMatches(const std::string& permittedName, const std::string& certificateName);

// Whether a client is permitted: one of `permitted` names one of `certificateNames`, or has
// this certificate's fingerprint.
bool peerPermitted(const std::vector<PermittedPeer>& permitted,
                   const std::vector<std::string>& certificateNames,
                   const std::array<unsigned char, 32>& sha256);
