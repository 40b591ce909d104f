// The GoogleTest fixture of the dispatcher's tests, in process and on its thread: a settings
// record that writes below the test's own directory, on a pinned clock, and the readers of
// what it wrote. Header-only, as kit/fixtures.h.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/Reporter.h"
#include "flow/Dispatcher.h"
#include "flow/DispatcherSettings.h"
#include "kit/clock.h"
#include "kit/files.h"
#include "kit/fixtures.h"

namespace testutil {

class DispatcherTest : public TempDirTest {
  protected:
    DispatcherTest() {
        s.outputdir = dir.path() + "/logs";
        s.logfilesize = 1 << 20;
        s.clock = &clock;
    }
    ~DispatcherTest() override {
        if (echo) std::fclose(echo);
    }
    // A dotted IPv4 address in network byte order.
    static uint32_t ip(const char* text) {
        struct in_addr a {};
        inet_pton(AF_INET, text, &a);
        return a.s_addr;
    }
    std::string echoed() {
        std::fflush(echo);
        rewind(echo);
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, echo)) > 0) text.append(buf, n);
        return text;
    }
    std::string logOf(const std::string& group, const char* date) {
        return readFile(s.outputdir + "/" + group + "/log" + date + ".0.csv");
    }
    void send(Dispatcher& d, const char* from, const std::string& text) {
        d.dispatch(clock.now(), ip(from), text.data(), text.size());
    }
    settings s;  // its clock: `clock`
    FILE* echo = tmpfile();
    Reporter toEcho{echo, stderr};  // echo lines (and trace lines) into `echo`
    FakeClock clock{localTimeOf(2008, 12, 9, 18, 27, 5)};
};

}  // namespace testutil
