// The TCP receiver in this process, over loopback: its bounds (connection limit, idle close,
// broken framing, long frames), its counters, the memory guard's pause, the stop, and the
// connections carried from one run to the next under a service manager.
#include "reception/StreamReceiver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "journal/Journal.h"
#include "kit/clock.h"
#include "kit/files.h"
#include "kit/notify.h"
#include "kit/procfs.h"
#include "kit/relp.h"
#include "kit/scoped.h"
#include "kit/server.h"

namespace {

using testutil::TcpClient;

class StreamRun {
  public:
    // `before` is done to the receiver before its thread starts.
    explicit StreamRun(StreamSettings settings,
                       const std::function<void(StreamReceiver&)>& before = nullptr)
        : receiver_(list_, settings, Reporter::standard()) {
        EXPECT_TRUE(receiver_.open());
        if (before) before(receiver_);
        pthread_create(&thread_, nullptr, streamReceiver, &receiver_);
    }
    ~StreamRun() { stop(); }
    // Stops the receiver; returns every message it handed over, in order.
    std::vector<message> stop() {
        if (!joined_) {
            receiver_.stop();
            pthread_join(thread_, nullptr);
            joined_ = true;
        }
        MessageBatch batch;
        list_.takeAll(batch);
        return batch.toMessages();
    }
    // Raises the stop without waiting for the receiver to end (stop() waits).
    void raiseStop() { receiver_.stop(); }
    const StreamCounters& counters() const { return receiver_.counters(); }
    bool listFinished() const { return list_.finished(); }
    size_t queuedNow() const { return list_.size(); }
    // Takes what is queued (the dispatcher's part); returns how many messages.
    size_t take() {
        MessageBatch batch;
        list_.takeAll(batch);
        return batch.size();
    }
    // Waits until `count` messages are queued.
    bool queued(size_t count) {
        return testutil::eventually([&] { return list_.size() >= count; }, 5000);
    }

  private:
    IncomingList list_;
    StreamReceiver receiver_;
    pthread_t thread_;
    bool joined_ = false;
};

StreamSettings on(unsigned short port) {
    StreamSettings s;
    s.port = port;
    return s;
}

std::vector<std::string> textsOf(const std::vector<message>& messages) {
    std::vector<std::string> texts;
    for (const message& m : messages) texts.push_back(m.m_message);
    return texts;
}

TEST(StreamReceiver, OneMorePastTheLimitIsClosedAtOnceAndCounted) {
    StreamSettings settings = on(testutil::pickUdpPort(3));
    settings.maxConnections = 3;
    StreamRun run(settings);
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back(new TcpClient("127.0.0." + std::to_string(2 + i), settings.port));
        ASSERT_TRUE(clients.back()->send("<13>held " + std::to_string(i) + "\n"));
    }
    ASSERT_TRUE(run.queued(3));
    EXPECT_EQ(run.counters().connections.get(), 3u);
    TcpClient extra("127.0.0.9", settings.port);  // the kernel accepts it; the server closes it
    EXPECT_TRUE(extra.closedByServer());
    EXPECT_EQ(run.counters().refused.get(), 1u);
    // One goes; there is room again.
    clients[0]->close();
    ASSERT_TRUE(testutil::eventually([&] { return run.counters().connections.get() == 2; }, 5000));
    TcpClient later("127.0.0.9", settings.port);
    ASSERT_TRUE(later.send("<13>later\n"));
    ASSERT_TRUE(run.queued(4));
    EXPECT_FALSE(later.closedByServer(100));
    const std::vector<message> got = run.stop();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3].sourceaddress, "127.0.0.9");
    EXPECT_EQ(got[3].m_message, "<13>later");
    EXPECT_EQ(run.counters().connections.get(), 0u);
    EXPECT_EQ(run.counters().refused.get(), 1u);
}

// Frames up to the fault are kept; the connection is closed and nothing after it is taken.
// The other connections go on.
TEST(StreamReceiver, ABadOctetCountClosesOnlyItsConnection) {
    const StreamSettings settings = on(testutil::pickUdpPort(3));
    StreamRun run(settings);
    for (const std::string bad : {"0 x", "12x", "1073741825 ", "99999999999"}) {
        SCOPED_TRACE(bad);
        TcpClient good("127.0.0.2", settings.port), faulty("127.0.0.3", settings.port);
        ASSERT_TRUE(faulty.send("6 <13>ok" + bad + "<13>never\n"));
        EXPECT_TRUE(faulty.closedByServer());
        ASSERT_TRUE(good.send("<13>still read\n"));
        EXPECT_FALSE(good.closedByServer(100));
    }
    const std::vector<message> got = run.stop();
    ASSERT_EQ(got.size(), 8u);
    for (size_t i = 0; i < got.size(); i += 2) {
        EXPECT_EQ(got[i].sourceaddress, "127.0.0.3");
        EXPECT_EQ(got[i].m_message, "<13>ok");
        EXPECT_EQ(got[i + 1].m_message, "<13>still read");
    }
    EXPECT_EQ(run.counters().connections.get(), 0u);
}

// A connection silent for the idle time is closed; what it had sent of a frame is a message.
// One that keeps sending, a byte at a time, is not idle.
TEST(StreamReceiver, IdleConnectionsAreClosedWithTheirPartialFrame) {
    StreamSettings settings = on(testutil::pickUdpPort(3));
    settings.idleSeconds = 1;
    StreamRun run(settings);
    TcpClient silent("127.0.0.2", settings.port), trickle("127.0.0.3", settings.port);
    // Before the send: the server may read it (and start the idle time) before the next line.
    const int64_t start = platform::monotonicMs();
    ASSERT_TRUE(silent.send("<13>whole\n<13>half"));
    const std::string slow = "<13>slow\n";
    bool silentClosed = false;
    for (char c : slow) {  // 9 bytes, 300 ms apart: 2.4 s in all
        ASSERT_TRUE(trickle.send(std::string(1, c)));
        silentClosed = silentClosed || silent.closedByServer(300);
    }
    EXPECT_TRUE(silentClosed || silent.closedByServer(2000));
    EXPECT_GE(platform::monotonicMs() - start, 1000);
    EXPECT_FALSE(trickle.closedByServer(200));
    EXPECT_TRUE(trickle.closedByServer(3000));  // now silent itself
    const std::vector<message> got = run.stop();
    EXPECT_EQ(textsOf(got), (std::vector<std::string>{"<13>whole", "<13>half", "<13>slow"}));
}

TEST(StreamReceiver, LongFramesAreCutAndCountedAndTheNextStandsWhole) {
    const StreamSettings settings = on(testutil::pickUdpPort(3));
    StreamRun run(settings);
    TcpClient client("127.0.0.2", settings.port);
    const std::string mb(1 << 20, 'm');
    ASSERT_TRUE(client.send("<13>" + mb + "\n<13>next\n"));
    ASSERT_TRUE(client.send("1048576 " + mb + "<13>counted next\n"));
    ASSERT_TRUE(run.queued(4));
    EXPECT_EQ(run.counters().framesCut.get(), 2u);
    const std::vector<message> got = run.stop();
    EXPECT_EQ(textsOf(got), (std::vector<std::string>{"<13>" + mb.substr(0, 1020), "<13>next",
                                                      mb.substr(0, 1024), "<13>counted next"}));
}

// At the stop, what the connections had sent is read, a partial frame is a message as it
// stands, and the connections are closed; the list closes once the receiver is done.
TEST(StreamReceiver, TheStopReadsWhatWasSentAndKeepsPartialFrames) {
    const StreamSettings settings = on(testutil::pickUdpPort(3));
    StreamRun run(settings);
    TcpClient a("127.0.0.2", settings.port), b("127.0.0.3", settings.port);
    ASSERT_TRUE(a.send("<13>a1\n"));
    ASSERT_TRUE(run.queued(1));
    ASSERT_TRUE(a.send("<13>a2\n<13>a3 partial"));
    ASSERT_TRUE(b.send("20 <13>b counted"));
    std::vector<message> got = run.stop();
    EXPECT_TRUE(run.listFinished());
    EXPECT_TRUE(a.closedByServer());
    EXPECT_TRUE(b.closedByServer());
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(textsOf(got)[0], "<13>a1");
    // a's and b's last messages may come in either order; each in its own order.
    std::vector<std::string> rest;
    for (size_t i = 1; i < got.size(); ++i)
        rest.push_back(got[i].sourceaddress + " " + got[i].m_message);
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"127.0.0.2 <13>a2", "127.0.0.2 <13>a3 partial",
                                              "127.0.0.3 <13>b counted"}));
}

// Under a service manager the stop hands the plain connections to its store, what they had
// sent of a frame in the record, and ends them without a word to their senders; the next run
// adopts them and reads on, so each frame comes whole and once, with what came meanwhile.
TEST(StreamReceiver, UnderAManagerTheStopCarriesTheConnectionsAndTheNextRunReadsOn) {
    testutil::TempDir dir;
    testutil::NotifyListener notify(dir.file("notify.sock"));
    testutil::DescriptorStore store(notify);
    testutil::ScopedEnv env;
    env.set("NOTIFY_SOCKET", notify.path());
    const StreamSettings settings = on(testutil::pickUdpPort(3));
    std::unique_ptr<TcpClient> a, b;
    {
        StreamRun first(settings, [](StreamReceiver& r) { r.carryAtStop(SIZE_MAX); });
        a.reset(new TcpClient("127.0.0.2", settings.port));
        b.reset(new TcpClient("127.0.0.3", settings.port));
        ASSERT_TRUE(a->send("<13>a1\n<13>a2 ha"));
        ASSERT_TRUE(b->send("13 <13>b cou"));
        ASSERT_TRUE(first.queued(1));
        ASSERT_TRUE(testutil::eventually([&] {
            for (const testutil::TcpSocketRow& row : testutil::tcpConnectionsOfPort(settings.port))
                if (row.rxQueue > 0) return false;
            return true;
        }));
        std::vector<message> got;
        store.takeWhile([&] { got = first.stop(); });
        EXPECT_EQ(textsOf(got), std::vector<std::string>{"<13>a1"});
        EXPECT_EQ(first.counters().connections.get(), 0u);
    }
    EXPECT_EQ(store.count("tcp-carry-"), 3u);
    ASSERT_TRUE(a->send("lf\n<13>a3\n"));  // while no run reads
    // The next run, handed what the store holds.
    std::vector<HandedSockets::Handed> handed;
    const std::vector<int> fds = store.handed();
    std::string names = store.names();
    for (int fd : fds) {
        const size_t colon = names.find(':');
        handed.push_back({dup(fd), names.substr(0, colon)});
        names.erase(0, colon == std::string::npos ? names.size() : colon + 1);
    }
    carry::Adoption adoption;
    store.takeWhile([&] { adoption = carry::adopt(handed, Reporter::standard()); });
    EXPECT_EQ(store.count("tcp-carry-"), 0u);
    StreamRun next(on(settings.port), [&](StreamReceiver& r) { r.adopt(std::move(adoption)); });
    ASSERT_TRUE(b->send("nted<13>b2"));
    ASSERT_TRUE(next.queued(3));
    EXPECT_FALSE(a->closedByServer(0) || b->closedByServer(0)) << "no sender saw an end";
    EXPECT_EQ(next.counters().carriedAdopted.get(), 2u);
    std::vector<std::string> got;
    for (const message& m : next.stop()) got.push_back(m.sourceaddress + " " + m.m_message);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.2 <13>a2 half", "127.0.0.2 <13>a3",
                                             "127.0.0.3 <13>b counted", "127.0.0.3 <13>b2"}));
}

// Adopted connections count against the limit: one past it is read as far as the kernel holds
// it and closed, counted as refused. Each keeps the idle time it had at the stop. A frame whose
// connection did not come back is a message as it stands.
TEST(StreamReceiver, AdoptedConnectionsCountAgainstTheLimitAndKeepTheirIdleTime) {
    StreamSettings settings = on(testutil::pickUdpPort(3));
    settings.maxConnections = 2;
    settings.idleSeconds = 1;
    testutil::LoopbackConnection fresh, idle, over;
    const Framer::Saved half{Framer::Saved::Delimited, 0, 0, 6, false, "<13>ha"};
    const auto carried = [&half](int& fd, const char* address, uint64_t idleMs) {
        CarriedConnection c;
        c.fd = std::exchange(fd, -1);
        parseAddress(address, c.peer);
        c.idleMs = idleMs;
        c.framing = half;
        return c;
    };
    ASSERT_EQ(write(over.client, "lf\n<13>more", 11), 11);
    carry::Adoption adoption;
    adoption.connections = {carried(fresh.server, "127.0.0.2", 0),
                            carried(idle.server, "127.0.0.3", 1000),
                            carried(over.server, "127.0.0.4", 0)};
    int none = -1;
    adoption.connections.push_back(carried(none, "127.0.0.5", 0));
    adoption.closed = 2;
    StreamRun run(settings, [&](StreamReceiver& r) { r.adopt(std::move(adoption)); });
    const auto ended = [](int client, int withinMs) {
        char byte;
        return testutil::eventually([&] { return recv(client, &byte, 1, MSG_DONTWAIT) == 0; },
                                    withinMs);
    };
    EXPECT_TRUE(ended(over.client, 5000)) << "past the limit";
    EXPECT_TRUE(ended(idle.client, 5000)) << "idle as long as the setting at the stop";
    EXPECT_FALSE(ended(fresh.client, 100));
    const StreamCounters& c = run.counters();
    EXPECT_EQ(c.carriedAdopted.get(), 2u);
    EXPECT_EQ(c.carriedClosed.get(), 3u);
    EXPECT_EQ(c.refused.get(), 1u);
    EXPECT_EQ(c.connections.get(), 1u);
    std::vector<std::string> got;
    for (const message& m : run.stop()) got.push_back(m.sourceaddress + " " + m.m_message);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(
        got, (std::vector<std::string>{"127.0.0.2 <13>ha", "127.0.0.3 <13>ha", "127.0.0.4 <13>half",
                                       "127.0.0.4 <13>more", "127.0.0.5 <13>ha"}));
}

// Read by the receiver's thread while the test changes it.
std::atomic<int> gLoad{0};
int fakeLoad() {
    return gLoad.load();
}

// While the memory guard pauses reading, nothing is read or accepted; then all of it is.
TEST(StreamReceiver, TheMemoryGuardsPauseHoldsTheConnections) {
    testutil::ScopedHooks hooks;
    hooks->memoryLoad = fakeLoad;
    gLoad = 0;
    const StreamSettings settings = on(testutil::pickUdpPort(3));
    testutil::StdoutCapture out;
    StreamRun run(settings);
    TcpClient early("127.0.0.2", settings.port);
    ASSERT_TRUE(early.send("<13>before\n"));
    ASSERT_TRUE(run.queued(1));
    gLoad = 95;
    platform::sleepMs(300);
    ASSERT_TRUE(early.send("<13>during\n"));
    TcpClient late("127.0.0.3", settings.port);  // waits in the kernel's queue
    ASSERT_TRUE(late.send("<13>late\n"));
    platform::sleepMs(300);
    EXPECT_EQ(run.counters().connections.get(), 1u);
    gLoad = 0;
    ASSERT_TRUE(run.queued(3));
    EXPECT_EQ(run.counters().connections.get(), 2u);
    const std::vector<message> got = run.stop();
    EXPECT_EQ(textsOf(got), (std::vector<std::string>{"<13>before", "<13>during", "<13>late"}));
    EXPECT_NE(out.take().find("dropping messages\n"), std::string::npos);
}

// A connection the kernel completed but the loop had not accepted yet when the stop came (here:
// memory was short) is accepted at the stop and read, not reset with the listening socket.
TEST(StreamReceiver, TheStopTakesTheConnectionsTheKernelHeldForIt) {
    testutil::ScopedHooks hooks;
    hooks->memoryLoad = fakeLoad;
    gLoad = 95;
    const StreamSettings settings = on(testutil::pickUdpPort(3));
    testutil::StdoutCapture out;
    StreamRun run(settings);
    TcpClient late("127.0.0.3", settings.port);
    ASSERT_TRUE(late.send("<13>late\n<13>half"));
    platform::sleepMs(50);
    EXPECT_EQ(run.counters().connections.get(), 0u) << "not accepted while memory is short";
    run.raiseStop();
    gLoad = 0;  // the drain reads once memory is there again
    EXPECT_EQ(textsOf(run.stop()), (std::vector<std::string>{"<13>late", "<13>half"}));
    EXPECT_TRUE(late.closedByServer());
}

// A dispatcher that falls behind slows the senders through TCP's own flow control: past the
// backlog bound no connection is read (the server's memory stays put); once the list is taken,
// reading goes on and every message comes.
TEST(StreamReceiver, ABacklogInTheListHoldsTheConnections) {
    const StreamSettings settings = on(testutil::pickUdpPort(3));
    StreamRun run(settings);
    TcpClient client("127.0.0.2", settings.port);
    fcntl(client.fd(), F_SETFL, fcntl(client.fd(), F_GETFL) | O_NONBLOCK);
    std::string chunk;
    for (int i = 0; i < 1000; ++i) chunk += "<13>m\n";
    // Until the kernel's buffers on both sides are full: the server has stopped reading.
    uint64_t bytes = 0;
    int64_t blockedSince = -1;
    for (int64_t start = platform::monotonicMs(); platform::monotonicMs() - start < 20000;) {
        // From where the last send stopped: the stream stays "<13>m\n" over and over.
        const size_t at = static_cast<size_t>(bytes % chunk.size());
        const ssize_t n = send(client.fd(), chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
            bytes += static_cast<uint64_t>(n);
            blockedSince = -1;
            continue;
        }
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
        if (blockedSince < 0) blockedSince = platform::monotonicMs();
        if (platform::monotonicMs() - blockedSince > 300) break;
        platform::sleepMs(5);
    }
    ASSERT_GE(blockedSince, 0) << "the sender never had to wait";
    const size_t held = run.queuedNow();
    EXPECT_GE(held, 128u * 1024);
    EXPECT_LT(held, 128u * 1024 + 16 * 1024);  // one read's worth past the bound at most
    // The dispatcher's part: take until every whole frame sent has come (a short send may have
    // left a frame unfinished).
    const uint64_t frames = bytes / 6;
    uint64_t got = 0;
    for (int64_t start = platform::monotonicMs();
         got < frames && platform::monotonicMs() - start < 20000;) {
        got += run.take();
        platform::sleepMs(1);
    }
    EXPECT_EQ(got, frames);
}

// The stop keeps to the same bounds: past the backlog bound, or while memory is short, the
// drain reads nothing more (a flood of short frames would otherwise become messages far
// larger than the kernel's buffers), and it ends within its two seconds. What it read is kept:
// every message handed over is a frame as sent, or the last one as far as it came.
TEST(StreamReceiver, TheStopsDrainKeepsToTheBoundsAndItsTimeLimit) {
    testutil::ScopedHooks hooks;
    hooks->memoryLoad = fakeLoad;
    for (const bool memoryShort : {false, true}) {
        SCOPED_TRACE(memoryShort ? "memory short at the stop" : "the backlog at its bound");
        gLoad = 0;
        const StreamSettings settings = on(testutil::pickUdpPort(3));
        testutil::StdoutCapture out;
        StreamRun run(settings);
        std::vector<std::unique_ptr<TcpClient>> clients;
        for (const char* a : {"127.0.0.2", "127.0.0.3"}) {
            clients.emplace_back(new TcpClient(a, settings.port));
            fcntl(clients.back()->fd(), F_SETFL, O_NONBLOCK);
        }
        const std::string chunk = [] {
            std::string c;
            for (int i = 0; i < 1000; ++i) c += "<13>m\n";
            return c;
        }();
        // Each client sends until both sides' buffers are full: with the backlog bound it is
        // the receiver that stopped; short of memory, it is paused first.
        if (memoryShort) {
            ASSERT_TRUE(clients[0]->send("<13>first\n"));
            ASSERT_TRUE(run.queued(1));
            gLoad = 95;
            platform::sleepMs(200);
        }
        std::vector<uint64_t> sent(clients.size(), 0);
        for (size_t k = 0; k < clients.size(); ++k) {
            int64_t blockedSince = -1;
            for (int64_t start = platform::monotonicMs();
                 platform::monotonicMs() - start < 20000;) {
                const size_t at = static_cast<size_t>(sent[k] % chunk.size());
                const ssize_t n =
                    send(clients[k]->fd(), chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
                if (n > 0) {
                    sent[k] += static_cast<uint64_t>(n);
                    blockedSince = -1;
                    continue;
                }
                if (blockedSince < 0) blockedSince = platform::monotonicMs();
                if (platform::monotonicMs() - blockedSince > 300) break;
                platform::sleepMs(5);
            }
        }
        // A receiver slowed by a sanitizer may still be on its way to the bound.
        if (!memoryShort) {
            ASSERT_TRUE(testutil::eventually([&] { return run.queuedNow() >= 128u * 1024; }, 20000))
                << run.queuedNow();
        }
        const size_t before = run.queuedNow();
        const int64_t stopping = platform::monotonicMs();
        const std::vector<message> got = run.stop();
        const int64_t took = platform::monotonicMs() - stopping;
        EXPECT_LT(took, 6000) << "the two seconds of the drain, and some for a slow machine";
        EXPECT_TRUE(run.listFinished());
        if (memoryShort) {
            EXPECT_EQ(got.size(), before) << "read while memory was short";
        } else {
            EXPECT_LT(got.size(), 128u * 1024 + 16 * 1024) << "read past the backlog bound";
        }
        for (const message& m : got) {
            if (m.m_message != "<13>m" && m.m_message != "<13>first") {
                EXPECT_EQ(std::string("<13>m").compare(0, m.m_message.size(), m.m_message), 0)
                    << m.m_message;
            }
        }
        for (auto& c : clients) EXPECT_TRUE(c->closedByServer());
    }
}

// A receiver of RELP alone, its list recording in `journal` (null: none).
class RelpRun {
  public:
    RelpRun(unsigned short relpPort, Journal* journal)
        : receiver_(list_, settings(relpPort), Reporter::standard()) {
        list_.setJournal(journal);
        receiver_.watchJournal(journal);
        receiver_.askWritesWith(writeNow);
        EXPECT_TRUE(receiver_.open());
        pthread_create(&thread_, nullptr, streamReceiver, &receiver_);
    }
    ~RelpRun() {
        receiver_.stop();
        pthread_join(thread_, nullptr);
    }
    IncomingList& list() { return list_; }
    std::atomic<bool> writeNow{false};  // the dispatcher's "every buffer now"

  private:
    static StreamSettings settings(unsigned short relpPort) {
        StreamSettings s;
        s.plain = false;
        s.relp = true;
        s.relpPort = relpPort;
        return s;
    }
    IncomingList list_;
    StreamReceiver receiver_;
    pthread_t thread_;
};

// With journal_sync_ms, a message is answered only once the journal's syncer has synced its
// record: not before the first sync (1.5 s after the journal began), soon after it.
TEST(StreamReceiver, RelpAnswersWaitForTheJournalsSync) {
    testutil::TempDir dir;
    JournalSettings settings;
    settings.syncMs = 1500;
    std::error_code error;
    std::unique_ptr<Journal> journal =
        Journal::start(dir.path(), settings, Reporter::standard(), error);
    ASSERT_TRUE(journal) << error.message();
    const unsigned short port = testutil::pickUdpPort(4);
    {
        RelpRun run(port, journal.get());
        TcpClient client("127.0.0.2", port);
        ASSERT_TRUE(client.send(testutil::relpOpen() + testutil::relpFrame(2, "syslog", "<13>m")));
        ASSERT_EQ(testutil::readRelpReplies(client.fd(), 1, 5000).size(), 1u) << "open answered";
        ASSERT_TRUE(testutil::eventually([&] { return run.list().size() == 1; }, 5000));
        EXPECT_TRUE(testutil::readRelpReplies(client.fd(), 1, 300).empty())
            << "answered before the sync";
        const std::vector<testutil::RelpReply> replies =
            testutil::readRelpReplies(client.fd(), 1, 5000);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].txnr, 2u);
        EXPECT_EQ(replies[0].data, "200 OK");
        EXPECT_GE(journal->durableId(), 2u);
    }
    journal->discard();
}

// Without a journal a message is answered once the files hold it: the list gives the ids
// (from 1), the dispatcher is asked to write, and the answer follows the files horizon it
// publishes.
TEST(StreamReceiver, RelpAnswersWithoutAJournalFollowTheFiles) {
    const unsigned short port = testutil::pickUdpPort(4);
    RelpRun run(port, nullptr);
    TcpClient client("127.0.0.2", port);
    ASSERT_TRUE(client.send(testutil::relpOpen() + testutil::relpFrame(2, "syslog", "<13>a") +
                            testutil::relpFrame(3, "syslog", "<13>b")));
    ASSERT_EQ(testutil::readRelpReplies(client.fd(), 1, 5000).size(), 1u);
    ASSERT_TRUE(testutil::eventually([&] { return run.list().size() == 2; }, 5000));
    // The dispatcher is asked to write its buffers now, rather than at its next pass.
    EXPECT_TRUE(testutil::eventually([&] { return run.writeNow.exchange(false); }, 2000));
    EXPECT_TRUE(testutil::readRelpReplies(client.fd(), 1, 200).empty());
    run.list().setFilesHorizon(2);  // id 1 is in its files
    std::vector<testutil::RelpReply> replies = testutil::readRelpReplies(client.fd(), 2, 1000);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].txnr, 2u);
    run.list().setFilesHorizon(3);
    replies = testutil::readRelpReplies(client.fd(), 1, 2000);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].txnr, 3u);
}

// While the dispatcher's lines crowd its memory bound, RELP is not read (its lines are never
// dropped, so they must not reach the bound); once they do not, it is read again, and its
// messages go to the list in a batch of their own, marked as answered.
TEST(StreamReceiver, RelpIsNotReadWhileTheLinesCrowdTheMemoryBound) {
    const unsigned short port = testutil::pickUdpPort(4);
    RelpRun run(port, nullptr);
    TcpClient client("127.0.0.2", port);
    ASSERT_TRUE(client.send(testutil::relpOpen()));
    ASSERT_EQ(testutil::readRelpReplies(client.fd(), 1, 5000).size(), 1u) << "open answered";
    run.list().setCrowded(true);
    ASSERT_TRUE(client.send(testutil::relpFrame(2, "syslog", "<13>a") +
                            testutil::relpFrame(3, "syslog", "<13>b")));
    platform::sleepMs(300);
    EXPECT_EQ(run.list().size(), 0u) << "read while crowded";
    run.list().setCrowded(false);
    ASSERT_TRUE(testutil::eventually([&] { return run.list().size() == 2; }, 2000));
    std::vector<MessageBatch> batches;
    ASSERT_TRUE(run.list().takeBatches(batches));
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_TRUE(batches[0].answered);
}

}  // namespace
