// Sender addresses of both families: the text a directory and a line carry (RFC 5952 for
// IPv6, dotted for IPv4 however it came), and the group lookup by that text.
#include "core/Address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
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

class AddressDispatch : public testutil::TempDirTest {};

// IPv6 senders get directories named by their RFC 5952 text, an IPv4-mapped sender shares its
// IPv4 twin's, and a group listed with any form of an address takes it.
TEST_F(AddressDispatch, DirectoriesAndGroupsByTheAddressText) {
    settings s;
    s.outputdir = dir.path() + "/logs";
    s.logfilesize = 1 << 20;
    s.mymap["2001:db8::10"] = "routers";  // as Config.cpp keys it
    testutil::FakeClock clock{testutil::localTimeOf(2008, 12, 9, 18, 27, 5)};
    {
        Dispatcher d(s, Reporter::standard(), clock);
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
