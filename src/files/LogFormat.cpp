/*
 * Turns clock times into the date and stamp texts, date texts into calendar day numbers, and lines
 * into escaped "stamp;address;text" records ending in CR LF. appendEscaped finds each run of bytes
 * that need no escaping with cleanPrefix. That search tests 16 bytes at a time with SSE2, then 8
 * at a time in a 64-bit word, then one byte at a time against kEscape. Each byte it stops at is
 * written as "#" and three octal digits. StampCache formats the two clock texts again only when
 * the second changes.
 */
#include "files/LogFormat.h"

#include <cstdint>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <cstring>

#include "core/platform.h"

namespace logformat {

namespace {
std::string format(const struct tm& t, const char* pattern) {
    char buf[80];
    // strftime returns 0 when the text does not fit in buf, so a pattern too long for 80 bytes
    // gives an empty string.
    size_t n = std::strftime(buf, sizeof buf, pattern, &t);
    return std::string(buf, n);
}

struct EscapeTable {
    bool escape[256];
    EscapeTable() {
        // Bytes 0x80 and above are never escaped; only C0 controls other than TAB, and DEL, are.
        for (int c = 0; c < 256; ++c) escape[c] = (c < 0x20 && c != '\t') || c == 0x7f;
    }
};
const EscapeTable kEscape;
}  // namespace

std::string formatDate(const struct tm& t) {
    return format(t, "%d%m%Y");
}
std::string formatTimeDate(const struct tm& t) {
    return format(t, "%d-%m-%Y;%H:%M");
}

std::string yesterdayDate(time_t now) {
    struct tm day = platform::localTime(now);
    // Noon of the day before; mktime normalises day 0 into the previous month.
    day.tm_mday -= 1;
    // Noon keeps the hour shift of a summer time switch from moving the time into another day;
    // tm_isdst -1 lets mktime work out whether summer time applies.
    day.tm_hour = 12;
    day.tm_min = 0;
    day.tm_sec = 0;
    day.tm_isdst = -1;
    time_t noon = mktime(&day);
    return formatDate(platform::localTime(noon));
}

bool dayNumber(const std::string& ddmmYYYY, long& day) {
    // Only eight ASCII digits get past these checks, so the stol calls below cannot throw.
    if (ddmmYYYY.size() != 8) return false;
    for (char c : ddmmYYYY) {
        if (c < '0' || c > '9') return false;
    }
    const long d = std::stol(ddmmYYYY.substr(0, 2));
    const long m = std::stol(ddmmYYYY.substr(2, 2));
    const long y = std::stol(ddmmYYYY.substr(4, 4));
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (y < 1 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1] + (m == 2 && leap ? 1 : 0))
        return false;
    // Days from the civil date, counting years from March so that the leap day comes last.
    const long yy = m <= 2 ? y - 1 : y;
    const long era = yy / 400;
    const long yoe = yy - era * 400;
    // Months count from March: March gives 0 and February 11, so (153 * 11 + 2) / 5 = 337 days
    // come before February's first day.
    const long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Traced for "01011970": yy 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080
    // - 719468 = 0.
    day = era * 146097 + doe - 719468;
    return true;
}

std::string laterDay(const std::string& date, const std::string& floor) {
    long day = 0, floorDay = 0;
    // A floor that is no real date gives `date` unchanged, and a date that is no real date gives
    // `floor`, whatever the other holds.
    if (!dayNumber(floor, floorDay)) return date;
    if (!dayNumber(date, day)) return floor;
    return floorDay > day ? floor : date;
}

std::string buildLogFileName(const std::string& path, const std::string& date, long long fileNo) {
    std::string name;
    name.reserve(path.size() + date.size() + 24);
    name += path;
    name += "log";
    name += date;
    name += '.';
    name += std::to_string(fileNo);
    name += ".csv";
    return name;
}

namespace {
// True when one of the eight bytes of w is below 0x20 or is 0x7f (TAB included: the slow
// path sorts it out).
inline bool mayNeedEscape(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    // The result only tells whether some byte of the word matches. A byte of 0x80 or more has its
    // high bit cleared by ~w and is never flagged. The byte loop at the end finds where the match
    // is.
    const uint64_t below20 = (w - ones * 0x20) & ~w & highs;
    const uint64_t x = w ^ (ones * 0x7f);
    const uint64_t is7f = (x - ones) & ~x & highs;
    return (below20 | is7f) != 0;
}

// Length of the leading run that needs no escaping.
inline size_t cleanPrefix(const unsigned char* p, size_t length) {
    size_t i = 0;
#ifdef __SSE2__
    const __m128i limit = _mm_set1_epi8(0x1f);
    const __m128i del = _mm_set1_epi8(0x7f);
    for (; i + 16 <= length; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // v <= 0x1f (unsigned) or v == 0x7f
        const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, limit), v);
        const int mask = _mm_movemask_epi8(_mm_or_si128(low, _mm_cmpeq_epi8(v, del)));
        if (mask != 0) {
            // The lowest set bit of the mask is the first flagged byte of the block. A TAB stops
            // this loop and the word loop too; the byte loop then steps past it and goes on one
            // byte at a time.
            i += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
            break;
        }
    }
#endif
    for (; i + 8 <= length; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (mayNeedEscape(w)) break;
    }
    while (i < length && !kEscape.escape[p[i]]) ++i;
    return i;
}
}  // namespace

void appendEscaped(std::string& out, const char* text, size_t length) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < length) {
        const size_t run = cleanPrefix(p + i, length - i);
        out.append(text + i, run);
        i += run;
        if (i == length) break;
        const unsigned char c = p[i++];
        // Each digit holds three bits of the byte, highest first: ESC (27) gives "#033", DEL (127)
        // gives "#177".
        const char code[4] = {'#', static_cast<char>('0' + (c >> 6)),
                              static_cast<char>('0' + ((c >> 3) & 7)),
                              static_cast<char>('0' + (c & 7))};
        out.append(code, 4);
    }
}

std::string escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text.data(), text.size());
    return out;
}

void appendLine(std::string& out, bool raw, const std::string& stamp, const char* address,
                size_t addressLength, const char* text, size_t textLength) {
    if (!raw) {
        // "05-03-2008;14:07;192.168.0.5;" in one append.
        char prefix[96];
        // The two semicolons need room as well. A stamp and address that do not fit in 96 bytes
        // are appended in four steps instead.
        if (stamp.size() + addressLength + 2 <= sizeof prefix) {
            std::memcpy(prefix, stamp.data(), stamp.size());
            prefix[stamp.size()] = ';';
            std::memcpy(prefix + stamp.size() + 1, address, addressLength);
            prefix[stamp.size() + 1 + addressLength] = ';';
            out.append(prefix, stamp.size() + addressLength + 2);
        } else {
            out += stamp;
            out += ';';
            out.append(address, addressLength);
            out += ';';
        }
    }
    appendEscaped(out, text, textLength);
    out += "\r\n";
}

const ClockTexts& StampCache::at(time_t now) {
    // The initial second of -1 makes the first call format. Any other second, earlier or later,
    // formats again.
    if (texts_.second != now) {
        struct tm t = platform::localTime(now);
        texts_.date = formatDate(t);
        texts_.timeDate = formatTimeDate(t);
        texts_.second = now;
    }
    return texts_;
}

}  // namespace logformat
