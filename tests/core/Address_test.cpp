// Sender addresses of both families: the text a directory and a line carry (RFC 5952 for
// IPv6, dotted for IPv4 however it came), and the group lookup by that text.
#include "core/Address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "flow/Dispatcher.h"
#include "kit/clock.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/scoped.h"

namespace {

SenderAddress parsed(const std::string& text) {
    SenderAddress a{};
    EXPECT_TRUE(parseAddress(text, a)) << text;
    return a;
}

TEST(AddressText, Rfc5952FormAndIpv4AsDotted) {
    struct Case {
        const char* in;
        const char* text;
    } cases[] = {
        {"2001:0db8:0000:0000:0000:0000:0000:0007", "2001:db8::7"},
        {"2001:DB8::7", "2001:db8::7"},                    // lower case
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of two equal runs
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // the longest run
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group is not shortened
        {"0:0:0:0:0:0:0:1", "::1"},
        {"::", "::"},
        {"fe80::0001", "fe80::1"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"::ffff:192.0.2.7", "192.0.2.7"},  // IPv4-mapped: one device, one directory
        {"::FFFF:c000:0207", "192.0.2.7"},
        {"192.0.2.7", "192.0.2.7"},
        {"255.255.255.255", "255.255.255.255"},
        {"0.0.0.0", "0.0.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const SenderAddress a = parsed(c.in);
        EXPECT_EQ(addressText(a), c.text);
        EXPECT_EQ(isIpv4(a), std::string(c.text).find(':') == std::string::npos);
    }
    for (const char* bad : {"", "010.0.0.1", "1.2.3", "1.2.3.4.5", "2001:db8::7::1", "host",
                            "2001:db8::7%eth0", " 10.0.0.1"}) {
        SenderAddress a{};
        EXPECT_FALSE(parseAddress(bad, a)) << bad;
    }
}

TEST(AddressText, FromTheSocketRecordsOfBothFamilies) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "10.0.0.7", &v4.sin_addr);
    EXPECT_EQ(addressText(addressOf(reinterpret_cast<sockaddr*>(&v4))), "10.0.0.7");
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::7", &v6.sin6_addr);
    EXPECT_EQ(addressText(addressOf(reinterpret_cast<sockaddr*>(&v6))), "2001:db8::7");
    inet_pton(AF_INET6, "::ffff:10.0.0.7", &v6.sin6_addr);
    EXPECT_EQ(addressText(addressOf(reinterpret_cast<sockaddr*>(&v6))), "10.0.0.7");
}

// A socket record of an IPv6 sender with a scope.
SenderAddress fromSocket(const char* text, uint32_t scope) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &v6.sin6_addr), 1) << text;
    v6.sin6_scope_id = scope;
    return addressOf(reinterpret_cast<sockaddr*>(&v6));
}

// Link-local senders keep the interface they came on: the loopback interface by its name
// ("lo" is a safe one), an index without an interface by number. Every other address ignores
// a scope, and a link-local one without a scope is written as before.
TEST(AddressZone, TextFromTheSocketAndParsedBackIsTheSameAddress) {
    const uint32_t lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u) << "no loopback interface";
    const uint32_t gone = 4000000000u;  // no interface has it
    ASSERT_EQ(if_indextoname(gone, std::vector<char>(IF_NAMESIZE).data()), nullptr);
    struct Case {
        const char* address;
        uint32_t scope;
        std::string text;
    } cases[] = {
        {"fe80::1", lo, "fe80::1%lo"},
        {"fe80::1", 0, "fe80::1"},
        {"fe80::1", gone, "fe80::1%4000000000"},
        {"fe80::ffff:ffff:ffff:ffff", 0xffffffffu, "fe80::ffff:ffff:ffff:ffff%4294967295"},
        {"febf::1", lo, "febf::1%lo"},        // all of fe80::/10
        {"fe80:1::1", lo, "fe80:1::1"},       // outside fe80::/64: no room
        {"fec0::1", lo, "fec0::1"},           // site-local: no zone
        {"2001:db8::7", lo, "2001:db8::7"},   // global: no zone
        {"::ffff:10.0.0.7", lo, "10.0.0.7"},  // IPv4 over an IPv6 socket
        {"::1", lo, "::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " scope " + std::to_string(c.scope));
        const SenderAddress a = fromSocket(c.address, c.scope);
        EXPECT_EQ(addressText(a), c.text);
        char buf[kAddressTextMax];
        EXPECT_EQ(addressText(a, buf), c.text.size());
        SenderAddress back{};
        ASSERT_TRUE(parseAddress(c.text, back));
        EXPECT_EQ(std::memcmp(back.bytes, a.bytes, 16), 0) << "parsed back to another address";
    }
    // One address on two interfaces is two senders; the zone does not leak into another one.
    const SenderAddress onLo = fromSocket("fe80::1", lo), bare = fromSocket("fe80::1", 0);
    EXPECT_NE(std::memcmp(onLo.bytes, bare.bytes, 16), 0);
    EXPECT_NE(std::memcmp(onLo.bytes, fromSocket("fe80::1", gone).bytes, 16), 0);
    EXPECT_EQ(std::memcmp(fromSocket("2001:db8::7", lo).bytes, parsed("2001:db8::7").bytes, 16), 0);
}

TEST(AddressZone, ParsedByNameOrIndexAndRefusedOtherwise) {
    const std::string lo = std::to_string(if_nametoindex("lo"));
    struct Case {
        std::string in;
        const char* text;
    } good[] = {
        {"fe80::1%lo", "fe80::1%lo"},
        {"FE80:0:0:0:0:0:0:1%" + lo, "fe80::1%lo"},  // an index with a name is written by it
        {"fe80::1%4000000000", "fe80::1%4000000000"},
        {"fe80::1%4294967295", "fe80::1%4294967295"},
    };
    for (const Case& c : good) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(addressText(parsed(c.in)), c.text);
        EXPECT_EQ(zoneProblem(c.in), "");
    }
    struct Bad {
        std::string in;
        const char* problem;  // what zoneProblem says
    } bad[] = {
        {"fe80::1%", ""},
        {"fe80::1%0", ""},
        {"fe80::1%01", ""},  // one index, one text
        {"fe80::1%4294967296", ""},
        {"fe80::1%-1", "no interface -1 here"},
        {"fe80::1%no-such-if0", "no interface no-such-if0 here"},
        {"fe80::1%a-name-of-16-bytes", "no interface a-name-of-16-bytes here"},
        {"fe80::1%lo%lo", ""},
        {"2001:db8::7%lo", ""},  // only link-local addresses have zones
        {"::ffff:10.0.0.7%lo", ""},
        {"10.0.0.7%lo", ""},
        {"fe80:1::1%lo", ""},   // outside fe80::/64
        {"fe80:0:0:3::1", ""},  // would read as fe80::1%3
        {"%lo", ""},
    };
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.in);
        SenderAddress a{};
        EXPECT_FALSE(parseAddress(c.in, a));
        EXPECT_EQ(zoneProblem(c.in), c.problem);
    }
}

class AddressDispatch : public testutil::TempDirTest {};

// IPv6 senders get directories named by their RFC 5952 text, an IPv4-mapped sender shares its
// IPv4 twin's, and a group listed with any form of an address takes it.
TEST_F(AddressDispatch, DirectoriesAndGroupsByTheAddressText) {
    settings s;
    s.outputdir = dir.path() + "/logs";
    s.logfilesize = 1 << 20;
    s.mymap["2001:db8::10"] = "routers";  // as Config.cpp keys it
    testutil::FakeClock clock{testutil::localTimeOf(2008, 12, 9, 18, 27, 5)};
    s.clock = &clock;
    {
        Dispatcher d(s);
        const std::pair<const char*, const char*> sent[] = {
            {"2001:0db8:0:0:0:0:0:7", "six"},
            {"::ffff:10.0.0.7", "mapped"},
            {"10.0.0.7", "plain"},
            {"2001:db8::10", "grouped"},
            {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "longest"},
        };
        for (const auto& m : sent)
            d.dispatch(clock.now(), parsed(m.first), m.second, std::strlen(m.second));
        testutil::StdoutCapture quiet;
        EXPECT_EQ(d.flushAll(0), 0u);
    }
    auto log = [&](const std::string& directory) {
        return testutil::readFile(s.outputdir + "/" + directory + "/log09122008.0.csv");
    };
    EXPECT_EQ(testutil::listNames(s.outputdir),
              (std::vector<std::string>{"10.0.0.7", "2001:db8::7",
                                        "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "routers"}));
    EXPECT_EQ(log("2001:db8::7"), "09-12-2008;18:27;2001:db8::7;six\r\n");
    EXPECT_EQ(log("10.0.0.7"),
              "09-12-2008;18:27;10.0.0.7;mapped\r\n09-12-2008;18:27;10.0.0.7;plain\r\n");
    EXPECT_EQ(log("routers"), "09-12-2008;18:27;2001:db8::10;grouped\r\n");
    EXPECT_EQ(log("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
              "09-12-2008;18:27;ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff;longest\r\n");
}

}  // namespace
