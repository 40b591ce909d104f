// Feeds arbitrary bytes to the configuration reader as the text of config.xml.
#include <tinyxml.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "app/Config.h"
#include "app/XmlNesting.h"
#include "core/Address.h"
#include "core/HostField.h"

namespace {

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "config_fuzz: %s\n", what);
    std::abort();
}

// How deep the parser nested elements: the elements around the deepest one, plus one.
size_t depthOf(const TiXmlNode* node) {
    size_t deepest = 0;
    for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling()) {
        const size_t d = depthOf(child) + (child->ToElement() ? 1 : 0);
        if (d > deepest) deepest = d;
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    StartupValues values;
    std::map<std::string, std::string> mymap;
    std::ostringstream out, err;
    applyConfigText(text, values, mymap, out, err);

    // An output directory that the file set must not be "" (that would be "/"), and the port
    // is one the socket can be bound to.
    check(!values.outputdir.empty(), "empty output directory");
    check(values.echoServPort != 0, "port 0");
    // Every group that reaches the map is usable as one directory below the output directory
    // (no "..", no "/", no control bytes, not hidden among the server's own entries), and
    // every key is a sender address as the receiver writes it.
    auto checkGroupName = [](const std::string& name) {
        check(!name.empty() && name.size() <= 255 && name[0] != '.' &&
                  name.find('/') == std::string::npos,
              "group name that is not a directory name in the map");
        for (char c : name)
            check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "control byte in a group");
    };
    for (const auto& entry : mymap) {
        SenderAddress address;
        check(parseAddress(entry.first, address) && addressText(address) == entry.first,
              "not an address as the receiver writes it in the map");
        checkGroupName(entry.second);
    }
    // Every host pattern kept is one a reading of its own text gives again, and its group is
    // usable as a directory.
    for (const HostGroup& host : values.directoryRules.hostGroups) {
        checkGroupName(host.group);
        HostPattern again;
        check(readHostPattern(hostPatternText(host.pattern), again).empty() &&
                  again.name == host.pattern.name && again.wildcard == host.pattern.wildcard,
              "a host pattern that does not read as itself");
    }
    // A reference the parser could not read as written stands for a control byte in the
    // text it parses, and a text holding one is passed over: in a file of printable bytes
    // and blanks, no value holds a control byte (tab, line feed and carriage return are
    // characters a reference may stand for).
    bool printable = true;
    for (char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        printable &= b >= 0x20 || c == '\t' || c == '\n' || c == '\r';
    }
    if (printable) {
        for (char c : values.outputdir + values.statsFile)
            check(static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r',
                  "a control byte in a value of a printable file");
    }
    // Each entry was echoed as an address line, so the echo has more lines than the map.
    const std::string echo = out.str();
    size_t lines = 0;
    for (char c : echo) lines += c == '\n';
    check(!echo.empty() && echo.back() == '\n' && lines > mymap.size(), "echo lines");

    // The count of nesting that guards the parser's stack never counts less than the parser
    // nests (inputs here are small enough for the parser to nest them safely).
    std::string parsed(text.c_str());
    parsed.append(8, '\0');
    TiXmlDocument doc;
    doc.Parse(parsed.c_str(), nullptr, TIXML_ENCODING_UNKNOWN);
    check(xmlNestingDepth(parsed.c_str(), 1u << 20) >= depthOf(&doc),
          "the parser nested deeper than counted");
    return 0;
}
