#include "kit/oracle.h"

#include <cstdio>

namespace testutil {

std::string expectedHelpText(const std::string& programName) {
    return "BRINDLEAF 1.06 \n"
           "Usage: " +
           programName +
           " [options] \n"
           "\n"
           " Available options: \n"
           "   -o          also output to screen. \n"
           "   -r          log syslog messages, without formatting them to csv. \n"
           "   -fs <size>  log file cut size, how big should the pieces be, in Kilobytes. \n"
           "   -od <dir>   output directory \n"
           "   -p  <port>  port number where the server will listen on. (default: 514) \n"
           "   -?  show this help. \n"
           "\n";
}

std::string expectedDatagramText(const std::string& datagram) {
    std::string text = datagram.substr(0, 1024);
    text = text.substr(0, text.find('\0'));
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        if (!text.empty() && text.back() == '\r') text.pop_back();
    }
    return text;
}

std::string expectedStoredText(const std::string& text) {
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            char code[8];
            std::snprintf(code, sizeof code, "#%03o", c);
            out += code;
        } else {
            out += ch;
        }
    }
    return out;
}

std::vector<std::string> expectedStoredTexts(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const std::string& text : texts) out.push_back(expectedStoredText(text));
    return out;
}

}  // namespace testutil
