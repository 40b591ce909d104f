#include "core/Reporter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "kit/logs.h"

namespace {

using testutil::occurrences;

// Everything the reader end holds now.
std::string drain(int fd) {
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            bytes.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == ENOTSOCK) {
            const int flags = fcntl(fd, F_GETFL);
            fcntl(fd, F_SETFL, flags | O_NONBLOCK);
            const ssize_t r = read(fd, buf, sizeof buf);
            fcntl(fd, F_SETFL, flags);
            if (r > 0) {
                bytes.append(buf, static_cast<size_t>(r));
                continue;
            }
        }
        return bytes;
    }
}

// Standard output and error on one pipe, or one stream socket (a service manager's log
// stream), whose reader stalls: neither holds the caller up. What standard error could not
// take is counted, and the count comes before the first line it takes again.
TEST(Reporter, BothStreamsOnOneStalledReaderHoldNothingUp) {
    for (const bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "a stream socket" : "a pipe");
        int fds[2];
        if (socket) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        } else {
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        }
        std::FILE* out = fdopen(dup(fds[1]), "w");
        std::FILE* err = fdopen(dup(fds[1]), "w");
        ASSERT_TRUE(out && err);
        {
            Reporter reporter(out, err, true);
            const std::string line(200, 'x');
            for (int i = 0; i < 100000 && reporter.droppedLines() == 0; ++i)
                reporter.out(line + "\n");
            ASSERT_GT(reporter.droppedLines(), 0u) << "the stream never filled";
            for (int i = 0; i < 5; ++i) reporter.problem("cannot write something");
            reporter.finish();  // returns: the count waits for a stream that takes it
            EXPECT_EQ(occurrences(drain(fds[0]), "cannot write something"), 0u);

            reporter.problem("taken again");
            // The five lines, and the notes about standard output that found no room.
            const std::string after = drain(fds[0]);
            std::smatch m;
            ASSERT_TRUE(std::regex_match(after, m,
                                         std::regex("brindleaf: ([0-9]+) lines of standard error "
                                                    "were dropped: it did not take them at once\n"
                                                    "brindleaf: taken again\n")))
                << after;
            EXPECT_GE(std::stoi(m[1]), 5);
            EXPECT_LE(std::stoi(m[1]), 7);
        }
        std::fclose(out);
        std::fclose(err);
        close(fds[0]);
        close(fds[1]);
    }
}

// One line a second at most, in seconds (a time_t) or milliseconds, each line with the number
// held back since the one before; a clock set back lets the next report through at once.
TEST(OncePerSecond, LetsOneLineASecondThroughAndCountsTheRest) {
    const struct {
        int64_t unitsPerSecond;
        std::vector<std::pair<int64_t, int64_t>> reports;  // (now, held back; -1: none let through)
    } cases[] = {
        {1, {{100, 0}, {100, -1}, {100, -1}, {101, 2}, {101, -1}, {105, 1}, {106, 0}}},
        {1000, {{5000, 0}, {5999, -1}, {6000, 1}, {6500, -1}, {6999, -1}, {7000, 2}}},
        // Set back by an hour, then forward again within the second.
        {1, {{7200, 0}, {3600, 0}, {3600, -1}, {3601, 1}}},
        {1000, {{0, 0}, {1, -1}, {-5000, 1}}},
    };
    for (const auto& c : cases) {
        OncePerSecond once(c.unitsPerSecond);
        for (const auto& r : c.reports) {
            uint64_t heldBack = 99;
            const bool allowed = once.allow(r.first, heldBack);
            EXPECT_EQ(allowed, r.second >= 0) << c.unitsPerSecond << " at " << r.first;
            if (allowed) {
                EXPECT_EQ(heldBack, static_cast<uint64_t>(r.second)) << r.first;
            }
        }
    }
}

}  // namespace
