// The kit's /proc readers against a socket, a thread and descriptors whose state the test
// makes itself: the soak run and the benchmarks print these figures without a second look,
// so a reader that parses the wrong column must fail here.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kit/clock.h"
#include "kit/procfs.h"
#include "kit/server.h"

namespace {

using testutil::ThreadStat;
using testutil::UdpSocketRow;

// A receiver with a small buffer on 127.0.0.1 that nobody reads: a burst from 127.0.0.2
// fills its queue, and the rest is dropped.
TEST(ProcReaders, UdpRowShowsTheQueueAndDropsOfOneSocket) {
    const unsigned short port = testutil::pickUdpPort(0);
    const int receiver = testutil::bindUdpSocket("127.0.0.1", port);
    ASSERT_GE(receiver, 0) << std::strerror(errno);
    const int small = 4096;
    ASSERT_EQ(setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    struct stat sb;
    ASSERT_EQ(fstat(receiver, &sb), 0);

    const std::vector<UdpSocketRow> idle = testutil::udpSocketsOnPort(port);
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_TRUE(idle[0].found);
    EXPECT_EQ(idle[0].inode, static_cast<unsigned long>(sb.st_ino));
    EXPECT_EQ(idle[0].state, 7);
    EXPECT_EQ(idle[0].rxQueue, 0u);
    EXPECT_EQ(idle[0].drops, 0u);

    const int64_t machineBefore = testutil::udpRcvbufErrors();
    ASSERT_GE(machineBefore, 0);
    testutil::UdpSender sender("127.0.0.2", port);
    const std::string datagram(200, 'd');
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(sender.send(datagram));
    const std::vector<UdpSocketRow> full = testutil::udpSocketsOnPort(port);
    ASSERT_EQ(full.size(), 1u);
    EXPECT_GT(full[0].rxQueue, 0u);
    EXPECT_GT(full[0].drops, 0u);
    EXPECT_LT(full[0].drops, 200u);
    // Every drop of this socket is one of the machine's receive-buffer errors.
    EXPECT_GE(testutil::udpRcvbufErrors() - machineBefore, static_cast<int64_t>(full[0].drops));
    close(receiver);
    EXPECT_TRUE(testutil::udpSocketsOnPort(port).empty());
}

// A named thread that sleeps 20 times and then spins for 50 ms of CPU time.
TEST(ProcReaders, ThreadStatsNameEachThreadWithItsSwitchesAndCpuTime) {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false}, release{false};
    std::thread worker([&] {
        pthread_setname_np(pthread_self(), "kit-worker");
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        for (int i = 0; i < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        timespec cpu0{}, cpu{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
        do {
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        } while ((cpu.tv_sec - cpu0.tv_sec) * 1000000000L + (cpu.tv_nsec - cpu0.tv_nsec) <
                 50000000L);
        done = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(testutil::eventually([&] { return done.load(); }, 30000));

    const std::vector<ThreadStat> threads = testutil::threadStats(getpid());
    const ThreadStat* mine = nullptr;
    for (const ThreadStat& t : threads) {
        if (t.tid == tid.load()) mine = &t;
    }
    release = true;
    worker.join();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->name, "kit-worker");
    EXPECT_GE(mine->voluntarySwitches, 20u);
    EXPECT_GE(mine->switches(), mine->voluntarySwitches);
    EXPECT_GE(mine->cpuNs, 50000000u);
    EXPECT_LT(mine->cpuNs, 30000000000u);
    // The main thread is listed first, under the process ID.
    ASSERT_GE(threads.size(), 2u);
    EXPECT_EQ(threads[0].tid, getpid());
}

TEST(ProcReaders, DescriptorsAndRssOfAProcess) {
    const long before = testutil::openDescriptors(getpid());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(testutil::openDescriptors(getpid()), before + 2);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(testutil::openDescriptors(getpid()), before);

    const long rss = testutil::vmRssKb(getpid());
    EXPECT_GT(rss, 0);
    std::vector<char> touched(64 << 20);
    std::memset(touched.data(), 1, touched.size());
    EXPECT_GE(testutil::vmRssKb(getpid()), rss + 60 * 1024);

    // A process that is gone has no figures.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_EQ(testutil::vmRssKb(child), -1);
    EXPECT_EQ(testutil::openDescriptors(child), -1);
    EXPECT_TRUE(testutil::threadStats(child).empty());
}

}  // namespace
