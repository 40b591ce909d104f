// RELP's side of the stream loop on one connection, with a socket pair for the client: when its
// answers go, what a broken frame does, and what holding RELP's reading changes.
#include "reception/RelpDesk.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "kit/relp.h"
#include "kit/scoped.h"

namespace {

// Records every batch and gives the ids from 100 on, or only the ids while out of room.
struct Recorder : BatchRecorder {
    bool records = true;
    uint64_t next = 100;
    bool write(MessageBatch& batch) override {
        batch.firstId = next;
        next += batch.size();
        return records;
    }
};

// One RELP connection accepted in a table of one, its desk, and what the loop would do: reads
// go to the desk, closes release the slot.
class OneConnection final : public RelpDesk::Reader {
  public:
    testutil::CapturedReporter told;
    IncomingList list;
    StreamCounters counters;
    std::atomic<bool> writeNow{false};
    ConnectionTable table;
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    RelpDesk desk{*this, table, epoll,
                  RelpDesk::Settings{list, nullptr, counters, told.reporter,
                                     platform::systemClock(), &writeNow}};
    int client = -1;
    Connection* c = nullptr;
    std::vector<bool> closes;  // each close's `finish`

    explicit OneConnection(BatchRecorder* recorder = nullptr) {
        list.setJournal(recorder);
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
        client = pair[1];
        c = &table.add(pair[0], SenderAddress{}, 0);
        struct epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.u64 = table.tagOf(*c);
        epoll_ctl(epoll, EPOLL_CTL_ADD, pair[0], &ev);
        desk.opened(*c);
    }
    ~OneConnection() {
        if (c) closeConnection(*c, false);
        ::close(client);
        ::close(epoll);
    }

    void closeConnection(Connection& conn, bool finish) override {
        closes.push_back(finish);
        desk.closing(conn, finish);
        epoll_ctl(epoll, EPOLL_CTL_DEL, conn.stream.fd(), nullptr);
        conn.stream.close();
        table.release(conn);
        c = nullptr;
    }
    bool turn(Connection&, int64_t) override { return true; }

    // The bytes as a read of the connection gives them; the messages they held.
    uint64_t feed(const std::string& bytes, bool fine = true) {
        uint64_t messages = 0;
        EXPECT_EQ(desk.feed(*c, bytes.data(), bytes.size(), 0, messages), fine);
        return messages;
    }
    // The answers the client has by now: "TXNR data" each.
    std::vector<std::string> answers() {
        std::vector<std::string> out;
        for (const testutil::RelpReply& r : testutil::readRelpReplies(client, 64, 50))
            out.push_back(std::to_string(r.txnr) + " " + r.data.substr(0, 6));
        return out;
    }
};

const std::string kThree = testutil::relpOpen() + testutil::relpFrame(2, "syslog", "<13>a") +
                           testutil::relpFrame(3, "syslog", "<13>b") +
                           testutil::relpFrame(4, "syslog", "<13>c");

using Answers = std::vector<std::string>;

TEST(RelpDesk, RecordedMessagesAreAnsweredAtOnceTheOthersOnceTheirFilesHaveThem) {
    {
        SCOPED_TRACE("recorded, no sync asked for: answered as the batch is handed over");
        Recorder recorder;
        OneConnection one(&recorder);
        EXPECT_EQ(one.feed(kThree), 3u);
        one.desk.answerTouched();
        EXPECT_EQ(one.answers(), Answers{"1 200 OK"});  // the open's answer only
        one.desk.handOver();
        one.desk.answerTouched();
        EXPECT_EQ(one.answers(), (Answers{"2 200 OK", "3 200 OK", "4 200 OK"}));
        EXPECT_EQ(one.counters.relpAcknowledged.get(), 3u);
        EXPECT_EQ(one.desk.look(0), -1);  // nothing waits
    }
    for (const bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "the journal out of room" : "no journal");
        Recorder recorder;
        recorder.records = false;
        OneConnection one(journal ? &recorder : nullptr);
        const uint64_t first = journal ? 100 : 1;
        one.feed(kThree);
        one.desk.handOver();
        one.desk.answerTouched();
        EXPECT_EQ(one.answers(), Answers{"1 200 OK"});
        // Meanwhile the dispatcher is asked to write its buffers, and the loop looks again soon.
        EXPECT_EQ(one.desk.look(1000), 100);
        EXPECT_TRUE(one.writeNow.exchange(false));
        EXPECT_EQ(one.desk.look(1050), 100);
        EXPECT_FALSE(one.writeNow.load()) << "asked again within 200 ms";
        one.list.setFilesHorizon(first + 2);  // the first two are in their files
        one.desk.look(1100);
        EXPECT_EQ(one.answers(), (Answers{"2 200 OK", "3 200 OK"}));
        one.list.setFilesHorizon(first + 3);
        EXPECT_EQ(one.desk.look(1200), -1);
        EXPECT_EQ(one.answers(), Answers{"4 200 OK"});
    }
}

TEST(RelpDesk, TheBatchIsMarkedAnsweredAndCarriesTheMessagesText) {
    OneConnection one;
    one.feed(kThree);
    one.desk.handOver();
    std::vector<MessageBatch> batches;
    ASSERT_TRUE(one.list.takeBatches(batches));
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_TRUE(batches[0].answered) << "the memory bound must never drop these lines";
    ASSERT_EQ(batches[0].size(), 3u);
    EXPECT_EQ(one.counters.relpMessages.get(), 3u);
}

TEST(RelpDesk, ABrokenFrameIsCountedToldAndClosedTheMessagesBeforeItAreKept) {
    OneConnection one;
    one.feed(testutil::relpOpen() + "2 syslog 5 <13>a\n" + "3 syslog x\n", false);
    ASSERT_EQ(one.closes, std::vector<bool>{false});
    EXPECT_EQ(one.counters.relpSessions.get(), 0u);
    uint64_t closed = 0;
    for (const Counter& reason : one.counters.relpClosed) closed += reason.get();
    EXPECT_EQ(closed, 1u);
    EXPECT_NE(one.told.err().find("relp: closed the session of "), std::string::npos);
    // The message before the fault is taken; its client sends it again if not answered.
    one.desk.handOver();
    EXPECT_EQ(one.list.size(), 1u);
}

TEST(RelpDesk, HeldConnectionsAreNotReadTheirAnswersStillGo) {
    Recorder recorder;
    OneConnection one(&recorder);
    one.feed(kThree);
    one.desk.hold(true, 0);
    EXPECT_FALSE(one.desk.reads(*one.c));
    EXPECT_EQ(one.c->relp->watched & EPOLLIN, 0u);
    one.desk.answerTouched();
    EXPECT_EQ(one.answers(), (Answers{"1 200 OK", "2 200 OK", "3 200 OK", "4 200 OK"}));
    EXPECT_EQ(one.desk.look(0), 100) << "while held, the loop looks again soon";
    one.desk.hold(false, 5000);
    EXPECT_TRUE(one.desk.reads(*one.c));
    EXPECT_NE(one.c->relp->watched & EPOLLIN, 0u);
    EXPECT_EQ(one.c->lastReadMs, 5000) << "held is not idle";
}

}  // namespace
