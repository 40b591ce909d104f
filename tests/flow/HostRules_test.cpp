// The groups host names are filed under: a table of names against one set of `host` and `ip`
// entries, for the order of the rules (exact names, then the longest suffix, then addresses).
#include "flow/HostRules.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kit/hostnames.h"

namespace {

using testutil::hostGroup;

TEST(HostRules, NamesThenTheLongestSuffixThenAddresses) {
    const HostRules rules({
        hostGroup("*.branch.example", "branches"),
        hostGroup("*.lab.branch.example", "lab"),
        hostGroup("gw7.lab.branch.example", "gw7"),  // a name beats any pattern, wherever listed
        hostGroup("*.branch.example", "second"),     // listed twice: its first group
        hostGroup("CORE1.Example.", "core"),         // compared as written by readHostField
        hostGroup("192.0.2.8", "by-host"),           // an address listed as a host
        hostGroup("2001:db8::9", "v6-host"),
    });
    const std::map<std::string, std::string> ip = {
        {"192.0.2.7", "routers"}, {"192.0.2.8", "by-ip"}, {"2001:db8::7", "v6"}};
    struct Case {
        const char* name;
        const char* group;  // "": none
    } cases[] = {
        {"gw1.branch.example", "branches"},
        {"a.b.branch.example", "branches"},
        {"gw1.lab.branch.example", "lab"},
        {"gw7.lab.branch.example", "gw7"},
        {"lab.branch.example", "branches"},  // one label before ".branch.example"
        {"branch.example", ""},              // a pattern needs a label before its suffix
        {"xbranch.example", ""},
        {"core1.example", "core"},
        {"a.core1.example", ""},  // a name is no pattern
        {"192.0.2.7", "routers"},
        {"192.0.2.8", "by-host"},  // host before ip
        {"2001:db8::7", "v6"},
        {"2001:db8::9", "v6-host"},
        {"192.0.2.70", ""},
        {"gw3.example", ""},
        {"routers", ""},  // a group's name is not its host
    };
    for (const Case& c : cases) {
        const std::string name = c.name;
        const std::string* group = rules.groupOf(name.data(), name.size(), ip);
        EXPECT_EQ(group ? *group : "", c.group) << c.name;
    }
}

TEST(HostRules, NoEntriesTakeNothing) {
    const HostRules none;
    const std::map<std::string, std::string> noIp;
    EXPECT_EQ(none.groupOf("gw1", 3, noIp), nullptr);
    EXPECT_EQ(none.groupOf("192.0.2.7", 9, {{"192.0.2.7", "routers"}})->c_str(),
              std::string("routers"));
}

}  // namespace
