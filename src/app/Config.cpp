#include "app/Config.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <vector>

#include "app/XmlNesting.h"
#include "core/Address.h"
#include "core/Numbers.h"
#include "core/platform.h"
#include "files/LogFormat.h"
#include "files/LogSeries.h"

namespace {

const char* const kPrefix = "brindleaf: config.xml: ";

// The byte that stands, in the text handed to the parser, for every reference it would not
// read as written (see markUnreadable): a text holding it is passed over. 0: none this time.
// One reading of a file at a time, on one thread (the start, or --check-config).
char gUnreadable = 0;

bool unreadable(const char* text) {
    return gUnreadable != 0 && text && std::strchr(text, gUnreadable);
}

// An element whose text holds a reference the parser could not read as written.
bool unreadable(const TiXmlElement* element) {
    return unreadable(element->GetText());
}

// An element's text as the parser condensed it, or null. An empty text (an empty CDATA
// section) counts as none: an output_dir of "" would put the log directories at "/".
const char* textOf(const TiXmlElement* element) {
    const char* text = element->GetText();
    return text && *text ? text : nullptr;
}

// A text that can name a sender: dotted IPv4, each part a number from 0 to 255 without leading
// zeros ("10.0.0.7"; not "010.0.0.7", "10.0.7" or a host name), or an IPv6 address in any form
// ("2001:DB8::7"), a link-local one with its zone ("fe80::1%eth0", "fe80::1%3"). The one place
// that says which addresses a group may list.
bool isSenderAddress(const char* text) {
    SenderAddress address;
    return parseAddress(text, address);
}

bool isTrue(const char* text) {
    return text && std::string(text) == "true";
}

// Digits only (the parser has dropped the blanks around them), within [min, max].
bool wholeNumber(const char* text, long long min, long long max, long long& number) {
    if (!*text) return false;
    number = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        number = number * 10 + (*p - '0');
        if (number > max) return false;
    }
    return number >= min;
}

// The key of an `ip` text in the group map: the text the server writes for that sender, so
// that any way of writing one address matches it.
//   "2001:DB8:0::7"     -> "2001:db8::7"
//   "::ffff:192.0.2.7"  -> "192.0.2.7"
//   "fe80::1%3"         -> "fe80::1%eth0" (3 being eth0's index)
// Only texts isSenderAddress takes are keys.
std::string addressKey(const char* text) {
    SenderAddress address;
    return parseAddress(text, address) ? addressText(address) : std::string(text);
}

// The largest of each limit, here and in config.xml's settings alike.
constexpr long long kMostSenderRate = 10000000;
constexpr long long kMostSenderBurst = 100000000;
constexpr long long kMostDirectoryDayMiB = 1048576;

// The limits a group's element gives as attributes, for its senders and its directory (the
// same ranges as the settings of those names); one that is not a whole number within its range
// is reported and passed over, and the settings' value holds for the group. Attributes are not
// echoed: the echo of a group stays its name and its addresses.
//   <group name="core" sender_rate="20000" directory_day_mb="512">
struct GroupLimit {
    const char* name;
    long long max;
    uint64_t LimitValues::*value;
};
const GroupLimit kGroupLimits[] = {
    {"sender_rate", kMostSenderRate, &LimitValues::senderRate},
    {"sender_burst", kMostSenderBurst, &LimitValues::senderBurst},
    {"directory_day_mb", kMostDirectoryDayMiB, &LimitValues::directoryDayMiB},
};

LimitValues groupLimits(const TiXmlElement* group, const std::string& name, std::ostream& err) {
    LimitValues values;
    for (const GroupLimit& limit : kGroupLimits) {
        const char* text = group->Attribute(limit.name);
        if (!text || unreadable(text)) continue;
        long long number = 0;
        std::string trimmed = text;
        trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n"));
        trimmed.erase(trimmed.find_last_not_of(" \t\r\n") + 1);
        if (wholeNumber(trimmed.c_str(), 1, limit.max, number)) {
            values.*limit.value = static_cast<uint64_t>(number);
        } else {
            err << kPrefix << "group \"" << logformat::escaped(name) << "\": " << limit.name
                << " takes a whole number from 1 to " << limit.max << ", not \""
                << logformat::escaped(text) << "\"; passed over" << std::endl;
        }
    }
    return values;
}

void walkGroups(const TiXmlElement* maps, std::map<std::string, std::string>& mymap, Limits& limits,
                std::vector<HostGroup>& hostGroups, std::ostream& out, std::ostream& err) {
    int groups = 0;
    for (const TiXmlElement* group = maps ? maps->FirstChildElement("group") : nullptr; group;
         group = group->NextSiblingElement("group")) {
        const char* nameAttr = group->Attribute("name");
        if (!nameAttr) {
            err << kPrefix << "group without a name attribute passed over, with its addresses"
                << std::endl;
            continue;
        }
        const std::string name = nameAttr;
        // A name the parser could not read as written was reported with its position: its
        // addresses get their own directories, as with any name that cannot be used.
        const bool readable = !unreadable(nameAttr);
        out << (readable ? name : logformat::escaped(name)) << std::endl;
        const bool usable = readable && LogSeries::isDirectoryName(name);
        if (readable && !usable) {
            err << kPrefix << "group name \"" << logformat::escaped(name)
                << "\" is not a directory name; its addresses get their own directories"
                << std::endl;
        }
        if (readable && usable) {
            const LimitValues own = groupLimits(group, name, err);
            // A group named twice keeps the limits its first element gives, as an address
            // keeps its first group.
            if (own != LimitValues()) limits.groups.emplace(name, own);
        }
        for (const TiXmlElement* ip = group->FirstChildElement("ip"); ip;
             ip = ip->NextSiblingElement("ip")) {
            if (unreadable(ip)) continue;
            const char* address = textOf(ip);
            if (!address) {
                err << kPrefix << "ip without text in group \"" << name << "\" passed over"
                    << std::endl;
                continue;
            }
            out << address << std::endl;
            if (!isSenderAddress(address)) {
                const std::string zone = zoneProblem(address);
                err << kPrefix << "ip \"" << logformat::escaped(address) << "\" in group \""
                    << logformat::escaped(name) << "\" "
                    << (zone.empty() ? "is not an address (such as 192.0.2.10 or 2001:db8::7)"
                                     : "names " + logformat::escaped(zone))
                    << "; passed over" << std::endl;
                continue;
            }
            // A listed address keeps its first group.
            if (usable) mymap.emplace(addressKey(address), name);
        }
        // Host names (with directory_by hostname): echoed after the addresses, in order; one
        // listed twice keeps its first group (see flow/HostRules.h).
        for (const TiXmlElement* host = group->FirstChildElement("host"); host;
             host = host->NextSiblingElement("host")) {
            if (unreadable(host)) continue;
            const char* text = textOf(host);
            if (!text) {
                err << kPrefix << "host without text in group \"" << name << "\" passed over"
                    << std::endl;
                continue;
            }
            out << text << std::endl;
            HostGroup entry;
            const std::string problem = readHostPattern(text, entry.pattern);
            if (!problem.empty()) {
                err << kPrefix << "host \"" << logformat::escaped(text) << "\" in group \""
                    << logformat::escaped(name) << "\" " << problem << "; passed over" << std::endl;
                continue;
            }
            entry.group = name;
            if (usable) hostGroups.push_back(std::move(entry));
        }
        ++groups;
    }
    out << groups << std::endl;
}

// Settings beyond the first four, each off or neutral when absent: one row each. A flag is
// read like output_screen; a number must be a whole number within its range, else it is
// reported and passed over; a text (a row with applyText) is used as it is, and one without
// text, or one applyText refuses (it then takes `textTakes`), is reported and passed over.
// Their texts are echoed like the others', after the port.
struct FurtherSetting {
    const char* name;
    bool flag;
    long long min, max;
    void (*apply)(StartupValues& values, long long number);
    bool (*applyText)(StartupValues& values, const char* text);
    const char* textTakes;
};

bool clientAuthOf(StartupValues& v, const char* text) {
    const std::string t = text;
    if (t == "none") {
        v.tlsSettings.clientAuth = ClientAuth::None;
    } else if (t == "optional") {
        v.tlsSettings.clientAuth = ClientAuth::Optional;
    } else if (t == "required") {
        v.tlsSettings.clientAuth = ClientAuth::Required;
    } else {
        return false;
    }
    return true;
}

bool directoryByOf(StartupValues& v, const char* text) {
    const std::string t = text;
    if (t != "address" && t != "hostname") return false;
    v.directoryRules.byHostname = t == "hostname";
    return true;
}

const FurtherSetting kFurtherSettings[] = {
    {"journal_sync_ms", false, 0, 3600000,
     [](StartupValues& v, long long n) { v.journalSyncMs = static_cast<unsigned>(n); }, nullptr,
     nullptr},
    {"stats_file", false, 0, 0, nullptr,
     [](StartupValues& v, const char* t) {
         v.statsFile = t;
         return true;
     },
     nullptr},
    {"stats_interval", false, 1, 86400,
     [](StartupValues& v, long long n) { v.statsIntervalSeconds = static_cast<unsigned>(n); },
     nullptr, nullptr},
    {"ipv6", true, 0, 1, [](StartupValues& v, long long n) { v.ipv6 = n != 0; }, nullptr, nullptr},
    {"tcp", true, 0, 1, [](StartupValues& v, long long n) { v.tcp = n != 0; }, nullptr, nullptr},
    {"tcp_max_connections", false, 1, 1000000,
     [](StartupValues& v, long long n) { v.tcpMaxConnections = static_cast<unsigned>(n); }, nullptr,
     nullptr},
    {"tcp_idle_seconds", false, 1, 86400,
     [](StartupValues& v, long long n) { v.tcpIdleSeconds = static_cast<unsigned>(n); }, nullptr,
     nullptr},
    {"keep_days", false, 0, 36500,
     [](StartupValues& v, long long n) { v.keepDays = static_cast<unsigned>(n); }, nullptr,
     nullptr},
    {"tls", true, 0, 1, [](StartupValues& v, long long n) { v.tls = n != 0; }, nullptr, nullptr},
    {"tls_port", false, 1, 65535,
     [](StartupValues& v, long long n) { v.tlsPort = static_cast<unsigned short>(n); }, nullptr,
     nullptr},
    {"tls_certificate", false, 0, 0, nullptr,
     [](StartupValues& v, const char* t) {
         v.tlsSettings.certificate = t;
         return true;
     },
     nullptr},
    {"tls_key", false, 0, 0, nullptr,
     [](StartupValues& v, const char* t) {
         v.tlsSettings.key = t;
         return true;
     },
     nullptr},
    {"tls_ca", false, 0, 0, nullptr,
     [](StartupValues& v, const char* t) {
         v.tlsSettings.ca = t;
         return true;
     },
     nullptr},
    {"tls_client_auth", false, 0, 0, nullptr, clientAuthOf, "none, optional or required"},
};

// Read, and echoed, after every setting above and the permitted peers: the settings added since
// (each echoed after all that were there before it came), in the order they came.
const FurtherSetting kLaterSettings[] = {
    {"directory_by", false, 0, 0, nullptr, directoryByOf, "address or hostname"},
    {"hostnames_per_address", false, 1, 1000000,
     [](StartupValues& v, long long n) {
         v.directoryRules.hostnamesPerAddress = static_cast<unsigned>(n);
     },
     nullptr, nullptr},
    {"relp", true, 0, 1, [](StartupValues& v, long long n) { v.relp = n != 0; }, nullptr, nullptr},
    {"relp_port", false, 1, 65535,
     [](StartupValues& v, long long n) { v.relpPort = static_cast<unsigned short>(n); }, nullptr,
     nullptr},
    {"relp_tls", true, 0, 1, [](StartupValues& v, long long n) { v.relpTls = n != 0; }, nullptr,
     nullptr},
    {"sender_rate", false, 1, kMostSenderRate,
     [](StartupValues& v, long long n) { v.limits.all.senderRate = static_cast<uint64_t>(n); },
     nullptr, nullptr},
    {"sender_burst", false, 1, kMostSenderBurst,
     [](StartupValues& v, long long n) { v.limits.all.senderBurst = static_cast<uint64_t>(n); },
     nullptr, nullptr},
    {"directory_day_mb", false, 1, kMostDirectoryDayMiB,
     [](StartupValues& v, long long n) { v.limits.all.directoryDayMiB = static_cast<uint64_t>(n); },
     nullptr, nullptr},
    {"stats_max_senders", false, 1, 1000000,
     [](StartupValues& v, long long n) { v.limits.statsMaxSenders = static_cast<unsigned>(n); },
     nullptr, nullptr},
};

void applySetting(const FurtherSetting& setting, const TiXmlHandle& settings, StartupValues& values,
                  std::ostream& out, std::ostream& err) {
    const TiXmlElement* element = settings.FirstChildElement(setting.name).Element();
    if (!element || unreadable(element)) return;
    const char* t = textOf(element);
    out << (t ? t : "") << std::endl;
    long long number = 0;
    if (setting.applyText) {
        if (!t) {
            err << kPrefix << setting.name << " without text passed over" << std::endl;
        } else if (!setting.applyText(values, t)) {
            err << kPrefix << setting.name << " takes " << setting.textTakes << ", not \""
                << logformat::escaped(t) << "\"; passed over" << std::endl;
        }
    } else if (setting.flag) {
        setting.apply(values, isTrue(t) ? 1 : 0);
    } else if (t && wholeNumber(t, setting.min, setting.max, number)) {
        setting.apply(values, number);
    } else {
        err << kPrefix << setting.name << " takes a whole number from " << setting.min << " to "
            << setting.max << ", not \"" << (t ? t : "") << "\"; passed over" << std::endl;
    }
}

void applyFurther(const TiXmlHandle& settings, StartupValues& values, std::ostream& out,
                  std::ostream& err) {
    for (const FurtherSetting& setting : kFurtherSettings)
        applySetting(setting, settings, values, out, err);
    // Repeatable: every one is kept as written; the start refuses one that is neither a name
    // nor a fingerprint, since leaving it out could let in more than the operator meant.
    for (const TiXmlElement* peer = settings.FirstChildElement("tls_permitted_peer").Element();
         peer; peer = peer->NextSiblingElement("tls_permitted_peer")) {
        const char* t = textOf(peer);
        out << (t ? t : "") << std::endl;
        if (t) {
            values.tlsSettings.permittedPeers.push_back(t);
        } else {
            err << kPrefix << "tls_permitted_peer without text passed over" << std::endl;
        }
    }
    for (const FurtherSetting& setting : kLaterSettings)
        applySetting(setting, settings, values, out, err);
}

}  // namespace

namespace {

// Deeper than any configuration needs (it nests three deep), far shallower than what would
// exhaust a thread's stack in the parser (tens of thousands).
constexpr size_t kMostNesting = 256;
// A configuration with a group for every address of a /16 network is about 3 MB.
constexpr size_t kMostConfigBytes = 16 * 1024 * 1024;

// Row and column (from 1) of `at` in `text`.
void positionOf(const char* text, const char* at, int& row, int& column) {
    row = 1;
    column = 1;
    for (const char* p = text; p < at; ++p) {
        if (*p == '\n') {
            ++row;
            column = 1;
        } else {
            ++column;
        }
    }
}

// The first byte that is not a blank or a byte-order mark; null when there is none.
const char* firstMarkup(const char* p) {
    while (*p) {
        if (static_cast<unsigned char>(p[0]) == 0xEF && static_cast<unsigned char>(p[1]) == 0xBB &&
            static_cast<unsigned char>(p[2]) == 0xBF) {
            p += 3;
        } else if (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
            ++p;
        } else {
            return p;
        }
    }
    return nullptr;
}

// A byte no text of the file holds, to stand for what the parser cannot read as written:
// a control byte XML does not allow. Only a file holding every one of them gets 0x01 anyway
// (its texts holding a raw 0x01 are then passed over too).
char unusedMark(const std::string& text) {
    static const char kMarks[] =
        "\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0e\x0f\x10\x11"
        "\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f";
    for (const char* m = kMarks; *m; ++m)
        if (text.find(*m) == std::string::npos) return *m;
    return kMarks[0];
}

// Each reference the parser would not read as written is reported with its position, and
// replaced, in the text the parser gets, by the mark byte (the whole of it, so that nothing
// it held becomes markup: "&#x<a>x1;" is one character to the parser). A text that then holds
// the mark is passed over; the parser's own reading of it is never used.
//   <output_dir>R&D</output_dir>  ->  row 1, column 14: "&" begins no reference (write it
//                                     as &amp;); the text holding it is passed over
void markUnreadable(std::string& parsed, const std::vector<XmlReference>& references,
                    std::ostream& err) {
    gUnreadable = 0;
    if (references.empty()) return;
    const char mark = unusedMark(parsed);
    for (const XmlReference& r : references) {
        int row = 0, column = 0;
        positionOf(parsed.c_str(), parsed.c_str() + r.offset, row, column);
        std::string written = parsed.substr(r.offset, std::min<size_t>(r.length, 40));
        if (r.length > 40) written += "...";
        written = logformat::escaped(written);
        err << kPrefix << "row " << row << ", column " << column << ": ";
        switch (r.kind) {
            case XmlReference::Kind::LoneAmpersand:
                err << "\"&\" begins no reference (write it as &amp;)";
                break;
            case XmlReference::Kind::UnknownEntity:
                err << "\"" << written << "\" is no entity of XML";
                break;
            case XmlReference::Kind::NotAllowed:
                err << "\"" << written << "\" is no character XML allows";
                break;
            case XmlReference::Kind::NotAscii:
                err << "\"" << written
                    << "\" is read as one byte, not as that character (no UTF-8 declaration)";
                break;
        }
        err << "; the text holding it is passed over" << std::endl;
    }
    // Positions first, then the marks: a mark never moves a position.
    for (const XmlReference& r : references) parsed.replace(r.offset, r.length, r.length, mark);
    gUnreadable = mark;
}

// Where the parser stopped short of the end of the text, and why: an error (with its own
// message and position), or text where markup should be (it stops there without a word:
// the "]>" of an internal DTD subset, words after the last element).
void reportParse(const TiXmlDocument& doc, const char* text, const char* end, std::ostream& err) {
    int row = 0, column = 0;
    std::string why;
    if (doc.Error() && doc.ErrorId() != TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY) {
        row = doc.ErrorRow();
        column = doc.ErrorCol();
        why = doc.ErrorDesc();
    } else {
        // A document of blanks only is an empty configuration, not an error.
        const char* at = doc.Error() ? firstMarkup(text) : end;
        if (!at || !*at) return;
        positionOf(text, at, row, column);
        why = "not XML";
    }
    err << kPrefix << "row " << row << ", column " << column << ": " << why
        << " (what follows is passed over)" << std::endl;
}

}  // namespace

void applyConfigText(const std::string& text, StartupValues& values,
                     std::map<std::string, std::string>& mymap, std::ostream& out,
                     std::ostream& err) {
    // The parser sees the text up to its first NUL. In UTF-8 mode it steps over a whole
    // sequence at once, so a text ending in a lead byte ("<a>\xf0") takes it up to three bytes
    // past that NUL: the zeros behind it keep those reads inside the buffer.
    std::string parsed(text.c_str());
    parsed.append(8, '\0');
    // The parser calls itself for every nested element: 200,000 of them would overflow the
    // stack. Such a file is not parsed at all.
    std::vector<XmlReference> references;
    gUnreadable = 0;
    if (xmlNestingDepth(parsed.c_str(), kMostNesting, &references) > kMostNesting) {
        err << kPrefix << "elements nested more than " << kMostNesting
            << " deep; the file is not used" << std::endl;
        walkGroups(nullptr, mymap, values.limits, values.directoryRules.hostGroups, out, err);
        return;
    }
    markUnreadable(parsed, references, err);
    TiXmlDocument doc;
    // What was parsed before an error or a stop is used; the rest is reported and passed over.
    const char* end = doc.Parse(parsed.c_str(), nullptr, TIXML_ENCODING_UNKNOWN);
    reportParse(doc, parsed.c_str(), end, err);
    // Looked up by element: FirstChild("settings") would also match a comment
    // <!--settings--> and then hide the real element behind it.
    TiXmlHandle handle(&doc);
    TiXmlHandle settings = handle.FirstChildElement("settings");
    const TiXmlElement* screen = settings.FirstChildElement("output_screen").Element();
    const TiXmlElement* raw = settings.FirstChildElement("raw").Element();
    const TiXmlElement* dir = settings.FirstChildElement("output_dir").Element();
    const TiXmlElement* port = settings.FirstChildElement("port").Element();

    // A text the parser could not read as written was reported: the element is passed over.
    if (screen && unreadable(screen)) screen = nullptr;
    if (raw && unreadable(raw)) raw = nullptr;
    if (dir && unreadable(dir)) dir = nullptr;
    if (port && unreadable(port)) port = nullptr;
    if (screen) {
        const char* t = textOf(screen);
        out << (t ? t : "") << std::endl;
        values.output = isTrue(t);
    }
    if (raw) {
        const char* t = textOf(raw);
        out << (t ? t : "") << std::endl;
        values.raw = isTrue(t);
    }
    if (dir) {
        if (const char* t = textOf(dir)) {
            values.outputdir = t;
            out << t << std::endl;
        } else {
            err << kPrefix << "output_dir without text passed over" << std::endl;
        }
    }
    if (port) {
        if (const char* t = textOf(port)) {
            out << t << std::endl;
            if (!parsePort(t, values.echoServPort)) {
                err << kPrefix << "port takes a whole number from 1 to 65535, not \""
                    << logformat::escaped(t) << "\"; passed over" << std::endl;
            }
        } else {
            err << kPrefix << "port without text passed over" << std::endl;
        }
    }

    applyFurther(settings, values, out, err);
    walkGroups(handle.FirstChildElement("maps").Element(), mymap, values.limits,
               values.directoryRules.hostGroups, out, err);
}

// config.xml as a link to a file elsewhere is common and is followed; what it names must be
// a regular file: a FIFO would hold up the start for good, /dev/zero would fill the memory.
bool readConfigFile(const char* fileName, StartupValues& values,
                    std::map<std::string, std::string>& mymap, std::ostream& out,
                    std::ostream& err) {
    const int fd = open(fileName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    values.configFileUsed = true;
    std::string text;
    // A read error ends the text like the end of the file. A file that grows while it is read
    // is taken up to the limit and refused past it.
    const std::error_code error = platform::readFile(fd, kMostConfigBytes, text);
    if (error == platform::notRegularFile()) {
        err << kPrefix << "not a regular file; it is not used" << std::endl;
    } else if (error == platform::fileTooLarge() || error == platform::fileGrewTooLarge()) {
        err << kPrefix << "larger than 16 MiB; it is not used" << std::endl;
    }
    close(fd);
    applyConfigText(text, values, mymap, out, err);
    return true;
}

const char* onOff(bool flag) {
    return flag ? "true" : "false";
}

std::vector<Listener> listenersOf(const StartupValues& values) {
    std::vector<Listener> listeners;
    const auto add = [&listeners, &values](const char* setting, const char* what,
                                           Transport transport, unsigned short port) {
        listeners.push_back({setting, what, transport, AF_INET, port});
        if (values.ipv6) listeners.push_back({setting, what, transport, AF_INET6, port});
    };
    // One line each; a new kind of listener adds its own.
    add("port", "UDP", Transport::Udp, values.echoServPort);
    if (values.tcp) add("port", "TCP", Transport::Tcp, values.echoServPort);
    if (values.tls) add("tls_port", "TLS", Transport::Tcp, values.tlsPort);
    if (values.relp) add("relp_port", "RELP", Transport::Tcp, values.relpPort);
    return listeners;
}

std::vector<std::string> listenerClashes(const std::vector<Listener>& listeners) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < listeners.size(); ++i) {
        for (size_t j = i + 1; j < listeners.size(); ++j) {
            const Listener &a = listeners[i], &b = listeners[j];
            if (a.transport != b.transport || a.family != b.family || a.port != b.port) continue;
            const std::string line = std::string(a.setting) + " (" + a.what + ") and " + b.setting +
                                     " (" + b.what + ") are both " +
                                     (a.transport == Transport::Udp ? "UDP" : "TCP") + " port " +
                                     std::to_string(a.port) + "; each needs a port of its own";
            if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
        }
    }
    return lines;
}
