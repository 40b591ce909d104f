// The HOSTNAME field of real-world and hostile headers as a directory name or the reason
// there is none, and the `host` patterns of groups. An outcome is written "name" when a name
// is given and "!reason" when none is.
#include "core/HostField.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/Address.h"

namespace {

std::string shown(HostName n, const char* out) {
    if (n.outcome != HostOutcome::kName) {
        EXPECT_EQ(n.length, 0u);
        return std::string("!") + hostOutcomeName(n.outcome);
    }
    return std::string(out, n.length);
}

std::string field(const std::string& text) {
    char out[kHostNameMax];
    return shown(readHostField(text.data(), text.size(), out), out);
}

std::string name(const std::string& text) {
    char out[kHostNameMax];
    return shown(hostDirectoryName(text.data(), text.size(), out), out);
}

const std::string k5424 = "<13>1 2026-12-13T19:20:28Z ";
const std::string k3164 = "<13>Dec  3 09:05:01 ";

TEST(HostField, Rfc5424Headers) {
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        // The RFC's own examples.
        {"<34>1 2003-10-11T22:14:15.003Z mymachine.example.com su - ID47 - 'su root' failed",
         "mymachine.example.com"},
        {"<165>1 2003-08-24T05:14:15.000003-07:00 192.0.2.1 myproc 8710 - - %% It's time",
         "192.0.2.1"},
        {"<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 "
         "[exampleSDID@32473 iut=\"3\"] An application event",
         "mymachine.example.com"},
        // util-linux logger --rfc5424, with the time quality it adds.
        {"<13>1 2026-12-13T19:20:28.974618+01:00 vm root - - [timeQuality tzKnown=\"1\"] hi", "vm"},
        {"<13>1 - host app - - - no time", "host"},
        {"<0>1 2026-12-13t19:20:28z host app", "host"},
        {"<191>12 2026-12-13T19:20:28.123456789-12:00 host app", "host"},
        {"<13>1 2026-12-13T19:20:28Z Web-01.Example.ORG. app", "web-01.example.org"},
        {"<13>1 2026-12-13T19:20:28Z - app - - - no host", "!nil"},
        // Addresses as a relay writes them, in the text of an address's directory.
        {k5424 + "2001:DB8:0:0::7 app", "2001:db8::7"},
        {k5424 + "::ffff:192.0.2.7 app", "192.0.2.7"},
        {k5424 + "fe80::1 app", "fe80::1"},
        {k5424 + "fe80::1%eth0 app", "!zone"},
        // There is no TAG rule here: HOSTNAME is always the fourth field.
        {k5424 + "sshd[42]: app", "!bad_byte"},
        // Not a header of this form.
        {"<13>1 2026-12-13T19:20:28Z host", "!no_header"},
        {"<13>1 2026-12-13T19:20:28Z  app", "!no_header"},
        {"<13>1 2026-12-13 19:20:28Z host app", "!no_header"},
        {"<13>1 2026-12-13T19:20:28 host app", "!no_header"},
        {"<13>1 2026-12-13T19:20:28.Z host app", "!no_header"},
        {"<13>1 2026-12-13T19:20:28.1234567890Z host app", "!no_header"},
        {"<13>1 2026-12-13T19:20:28+0100 host app", "!no_header"},
        {"<13>0 - host app", "!no_header"},
        {"<13>123 - host app", "!no_header"},
        {"<192>1 - host app", "!no_header"},
        {"<1000>1 - host app", "!no_header"},
        {"<>1 - host app", "!no_header"},
        {"13>1 - host app", "!no_header"},
        {"<13>1- host app", "!no_header"},
        {"", "!no_header"},
        {"<13>", "!no_header"},
        {"plain text", "!no_header"},
    };
    for (const Case& c : cases) EXPECT_EQ(field(c.text), c.expected) << c.text;
}

TEST(HostField, Rfc3164Headers) {
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"<13>Dec  3 09:05:01 gw1 sshd[42]: Accepted publickey", "gw1"},
        {"<13>Dec 13 09:05:01 GW1.Branch.Example. su: x", "gw1.branch.example"},
        {"<13>Dec 3 09:05:01 gw1 app: unpadded day", "gw1"},
        {"<86>Jan 31 23:59:59 host_b cron[1]: x", "host_b"},
        // No host: the TAG, the message's only word, or nothing where it would be.
        {"<13>Dec  3 09:05:01 sshd[42]: Accepted publickey", "!absent"},
        {"<13>Dec  3 09:05:01 app: text", "!absent"},
        {"<13>Dec  3 09:05:01 kernel[0] text", "!absent"},
        {"<13>Dec  3 09:05:01 onlyword", "!absent"},
        {"<13>Dec  3 09:05:01  app: text", "!absent"},
        {"<13>Dec  3 09:05:01 ", "!absent"},
        // Relays that put the address there; an IPv6 one may end in ":".
        {k3164 + "192.0.2.7 app: x", "192.0.2.7"},
        {k3164 + "2001:DB8:: app: x", "2001:db8::"},
        {k3164 + "::ffff:10.0.0.1 app: x", "10.0.0.1"},
        // The common relays' default forward: RFC 3339 time, then as RFC 3164.
        {"<13>2026-12-13T19:20:28.974618+00:00 vm root first message", "vm"},
        {"<13>2026-12-13T19:20:28+00:00 vm root: second message", "vm"},
        {"<13>2026-12-13T19:20:28+00:00 root: no host", "!absent"},
        // Not this form.
        {"<13>Foo  3 09:05:01 gw1 x", "!no_header"},
        {"<13>dec  3 09:05:01 gw1 x", "!no_header"},
        {"<13>Dec  3 9:05:01 gw1 x", "!no_header"},
        {"<13>Dec  12 09:05:01 gw1 x", "!no_header"},
        {"<13>Dec 123 09:05:01 gw1 x", "!no_header"},
        {"<13>Dec  3 09:05:01x gw1 x", "!no_header"},
        {"<13>Dec  3 09:05", "!no_header"},
        {"<13>2026-12-13T19:20:28+00:00", "!no_header"},
    };
    for (const Case& c : cases) EXPECT_EQ(field(c.text), c.expected) << c.text;
}

TEST(HostField, HostileNamesAreRefused) {
    const std::string label63(63, 'a');
    const std::string name253 =
        label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(name253.size(), 253u);
    struct Case {
        std::string host;
        std::string expected;
    } cases[] = {
        {"..", "!traversal"},
        {"../etc", "!traversal"},
        {"a..b", "!traversal"},
        {"host..", "!traversal"},
        {"a/b", "!separator"},
        {"/etc", "!separator"},
        {"a\\b", "!separator"},
        {"ho\tst", "!control"},
        {"host\x7f", "!control"},
        {"h\xc3\xb4st", "!non_ascii"},
        {".hidden", "!bad_start"},
        {"-rf", "!bad_start"},
        {".", "!empty"},
        {"host:514", "!bad_byte"},
        {"a*b", "!bad_byte"},
        {"fe80:0:0:3::1", "!bad_byte"},  // not an address: its zone bits are set
        {"2001:db8::1%3", "!zone"},
        // Of several faults the first from the left counts.
        {"a/../b", "!separator"},
        {"../a/b", "!traversal"},
        // Length: 253 bytes, a trailing dot aside.
        {name253, name253},
        {name253 + ".", name253},
        {name253 + "b", "!too_long"},
        {name253 + "..", "!traversal"},
        {std::string(5000, 'a'), "!too_long"},
        {std::string(255, 'a') + "/", "!too_long"},  // looked at no further than 255 bytes
        {std::string(200, 'a') + "/", "!separator"},
        {"-" + std::string(300, 'a'), "!bad_start"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(name(c.host), c.expected) << c.host;
        // As the HOSTNAME of either header form, the same.
        EXPECT_EQ(field(k5424 + c.host + " app - - - x"), c.expected) << c.host;
        EXPECT_EQ(field(k3164 + c.host + " app: x"), c.expected) << c.host;
    }
    // In an RFC 3164 header a token holding "[" is the TAG.
    EXPECT_EQ(name("[2001:db8::7]"), "!bad_byte");
    EXPECT_EQ(field(k5424 + "[2001:db8::7] app"), "!bad_byte");
    EXPECT_EQ(field(k3164 + "[2001:db8::7] app"), "!absent");
    // A NUL never passes as part of an address: "::1\0" is none (its ":" is then the first
    // fault), nor is "a\0::1" (its NUL is).
    EXPECT_EQ(name(std::string("::1\0", 4)), "!bad_byte");
    EXPECT_EQ(name(std::string("a\0::1", 5)), "!control");
    EXPECT_EQ(name(""), "!empty");
}

// An address written in the field gives the text the server names that address's directory.
TEST(HostField, AddressesAsTheirDirectory) {
    for (const char* text : {"2001:0DB8:0000:0000:0000:0000:0000:0007", "2001:db8:0:1:0:0:0:1",
                             "::1", "::", "::ffff:192.0.2.7", "::FFFF:c000:0207", "fe80::0001",
                             "1:2:3:4:5:6:7:8", "::1.2.3.4", "192.0.2.7"}) {
        SenderAddress a{};
        ASSERT_TRUE(parseAddress(text, a)) << text;
        EXPECT_EQ(name(text), addressText(a)) << text;
    }
}

TEST(HostPattern, ReadingPatterns) {
    struct Case {
        std::string text;
        std::string name;  // "!" when refused
        bool wildcard;
    } cases[] = {
        {"gw1.example", "gw1.example", false},
        {"GW1.Example.", "gw1.example", false},
        {"gw1", "gw1", false},
        {"*.branch.example", "branch.example", true},
        {"*.Branch.Example.", "branch.example", true},
        {"192.0.2.7", "192.0.2.7", false},
        {"2001:DB8::7", "2001:db8::7", false},
        {"", "!", false},
        {".", "!", false},
        {"*", "!", false},
        {"*.", "!", false},
        {"*.example", "!", false},
        {"*.example.", "!", false},
        {"*example.org", "!", false},
        {"a*.example.org", "!", false},
        {"*.*.example.org", "!", false},
        {"a.*.example.org", "!", false},
        {"**.example.org", "!", false},
        {"*.-x.example", "!", false},
        {"*.2001:db8::7", "!", false},
        {"../x", "!", false},
        {"a/b", "!", false},
        {"fe80::1%eth0", "!", false},
    };
    for (const Case& c : cases) {
        HostPattern p;
        p.name = "untouched";
        const std::string problem = readHostPattern(c.text, p);
        if (c.name == "!") {
            EXPECT_NE(problem, "") << c.text;
            EXPECT_EQ(p.name, "untouched") << c.text;
        } else {
            EXPECT_EQ(problem, "") << c.text;
            EXPECT_EQ(p.name, c.name) << c.text;
            EXPECT_EQ(p.wildcard, c.wildcard) << c.text;
        }
    }
    HostPattern p;
    EXPECT_EQ(readHostPattern("*.example", p),
              "\"*.\" is followed by one label, not by a suffix of two or more");
    EXPECT_EQ(readHostPattern("a/b", p), "holds \"/\" or \"\\\"");
    EXPECT_EQ(readHostPattern("*..x.y", p), "its suffix begins with \".\" or \"-\"");
}

TEST(HostPattern, Matching) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    } cases[] = {
        {"gw1.example", "gw1.example", true},
        {"gw1.example", "GW1.Example", true},
        {"gw1.example", "gw1.example.", true},
        {"GW1.example.", "gw1.example", true},
        {"gw1.example", "gw1.example.org", false},
        {"gw1.example", "xgw1.example", false},
        {"gw1.example", "a.gw1.example", false},
        {"gw1.example", "gw1.exampl", false},
        {"gw1.example", "", false},
        {"*.branch.example", "a.branch.example", true},
        {"*.branch.example", "x.y.branch.example", true},
        {"*.branch.example", "A.BRANCH.EXAMPLE.", true},
        {"*.branch.example", "branch.example", false},
        {"*.branch.example", ".branch.example", false},
        {"*.branch.example", "abranch.example", false},
        {"*.branch.example", "a.branch.example.org", false},
        {"*.branch.example", "", false},
        {"2001:db8::7", "2001:db8::7", true},
    };
    for (const Case& c : cases) {
        HostPattern p;
        ASSERT_EQ(readHostPattern(c.pattern, p), "") << c.pattern;
        EXPECT_EQ(hostMatches(p, c.name, std::strlen(c.name)), c.matches)
            << c.pattern << " / " << c.name;
    }
}

}  // namespace
