#include "kit/clock.h"

#include "platform.h"

namespace testutil {

FakeClock::FakeClock(time_t start) {
    platform::setFakeTime(start);
}
FakeClock::~FakeClock() {
    platform::clearFakeTime();
}
void FakeClock::set(time_t t) {
    platform::setFakeTime(t);
}
void FakeClock::advance(time_t seconds) {
    platform::advanceFakeTime(seconds);
}

std::string stampOf(time_t t) {
    struct tm local;
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%d-%m-%Y;%H:%M", &local);
    return text;
}

std::set<std::string> stampsBetween(time_t from, time_t to) {
    std::set<std::string> stamps;
    for (time_t t = from; t < to; t += 60) stamps.insert(stampOf(t));
    stamps.insert(stampOf(to));
    return stamps;
}

time_t localTimeOf(int year, int month, int day, int hour, int minute, int second) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return mktime(&t);
}

}  // namespace testutil
