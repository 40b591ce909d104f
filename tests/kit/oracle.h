// What the server is expected to print and store, written here without its code: the second
// opinion that tests and fuzz targets compare the server's output with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "reception/RelpFrame.h"

namespace testutil {

// The help text the binary prints, with the program name as typed.
std::string expectedHelpText(const std::string& programName);
// The text the server takes from a datagram of these bytes: the first 1024 bytes, up to the
// first NUL, less one trailing LF or CR LF ("a\r\n\r\n" -> "a\r\n"; a CR LF split by the
// 1024-byte cut keeps its CR).
std::string expectedDatagramText(const std::string& datagram);
// What a server takes from the bytes of one TCP connection (RFC 6587 as the peers in the field
// send it): a frame starting with a digit is "LEN SP MSG" (LEN 1 to 2^30, at most 10 digits),
// its text the datagram text of MSG; any other runs to LF or NUL, a CR before the LF left out,
// its text its first 1024 bytes. Empty texts are left out. The stream ends early, `broken`,
// at a LEN that breaks those rules. `cut`: frames longer than 64 KiB.
//   "5 <13>a<13>b\r\n" -> "<13>a", "<13>b"
struct StreamTexts {
    std::vector<std::string> texts;
    size_t cut = 0;
    bool broken = false;
};
StreamTexts expectedStreamTexts(const std::string& stream);
// The stored form of a message text, written here independently of the server: control
// bytes but TAB as "#" + three octal digits ("a\nb" -> "a#012b").
std::string expectedStoredText(const std::string& text);
// The same for each of a series of texts.
std::vector<std::string> expectedStoredTexts(const std::vector<std::string>& texts);

// The frames of a RELP stream, read field by field from the whole of it: TXNR (1 to 9 digits)
// SP COMMAND (1 to 32 letters) SP DATALEN (no leading zero, at most `mostData`, itself at
// most 1 GiB), then LF for DATALEN 0 or SP, DATA and LF. `fault`: the first rule the bytes
// break, as soon as those present break it; the frames before it are kept. `inFrame`: the
// stream ends inside a frame.
//   "1 close 0\n2 syslog 3 ab" -> {1, "close", ""}, inFrame
struct RelpFrameSeen {
    uint32_t txnr;
    std::string command;
    std::string data;
    bool operator==(const RelpFrameSeen& o) const {
        return txnr == o.txnr && command == o.command && data == o.data;
    }
};
struct RelpFramesSeen {
    std::vector<RelpFrameSeen> frames;
    RelpFault fault = RelpFault::kNone;
    bool inFrame = false;
};
RelpFramesSeen expectedRelpFrames(const std::string& stream, size_t mostData);

}  // namespace testutil
