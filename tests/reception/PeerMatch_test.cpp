// Who may send over TLS: the permitted-peer texts an operator writes, and the names a client
// certificate carries matched against them. The wildcard cases are the ones where receivers
// have let strangers in.
#include "reception/PeerMatch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PeerMatch, NamesAgainstPermittedNames) {
    struct Case {
        const char* permitted;
        std::string certificateName;
        bool matches;
    } cases[] = {
        {"gw1.example", "gw1.example", true},
        {"gw1.example", "GW1.Example.", true},  // case and one final dot do not count
        {"gw1.example", "gw2.example", false},
        {"gw1.example", "xgw1.example", false},
        {"gw1.example", "gw1.example.evil", false},
        {"gw1.example", std::string("gw1.example\0.evil", 17), false},  // a NUL in the name
        {"gw1.example", "*.example", false},  // a wildcard certificate is no host
        {"gw1.example", "", false},
        {"*.branch.example", "gw1.branch.example", true},
        {"*.branch.example", "GW1.BRANCH.EXAMPLE", true},
        {"*.branch.example", "branch.example", false},  // the wildcard is one whole label
        {"*.branch.example", ".branch.example", false},
        {"*.branch.example", "a.gw1.branch.example", false},  // and only one
        {"*.branch.example", "gw1.evilbranch.example", false},
        {"*.branch.example", "gw1.branch.example.evil", false},
        {"*.branch.example", "*.branch.example", false},
        {"*.branch.example", "gw*.branch.example", false},
        {"*.branch.example", "gw 1.branch.example", false},
        {"*.branch.example", "gw1..branch.example", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.permitted) + " / " + c.certificateName);
        PermittedPeer peer;
        std::string why;
        ASSERT_TRUE(parsePermittedPeer(c.permitted, peer, why)) << why;
        EXPECT_EQ(peerNameMatches(peer.name, c.certificateName), c.matches);
        EXPECT_EQ(peerPermitted({peer}, {"other.example", c.certificateName}, {}), c.matches);
    }
}

TEST(PeerMatch, PermittedPeerTexts) {
    const std::string hex = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
    std::string colons;
    for (size_t i = 0; i < hex.size(); i += 2) colons += (i ? ":" : "") + hex.substr(i, 2);
    struct Case {
        std::string text;
        bool valid;
        PermittedPeer::Kind kind;
        std::string name;
    } cases[] = {
        {"gw1.Example.", true, PermittedPeer::Kind::Name, "gw1.example"},
        {"*.branch.example", true, PermittedPeer::Kind::Name, "*.branch.example"},
        {"localhost", true, PermittedPeer::Kind::Name, "localhost"},
        {"*.example", false, {}, ""},  // a wildcard over a whole top-level domain
        {"*", false, {}, ""},
        {"gw*.example", false, {}, ""},
        {"*gw.example", false, {}, ""},
        {"a.*.example", false, {}, ""},
        {"**.example.org", false, {}, ""},
        {"gw1..example", false, {}, ""},
        {"gw 1.example", false, {}, ""},
        {"SHA256:" + hex, true, PermittedPeer::Kind::Fingerprint, ""},
        {"sha256:" + colons, true, PermittedPeer::Kind::Fingerprint, ""},
        {"SHA256:" + hex.substr(1), false, {}, ""},
        {"SHA256:" + hex + "0", false, {}, ""},
        {"SHA256:" + hex.substr(1) + "g", false, {}, ""},
        {"SHA1:" + hex.substr(0, 40), false, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PermittedPeer peer;
        std::string why;
        EXPECT_EQ(parsePermittedPeer(c.text, peer, why), c.valid);
        EXPECT_EQ(why.empty(), c.valid) << why;
        if (!c.valid) continue;
        EXPECT_EQ(peer.kind, c.kind);
        EXPECT_EQ(peer.name, c.name);
    }
    // Both ways of writing one fingerprint give its 32 bytes.
    PermittedPeer plain, withColons;
    std::string why;
    ASSERT_TRUE(parsePermittedPeer("SHA256:" + hex, plain, why));
    ASSERT_TRUE(parsePermittedPeer("SHA256:" + colons, withColons, why));
    EXPECT_EQ(plain.sha256, withColons.sha256);
    EXPECT_EQ(plain.sha256[0], 0x01);
    EXPECT_EQ(plain.sha256[31], 0xef);
    std::array<unsigned char, 32> other = plain.sha256;
    other[31] ^= 1;
    EXPECT_TRUE(peerPermitted({plain}, {}, plain.sha256));
    EXPECT_FALSE(peerPermitted({plain}, {}, other));
    // A fingerprint is no name, and a name is no fingerprint.
    EXPECT_FALSE(peerPermitted({plain}, {"gw1.example"}, other));
}

}  // namespace
