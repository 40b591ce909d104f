// What a SIGHUP's reading of config.xml decides, held against a running configuration: each
// row a new file (and the command line of the run), what runs from then on, and the lines the
// operator reads.
#include "app/Reload.h"

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kit/files.h"
#include "kit/fixtures.h"

namespace {

using Map = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

// Builds a whole config.xml text in which output_dir /srv/syslog and port 514 always come first,
// so a row that changes neither differs from the start file only by what it passes in `settings`
// and `maps`.
std::string file(const std::string& settings, const std::string& maps) {
    return "<settings><output_dir>/srv/syslog</output_dir><port>514</port>" + settings +
           "</settings><maps>" + maps + "</maps>\n";
}

const std::string kRouters = "<group name=\"routers\"><ip>192.0.2.10</ip></group>";

// Each test gets its own temporary directory through `dir`, so config.xml is written fresh for
// each test.
class Reload : public testutil::TempDirTest {};

TEST_F(Reload, ChangesTakeEffectOrAreReportedAndAFileWithAProblemChangesNothing) {
    // The same path is rewritten by every row below, so each decision reads only that row's text.
    const std::string path = dir.file("config.xml");
    testutil::writeFile(path, file("", kRouters));
    StartupValues running;
    Map groups;
    std::ostringstream echo, complaints;
    // readConfigFile fills `running` and `groups` from the start file; an empty complaints stream
    // shows the start file itself had no problem, so every line a row expects comes from the
    // reload alone.
    ASSERT_TRUE(readConfigFile(path.c_str(), running, groups, echo, complaints));
    ASSERT_EQ(complaints.str(), "");

    // One row per new file. `applied` says whether the decision took the file at all. `groups` is
    // the map expected afterwards, which equals the running one whenever `applied` is false.
    // `output` is the echo switch as decided, and `lines` holds the operator's messages in order.
    const struct Case {
        const char* what;
        std::string text;  // "": no file
        // The run's command line as main would see it, with the program name first; an empty
        // vector stands for no command line.
        std::vector<const char*> args;
        bool applied;
        Map groups;
        bool output;
        Lines lines;
    } cases[] = {
        {"unchanged", file("", kRouters), {}, true, {{"192.0.2.10", "routers"}}, false, {}},
        {"a group added",
         file("", kRouters + "<group name=\"core\"><ip>192.0.2.20</ip></group>"),
         {},
         true,
         {{"192.0.2.10", "routers"}, {"192.0.2.20", "core"}},
         false,
         {}},
        {"a sender moved",
         file("", "<group name=\"core\"><ip>192.0.2.10</ip></group>"),
         {},
         true,
         {{"192.0.2.10", "core"}},
         false,
         {}},
        {"the echo switched on",
         file("<output_screen>true</output_screen>", kRouters),
         {},
         true,
         {{"192.0.2.10", "routers"}},
         true,
         {}},
        {"the port and the root changed",
         "<settings><output_dir>/elsewhere</output_dir><port>5514</port><tcp>true</tcp>"
         "</settings>\n",
         {},
         true,
         {},
         false,
         {"reload: port 5514 needs a restart; still 514",
          "reload: output_dir /elsewhere needs a restart; still /srv/syslog",
          "reload: tcp true needs a restart; still false"}},
        {"the port of the command line wins",
         "<settings><output_dir>/srv/syslog</output_dir><port>5514</port></settings><maps>" +
             kRouters + "</maps>",
         {"brindleaf", "-p", "514"},
         true,
         {{"192.0.2.10", "routers"}},
         false,
         {}},
        {"retention, the statistics and the tcp limits",
         file("<keep_days>30</keep_days><stats_file>/run/b.prom</stats_file>"
              "<stats_interval>60</stats_interval><tcp_max_connections>5</tcp_max_connections>"
              "<tcp_idle_seconds>9</tcp_idle_seconds>",
              kRouters),
         {},
         true,
         {{"192.0.2.10", "routers"}},
         false,
         {}},
        {"RELP switched on",
         file("<relp>true</relp><relp_port>2515</relp_port><relp_tls>true</relp_tls>", kRouters),
         {},
         true,
         {{"192.0.2.10", "routers"}},
         false,
         {"reload: relp true needs a restart; still false",
          "reload: relp_port 2515 needs a restart; still 2514",
          "reload: relp_tls true needs a restart; still false"}},
        {"read at the start only",
         file("<journal_sync_ms>100</journal_sync_ms>", kRouters),
         {},
         true,
         {{"192.0.2.10", "routers"}},
         false,
         {"reload: journal_sync_ms 100 takes effect at the next start; still 0"}},
        {"a broken file",
         "<settings><port>514</port>\n<maps><group name=\"core\"><ip>192.0.2.10</ip>",
         {},
         false,
         {{"192.0.2.10", "routers"}},
         false,
         {"reload: config.xml: row 0, column 0: Error reading Element value. (what follows is "
          "passed over); the configuration stays as it was"}},
        {"an address that is none",
         file("", "<group name=\"core\"><ip>192.0.2.010</ip></group>"),
         {},
         false,
         {{"192.0.2.10", "routers"}},
         false,
         {"reload: config.xml: ip \"192.0.2.010\" in group \"core\" is not an address (such as "
          "192.0.2.10 or 2001:db8::7); passed over; the configuration stays as it was"}},
        {"no file",
         "",
         {},
         false,
         {{"192.0.2.10", "routers"}},
         false,
         {"reload: cannot open " + path +
          ": No such file or directory; the configuration "
          "stays as it was"}},
    };
    // Each row is decided against the same `running` and `groups`, never against an earlier row's
    // result, so the order of rows changes nothing except for the file on disk. The row with empty
    // text removes the file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Empty text stands for a missing file: unlinking it makes the open fail, which gives the
        // row's "cannot open ...: No such file or directory" line and leaves everything as it was.
        if (c.text.empty()) {
            unlink(path.c_str());
        } else {
            testutil::writeFile(path, c.text);
        }
        // For an empty vector the size is 0, like the calls with 0 and nullptr in the tests below.
        const ReloadDecision d = decideReload(path.c_str(), running, groups,
                                              static_cast<int>(c.args.size()), c.args.data());
        EXPECT_EQ(d.applied, c.applied);
        EXPECT_EQ(d.groups, c.groups);
        // Only "the echo switched on" expects true: output_screen takes effect at once and
        // produces no line.
        EXPECT_EQ(d.values.output, c.output);
        EXPECT_EQ(d.lines, c.lines);
        // What needs a restart keeps its running value in any case.
        EXPECT_EQ(d.values.echoServPort, 514);
        EXPECT_EQ(d.values.outputdir, "/srv/syslog");
        EXPECT_FALSE(d.values.tcp);
        // journal_sync_ms is read at the start only: even the row that asks for 100 leaves 0 here
        // and only says so in a line.
        EXPECT_EQ(d.values.journalSyncMs, 0u);
        // Only this row sets retention, statistics and the tcp limits. All the others expect the
        // values the start file gave: keep_days 0, no statistics file, an interval of 10 seconds,
        // 0 tcp connections and 600 idle seconds.
        const bool changes = std::string(c.what) == "retention, the statistics and the tcp limits";
        EXPECT_EQ(d.values.keepDays, changes ? 30u : 0u);
        EXPECT_EQ(d.values.statsFile, changes ? "/run/b.prom" : "");
        EXPECT_EQ(d.values.statsIntervalSeconds, changes ? 60u : 10u);
        EXPECT_EQ(d.values.tcpMaxConnections, changes ? 5u : 0u);
        EXPECT_EQ(d.values.tcpIdleSeconds, changes ? 9u : 600u);
    }
}

// directory_by, hostnames_per_address and the groups' host names take effect at once, and
// back again; a host that is no name nor pattern is a problem like any other, and changes
// nothing.
TEST_F(Reload, FilingByHostNameTakesEffectAtOnce) {
    const std::string path = dir.file("config.xml");
    testutil::writeFile(path, file("", kRouters));
    StartupValues running;
    Map groups;
    std::ostringstream echo, complaints;
    ASSERT_TRUE(readConfigFile(path.c_str(), running, groups, echo, complaints));

    // The new file switches filing by host name, allows 5 host names per address and gives the
    // routers group a host pattern. The address map itself stays as it was.
    testutil::writeFile(
        path, file("<directory_by>hostname</directory_by><hostnames_per_address>5"
                   "</hostnames_per_address>",
                   "<group name=\"routers\"><ip>192.0.2.10</ip><host>*.branch.example</host>"
                   "</group>"));
    // With 0 arguments and nullptr no command line takes part in the decision.
    ReloadDecision d = decideReload(path.c_str(), running, groups, 0, nullptr);
    EXPECT_TRUE(d.applied);
    EXPECT_EQ(d.lines, Lines{});
    EXPECT_TRUE(d.values.directoryRules.byHostname);
    EXPECT_EQ(d.values.directoryRules.hostnamesPerAddress, 5u);
    ASSERT_EQ(d.values.directoryRules.hostGroups.size(), 1u);
    EXPECT_EQ(d.values.directoryRules.hostGroups[0].group, "routers");
    EXPECT_EQ(d.groups, (Map{{"192.0.2.10", "routers"}}));

    // A copy, so that the next two decisions run against a configuration already filing by host
    // name, not against `running`.
    const StartupValues byHostname = d.values;
    testutil::writeFile(path, file("<directory_by>hostname</directory_by>",
                                   kRouters + "<group name=\"g\"><host>*.x</host></group>"));
    d = decideReload(path.c_str(), byHostname, groups, 0, nullptr);
    EXPECT_FALSE(d.applied);
    EXPECT_TRUE(d.values.directoryRules == byHostname.directoryRules);

    // A file with none of the host settings goes back to filing by address: set() false means no
    // directory rule is in force.
    testutil::writeFile(path, file("", kRouters));
    d = decideReload(path.c_str(), byHostname, groups, 0, nullptr);
    EXPECT_TRUE(d.applied);
    EXPECT_FALSE(d.values.directoryRules.set());
}

// The TLS settings at a reload, with TLS running and without: switching it and its port need
// a restart (said, the running values kept); the files, the client checks and the permitted
// peers take effect at once (Reloads::reload hands them to the TLS context, which may still
// refuse them); without TLS running nothing of it is said.
TEST_F(Reload, TlsSwitchAndPortNeedARestartTheRestTakesEffectAtOnce) {
    const std::string path = dir.file("config.xml");
    const std::string files =
        "<tls_certificate>/etc/s.crt</tls_certificate><tls_key>/etc/s.key</tls_key>"
        "<tls_ca>/etc/ca.crt</tls_ca>";
    // `tlsRunning` picks the start file: TLS on with three files and the peer a.test, or no TLS at
    // all. `tlsPort` is the port expected after the reload, where 6514 is what a running TLS got
    // without a tls_port.
    const struct {
        const char* what;
        bool tlsRunning;
        std::string settings;
        Lines lines;
        std::vector<std::string> peers;
        std::string certificate;
        unsigned short tlsPort;
    } cases[] = {
        {"peers changed",
         true,
         "<tls>true</tls>" + files + "<tls_permitted_peer>b.test</tls_permitted_peer>",
         {},
         {"b.test"},
         "/etc/s.crt",
         6514},
        {"files and client checks changed",
         true,
         "<tls>true</tls><tls_certificate>/etc/n.crt</tls_certificate><tls_key>/etc/n.key"
         "</tls_key><tls_ca>/etc/ca.crt</tls_ca><tls_client_auth>required</tls_client_auth>",
         {},
         {},
         "/etc/n.crt",
         6514},
        {"port changed",
         true,
         "<tls>true</tls><tls_port>7514</tls_port>" + files +
             "<tls_permitted_peer>a.test</tls_permitted_peer>",
         {"reload: tls_port 7514 needs a restart; still 6514"},
         {"a.test"},
         "/etc/s.crt",
         6514},
        {"switched off, its settings gone",
         true,
         "",
         {"reload: tls false needs a restart; still true"},
         {"a.test"},
         "/etc/s.crt",
         6514},
        {"switched on",
         false,
         "<tls>true</tls><tls_port>7514</tls_port>" + files,
         {"reload: tls true needs a restart; still false"},
         {},
         "/etc/s.crt",
         7514},
        {"port changed without TLS", false, "<tls_port>7514</tls_port>", {}, {}, "", 7514},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The start file is rewritten and read afresh for each row, so each row begins from its
        // own running configuration.
        testutil::writeFile(path, file((c.tlsRunning ? "<tls>true</tls>" + files +
                                                           "<tls_permitted_peer>a.test"
                                                           "</tls_permitted_peer>"
                                                     : std::string()),
                                       ""));
        StartupValues running;
        Map groups;
        std::ostringstream echo, complaints;
        ASSERT_TRUE(readConfigFile(path.c_str(), running, groups, echo, complaints));
        ASSERT_EQ(complaints.str(), "");
        testutil::writeFile(path, file(c.settings, ""));
        // Every row is applied; only the switch and the port give lines, and only while TLS runs
        // or is switched on.
        const ReloadDecision d = decideReload(path.c_str(), running, groups, 0, nullptr);
        EXPECT_TRUE(d.applied);
        EXPECT_EQ(d.lines, c.lines);
        // The TLS switch never changes at a reload: it keeps what ran, whatever the file says.
        EXPECT_EQ(d.values.tls, c.tlsRunning);
        // With TLS running the port stays 6514 even when 7514 is asked for. Without TLS the new
        // port is taken silently, since nothing listens on it yet.
        EXPECT_EQ(d.values.tlsPort, c.tlsPort);
        EXPECT_EQ(d.values.tlsSettings.permittedPeers, c.peers);
        // "switched off, its settings gone" still expects /etc/s.crt and a.test: while TLS runs, a
        // file without TLS settings does not remove them.
        EXPECT_EQ(d.values.tlsSettings.certificate, c.certificate);
    }
}

// RELP over TLS runs on the TLS settings too: a file that switches it off, the settings gone
// with it, needs a restart as TLS's own switch does, and is not refused for the missing files.
TEST_F(Reload, RelpOverTlsSwitchedOffKeepsTheTlsSettingsInForce) {
    const std::string path = dir.file("config.xml");
    // The start runs RELP over TLS with the TLS files and a peer but no <tls> switch, so RELP
    // alone uses these settings.
    testutil::writeFile(path, file("<relp>true</relp><relp_tls>true</relp_tls>"
                                   "<tls_certificate>/etc/s.crt</tls_certificate>"
                                   "<tls_key>/etc/s.key</tls_key>"
                                   "<tls_permitted_peer>a.test</tls_permitted_peer>",
                                   ""));
    StartupValues running;
    Map groups;
    std::ostringstream echo, complaints;
    ASSERT_TRUE(readConfigFile(path.c_str(), running, groups, echo, complaints));
    ASSERT_EQ(complaints.str(), "");
    // Both rows drop relp_tls; the first drops relp too. Each switch gets its own line, relp
    // before relp_tls.
    const struct {
        const char* settings;
        Lines lines;
    } cases[] = {
        {"",
         {"reload: relp false needs a restart; still true",
          "reload: relp_tls false needs a restart; still true"}},
        {"<relp>true</relp>", {"reload: relp_tls false needs a restart; still true"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        testutil::writeFile(path, file(c.settings, ""));
        const ReloadDecision d = decideReload(path.c_str(), running, groups, 0, nullptr);
        EXPECT_TRUE(d.applied);
        EXPECT_EQ(d.lines, c.lines);
        // A restart is flagged even though the file is applied, because the lines name settings
        // that only a restart can change.
        EXPECT_TRUE(d.restartNeeded);
        // The TLS settings the new file lacks stay in force, because the running RELP over TLS
        // still depends on them.
        EXPECT_EQ(d.values.tlsSettings.certificate, "/etc/s.crt");
        EXPECT_EQ(d.values.tlsSettings.permittedPeers, std::vector<std::string>{"a.test"});
    }
}

// The limits take effect at once, a group's with its new groups, and nothing is said of them;
// left out of the new file, there are none.
TEST_F(Reload, TheLimitsTakeEffectAtOnce) {
    const std::string path = dir.file("config.xml");
    testutil::writeFile(path, file("<sender_rate>100</sender_rate>", kRouters));
    StartupValues running;
    Map groups;
    std::ostringstream echo, complaints;
    ASSERT_TRUE(readConfigFile(path.c_str(), running, groups, echo, complaints));
    // The new file raises the global sender rate from 100 to 5000, gives group core its own rate
    // through the sender_rate attribute, and sets 8 MB per directory per day and 20 senders in the
    // statistics.
    testutil::writeFile(
        path, file("<sender_rate>5000</sender_rate><directory_day_mb>8</directory_day_mb>"
                   "<stats_max_senders>20</stats_max_senders>",
                   "<group name=\"core\" sender_rate=\"90000\"><ip>192.0.2.20</ip></group>"));
    ReloadDecision d = decideReload(path.c_str(), running, groups, 0, nullptr);
    EXPECT_TRUE(d.applied);
    EXPECT_EQ(d.lines, Lines{});
    EXPECT_EQ(d.values.limits.rateOf("192.0.2.10"), 5000u);
    EXPECT_EQ(d.values.limits.rateOf("core"), 90000u);
    // 8u << 20 is 8 × 1,048,576 = 8,388,608: directory_day_mb is counted in mebibytes, and core
    // falls under the one global day limit.
    EXPECT_EQ(d.values.limits.dayBytesOf("core"), 8u << 20);
    EXPECT_EQ(d.values.limits.maxSenders(), 20u);
    // The groups are replaced as a whole: routers and its address are gone, not merged with core.
    EXPECT_EQ(d.groups, (Map{{"192.0.2.20", "core"}}));

    testutil::writeFile(path, file("", kRouters));
    // Decided against the first decision's values and groups, as a process that had applied them
    // would do.
    d = decideReload(path.c_str(), d.values, d.groups, 0, nullptr);
    EXPECT_TRUE(d.applied);
    // A file without any limit setting clears every limit, the group rates included.
    EXPECT_TRUE(d.values.limits.none());
}

}  // namespace
