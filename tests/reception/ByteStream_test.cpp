// A connection's bytes as the stream receiver reads them, here plain over a loopback
// connection of this process: what one read tells of each thing a sender may do.
#include "reception/ByteStream.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kit/server.h"

namespace {

using State = StreamRead::State;

// Bytes as they come, nothing while the sender is quiet, Ended once it closes (after the
// bytes it sent before), Failed once it resets. A quiet sender taken for one that closed
// would lose its connection; a closed one taken for a quiet one would hold its slot.
TEST(ByteStream, APlainReadTellsBytesQuietCloseAndReset) {
    enum class Then { StaysQuiet, Closes, Resets };
    struct Read {
        size_t bytes;
        State state;
    };
    const struct {
        const char* name;
        std::string sent;
        Then then;
        std::vector<Read> reads;
    } cases[] = {
        {"bytes, then quiet", "<13>hi\n", Then::StaysQuiet, {{7, State::Open}, {0, State::Open}}},
        {"quiet", "", Then::StaysQuiet, {{0, State::Open}}},
        {"bytes, then closed", "<13>x", Then::Closes, {{5, State::Open}, {0, State::Ended}}},
        {"closed", "", Then::Closes, {{0, State::Ended}}},
        {"reset", "", Then::Resets, {{0, State::Failed}}},
    };
    for (const auto& c : cases) {
        testutil::LoopbackConnection connection;
        ByteStream stream;
        stream.open(connection.server);
        connection.server = -1;  // the stream's now
        if (!c.sent.empty()) {
            ASSERT_EQ(::send(connection.client, c.sent.data(), c.sent.size(), 0),
                      static_cast<ssize_t>(c.sent.size()));
        }
        if (c.then == Then::Closes) {
            ::close(connection.client);
            connection.client = -1;
        } else if (c.then == Then::Resets) {
            connection.resetByClient();
        }
        if (!c.sent.empty() || c.then != Then::StaysQuiet) {
            pollfd p = {stream.fd(), POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 5000), 1) << c.name;
        }
        char buffer[64];
        for (size_t i = 0; i < c.reads.size(); ++i) {
            const StreamRead got = stream.read(buffer, sizeof buffer);
            EXPECT_EQ(got.bytes, c.reads[i].bytes) << c.name << ", read " << i;
            EXPECT_EQ(got.state, c.reads[i].state) << c.name << ", read " << i;
        }
        EXPECT_EQ(std::string(buffer, c.reads[0].bytes), c.sent.substr(0, c.reads[0].bytes));
        EXPECT_FALSE(stream.wantsWrite()) << c.name;
        EXPECT_EQ(stream.tls(), nullptr);
    }
}

// close() ends the connection for the sender, and the stream no longer reads.
TEST(ByteStream, CloseEndsTheConnectionForTheSender) {
    testutil::LoopbackConnection connection;
    ByteStream stream;
    stream.open(connection.server);
    connection.server = -1;
    ASSERT_TRUE(stream.isOpen());
    stream.close();
    EXPECT_FALSE(stream.isOpen());
    EXPECT_EQ(stream.fd(), -1);
    char byte;
    EXPECT_EQ(::recv(connection.client, &byte, 1, 0), 0) << "the sender reads the end";
}

}  // namespace
