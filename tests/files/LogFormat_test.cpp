/*
 * Checks the text helpers behind daily log files: date and clock texts, file names, line layout
 * with escaping of control bytes, calendar arithmetic on eight-digit day-month-year texts, and a
 * cache of clock texts. A line joins the time stamp, the sender and the text with semicolons and
 * ends in CR LF, while a raw line carries the text alone. Calendar times come from test helpers,
 * and the one test that depends on daylight-saving changes sets its time zone itself.
 */
#include "files/LogFormat.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kit/clock.h"

namespace {

using testutil::calendarOf;

// Date texts are day, month and year, zero-padded and without separators. The time-date text adds
// dashes and puts a semicolon before hours and minutes.
TEST(LogFormat, DateTexts) {
    struct Case {
        struct tm when;
        const char* date;
        const char* timeDate;
    } cases[] = {
        {calendarOf(2008, 3, 5, 14, 7), "05032008", "05-03-2008;14:07"},
        {calendarOf(2008, 12, 9, 18, 27), "09122008", "09-12-2008;18:27"},
        {calendarOf(1999, 1, 31, 0, 0), "31011999", "31-01-1999;00:00"},
        {calendarOf(2026, 10, 1, 23, 59), "01102026", "01-10-2026;23:59"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(logformat::formatDate(c.when), c.date);
        EXPECT_EQ(logformat::formatTimeDate(c.when), c.timeDate);
    }
}

TEST(LogFormat, FileNames) {
    // The directory prefix is used exactly as given, including its trailing slash, and the number
    // is written in decimal.
    EXPECT_EQ(logformat::buildLogFileName("./192.168.0.5/", "05032008", 2),
              "./192.168.0.5/log05032008.2.csv");
    EXPECT_EQ(logformat::buildLogFileName("logs/routers/", "31121999", 0),
              "logs/routers/log31121999.0.csv");
    // No four-digit limit on the number.
    EXPECT_EQ(logformat::buildLogFileName("d/", "01012020", 123456), "d/log01012020.123456.csv");
}

TEST(LogFormat, Lines) {
    struct Case {
        bool raw;
        std::string text;
        std::string line;
    } cases[] = {
        {false, "kernel: eth0 link up", "05-03-2008;14:07;192.168.0.5;kernel: eth0 link up\r\n"},
        {true, "kernel: eth0 link up", "kernel: eth0 link up\r\n"},
        {false, "", "05-03-2008;14:07;192.168.0.5;\r\n"},
        {true, "", "\r\n"},
        {false, "a;b;c", "05-03-2008;14:07;192.168.0.5;a;b;c\r\n"},
        // A sender cannot start a line of its own, nor reach a reader's terminal.
        {false, "x\r\n05-03-2008;14:07;10.0.0.7;forged",
         "05-03-2008;14:07;192.168.0.5;x#015#01205-03-2008;14:07;10.0.0.7;forged\r\n"},
        {true, "\x1b[2Jcls\x7f", "#033[2Jcls#177\r\n"},
        {true, "tab\tstays", "tab\tstays\r\n"},
        {true, "\x01\x1f", "#001#037\r\n"},
        {true, "caf\xc3\xa9 \xff\x80", "caf\xc3\xa9 \xff\x80\r\n"},
        {true, std::string("nul\0in", 6), "nul#000in\r\n"},
    };
    // Control bytes become "#" and three octal digits, so an embedded CR LF turns into #015#012
    // and cannot start a forged line. Tab and bytes from 0x80 up pass through unchanged, and the
    // 11 matches the length of the sender string.
    for (const Case& c : cases) {
        std::string out;
        logformat::appendLine(out, c.raw, "05-03-2008;14:07", "192.168.0.5", 11, c.text.data(),
                              c.text.size());
        EXPECT_EQ(out, c.line) << c.text;
    }
}

TEST(LogFormat, EscapesEveryControlByteAsThreeOctalDigits) {
    // Covers bytes 1 to 255 one at a time; NUL is covered by the Lines test.
    for (int c = 1; c < 256; ++c) {
        std::string text(1, static_cast<char>(c));
        std::string out = logformat::escaped(text);
        // The control set is every byte below 0x20 except tab, plus DEL. For example, escape (27)
        // becomes "#033" and DEL (127) becomes "#177".
        bool control = (c < 0x20 && c != '\t') || c == 0x7f;
        if (control) {
            char expected[8];
            std::snprintf(expected, sizeof expected, "#%03o", c);
            EXPECT_EQ(out, expected) << c;
        } else {
            EXPECT_EQ(out, text) << c;
        }
    }
}

TEST(LogFormat, EscapesAtEveryPositionOfALongText) {
    // Long texts are scanned many bytes at a time: a control byte must be found wherever it
    // stands, also next to bytes that only look alike (0x20, 0x7e, 0x80, 0xff).
    const unsigned char controls[] = {0x00, 0x01, 0x0a, 0x0d, 0x1b, 0x1f, 0x7f};
    const unsigned char neighbours[] = {'a', 0x20, 0x7e, 0x80, 0xff, '\t'};
    for (unsigned char filler : neighbours) {
        for (unsigned char c : controls) {
            // The control byte is moved through every offset of a 50-byte text, so wherever it
            // lands within a chunk scanned at once, it must still be found.
            for (size_t at = 0; at < 50; ++at) {
                std::string text(50, static_cast<char>(filler));
                text[at] = static_cast<char>(c);
                char code[8];
                std::snprintf(code, sizeof code, "#%03o", c);
                std::string expected = text.substr(0, at) + code + text.substr(at + 1);
                ASSERT_EQ(logformat::escaped(text), expected) << int(c) << " at " << at;
            }
        }
        // A 70-byte text made only of the filler byte must come back unchanged.
        const std::string clean(70, static_cast<char>(filler));
        EXPECT_EQ(logformat::escaped(clean), clean);
    }
}

TEST(LogFormat, YesterdayIsTheCalendarDayBefore) {
    // Fixing the zone puts the daylight-saving changes on the days the cases name, whatever the
    // machine's own zone is.
    testutil::ScopedTimeZone berlin("Europe/Berlin");
    struct Case {
        int y, m, d, h, min;
        const char* yesterday;
    } cases[] = {
        {2008, 3, 5, 14, 7, "04032008"},
        {2008, 3, 1, 0, 0, "29022008"},  // leap year
        {2009, 1, 1, 0, 30, "31122008"},
        // The day after the switch to summer time has 23 hours behind it at 00:30:
        // now - 86400 s would name 29 March.
        {2008, 3, 31, 0, 30, "30032008"},
        // The day after the switch back has 25 hours.
        {2008, 10, 27, 23, 30, "26102008"},
    };
    for (const Case& c : cases) {
        // Builds the time from the calendar fields in the zone set above.
        time_t t = testutil::localTimeOf(c.y, c.m, c.d, c.h, c.min);
        EXPECT_EQ(logformat::yesterdayDate(t), c.yesterday) << c.d << "." << c.m << "." << c.y;
    }
}

// Days are counted from the day the first case names, which is day 0. The leap-day case and the
// first day of the next month differ by exactly one (13938 and 13939). A leap day is refused in a
// year divisible by 100 but not by 400, and accepted in one divisible by 400. Year 0, month 13,
// day 0, the wrong length and non-digits are all refused.
TEST(LogFormat, DayNumbersCountCalendarDays) {
    struct Case {
        const char* date;
        bool valid;
        long day;
    } cases[] = {
        {"01011970", true, 0},
        {"05032008", true, 13943},
        {"29022008", true, 13938},
        {"01032008", true, 13939},
        {"31122399", true, 157053},
        {"01010001", true, -719162},
        {"29022009", false, 0},
        {"29021900", false, 0},
        {"29022000", true, 11016},
        {"31042008", false, 0},
        {"00032008", false, 0},
        {"05132008", false, 0},
        {"01010000", false, 0},
        {"0503200", false, 0},
        {"050320080", false, 0},
        {"05-32008", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        // Set to -1 before the call; it is compared only when the text is valid.
        long day = -1;
        EXPECT_EQ(logformat::dayNumber(c.date, day), c.valid) << c.date;
        if (c.valid) {
            EXPECT_EQ(day, c.day) << c.date;
        }
    }
}

// laterDay compares the two texts as calendar days. When one of them is not a valid date, the
// other is returned, as the last case shows with an impossible day paired with a valid floor.
TEST(LogFormat, TheLaterDayIsTheLaterOnTheCalendar) {
    const struct {
        const char* date;
        const char* floor;
        const char* later;
    } cases[] = {
        {"11122026", "13122026", "13122026"},
        {"13122026", "11122026", "13122026"},
        {"11122026", "11122026", "11122026"},
        // The calendar decides, not the text: 1 January comes after 31 December.
        {"01012027", "31122026", "01012027"},
        {"31122026", "01012027", "01012027"},
        // A text that is no date never wins.
        {"11122026", "", "11122026"},
        {"11122026", "32122026", "11122026"},
        {"", "11122026", "11122026"},
        {"31022026", "11122025", "11122025"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(logformat::laterDay(c.date, c.floor), c.later) << c.date << " " << c.floor;
}

// One cache is asked about a minute later and then a day earlier, so the texts it keeps must be
// renewed whenever the asked time leaves the minute or day they were made for.
TEST(LogFormat, ClockTextsFollowTheClockBothWays) {
    time_t a = testutil::localTimeOf(2008, 3, 5, 14, 7, 30);
    logformat::StampCache stamps;
    EXPECT_EQ(stamps.at(a).timeDate, "05-03-2008;14:07");
    EXPECT_EQ(stamps.at(a + 60).timeDate, "05-03-2008;14:08");
    EXPECT_EQ(stamps.at(a - 86400).date, "04032008");
}

}  // namespace
