// The datagram receiver on its thread, over loopback: what it queues, what it counts, and a
// port it cannot bind.
#include "reception/Receiver.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "core/DatagramText.h"
#include "core/MessageBatch.h"
#include "core/Reporter.h"
#include "core/platform.h"
#include "flow/IncomingList.h"
#include "kit/scoped.h"
#include "kit/server.h"
#include "reception/PracticalSocket.h"

namespace {

// Runs the receiver thread on a port; stop() ends it and returns what it queued.
class ReceiverRun {
  public:
    // Starts the receiver thread, then polls every 10 ms for up to 500 tries (about 5 s) until it
    // is ready or its list is finished, so a failed bind ends the wait early instead of running
    // out the whole time.
    explicit ReceiverRun(unsigned short port) : receiver_(list_, port, Reporter::standard()) {
        pthread_create(&thread_, nullptr, receiver, &receiver_);
        for (int i = 0; i < 500 && !receiver_.ready() && !list_.finished(); ++i) {
            platform::sleepMs(10);
        }
    }
    // Joins only if stop() has not, since a thread may be joined just once.
    ~ReceiverRun() {
        if (!joined_) stop();
    }
    // The thread is joined before the list is emptied, so everything it queued is taken.
    std::vector<message> stop() {
        receiver_.stop();
        pthread_join(thread_, nullptr);
        joined_ = true;
        MessageBatch batch;
        list_.takeAll(batch);
        return batch.toMessages();
    }
    const Receiver& receiverOfDatagrams() const { return receiver_; }
    bool done() const { return list_.finished(); }

  private:
    // Declared before receiver_, which holds a reference to it, so it is built first.
    IncomingList list_;
    Receiver receiver_;
    pthread_t thread_;
    bool joined_ = false;
};

TEST(Receiver, QueuesEachDatagramWithItsSenderInOrder) {
    const unsigned short port = testutil::pickUdpPort(1);
    ReceiverRun run(port);
    ASSERT_TRUE(run.receiverOfDatagrams().ready());
    // Bound to two distinct loopback addresses, so each queued message's sender tells which socket
    // sent it.
    UDPSocket a("127.0.0.2", 0), b("127.0.0.3", 0);
    const std::string k1024(1024, 'k');
    const std::string k1025 = std::string(1024, 'm') + "Z";
    // bytes is what goes on the wire; text is what the queued message should hold.
    struct Sent {
        UDPSocket* from;
        std::string bytes;
        std::string text;
    } sent[] = {
        {&a, "<13>first", "<13>first"},
        {&b, "from b", "from b"},
        {&a, k1024, k1024},
        {&a, k1025, std::string(1024, 'm')},
        {&b, std::string("abc\0def", 7), "abc"},
        {&b, std::string("\0xyz", 4), ""},
        {&a, "", ""},
        {&a, "line end\n", "line end"},
        {&a, "crlf\r\n", "crlf"},
        {&a, "\n", ""},
        {&b, "last", "last"},
    };
    for (const Sent& s : sent) {
        s.from->sendTo(s.bytes.data(), static_cast<int>(s.bytes.size()), "127.0.0.1", port);
    }
    // Gives the receiver time to read every datagram before stop ends its thread.
    platform::sleepMs(100);
    std::vector<message> got = run.stop();
    // Empty and cut datagrams are still queued, one message each, in the order they were sent.
    ASSERT_EQ(got.size(), std::size(sent));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].sourceaddress, sent[i].from == &a ? "127.0.0.2" : "127.0.0.3") << i;
        EXPECT_EQ(got[i].m_message, sent[i].text) << i;
    }
    // Three gave no text; only the one over 1024 bytes was cut (1024 exactly is whole).
    const ReceiverCounters& counted = run.receiverOfDatagrams().counters();
    EXPECT_EQ(counted.datagrams.get(), std::size(sent));
    EXPECT_EQ(counted.empty.get(), 3u);
    EXPECT_EQ(counted.truncated.get(), 1u);
    EXPECT_EQ(run.receiverOfDatagrams().socketDrops(), 0u);
}

TEST(Receiver, APortInUseEndsWithTheSocketLayersText) {
    const unsigned short port = testutil::pickUdpPort(2);
    // Holds the port so the receiver's bind fails with EADDRINUSE.
    UDPSocket holder(port);
    testutil::StderrCapture err;
    ReceiverRun run(port);
    // stop() still joins cleanly after the thread ended by itself.
    run.stop();
    EXPECT_EQ(err.take(), std::string("brindleaf: Set of local port failed (bind()): ") +
                              std::strerror(EADDRINUSE) + "\n");
    EXPECT_TRUE(run.receiverOfDatagrams().failed());
    EXPECT_TRUE(run.done());
}

}  // namespace
