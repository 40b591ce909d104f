/*
 * Tests how an XML configuration text is applied: settings and maps elements set StartupValues and
 * an address-to-group map. Each setting's text is echoed on one stream in a fixed order, a group
 * count comes last, and complaints go to the other stream. Most tests are case tables run through
 * applyText. applyText starts from startValues, so an unchanged value stays visible, and the tests
 * compare the echo lines, the one-line state and the exact complaints. Separate tests cover the
 * listener list and its clashes, the nesting count that guards the parser, host patterns for
 * filing by name, and reading real files through readConfigFile in a temporary directory.
 */
#include "app/Config.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/XmlNesting.h"
#include "kit/files.h"
#include "kit/fixtures.h"

namespace {

using Map = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;
using testutil::splitLines;

// A full example: settings first, then two groups. The 300-byte comment that
// ExampleFileIsReadWhole inserts makes the file span several read pieces.
const char* const kExample = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- settings first, then the sender groups -->
<settings>
    <output_screen>true</output_screen>
    <raw>false</raw>
    <output_dir>/srv/syslog</output_dir>
    <port>514</port>
</settings>
<maps>
    <group name="routers">
        <ip>192.0.2.10</ip>
        <ip>192.0.2.11</ip>
    </group>
    <group name="servers">
        <ip>198.51.100.7</ip>
    </group>
</maps>
)";

// The echo of kExample: the four settings texts in element order, then each group's name followed
// by its addresses, then "2", the number of groups.
const Lines kExampleEcho = {"true",       "false",      "/srv/syslog", "514",          "routers",
                            "192.0.2.10", "192.0.2.11", "servers",     "198.51.100.7", "2"};
const Map kExampleMap = {
    {"192.0.2.10", "routers"}, {"192.0.2.11", "routers"}, {"198.51.100.7", "servers"}};

// Start values that differ from every value a case sets, so "unchanged" shows.
StartupValues startValues(bool flags) {
    // outputdir "start" and port 1111 differ from every value a case sets, so a value the text did
    // not set shows as unchanged. logfilesize keeps its default, which the table test checks.
    StartupValues v;
    v.output = flags;
    v.raw = flags;
    v.outputdir = "start";
    v.echoServPort = 1111;
    return v;
}

struct Applied {
    StartupValues values;
    Map mymap;
    std::string out, err;
};

// Applies the text to the start values and to an empty map, capturing both streams separately.
Applied applyText(const std::string& text, bool startFlags) {
    Applied a;
    a.values = startValues(startFlags);
    std::ostringstream out, err;
    applyConfigText(text, a.values, a.mymap, out, err);
    a.out = out.str();
    a.err = err.str();
    return a;
}

std::string settings(const std::string& inner) {
    return "<settings>" + inner + "</settings>";
}

// The values and map after a text applied, in one line: "on off <dir> <port> [ip>group ...]".
std::string state(const Applied& a) {
    std::string s = std::string(a.values.output ? "on" : "off") +
                    (a.values.raw ? " on " : " off ") + a.values.outputdir + " " +
                    std::to_string(a.values.echoServPort);
    for (const auto& [ip, group] : a.mymap) s += " " + ip + ">" + group;
    return s;
}

struct Case {
    const char* what;
    std::string text;
    bool startOn;  // output and raw before the text applies; outputdir "start", port 1111
    Lines echo;
    std::string state;
    std::string err = "";
};

// Complaints from applyConfigText name the file "config.xml", whatever its real path.
const std::string kComplaint = "brindleaf: config.xml: ";

// Built once, on the first call, and shared by every later call.
const std::vector<Case>& cases() {
    // Notable cases: a flag is on only for exactly "true" after trimming. A comment before the
    // text leaves the flag with no text. A whole document wrapped in one root element sets
    // nothing. When the parser stops part-way, what came before is still applied. The same address
    // in two groups stays with the first group.
    static const std::vector<Case> all = {
        {"example file", kExample, false, kExampleEcho,
         "on off /srv/syslog 514 192.0.2.10>routers 192.0.2.11>routers 198.51.100.7>servers"},

        // output_screen and raw: exactly "true" switches on, anything else off.
        {"TRUE",
         settings("<output_screen>TRUE</output_screen>"),
         true,
         {"TRUE", "0"},
         "off on start 1111"},
        {"True",
         settings("<output_screen>True</output_screen>"),
         true,
         {"True", "0"},
         "off on start 1111"},
        {"yes",
         settings("<output_screen>yes</output_screen>"),
         true,
         {"yes", "0"},
         "off on start 1111"},
        {"1", settings("<output_screen>1</output_screen>"), true, {"1", "0"}, "off on start 1111"},
        {"blanks and line breaks around true",
         settings("<output_screen>\n   true \r\n\t</output_screen><raw>  true\n</raw>"),
         false,
         {"true", "true", "0"},
         "on on start 1111"},
        {"flags without text switch off, echo an empty line",
         settings("<output_screen/><raw>  \n  </raw>"),
         true,
         {"", "", "0"},
         "off off start 1111"},
        {"text is the first child only",
         settings("<output_screen><!--c-->true</output_screen>"),
         true,
         {"", "0"},
         "off on start 1111"},

        // output_dir and port.
        {"any order, others passed over, left-out ones unchanged",
         settings("<port>80</port><other>x</other><output_dir>d</output_dir>"),
         true,
         {"d", "80", "0"},
         "on on d 80"},
        {"first output_dir counts",
         settings("<output_dir>one</output_dir><output_dir>two</output_dir>"),
         false,
         {"one", "0"},
         "off off one 1111"},
        {"text condensed, entities decoded",
         settings("<output_dir>  my \n\t logs &amp; more  </output_dir>"),
         false,
         {"my logs & more", "0"},
         "off off my logs & more 1111"},
        // A port is a whole number from 1 to 65535; any other text is echoed, reported and
        // passed over (atoi would have made these 0, 0, 514, 4464, 65535 and 65535).
        {"port 65536",
         settings("<port>65536</port>"),
         false,
         {"65536", "0"},
         "off off start 1111",
         kComplaint + "port takes a whole number from 1 to 65535, not \"65536\"; passed over\n"},
        {"port abc",
         settings("<port>abc</port>"),
         false,
         {"abc", "0"},
         "off off start 1111",
         kComplaint + "port takes a whole number from 1 to 65535, not \"abc\"; passed over\n"},
        {"port 514abc",
         settings("<port>514abc</port>"),
         false,
         {"514abc", "0"},
         "off off start 1111",
         kComplaint + "port takes a whole number from 1 to 65535, not \"514abc\"; passed over\n"},
        {"port 70000",
         settings("<port>70000</port>"),
         false,
         {"70000", "0"},
         "off off start 1111",
         kComplaint + "port takes a whole number from 1 to 65535, not \"70000\"; passed over\n"},
        {"port -1",
         settings("<port>-1</port>"),
         false,
         {"-1", "0"},
         "off off start 1111",
         kComplaint + "port takes a whole number from 1 to 65535, not \"-1\"; passed over\n"},
        {"port 0",
         settings("<port>0</port>"),
         false,
         {"0", "0"},
         "off off start 1111",
         kComplaint + "port takes a whole number from 1 to 65535, not \"0\"; passed over\n"},
        {"port with a leading blank and sign",
         settings("<port><![CDATA[ +80]]></port>"),
         false,
         {" +80", "0"},
         "off off start 80"},
        {"port longer than any integer",
         settings("<port>99999999999999999999</port>"),
         false,
         {"99999999999999999999", "0"},
         "off off start 1111",
         kComplaint +
             "port takes a whole number from 1 to 65535, not \"99999999999999999999\"; passed "
             "over\n"},

        // Groups.
        {"same address twice: the first group keeps it",
         "<maps><group name=\"a\"><ip>10.0.0.7</ip><ip>10.0.0.7</ip></group>"
         "<group name=\"b\"><ip>10.0.0.7</ip><ip>10.0.0.8</ip></group></maps>",
         false,
         {"a", "10.0.0.7", "10.0.0.7", "b", "10.0.0.7", "10.0.0.8", "2"},
         "off off start 1111 10.0.0.7>a 10.0.0.8>b"},
        {"ip texts keyed in the form the server writes the address; echoed as written",
         "<maps><group name=\"six\"><ip>2001:DB8:0:0::7</ip><ip>::ffff:192.0.2.9</ip>"
         "<ip>0:0:0:0:0:0:0:1</ip></group>"
         "<group name=\"four\"><ip>192.0.2.9</ip><ip>010.0.0.1</ip></group></maps>",
         false,
         {"six", "2001:DB8:0:0::7", "::ffff:192.0.2.9", "0:0:0:0:0:0:0:1", "four", "192.0.2.9",
          "010.0.0.1", "2"},
         // 192.0.2.9 was listed first as ::ffff:192.0.2.9; 010.0.0.1 is no address.
         "off off start 1111 192.0.2.9>six 2001:db8::7>six ::1>six",
         kComplaint + "ip \"010.0.0.1\" in group \"four\" is not an address (such as 192.0.2.10 or "
                      "2001:db8::7); passed over\n"},
        {"group without ip is counted",
         "<maps><group name=\"empty\"/></maps>",
         false,
         {"empty", "1"},
         "off off start 1111"},
        {"group and ip elsewhere have no effect",
         "<group name=\"top\"><ip>10.0.0.1</ip></group><settings><group name=\"s\"/></settings>"
         "<maps><x><group name=\"deep\"><ip>10.0.0.2</ip></group></x>"
         "<group name=\"g\"><x><ip>10.0.0.3</ip></x><ip>10.0.0.4</ip></group></maps>",
         false,
         {"g", "10.0.0.4", "1"},
         "off off start 1111 10.0.0.4>g"},

        // The document as a whole.
        {"one enclosing root: nothing",
         "<config>" + std::string(kExample) + "</config>",
         true,
         {"0"},
         "on on start 1111"},
        {"only the first settings and maps elements; comments passed over",
         "<!--settings--><settings><port>1</port></settings><settings><port>2</port></settings>"
         "<!--maps--><maps><group name=\"a\"/></maps><maps><group name=\"b\"/></maps>",
         false,
         {"1", "a", "1"},
         "off off start 1"},
        {"stray text named like an element is passed over",
         settings("port<port>80</port>"),
         false,
         {"80", "0"},
         "off off start 80"},
        // Where the parser stops short of the end, its message and position are reported.
        {"error part-way: what came before is used",
         "<settings><port>80</port></settings><maps><group name=\"a\"><ip>10.0.0.1</ip></group>"
         "<group name=\"b\"><ip>10.0.0.2</ip></grp></maps>",
         false,
         {"80", "a", "10.0.0.1", "b", "10.0.0.2", "2"},
         "off off start 80 10.0.0.1>a 10.0.0.2>b",
         kComplaint + "row 1, column 117: Error reading end tag. (what follows is passed over)\n"},
        {"an internal DTD subset: the parser stops at its \"]>\" without an error",
         "<!DOCTYPE c [ <!ENTITY a \"b\"> ]>\n<settings><port>80</port></settings>",
         true,
         {"0"},
         "on on start 1111",
         kComplaint + "row 1, column 31: not XML (what follows is passed over)\n"},
        {"words after the elements",
         "<settings><port>80</port></settings>\n  and more\n<maps/>",
         false,
         {"80", "0"},
         "off off start 80",
         kComplaint + "row 2, column 3: not XML (what follows is passed over)\n"},
        {"empty text", "", true, {"0"}, "on on start 1111"},
        {"blanks and a byte-order mark only",
         "\xEF\xBB\xBF \n\t ",
         true,
         {"0"},
         "on on start 1111"},
        {"not XML",
         "port=80\ngroup a: 10.0.0.1\n",
         true,
         {"0"},
         "on on start 1111",
         kComplaint + "row 1, column 1: not XML (what follows is passed over)\n"},
        {"UTF-8 byte-order mark",
         "\xEF\xBB\xBF" + settings("<output_dir>d\xC3\xA9</output_dir>"),
         false,
         {"d\xC3\xA9", "0"},
         "off off d\xC3\xA9 1111"},

        // Elements without the text they need: passed over, one complaint each.
        {"output_dir and port without text",
         settings("<output_dir/><port>  </port><output_dir>late</output_dir>"),
         false,
         {"0"},
         "off off start 1111",
         kComplaint + "output_dir without text passed over\n" + kComplaint +
             "port without text passed over\n"},
        {"output_dir as an empty CDATA section (would mean the root)",
         settings("<output_dir><![CDATA[]]></output_dir>"),
         false,
         {"0"},
         "off off start 1111",
         kComplaint + "output_dir without text passed over\n"},
        {"ip without text",
         "<maps><group name=\"a\"><ip/><ip>10.0.0.1</ip><ip> </ip></group></maps>",
         false,
         {"a", "10.0.0.1", "1"},
         "off off start 1111 10.0.0.1>a",
         kComplaint + "ip without text in group \"a\" passed over\n" + kComplaint +
             "ip without text in group \"a\" passed over\n"},
        {"group without name: not echoed, not counted, no entries",
         "<maps><group><ip>10.0.0.1</ip></group><group name=\"b\"><ip>10.0.0.1</ip></group></maps>",
         false,
         {"b", "10.0.0.1", "1"},
         "off off start 1111 10.0.0.1>b",
         kComplaint + "group without a name attribute passed over, with its addresses\n"},
    };
    return all;
}

TEST(ConfigText, EchoLinesValuesAndComplaints) {
    // SCOPED_TRACE names the case, so a failure shows which row broke.
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        Applied a = applyText(c.text, c.startOn);
        EXPECT_EQ(splitLines(a.out), c.echo);
        // Every case echoes at least the group count, so out ends with a line feed even for an
        // empty text.
        EXPECT_EQ(a.out.back(), '\n');
        EXPECT_EQ(state(a), c.state);
        EXPECT_EQ(a.err, c.err);
        // Applying a text never marks a file as used; readConfigFile does that, as the ConfigFile
        // tests show.
        EXPECT_FALSE(a.values.configFileUsed);
        // No element changes the cut size, so it keeps its default of 10 MiB.
        EXPECT_EQ(a.values.logfilesize, 10 * 1024 * 1024);
    }
}

// The reception settings: flags read like output_screen, numbers within their ranges, each
// echoed after the port; left out, TCP and IPv6 stay off.
TEST(ConfigText, ReceptionSettings) {
    // tcpMaxConnections stays 0 when tcp_max_connections is left out, and the idle time stays 600
    // seconds.
    struct Reception {
        std::string inner;
        Lines echo;
        bool ipv6, tcp;
        unsigned maxConnections, idleSeconds;
        std::string err;
    } receptions[] = {
        {"", {"0"}, false, false, 0, 600, ""},
        {"<tcp_idle_seconds>5</tcp_idle_seconds><tcp>true</tcp><port>1</port><ipv6>true</ipv6>"
         "<tcp_max_connections>2000</tcp_max_connections>",
         {"1", "true", "true", "2000", "5", "0"},
         true,
         true,
         2000,
         5,
         ""},
        {"<ipv6>TRUE</ipv6><tcp>1</tcp>", {"TRUE", "1", "0"}, false, false, 0, 600, ""},
        {"<tcp_max_connections>0</tcp_max_connections><tcp_idle_seconds>86401</tcp_idle_seconds>",
         {"0", "86401", "0"},
         false,
         false,
         0,
         600,
         kComplaint +
             "tcp_max_connections takes a whole number from 1 to 1000000, not \"0\"; "
             "passed over\n" +
             kComplaint +
             "tcp_idle_seconds takes a whole number from 1 to 86400, not \"86401\"; passed "
             "over\n"},
    };
    // Row two gives the settings out of order, yet they are echoed as port, tcp, ipv6, maximum
    // connections, idle seconds. Row three shows that "TRUE" and "1" leave both flags off. Row
    // four refuses 0 and 86401, one complaint each.
    for (const Reception& c : receptions) {
        SCOPED_TRACE(c.inner);
        Applied a = applyText(settings(c.inner), false);
        EXPECT_EQ(splitLines(a.out), c.echo);
        EXPECT_EQ(a.values.ipv6, c.ipv6);
        EXPECT_EQ(a.values.tcp, c.tcp);
        EXPECT_EQ(a.values.tcpMaxConnections, c.maxConnections);
        EXPECT_EQ(a.values.tcpIdleSeconds, c.idleSeconds);
        EXPECT_EQ(a.err, c.err);
    }
}

// The listening sockets a configuration opens, and which of them cannot both be bound: one
// transport and family on one port. UDP and TCP share a port, as tcp always did.
TEST(ConfigListeners, EveryListenerIsListedAndClashesNamedOnce) {
    // Each listener is written as "setting transport family port". Enabling ipv6 doubles every
    // listener into family 4 and family 6. tls_port is 6514 and relp_port 2514 when left out.
    // tls_port is not listed while tls is false, even when it is given.
    const struct {
        std::string inner;
        std::vector<std::string> listeners;  // setting, what, family, port
        std::vector<std::string> clashes;
    } cases[] = {
        {"<port>514</port>", {"port UDP 4 514"}, {}},
        {"<tcp>true</tcp><ipv6>true</ipv6><port>600</port>",
         {"port UDP 4 600", "port UDP 6 600", "port TCP 4 600", "port TCP 6 600"},
         {}},
        {"<port>514</port><tls>true</tls><tls_port>514</tls_port>",
         {"port UDP 4 514", "tls_port TLS 4 514"},
         {}},
        {"<port>514</port><tls>true</tls><tcp>true</tcp>",
         {"port UDP 4 514", "port TCP 4 514", "tls_port TLS 4 6514"},
         {}},
        {"<port>514</port><tls>true</tls><tcp>true</tcp><ipv6>true</ipv6><tls_port>514</tls_port>",
         {"port UDP 4 514", "port UDP 6 514", "port TCP 4 514", "port TCP 6 514",
          "tls_port TLS 4 514", "tls_port TLS 6 514"},
         {"port (TCP) and tls_port (TLS) are both TCP port 514; each needs a port of its own"}},
        {"<port>514</port><tls>false</tls><tcp>true</tcp><tls_port>514</tls_port>",
         {"port UDP 4 514", "port TCP 4 514"},
         {}},
        // RELP: a TCP listener on relp_port; UDP on the same number does not clash.
        {"<port>514</port><relp>true</relp><relp_port>514</relp_port>",
         {"port UDP 4 514", "relp_port RELP 4 514"},
         {}},
        {"<port>514</port><tcp>true</tcp><relp>true</relp><relp_port>514</relp_port>",
         {"port UDP 4 514", "port TCP 4 514", "relp_port RELP 4 514"},
         {"port (TCP) and relp_port (RELP) are both TCP port 514; each needs a port of its own"}},
        {"<port>514</port><tls>true</tls><relp>true</relp><relp_port>6514</relp_port>"
         "<relp_tls>true</relp_tls>",
         {"port UDP 4 514", "tls_port TLS 4 6514", "relp_port RELP 4 6514"},
         {"tls_port (TLS) and relp_port (RELP) are both TCP port 6514; each needs a port of its "
          "own"}},
        {"<port>514</port><tcp>true</tcp><tls>true</tls><relp>true</relp>",
         {"port UDP 4 514", "port TCP 4 514", "tls_port TLS 4 6514", "relp_port RELP 4 2514"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inner);
        // The values come from applying the settings, so a refused or missing setting shows up
        // here as its default.
        const std::vector<Listener> listeners =
            listenersOf(applyText(settings(c.inner), false).values);
        std::vector<std::string> listed;
        for (const Listener& l : listeners)
            listed.push_back(std::string(l.setting) + " " + l.what + " " +
                             (l.family == AF_INET6 ? "6 " : "4 ") + std::to_string(l.port));
        EXPECT_EQ(listed, c.listeners);
        // One clash line per pair of TCP listeners on one port. UDP and TCP on 514 share the
        // number without a clash.
        EXPECT_EQ(listenerClashes(listeners), c.clashes);
    }
}

// The TLS settings: echoed after the others, each permitted peer in turn; left out, TLS is
// off on 6514 and asks nothing of clients. A permitted peer is kept as written (the start
// refuses one that is neither a name nor a fingerprint); a client_auth that is none of the
// three is passed over.
TEST(ConfigText, TlsSettings) {
    // Left out: TLS is off on 6514, asks for no client certificate and permits no peers.
    Applied off = applyText(settings("<tcp>true</tcp>"), false);
    EXPECT_FALSE(off.values.tls);
    EXPECT_EQ(off.values.tlsPort, 6514);
    EXPECT_EQ(off.values.tlsSettings.clientAuth, ClientAuth::None);
    EXPECT_TRUE(off.values.tlsSettings.permittedPeers.empty());

    // The settings are given out of order, but echoed as tcp, tls, tls_port, certificate, key, ca,
    // client_auth, then each permitted peer in file order.
    Applied on = applyText(
        settings("<tls_permitted_peer>*.branch.example</tls_permitted_peer>"
                 "<tls_client_auth>optional</tls_client_auth><tls>true</tls>"
                 "<tls_key>k.pem</tls_key><tls_certificate>c.pem</tls_certificate>"
                 "<tls_permitted_peer>*.example</tls_permitted_peer><tls_ca>ca.pem</tls_ca>"
                 "<tls_port>6515</tls_port><tcp>true</tcp>"),
        false);
    EXPECT_EQ(splitLines(on.out), (Lines{"true", "true", "6515", "c.pem", "k.pem", "ca.pem",
                                         "optional", "*.branch.example", "*.example", "0"}));
    EXPECT_EQ(on.err, "");
    EXPECT_TRUE(on.values.tls);
    EXPECT_EQ(on.values.tlsPort, 6515);
    EXPECT_EQ(on.values.tlsSettings.certificate, "c.pem");
    EXPECT_EQ(on.values.tlsSettings.key, "k.pem");
    EXPECT_EQ(on.values.tlsSettings.ca, "ca.pem");
    EXPECT_EQ(on.values.tlsSettings.clientAuth, ClientAuth::Optional);
    EXPECT_EQ(on.values.tlsSettings.permittedPeers,
              (std::vector<std::string>{"*.branch.example", "*.example"}));

    // The complaints follow the echo order, not the file order: tls_port comes first although
    // tls_client_auth appears before it. Each refused value keeps its default.
    Applied bad = applyText(settings("<tls_client_auth>yes</tls_client_auth><tls_port>0</tls_port>"
                                     "<tls_permitted_peer/>"),
                            false);
    EXPECT_EQ(bad.values.tlsSettings.clientAuth, ClientAuth::None);
    EXPECT_EQ(bad.values.tlsPort, 6514);
    EXPECT_EQ(bad.err, kComplaint +
                           "tls_port takes a whole number from 1 to 65535, not \"0\"; "
                           "passed over\n" +
                           kComplaint +
                           "tls_client_auth takes none, optional or required, not \"yes\"; "
                           "passed over\n" +
                           kComplaint + "tls_permitted_peer without text passed over\n");
}

// A name that is not one plain directory name would put a directory outside the output
// directory, hide it among the server's own entries (".journal"), trap scripts that list the
// directory (a tab, a line feed), or could never be made (longer than 255 bytes). The group is
// echoed and counted, its addresses map to nothing.
TEST(ConfigText, GroupNamesThatAreNoDirectoryNameAreRefused) {
    // The shown form of the name is how it appears in the complaint: a tab as it is, other control
    // bytes as "#" and three octal digits.
    const struct {
        std::string name;
        std::string shown;  // in the complaint
    } cases[] = {
        {"", ""},
        {".", "."},
        {"..", ".."},
        {"../x", "../x"},
        {"a/b", "a/b"},
        {"/abs", "/abs"},
        {"x/", "x/"},
        {".journal", ".journal"},
        {".hidden", ".hidden"},
        {"...", "..."},
        {"tab\there", "tab\there"},         // a tab stays a tab in the complaint...
        {"line&#10;feed", "line#012feed"},  // ...other control bytes are shown escaped
        {"cr&#13;", "cr#015"},
        {"del\x7f", "del#177"},
        {std::string(256, 'n'), std::string(256, 'n')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("name \"" + c.shown + "\"");
        Applied a = applyText("<maps><group name=\"" + c.name +
                                  "\"><ip>10.0.0.1</ip><ip>10.0.0.2</ip></group>"
                                  "<group name=\"ok\"><ip>10.0.0.2</ip></group></maps>",
                              false);
        // What the echo must end with: the refused group's addresses, then the ok group and "2".
        // Both groups are counted.
        const std::string rest = "\n10.0.0.1\n10.0.0.2\nok\n10.0.0.2\n2\n";  // after the name
        // rfind returns size minus rest's length only when out ends with rest. The name line
        // itself is not compared, since the echo shows it in its own form.
        EXPECT_EQ(a.out.rfind(rest), a.out.size() - rest.size()) << a.out;
        // The refused group took nothing, so a later group may list its address.
        EXPECT_EQ(a.mymap, (Map{{"10.0.0.2", "ok"}}));
        EXPECT_EQ(a.err, "brindleaf: config.xml: group name \"" + c.shown +
                             "\" is not a directory name; its addresses get their own "
                             "directories\n");
    }
    // Names that only look odd are single components and stay usable.
    Applied a = applyText(
        "<maps><group name=\"a..b\"><ip>10.0.0.1</ip></group><group name=\"x.\"><ip>10.0.0.2</ip>"
        "</group><group name=\"a b\\c\"><ip>10.0.0.3</ip></group><group name=\"" +
            std::string(255, 'n') + "\"><ip>10.0.0.4</ip></group></maps>",
        false);
    // "a..b", "x.", a blank with a backslash, and a name of exactly 255 bytes are all single
    // directory names and are kept.
    EXPECT_EQ(a.mymap, (Map{{"10.0.0.1", "a..b"},
                            {"10.0.0.2", "x."},
                            {"10.0.0.3", "a b\\c"},
                            {"10.0.0.4", std::string(255, 'n')}}));
    EXPECT_EQ(a.err, "");
}

// An ip that is not a sender address as the receiver writes it could never match: it is
// echoed, reported and adds no entry.
TEST(ConfigText, IpTextsThatAreNoAddressAreReportedAndPassedOver) {
    // Leading zeros, missing or extra parts, octets over 255, host names, trailing garbage and a
    // triple colon are all refused.
    const char* const refused[] = {"010.0.0.1",    "10.0.1",    "10.0.0.256", "1.2.3.4.5",
                                   "host.example", "10.0.0.1x", ":::1",       "10.0.0.-1"};
    for (const char* ip : refused) {
        SCOPED_TRACE(ip);
        Applied a = applyText(std::string("<maps><group name=\"g\"><ip>") + ip +
                                  "</ip><ip>10.0.0.1</ip></group></maps>",
                              false);
        EXPECT_EQ(splitLines(a.out), (Lines{"g", ip, "10.0.0.1", "1"}));
        EXPECT_EQ(a.mymap, (Map{{"10.0.0.1", "g"}}));
        EXPECT_EQ(a.err, std::string("brindleaf: config.xml: ip \"") + ip +
                             "\" in group \"g\" is not an address (such as 192.0.2.10 or "
                             "2001:db8::7); passed over\n");
    }
    // The all-zero and broadcast addresses and ::1 are well-formed, so they are mapped.
    Applied a = applyText(
        "<maps><group name=\"g\"><ip>0.0.0.0</ip><ip>255.255.255.255</ip><ip>::1</ip></group>"
        "</maps>",
        false);
    EXPECT_EQ(a.mymap, (Map{{"0.0.0.0", "g"}, {"255.255.255.255", "g"}, {"::1", "g"}}));
    EXPECT_EQ(a.err, "");
}

// Text the parser would not read as written (it drops a lone "&", drops the "&" of an unknown
// entity, makes "&#0;" a NUL that ends the text): each is reported with its position, and the
// text holding it is passed over (a setting keeps its value, an ip adds nothing, a group's
// addresses get their own directories). What XML allows is read as before.
TEST(ConfigText, ReferencesTheParserWouldNotReadAsWrittenArePassedOver) {
    // Columns count from 1 at the "&". For "<settings><output_dir>R&D", the two tags fill 22
    // columns, "R" is 23 and "&" is 24.
    const std::string where = "brindleaf: config.xml: row 1, column ";
    const std::string over = "; the text holding it is passed over\n";
    const struct {
        const char* what;
        std::string text;
        std::string state;
        std::string err;
    } rows[] = {
        {"an unescaped & in output_dir", settings("<output_dir>R&D</output_dir>"),
         "off off start 1111", where + "24: \"&\" begins no reference (write it as &amp;)" + over},
        {"an unknown entity", settings("<output_dir>a&nbsp;b</output_dir><port>80</port>"),
         "off off start 80", where + "24: \"&nbsp;\" is no entity of XML" + over},
        {"a NUL by reference", settings("<output_dir>/srv&#0;/x</output_dir>"),
         "off off start 1111", where + "27: \"&#0;\" is no character XML allows" + over},
        {"past the last character, wrapping to a tab in the parser",
         settings("<output_dir>a&#18446744073709551625;</output_dir>"), "off off start 1111",
         where + "24: \"&#18446744073709551625;\" is no character XML allows" + over},
        {"a surrogate", settings("<output_dir>a&#xD800;</output_dir>"), "off off start 1111",
         where + "24: \"&#xD800;\" is no character XML allows" + over},
        {"a reference hiding markup",
         settings("<output_dir>a&#x<e>x1;</output_dir><port>80</port>"), "off off start 80",
         where + "24: \"&#x<e>x1;\" is no character XML allows" + over},
        {"beyond ASCII without a UTF-8 declaration", settings("<output_dir>caf&#233;</output_dir>"),
         "off off start 1111",
         where +
             "26: \"&#233;\" is read as one byte, not as that character (no UTF-8 "
             "declaration)" +
             over},
        {"in a port and a flag", settings("<output_screen>tr&ue</output_screen><port>8&0</port>"),
         "off off start 1111",
         where + "28: \"&\" begins no reference (write it as &amp;)" + over + where +
             "54: \"&\" begins no reference (write it as &amp;)" + over},
        {"in a group name",
         "<maps><group name=\"R&D\"><ip>10.0.0.1</ip></group><group name=\"ok\"><ip>10.0.0.2</ip>"
         "</group></maps>",
         "off off start 1111 10.0.0.2>ok",
         where + "21: \"&\" begins no reference (write it as &amp;)" + over},
        {"in an ip",
         "<maps><group name=\"g\"><ip>10.0.0.1&amp</ip><ip>10.0.0.2</ip></group></maps>",
         "off off start 1111 10.0.0.2>g",
         where + "35: \"&\" begins no reference (write it as &amp;)" + over},
        {"what XML allows is read as before",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><settings><output_dir>R&amp;D &lt;&gt;"
         "&quot;&apos;&#65;&#x42;&#233;&#x1F600;</output_dir></settings><maps><group "
         "name=\"t&#9;n&#10;\"/></maps><!-- R&D --><settings><output_dir><![CDATA[R&D]]>"
         "</output_dir></settings>",
         "off off R&D <>\"'AB\xC3\xA9\xF0\x9F\x98\x80 1111",
         "brindleaf: config.xml: group name \"t\tn#012\" is not a directory name; its addresses "
         "get their own directories\n"},
    };
    // Only the state and the complaints are checked. Each refused text keeps its setting at the
    // start value, as "off off start 1111" shows.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Applied a = applyText(r.text, false);
        EXPECT_EQ(state(a), r.state);
        EXPECT_EQ(a.err, r.err);
    }
}

// nested(3, "x") gives "<e><e><e>x</e></e></e>".
std::string nested(size_t depth, const std::string& inside = "") {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += "<e>";
    text += inside;
    for (size_t i = 0; i < depth; ++i) text += "</e>";
    return text;
}

// The parser calls itself for every nested element: a document nesting deeper than 256 is
// refused before it is parsed (200,000 would overflow the stack), and nothing of it is used.
TEST(ConfigText, NestingDeeperThan256IsRefusedBeforeParsing) {
    // The settings element is its own top-level element at depth 1, so nested(256) beside it peaks
    // at 256. Inside settings, nested(300) reaches 301. nested(200000) cut to 600000 characters
    // keeps exactly the 200000 opening tags (3 bytes each) and none of the closing ones.
    const std::string settingsPart = settings("<port>80</port>");
    const struct {
        const char* what;
        std::string text;
        bool refused;
    } cases[] = {
        {"256 deep", settingsPart + nested(256), false},
        {"257 deep", settingsPart + nested(257), true},
        {"200,000 deep, never closed", settingsPart + nested(200000).substr(0, 600000), true},
        {"deep inside settings", "<settings><port>80</port>" + nested(300) + "</settings>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Applied a = applyText(c.text, false);
        if (c.refused) {
            // A refused document applies nothing, not even the port 80 that comes before the deep
            // part, and echoes only "0".
            EXPECT_EQ(a.err,
                      kComplaint + "elements nested more than 256 deep; the file is not used\n");
            EXPECT_EQ(splitLines(a.out), Lines{"0"});
            EXPECT_EQ(state(a), "off off start 1111");
        } else {
            EXPECT_EQ(a.err, "");
            EXPECT_EQ(state(a), "off off start 80");
        }
    }
}

// The count follows the parser: what it does not take as elements does not count, and what
// hides a "<" from it (a character reference, a UTF-8 sequence once it reads UTF-8) hides it
// from the count too.
TEST(XmlNesting, CountsWhatTheParserNests) {
    // This declaration names no encoding, and the cases show that it still puts the parser into
    // UTF-8 mode. A byte-order mark does the same.
    const std::string decl = "<?xml version=\"1.0\"?>";
    const std::string nul(1, '\0');
    const struct {
        const char* what;
        std::string text;
        size_t depth;
    } cases[] = {
        {"siblings and empty elements", "<a><b/><c><d/></c><c/></a><z/>", 3},
        {"in a comment", "<a><!-- <b><c><d> --></a>", 1},
        {"in a CDATA section", "<a><![CDATA[ <b><c> ]]></a>", 1},
        {"in an attribute value", "<a x='<b><c>' y=\"/>\"><b/></a>", 2},
        {"end tags in a comment do not close", "<a><!-- </a></a> --><b><c/></b></a>", 3},
        {"end tags in an attribute do not close", "<a x='</a>'><b x=\"</b>\"><c/></b></a>", 3},
        {"an end tag of another name stops the parser", "<a><b></a><c><d><e>", 2},
        {"unknown markup runs to its \">\"", "<a><!DOCTYPE x <b>><c/></a>", 2},
        {"a reference runs to its \";\"", "<a>&#x<b>x1;<c/></a>", 2},
        {"a reference with a foreign byte stops the parser", "<a>&#x<b>;<c><d></c></a>", 1},
        {"in UTF-8 a lead byte takes the \"<\" behind it", decl + "<a>\xF0</a><b><c/></b></a>", 3},
        {"before a declaration says UTF-8 it does not", "<a>\xF0</a><b><c/></b>", 2},
        {"a declaration naming another encoding",
         "<?xml version='1.0' encoding='ISO-8859-1'?><a>\xF0</a><b><c/></b>", 2},
        {"a byte-order mark says UTF-8", "\xEF\xBB\xBF<a>\xF0</a><b><c/></b></a>", 3},
        {"an unquoted attribute value with a quote stops the parser", "<a x=1'><b><c><d>'>", 1},
        {"the end of the text", "<a><b><c" + nul, 3},
        {"text before the first element stops the parser", "x<a><b/></a>", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = c.text;
        // Eight NUL bytes past the text let a lead byte that steps over several bytes still read
        // inside the string.
        text.append(8, '\0');
        // The limit of 100 lies above every expected depth, so the full depth is counted.
        EXPECT_EQ(xmlNestingDepth(text.c_str(), 100), c.depth);
    }
}
// In UTF-8 mode the parser steps over a whole multi-byte sequence at once. A lead byte
// just before the NUL that ends the text must not carry it across: what follows is not
// parsed (at the end of a buffer it would be a read out of bounds). Past the NUL lie a port 9
// and an address 10.0.0.9 that must not be seen.
TEST(ConfigText, Utf8LeadByteBeforeTheNulDoesNotCarryTheParserPastIt) {
    const std::string decl = "<?xml version=\"1.0\"?>";
    const std::string nul(1, '\0');
    for (const std::string& text : {
             decl + "<settings><output_dir>\xf0" + nul + "ab</output_dir><port>9</port></settings>",
             "\xEF\xBB\xBF<settings><port>7</port><raw>\xe3" + nul + "a</raw><port>9</port>",
             decl + "<maps><group name=\"s\xe3" + nul + "x\"><ip>10.0.0.9</ip></group></maps>",
             decl + "<maps><group name=\"s\"><ip>1\xf4" + nul + "ab</ip><ip>10.0.0.9</ip></group>",
         }) {
        SCOPED_TRACE(text);
        Applied a = applyText(text, false);
        EXPECT_NE(a.values.echoServPort, 9);
        EXPECT_EQ(a.mymap.count("10.0.0.9"), 0u);
        EXPECT_EQ(a.out.find("10.0.0.9"), std::string::npos);
    }
}

// The settings beyond the first four: absent, they leave the defaults; present, their texts are
// echoed after the port, in table order; an unusable one is passed over with one complaint.
TEST(ConfigText, FurtherSettingsTakeTheirValuesOrAreReportedAndPassedOver) {
    // Echo order after the port: journal_sync_ms, stats_file, stats_interval. Left out, the stats
    // file is empty, the interval is 10 seconds and the journal sync is 0 ms.
    struct Further {
        const char* what;
        std::string inner;
        Lines echo;
        std::string statsFile;
        unsigned statsInterval;
        unsigned journalSyncMs;
        std::string err;
    } cases[] = {
        {"absent: defaults", "<port>80</port>", {"80", "0"}, "", 10, 0, ""},
        {"all three, after the port in echo order",
         "<stats_interval>60</stats_interval><stats_file> /var/lib/x/brindleaf.prom "
         "</stats_file><port>80</port><journal_sync_ms>250</journal_sync_ms>",
         {"80", "250", "/var/lib/x/brindleaf.prom", "60", "0"},
         "/var/lib/x/brindleaf.prom",
         60,
         250,
         ""},
        {"interval bounds", "<stats_interval>1</stats_interval>", {"1", "0"}, "", 1, 0, ""},
        {"interval a day",
         "<stats_interval>86400</stats_interval>",
         {"86400", "0"},
         "",
         86400,
         0,
         ""},
        {"interval 0",
         "<stats_interval>0</stats_interval>",
         {"0", "0"},
         "",
         10,
         0,
         kComplaint +
             "stats_interval takes a whole number from 1 to 86400, not \"0\"; passed over\n"},
        {"interval past a day",
         "<stats_interval>86401</stats_interval>",
         {"86401", "0"},
         "",
         10,
         0,
         kComplaint +
             "stats_interval takes a whole number from 1 to 86400, not \"86401\"; passed over\n"},
        {"interval not a number",
         "<stats_interval>10s</stats_interval>",
         {"10s", "0"},
         "",
         10,
         0,
         kComplaint +
             "stats_interval takes a whole number from 1 to 86400, not \"10s\"; passed over\n"},
        {"stats file without text",
         "<stats_file>  </stats_file>",
         {"", "0"},
         "",
         10,
         0,
         kComplaint + "stats_file without text passed over\n"},
        {"journal sync past an hour",
         "<journal_sync_ms>3600001</journal_sync_ms>",
         {"3600001", "0"},
         "",
         10,
         0,
         kComplaint +
             "journal_sync_ms takes a whole number from 0 to 3600000, not \"3600001\"; passed "
             "over\n"},
    };
    for (const Further& c : cases) {
        SCOPED_TRACE(c.what);
        // The stats_file text is trimmed: " /var/lib/x/brindleaf.prom " is stored without its
        // blanks.
        Applied a = applyText(settings(c.inner), false);
        EXPECT_EQ(splitLines(a.out), c.echo);
        EXPECT_EQ(a.values.statsFile, c.statsFile);
        EXPECT_EQ(a.values.statsIntervalSeconds, c.statsInterval);
        EXPECT_EQ(a.values.journalSyncMs, c.journalSyncMs);
        EXPECT_EQ(a.err, c.err);
    }
}

// Retention is off unless asked for; a value that is not a whole number from 0 to 36500 is
// refused, and retention stays off.
TEST(ConfigText, KeepDaysIsAWholeNumberOfDaysOrRetentionStaysOff) {
    // keep_days is trimmed (" 7 " gives 7), but unlike port it takes no sign: "+7" is refused.
    // Fractions, units and 20 digits are refused too.
    struct KeepCase {
        const char* text;
        unsigned keepDays;
        bool refused;
    } cases[] = {
        {"0", 0, false},
        {"1", 1, false},
        {"30", 30, false},
        {" 7 ", 7, false},
        {"36500", 36500, false},
        {"36501", 0, true},
        {"-1", 0, true},
        {"1.5", 0, true},
        {"7d", 0, true},
        {"+7", 0, true},
        {"99999999999999999999", 0, true},
    };
    for (const KeepCase& c : cases) {
        SCOPED_TRACE(c.text);
        Applied a =
            applyText(settings(std::string("<keep_days>") + c.text + "</keep_days>"), false);
        EXPECT_EQ(a.values.keepDays, c.keepDays);
        // Only " 7 " begins with a blank, and it is accepted, so every refused case is quoted
        // exactly as written.
        const std::string shown = c.text[0] == ' ' ? "7" : c.text;
        EXPECT_EQ(a.err, c.refused ? kComplaint +
                                         "keep_days takes a whole number from 0 to 36500, not \"" +
                                         shown + "\"; passed over\n"
                                   : "");
    }
    // Without keep_days, retention is off at 0 days.
    EXPECT_EQ(applyText(settings("<port>80</port>"), false).values.keepDays, 0u);
}

// The limits: whole numbers within their ranges, echoed after the other settings; a group
// gives the same names as attributes for its senders and its directory, not echoed. Left out,
// there is no limit.
TEST(ConfigText, LimitsOfTheSettingsAndOfAGroupsAttributes) {
    Applied none = applyText(settings("<port>80</port>"), false);
    EXPECT_TRUE(none.values.limits.none());

    // The four limits are given out of order, yet echoed after the port as rate, burst,
    // directory_day_mb, stats_max_senders. Group attributes are never echoed. The second "core"
    // element maps its address, but its limits are not taken.
    Applied a =
        applyText(settings("<port>80</port><stats_max_senders>50</stats_max_senders>"
                           "<directory_day_mb>8</directory_day_mb><sender_burst>300</sender_burst>"
                           "<sender_rate>100</sender_rate>") +
                      "<maps><group name=\"core\" sender_rate=\"20000\" directory_day_mb=\"512\">"
                      "<ip>192.0.2.10</ip></group><group name=\"edge\" sender_burst=\" 7 \">"
                      "<ip>192.0.2.20</ip></group><group name=\"plain\"><ip>192.0.2.30</ip></group>"
                      "<group name=\"core\" sender_rate=\"1\"><ip>192.0.2.11</ip></group></maps>",
                  false);
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(splitLines(a.out),
              (Lines{"80", "100", "300", "8", "50", "core", "192.0.2.10", "edge", "192.0.2.20",
                     "plain", "192.0.2.30", "core", "192.0.2.11", "4"}));
    const Limits& l = a.values.limits;
    EXPECT_EQ(l.all.senderRate, 100u);
    EXPECT_EQ(l.all.senderBurst, 300u);
    EXPECT_EQ(l.all.directoryDayMiB, 8u);
    EXPECT_EQ(l.statsMaxSenders, 50u);
    // "plain" sets no limit, so only core and edge have entries. A value of 0 in an entry means
    // that limit is not set.
    ASSERT_EQ(l.groups.size(), 2u) << "a group without limits has no entry";
    // A group named twice keeps the limits of its first element.
    EXPECT_EQ(l.groups.at("core").senderRate, 20000u);
    EXPECT_EQ(l.groups.at("core").directoryDayMiB, 512u);
    EXPECT_EQ(l.groups.at("edge").senderBurst, 7u);
    // edge gives only a burst (trimmed from " 7 "), so its rate stays 0, meaning no rate of its
    // own.
    EXPECT_EQ(l.groups.at("edge").senderRate, 0u);

    const struct Refused {
        std::string text;
        std::string err;
    } refused[] = {
        {settings("<sender_rate>0</sender_rate>"),
         "sender_rate takes a whole number from 1 to 10000000, not \"0\"; passed over"},
        {settings("<sender_rate>10000001</sender_rate>"),
         "sender_rate takes a whole number from 1 to 10000000, not \"10000001\"; passed over"},
        {settings("<sender_burst>100000001</sender_burst>"),
         "sender_burst takes a whole number from 1 to 100000000, not \"100000001\"; passed "
         "over"},
        {settings("<directory_day_mb>1048577</directory_day_mb>"),
         "directory_day_mb takes a whole number from 1 to 1048576, not \"1048577\"; passed "
         "over"},
        {settings("<stats_max_senders>1k</stats_max_senders>"),
         "stats_max_senders takes a whole number from 1 to 1000000, not \"1k\"; passed over"},
        {"<maps><group name=\"core\" sender_rate=\"-5\"><ip>192.0.2.10</ip></group></maps>",
         "group \"core\": sender_rate takes a whole number from 1 to 10000000, not \"-5\"; "
         "passed over"},
        {"<maps><group name=\"core\" directory_day_mb=\"0\"><ip>192.0.2.10</ip></group></maps>",
         "group \"core\": directory_day_mb takes a whole number from 1 to 1048576, not \"0\"; "
         "passed over"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.text);
        Applied b = applyText(r.text, false);
        EXPECT_EQ(b.err, kComplaint + r.err + "\n");
        // A refused value leaves no limit at all, neither global nor per group.
        EXPECT_TRUE(b.values.limits.none());
        EXPECT_TRUE(b.values.limits.groups.empty());
    }
}

// Filing by host name: directory_by takes one of two words, hostnames_per_address a number
// within its range, each echoed after the TLS settings; left out, messages go by address with
// the cap at 1000. A group's `host` elements are echoed after its addresses, each a name or
// "*." and a suffix of two labels; one that is neither is reported and passed over, and so are
// those of a group whose name is refused.
TEST(ConfigText, FilingByHostName) {
    // Left out: filing is by address, at most 1000 host names per address, and set() reports that
    // no filing rule was given.
    const Applied off = applyText(settings("<port>80</port>"), false);
    EXPECT_FALSE(off.values.directoryRules.byHostname);
    EXPECT_EQ(off.values.directoryRules.hostnamesPerAddress, 1000u);
    EXPECT_FALSE(off.values.directoryRules.set());

    struct Filing {
        const char* what;
        std::string inner;
        Lines echo;
        bool byHostname;
        unsigned cap;
        std::string err;
    } cases[] = {
        {"hostname", "<directory_by>hostname</directory_by>", {"hostname", "0"}, true, 1000, ""},
        {"address", "<directory_by> address </directory_by>", {"address", "0"}, false, 1000, ""},
        {"after the TLS settings",
         "<hostnames_per_address>1</hostnames_per_address><tls_port>7</tls_port>"
         "<directory_by>hostname</directory_by>",
         {"7", "hostname", "1", "0"},
         true,
         1,
         ""},
        {"the largest cap",
         "<hostnames_per_address>1000000</hostnames_per_address>",
         {"1000000", "0"},
         false,
         1000000,
         ""},
        {"neither word",
         "<directory_by>HOSTNAME</directory_by><hostnames_per_address>0</hostnames_per_address>",
         {"HOSTNAME", "0", "0"},
         false,
         1000,
         kComplaint + "directory_by takes address or hostname, not \"HOSTNAME\"; passed over\n" +
             kComplaint +
             "hostnames_per_address takes a whole number from 1 to 1000000, not \"0\"; passed "
             "over\n"},
        {"past the largest cap",
         "<hostnames_per_address>1000001</hostnames_per_address><directory_by/>",
         {"", "1000001", "0"},
         false,
         1000,
         kComplaint + "directory_by without text passed over\n" + kComplaint +
             "hostnames_per_address takes a whole number from 1 to 1000000, not \"1000001\"; "
             "passed over\n"},
    };
    for (const Filing& c : cases) {
        SCOPED_TRACE(c.what);
        // Echo order: tls_port, directory_by, hostnames_per_address. directory_by is trimmed ("
        // address "), but its case must match ("HOSTNAME" is refused).
        const Applied a = applyText(settings(c.inner), false);
        EXPECT_EQ(splitLines(a.out), c.echo);
        EXPECT_EQ(a.values.directoryRules.byHostname, c.byHostname);
        EXPECT_EQ(a.values.directoryRules.hostnamesPerAddress, c.cap);
        EXPECT_EQ(a.err, c.err);
    }

    // host patterns are stored in lower case and without a trailing dot: "*.Branch.Example"
    // becomes "*.branch.example" and "gw1.example." becomes "gw1.example". The "../bad" group is
    // refused as a directory name, so its host is dropped, but it is still echoed and counted
    // among the 3 groups.
    const Applied hosts = applyText(
        "<maps><group name=\"branch\"><host>*.Branch.Example</host><ip>192.0.2.9</ip>"
        "<host>gw1.example.</host><host>*.example</host><host>../x</host><host>a*.b.c</host>"
        "<host/></group><group name=\"../bad\"><host>gw2.example</host></group>"
        "<group name=\"later\"><host>gw1.example</host></group></maps>",
        false);
    EXPECT_EQ(splitLines(hosts.out),
              (Lines{"branch", "192.0.2.9", "*.Branch.Example", "gw1.example.", "*.example", "../x",
                     "a*.b.c", "../bad", "gw2.example", "later", "gw1.example", "3"}));
    std::vector<std::string> kept;
    // hostPatternText writes a pattern back as text, so the stored form can be compared.
    for (const HostGroup& g : hosts.values.directoryRules.hostGroups)
        kept.push_back(hostPatternText(g.pattern) + ">" + g.group);
    // gw1.example listed twice: both kept here, the first group wins where names are matched.
    EXPECT_EQ(kept, (std::vector<std::string>{"*.branch.example>branch", "gw1.example>branch",
                                              "gw1.example>later"}));
    EXPECT_EQ(hosts.mymap, (Map{{"192.0.2.9", "branch"}}));
    EXPECT_EQ(
        hosts.err,
        kComplaint +
            "host \"*.example\" in group \"branch\" \"*.\" is followed by one label, not by a "
            "suffix of two or more; passed over\n" +
            kComplaint +
            "host \"../x\" in group \"branch\" holds two dots in a row; passed over\n" +
            kComplaint +
            "host \"a*.b.c\" in group \"branch\" holds \"*\" other than as the whole first "
            "label (\"*.example.org\"); passed over\n" +
            kComplaint + "host without text in group \"branch\" passed over\n" + kComplaint +
            "group name \"../bad\" is not a directory name; its addresses get their own "
            "directories\n");
}

class ConfigFile : public testutil::TempDirTest {
  protected:
    // Returns what readConfigFile wrote and stored. Whether it opened the file comes back through
    // *opened.
    Applied read(const std::string& path, bool* opened) {
        Applied a;
        std::ostringstream out, err;
        *opened = readConfigFile(path.c_str(), a.values, a.mymap, out, err);
        a.out = out.str();
        a.err = err.str();
        return a;
    }
};

TEST_F(ConfigFile, ExampleFileIsReadWhole) {
    // Longer than one 128-byte piece, so the pieces must join exactly.
    std::string text = kExample;
    // The comment is inserted before <maps> and changes no setting, so the echo and the map stay
    // those of kExample.
    text.insert(text.find("<maps>"), "<!--" + std::string(300, 'x') + "-->\n");
    testutil::writeFile(dir.file("config.xml"), text);
    bool opened = false;
    Applied a = read(dir.file("config.xml"), &opened);
    EXPECT_TRUE(opened);
    EXPECT_TRUE(a.values.configFileUsed);
    EXPECT_EQ(splitLines(a.out), kExampleEcho);
    EXPECT_EQ(a.mymap, kExampleMap);
    EXPECT_EQ(a.values.echoServPort, 514);
    EXPECT_EQ(a.err, "");
}

TEST_F(ConfigFile, NulByteEndsTheParsedText) {
    // The NUL ends the parsed text: the settings before it apply and the maps after it do not, so
    // the count is 0 and the map stays empty.
    std::string text = settings("<port>80</port>") + std::string(1, '\0') +
                       "<maps><group name=\"a\"><ip>10.0.0.1</ip></group></maps>";
    testutil::writeFile(dir.file("config.xml"), text);
    bool opened = false;
    Applied a = read(dir.file("config.xml"), &opened);
    EXPECT_TRUE(opened);
    EXPECT_EQ(splitLines(a.out), (Lines{"80", "0"}));
    EXPECT_TRUE(a.mymap.empty());
}

TEST_F(ConfigFile, OpenedButEmptyEchoesOnlyTheCount) {
    testutil::writeFile(dir.file("empty.xml"), "");
    bool opened = false;
    Applied a = read(dir.file("empty.xml"), &opened);
    EXPECT_TRUE(opened);
    EXPECT_TRUE(a.values.configFileUsed);
    // An opened empty file still echoes the group count, 0.
    EXPECT_EQ(a.out, "0\n");
    EXPECT_EQ(a.err, "");
}

// Only a regular file of at most 16 MiB is read, and nothing is waited for: a FIFO would hold
// up the start for good, /dev/zero would fill the memory. Such a file counts as opened and
// empty (the server starts on the other values), with one line on standard error. A link to
// a regular file elsewhere is followed, as operators make them.
TEST_F(ConfigFile, OnlyARegularFileOfAtMost16MiBIsRead) {
    const std::string example = dir.file("example.xml");
    testutil::writeFile(example, kExample);
    const std::string big = dir.file("big.xml");
    {
        std::string text = kExample;
        // Adds a comment of 16 MiB to the example, so the file is larger than 16 MiB by the size
        // of kExample and the comment marks.
        text += "<!--" + std::string(16 * 1024 * 1024, 'x') + "-->";
        testutil::writeFile(big, text);
    }
    // Opening a FIFO for reading would wait for a writer. The test passing shows the check happens
    // without waiting.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("adir").c_str(), 0700), 0);
    ASSERT_EQ(symlink(example.c_str(), dir.file("link.xml").c_str()), 0);
    // /dev/zero behind a link: the link is followed, and the target is no regular file.
    ASSERT_EQ(symlink("/dev/zero", dir.file("zero.xml").c_str()), 0);
    const struct {
        const char* name;
        std::string err;  // "" : read
    } cases[] = {
        {"link.xml", ""},
        {"fifo", kComplaint + "not a regular file; it is not used\n"},
        {"zero.xml", kComplaint + "not a regular file; it is not used\n"},
        {"adir", kComplaint + "not a regular file; it is not used\n"},
        {"big.xml", kComplaint + "larger than 16 MiB; it is not used\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool opened = false;
        Applied a = read(dir.file(c.name), &opened);
        // Each refused file still counts as opened and used, so the server starts on the other
        // values.
        EXPECT_TRUE(opened);
        EXPECT_TRUE(a.values.configFileUsed);
        EXPECT_EQ(a.err, c.err);
        if (c.err.empty()) {
            EXPECT_EQ(splitLines(a.out), kExampleEcho);
            EXPECT_EQ(a.mymap, kExampleMap);
        } else {
            // A refused file echoes only the count, maps nothing and keeps the default port 514.
            EXPECT_EQ(a.out, "0\n");
            EXPECT_TRUE(a.mymap.empty());
            EXPECT_EQ(a.values.echoServPort, 514);
        }
    }
}

TEST_F(ConfigFile, MissingFileChangesAndPrintsNothing) {
    // Starts true, so the test shows that readConfigFile sets it false.
    bool opened = true;
    Applied a = read(dir.file("config.xml"), &opened);
    EXPECT_FALSE(opened);
    EXPECT_FALSE(a.values.configFileUsed);
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(a.err, "");
    EXPECT_TRUE(a.mymap.empty());
    // A missing file leaves every value at its default and prints nothing on either stream.
    StartupValues defaults;
    EXPECT_EQ(a.values.outputdir, defaults.outputdir);
    EXPECT_EQ(a.values.echoServPort, defaults.echoServPort);
    EXPECT_FALSE(a.values.output);
}

// The settings added since the permitted peers came are echoed after every setting that was
// there before them, the permitted peers included, in the order they came, wherever config.xml
// has them: a script that reads the echo of an older file reads it as before.
TEST(ConfigText, LaterSettingsAreEchoedAfterEveryEarlierOneInTheOrderTheyCame) {
    const Applied all =
        applyText(settings("<stats_max_senders>50</stats_max_senders><relp_tls>false</relp_tls>"
                           "<sender_rate>100</sender_rate><directory_by>hostname</directory_by>"
                           "<tls_permitted_peer>p.example</tls_permitted_peer><relp>true</relp>"
                           "<directory_day_mb>8</directory_day_mb><tls_client_auth>required"
                           "</tls_client_auth><hostnames_per_address>7</hostnames_per_address>"
                           "<sender_burst>300</sender_burst><relp_port>2515</relp_port>"
                           "<tls_permitted_peer>q.example</tls_permitted_peer><tcp>true</tcp>"),
                  false);
    EXPECT_EQ(all.err, "");
    // The settings are given scrambled, but echoed as tcp, client_auth, each peer in file order,
    // directory_by, hostnames_per_address, relp, relp_port, relp_tls, then the limits (rate,
    // burst, directory_day_mb, stats_max_senders), then the count.
    EXPECT_EQ(splitLines(all.out),
              (Lines{"true", "required", "p.example", "q.example", "hostname", "7", "true", "2515",
                     "false", "100", "300", "8", "50", "0"}));
}

// RELP: off on 2514 when left out; echoed after every other setting, the permitted peers
// included; a port of 0 passed over.
TEST(ConfigText, RelpSettings) {
    // Left out: RELP is off on 2514, without TLS.
    Applied off = applyText(settings("<tcp>true</tcp>"), false);
    EXPECT_FALSE(off.values.relp);
    EXPECT_EQ(off.values.relpPort, 2514);
    EXPECT_FALSE(off.values.relpTls);

    Applied on = applyText(settings("<relp_tls>true</relp_tls><relp_port>2515</relp_port>"
                                    "<tls_permitted_peer>a.example</tls_permitted_peer>"
                                    "<relp>true</relp><tcp>true</tcp>"),
                           false);
    // Echo order: tcp, the permitted peer, relp, relp_port, relp_tls.
    EXPECT_EQ(splitLines(on.out), (Lines{"true", "a.example", "true", "2515", "true", "0"}));
    EXPECT_EQ(on.err, "");
    EXPECT_TRUE(on.values.relp);
    EXPECT_EQ(on.values.relpPort, 2515);
    EXPECT_TRUE(on.values.relpTls);

    Applied bad = applyText(settings("<relp>true</relp><relp_port>0</relp_port>"), false);
    // Port 0 is refused, so relp_port keeps 2514 while relp stays on.
    EXPECT_EQ(bad.values.relpPort, 2514);
    EXPECT_EQ(
        bad.err,
        kComplaint + "relp_port takes a whole number from 1 to 65535, not \"0\"; passed over\n");
}

}  // namespace
