/*
 * Computes what the server should produce from a given input, for comparison in tests. It covers
 * the help text, one datagram's stored text, the texts in a stream of octet-counted or
 * LF/NUL-delimited frames, the escaping of control characters, and the frames of a RELP stream.
 * Each function depends only on its arguments; expectedStreamTexts reuses expectedDatagramText for
 * octet-counted frames.
 */
#include "kit/oracle.h"

#include <algorithm>
#include <cstdio>

namespace testutil {

std::string expectedHelpText(const std::string& programName) {
    // Must match byte for byte, including the space before each line end and the blank last line.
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
    // Keeps the first 1024 bytes, then stops at the first NUL, then drops one trailing LF and a CR
    // just before it. Example: "abc\r\n" gives "abc", "abc\n\n" gives "abc\n", and "abc\r" keeps
    // its CR.
    std::string text = datagram.substr(0, 1024);
    text = text.substr(0, text.find('\0'));
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        if (!text.empty() && text.back() == '\r') text.pop_back();
    }
    return text;
}

StreamTexts expectedStreamTexts(const std::string& stream) {
    StreamTexts out;
    const size_t n = stream.size();
    size_t pos = 0;
    while (pos < n) {
        const char c = stream[pos];
        // LF and NUL bytes between frames are skipped.
        if (c == '\n' || c == '\0') {
            ++pos;
            continue;
        }
        if (c >= '0' && c <= '9') {
            size_t j = pos;
            while (j < n && j - pos <= 10 && stream[j] >= '0' && stream[j] <= '9') ++j;
            const std::string digits = stream.substr(pos, j - pos);
            const unsigned long long count = digits.size() <= 10 ? std::stoull(digits) : 0;
            // More than 10 digits, or a count above 2^30, ends parsing with broken set; the texts
            // found before stay.
            if (digits.size() > 10 || count > (1ull << 30)) {
                out.broken = true;
                return out;
            }
            if (j == n) return out;  // the count unfinished: nothing
            // A space must follow the count, and a zero count is invalid.
            if (stream[j] != ' ' || count == 0) {
                out.broken = true;
                return out;
            }
            if (count > 65536) ++out.cut;
            // Example: "5 hello3 abc" yields "hello" and "abc". A count beyond the stream's end
            // takes what is there and moves pos past n, which ends the loop.
            const std::string text = expectedDatagramText(stream.substr(j + 1, count));
            if (!text.empty()) out.texts.push_back(text);
            pos = j + 1 + count;
            continue;
        }
        // Frames that do not start with a digit end at LF or NUL, or run to the end of the stream.
        const size_t end = stream.find_first_of(std::string("\n\0", 2), pos);
        std::string frame = stream.substr(pos, end == std::string::npos ? end : end - pos);
        if (frame.size() > 65536) ++out.cut;
        // A CR is dropped only before LF, not before NUL. The frame is never empty here, since its
        // first byte is neither. Example: "ab\r\ncd\0" gives "ab" and "cd".
        if (end != std::string::npos && stream[end] == '\n' && frame.back() == '\r')
            frame.pop_back();
        frame.resize(std::min<size_t>(frame.size(), 1024));
        if (!frame.empty()) out.texts.push_back(frame);
        pos = end == std::string::npos ? n : end + 1;
    }
    return out;
}

std::string expectedStoredText(const std::string& text) {
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Control bytes other than tab, plus DEL, become # followed by three octal digits: LF
        // gives #012 and DEL gives #177. Bytes from 0x80 up pass unchanged.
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

RelpFramesSeen expectedRelpFrames(const std::string& stream, size_t mostData) {
    RelpFramesSeen out;
    // Data lengths above mostData or 2^30, whichever is smaller, count as too long.
    const unsigned long long limit = std::min<unsigned long long>(mostData, 1ull << 30);
    const size_t n = stream.size();
    // Where a run of digits, or of ASCII letters, that begins at `from` ends.
    auto run = [&](size_t from, bool letters) {
        size_t to = from;
        for (; to < n; ++to) {
            const char c = stream[to];
            const bool in =
                letters ? (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') : c >= '0' && c <= '9';
            if (!in) break;
        }
        return to;
    };
    // fail and partial both return the frames parsed so far. fail sets a fault; partial sets
    // inFrame when the stream stops inside a frame.
    auto fail = [&](RelpFault fault) {
        out.fault = fault;
        return out;
    };
    auto partial = [&]() {
        out.inFrame = true;
        return out;
    };
    size_t pos = 0;
    while (pos < n) {
        const size_t txnrEnd = run(pos, false);
        // Length limits are checked before the end-of-stream test, so an over-long field fails
        // even when it is unfinished.
        if (txnrEnd - pos > 9) return fail(RelpFault::kTxnrTooLong);
        if (txnrEnd == n) return partial();
        if (txnrEnd == pos || stream[txnrEnd] != ' ') return fail(RelpFault::kTxnr);
        const size_t commandStart = txnrEnd + 1;
        const size_t commandEnd = run(commandStart, true);
        if (commandEnd - commandStart > 32) return fail(RelpFault::kCommandTooLong);
        if (commandEnd == n) return partial();
        if (commandEnd == commandStart || stream[commandEnd] != ' ')
            return fail(RelpFault::kCommand);
        const size_t lengthStart = commandEnd + 1;
        const size_t lengthEnd = run(lengthStart, false);
        const std::string digits = stream.substr(lengthStart, lengthEnd - lengthStart);
        // A leading zero is refused, except for the single length 0.
        if (digits.size() > 1 && digits[0] == '0') return fail(RelpFault::kDataLength);
        if (digits.size() > 12 || (!digits.empty() && std::stoull(digits) > limit))
            return fail(RelpFault::kDataTooLong);
        if (lengthEnd == n) return partial();
        if (digits.empty()) return fail(RelpFault::kDataLength);
        const size_t length = static_cast<size_t>(std::stoull(digits));
        RelpFrameSeen frame{static_cast<uint32_t>(std::stoul(stream.substr(pos, txnrEnd - pos))),
                            stream.substr(commandStart, commandEnd - commandStart), ""};
        size_t trailer = lengthEnd;
        // A zero length puts the LF right after the digits; otherwise a space, length bytes of
        // data and the LF follow. Example: "1 syslog 5 hello\n" gives {1, "syslog", "hello"}, and
        // "2 close 0\n" gives {2, "close", ""}.
        if (length > 0) {
            if (stream[lengthEnd] == '\n') return fail(RelpFault::kNoSpace);
            if (stream[lengthEnd] != ' ') return fail(RelpFault::kDataLength);
            trailer = lengthEnd + 1 + length;
            // The trailer must lie inside the stream; otherwise the frame is still arriving.
            if (trailer >= n) return partial();
            frame.data = stream.substr(lengthEnd + 1, length);
        }
        if (stream[trailer] != '\n') return fail(RelpFault::kNoTrailer);
        out.frames.push_back(frame);
        pos = trailer + 1;
    }
    return out;
}

}  // namespace testutil
