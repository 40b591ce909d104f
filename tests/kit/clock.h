// Time in tests: the unit tests' pinned clock and the calendar and stamp helpers.
#pragma once

#include <ctime>
#include <set>
#include <string>

namespace testutil {

// Pins the platform clock for the life of the object.
class FakeClock {
  public:
    explicit FakeClock(time_t start);
    ~FakeClock();
    void set(time_t t);
    void advance(time_t seconds);
};

// "DD-MM-YYYY;HH:MM" of t in local time, as log lines carry it.
std::string stampOf(time_t t);
// Every such stamp the wall clock showed from `from` to `to`: a line stamped during a run
// carries one of them (today's date, or yesterday's across midnight).
std::set<std::string> stampsBetween(time_t from, time_t to);

// Seconds since the epoch of a local date and time (mktime).
time_t localTimeOf(int year, int month, int day, int hour, int minute, int second = 0);

}  // namespace testutil
