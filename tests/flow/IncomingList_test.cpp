/*
 * Checks IncomingList from both ends: a producer thread appends messages in batches of varying
 * size while the test thread takes them one at a time or all at once, and order must hold across
 * both. Appended records must come back with their address and exact bytes. waitBatches must wait
 * out its timeout, wake on an append, deliver what was queued before a close, and return false
 * once closed and empty.
 */
#include "flow/IncomingList.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"

namespace {

TEST(IncomingList, OneProducerOneConsumerKeepOrder) {
    IncomingList list;
    constexpr int kCount = 20000;
    struct Producer {
        static void* run(void* p) {
            IncomingList* l = static_cast<IncomingList*>(p);
            MessageBatch batch;
            for (int i = 0; i < kCount; ++i) {
                std::string text = std::to_string(i);
                batch.add(htonl(0x7f000002), text.data(), text.size());
                // Appending at 7 items or on every third index scatters batch boundaries unevenly.
                if (batch.size() == 7 || i % 3 == 0) l->appendBatch(batch);
            }
            // Hands over whatever the loop left unappended.
            l->appendBatch(batch);
            return nullptr;
        }
    };
    pthread_t t;
    pthread_create(&t, nullptr, Producer::run, &list);
    int next = 0;
    MessageBatch got;
    message one;
    // The spin cap ends the test instead of hanging if a message is lost.
    for (int spins = 0; next < kCount && spins < 10000000; ++spins) {
        // Alternating takeFront and takeAll mixes both take paths against the running producer.
        if (spins % 2 && list.takeFront(one)) {
            EXPECT_EQ(one.m_message, std::to_string(next));
            ++next;
        } else if (list.takeAll(got)) {
            for (const message& m : got.toMessages()) {
                ASSERT_EQ(m.m_message, std::to_string(next));
                EXPECT_EQ(m.sourceaddress, "127.0.0.2");
                ++next;
            }
        }
    }
    pthread_join(t, nullptr);
    EXPECT_EQ(next, kCount);
    EXPECT_TRUE(list.empty());
}

TEST(IncomingList, AppendedRecordsComeBackAsTheyWere) {
    IncomingList list;
    list.append(message{"10.0.0.7", "hello"});
    // The embedded NUL checks that the stored length, not a terminator, bounds the text.
    list.append(message{"192.168.0.5", std::string("a\0b", 3)});
    EXPECT_EQ(list.size(), 2u);
    message m;
    ASSERT_TRUE(list.takeFront(m));
    EXPECT_EQ(m.sourceaddress, "10.0.0.7");
    EXPECT_EQ(m.m_message, "hello");
    MessageBatch rest;
    ASSERT_TRUE(list.takeAll(rest));
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest.toMessages()[0].sourceaddress, "192.168.0.5");
    EXPECT_EQ(rest.toMessages()[0].m_message, std::string("a\0b", 3));
    EXPECT_FALSE(list.takeAll(rest));
    EXPECT_FALSE(list.takeFront(m));
}

// The dispatcher sleeps on the list: a batch, its timeout or the close wakes it.
TEST(IncomingList, ATakerWaitsForABatchItsTimeoutOrTheClose) {
    IncomingList list;
    std::vector<MessageBatch> got;
    const int64_t start = platform::monotonicMs();
    EXPECT_FALSE(list.waitBatches(got, 50));
    // Five milliseconds of slack below the 50 ms timeout allows for clock granularity.
    EXPECT_GE(platform::monotonicMs() - start, 45) << "the timeout is waited out";

    std::thread producer([&] {
        platform::sleepMs(50);
        list.append(message{"10.0.0.7", "late"});
    });
    // A timeout of -1 waits until the producer's append arrives.
    ASSERT_TRUE(list.waitBatches(got, -1));
    producer.join();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].toMessages()[0].m_message, "late");
    EXPECT_FALSE(list.finished());

    list.append(message{"10.0.0.7", "before the close"});
    std::thread closer([&] {
        platform::sleepMs(50);
        list.close();
    });
    ASSERT_TRUE(list.waitBatches(got, -1)) << "what was queued before the close is taken";
    // Once closed and drained, the call returns false at once rather than blocking.
    EXPECT_FALSE(list.waitBatches(got, -1)) << "closed and empty: no wait";
    closer.join();
    EXPECT_TRUE(list.finished());
}

}  // namespace
