#include "Config.h"

#include <tinyxml.h>

#include <cstdio>
#include <ostream>

#include "Address.h"
#include "Numbers.h"

namespace {

const char* const kPrefix = "brindleaf: config.xml: ";

// An element's text as the parser condensed it, or null. An empty text (an empty CDATA
// section) counts as none: an output_dir of "" would put the log directories at "/".
const char* textOf(const TiXmlElement* element) {
    const char* text = element->GetText();
    return text && *text ? text : nullptr;
}

// Group names become directory names below the output directory; "../x" would leave it.
bool isDirectoryName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool isTrue(const char* text) {
    return text && std::string(text) == "true";
}

// The key of an `ip` text in the group map: the text the server writes for that sender, so
// that any way of writing one address matches it.
//   "2001:DB8:0::7"     -> "2001:db8::7"
//   "::ffff:192.0.2.7"  -> "192.0.2.7"
// A text that is no address stays as it is (it matches no sender).
std::string addressKey(const char* text) {
    SenderAddress address;
    return parseAddress(text, address) ? addressText(address) : std::string(text);
}

void walkGroups(const TiXmlElement* maps, std::map<std::string, std::string>& mymap,
                std::ostream& out, std::ostream& err) {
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
        out << name << std::endl;
        const bool usable = isDirectoryName(name);
        if (!usable) {
            err << kPrefix << "group name \"" << name
                << "\" is not a directory name; its addresses get their own directories"
                << std::endl;
        }
        for (const TiXmlElement* ip = group->FirstChildElement("ip"); ip;
             ip = ip->NextSiblingElement("ip")) {
            const char* address = textOf(ip);
            if (!address) {
                err << kPrefix << "ip without text in group \"" << name << "\" passed over"
                    << std::endl;
                continue;
            }
            // A listed address keeps its first group.
            if (usable) mymap.emplace(addressKey(address), name);
            out << address << std::endl;
        }
        ++groups;
    }
    out << groups << std::endl;
}

// Settings beyond the first four, each off or neutral when absent: one row each. A flag is
// read like output_screen; a number must be a whole number within its range, else it is
// reported and passed over. Their texts are echoed like the others', after the port.
struct FurtherSetting {
    const char* name;
    bool flag;
    long long min, max;
    void (*apply)(StartupValues& values, long long number);
};

const FurtherSetting kFurtherSettings[] = {
    {"journal_sync_ms", false, 0, 3600000,
     [](StartupValues& v, long long n) { v.journalSyncMs = static_cast<unsigned>(n); }},
    {"ipv6", true, 0, 1, [](StartupValues& v, long long n) { v.ipv6 = n != 0; }},
    {"tcp", true, 0, 1, [](StartupValues& v, long long n) { v.tcp = n != 0; }},
    {"tcp_max_connections", false, 1, 1000000,
     [](StartupValues& v, long long n) { v.tcpMaxConnections = static_cast<unsigned>(n); }},
    {"tcp_idle_seconds", false, 1, 86400,
     [](StartupValues& v, long long n) { v.tcpIdleSeconds = static_cast<unsigned>(n); }},
};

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

void applyFurther(const TiXmlHandle& settings, StartupValues& values, std::ostream& out,
                  std::ostream& err) {
    for (const FurtherSetting& setting : kFurtherSettings) {
        const TiXmlElement* element = settings.FirstChildElement(setting.name).Element();
        if (!element) continue;
        const char* t = textOf(element);
        out << (t ? t : "") << std::endl;
        long long number = 0;
        if (setting.flag) {
            setting.apply(values, isTrue(t) ? 1 : 0);
        } else if (t && wholeNumber(t, setting.min, setting.max, number)) {
            setting.apply(values, number);
        } else {
            err << kPrefix << setting.name << " takes a whole number from " << setting.min << " to "
                << setting.max << ", not \"" << (t ? t : "") << "\"; passed over" << std::endl;
        }
    }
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
    TiXmlDocument doc;
    // Parse errors are not examined: what was parsed before the error is used.
    doc.Parse(parsed.c_str(), nullptr, TIXML_ENCODING_UNKNOWN);
    // Looked up by element: FirstChild("settings") would also match a comment
    // <!--settings--> and then hide the real element behind it.
    TiXmlHandle handle(&doc);
    TiXmlHandle settings = handle.FirstChildElement("settings");
    const TiXmlElement* screen = settings.FirstChildElement("output_screen").Element();
    const TiXmlElement* raw = settings.FirstChildElement("raw").Element();
    const TiXmlElement* dir = settings.FirstChildElement("output_dir").Element();
    const TiXmlElement* port = settings.FirstChildElement("port").Element();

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
            values.echoServPort = atoiPort(t);
        } else {
            err << kPrefix << "port without text passed over" << std::endl;
        }
    }

    applyFurther(settings, values, out, err);
    walkGroups(handle.FirstChildElement("maps").Element(), mymap, out, err);
}

bool readConfigFile(const char* fileName, StartupValues& values,
                    std::map<std::string, std::string>& mymap, std::ostream& out,
                    std::ostream& err) {
    FILE* file = std::fopen(fileName, "r");
    if (!file) return false;
    values.configFileUsed = true;
    std::string text;
    char piece[128];
    size_t got;
    // A read error ends the text like the end of the file (a directory opens, then fails).
    while ((got = std::fread(piece, 1, sizeof piece, file)) > 0) text.append(piece, got);
    std::fclose(file);
    applyConfigText(text, values, mymap, out, err);
    return true;
}
