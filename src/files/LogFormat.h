// Pure functions for the texts the log files are made of: dates, file names, lines.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

namespace logformat {

// "%d%m%Y", e.g. 05032008 for 5 March 2008.
std::string formatDate(const struct tm& t);
// "%d-%m-%Y;%H:%M", e.g. 05-03-2008;14:07.
std::string formatTimeDate(const struct tm& t);
// The date text of the calendar day before the local day of `now` (not now - 86400 s:
// on the day after a switch to summer time that would name the day before yesterday).
std::string yesterdayDate(time_t now);
// The day number (days since 1 January 1970) of a date text "ddmmYYYY", counted on the
// calendar, not in seconds, so that a day of 23 or 25 hours is one day all the same:
//   "01011970" -> 0, "05032008" -> 13943. False for a text that is no real date ("31022008").
bool dayNumber(const std::string& ddmmYYYY, long& day);
// The later of two date texts on the calendar: `date`, unless `floor` is a later day. A text
// that is no real date never wins over the other.
//   laterDay("11122026", "13122026") == "13122026"; laterDay("01012027", "31122026") ==
//   "01012027" (the calendar, not the text, decides).
std::string laterDay(const std::string& date, const std::string& floor);

// path + "log" + date + "." + number + ".csv"; path ends with "/".
std::string buildLogFileName(const std::string& path, const std::string& date, long long fileNo);

// Control bytes (0x00-0x1F but TAB, and 0x7F) would let a sender start a forged line or
// drive a reader's terminal, so they are written as "#" and three octal digits:
// "a\nb" -> "a#012b", ESC -> "#033". Every other byte stays as it is.
void appendEscaped(std::string& out, const char* text, size_t length);
std::string escaped(const std::string& text);

// One log line with its CR LF: "stamp;address;text" or, raw, "text".
void appendLine(std::string& out, bool raw, const std::string& stamp, const char* address,
                size_t addressLength, const char* text, size_t textLength);

// The two clock texts of one second.
struct ClockTexts {
    time_t second = -1;
    std::string date;      // formatDate
    std::string timeDate;  // formatTimeDate
};

// The clock texts of the last second asked for, formatted again only when another second is
// asked for (backwards too): at 400,000 lines a second, formatting every stamp anew would
// cost more than the rest of the line. One cache per thread that formats lines.
class StampCache {
  public:
    const ClockTexts& at(time_t now);

  private:
    ClockTexts texts_;
};

}  // namespace logformat
