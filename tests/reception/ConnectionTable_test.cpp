// The stream receiver's connection slots: an epoll tag finds the connection it was made for
// and no other, and a slot taken again starts afresh.
#include "reception/ConnectionTable.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// 192.0.2.n
SenderAddress peer(uint32_t n) {
    return ipv4Address(htonl(0xc0000200u + n));
}

int someDescriptor() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

struct Collect : Framer::Sink {
    std::vector<std::string> messages;
    void message(const char* text, size_t length) override { messages.emplace_back(text, length); }
    void frameCut() override {}
};

void closeIn(ConnectionTable& table, Connection& c) {
    c.stream.close();
    table.release(c);
}

// An event still pending for a connection closed in the same turn carries its old tag: once
// the slot serves a later connection, that tag finds nothing (the later sender's bytes are
// not read in the closed one's name), and the later connection starts with nothing of the
// one before, not its partial frame.
TEST(ConnectionTable, AClosedConnectionsTagFindsNothingOnceItsSlotServesAnother) {
    ConnectionTable table;
    const uint64_t first = table.tagOf(table.add(someDescriptor(), peer(1), 100));
    const uint64_t second = table.tagOf(table.add(someDescriptor(), peer(2), 100));
    EXPECT_NE(first, second);
    ASSERT_NE(table.find(first), nullptr);
    ASSERT_NE(table.find(second), nullptr);
    EXPECT_EQ(addressText(table.find(second)->peer), "192.0.2.2");

    Collect sink;
    Connection* old = table.find(first);
    ASSERT_TRUE(old->framer.feed("<13>partial", 11, sink));
    old->watchingWrite = true;
    closeIn(table, *old);
    EXPECT_EQ(table.find(first), nullptr) << "closed";

    Connection& later = table.add(someDescriptor(), peer(3), 200);
    const uint64_t third = table.tagOf(later);
    EXPECT_EQ(table.find(first), nullptr) << "the slot is another's now";
    ASSERT_EQ(table.find(third), &later);
    EXPECT_EQ(addressText(later.peer), "192.0.2.3");
    EXPECT_EQ(later.acceptedMs, 200);
    EXPECT_EQ(later.lastReadMs, 200);
    EXPECT_FALSE(later.watchingWrite);
    later.framer.finish(sink);
    EXPECT_TRUE(sink.messages.empty()) << sink.messages.front();
    EXPECT_EQ(addressText(table.find(second)->peer), "192.0.2.2") << "the other one is untouched";

    // The loop's own tags, and tags past the table, are no connection's.
    for (uint64_t tag : {uint64_t{0}, uint64_t{1}, ConnectionTable::kFirstTag - 1,
                         ConnectionTable::kFirstTag + 1000})
        EXPECT_EQ(table.find(tag), nullptr) << tag;
}

}  // namespace
