// What the server is expected to print and store, written here without its code: the second
// opinion that tests and fuzz targets compare the server's output with.
#pragma once

#include <string>
#include <vector>

namespace testutil {

// The help text the binary prints, with the program name as typed.
std::string expectedHelpText(const std::string& programName);
// The text the server takes from a datagram of these bytes: the first 1024 bytes, up to the
// first NUL, less one trailing LF or CR LF ("a\r\n\r\n" -> "a\r\n"; a CR LF split by the
// 1024-byte cut keeps its CR).
std::string expectedDatagramText(const std::string& datagram);
// The stored form of a message text, written here independently of the server: control
// bytes but TAB as "#" + three octal digits ("a\nb" -> "a#012b").
std::string expectedStoredText(const std::string& text);
// The same for each of a series of texts.
std::vector<std::string> expectedStoredTexts(const std::vector<std::string>& texts);

}  // namespace testutil
