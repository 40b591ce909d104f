// RELP's framing byte for byte: which frames a stream holds, where it breaks and why, fed
// whole, a byte at a time and in drawn pieces alike; the DATALEN limit at its edge; and the
// frames the server writes. The fuzz target (fuzz/relp_fuzz.cpp) checks any stream's cuts.
#include "reception/RelpFrame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/oracle.h"
#include "kit/pieces.h"

namespace {

struct Framed {
    std::vector<std::string> frames;  // "txnr command|data"
    RelpFault fault = RelpFault::kNone;
    bool inFrame = false;
    bool operator==(const Framed& o) const {
        return frames == o.frames && fault == o.fault && inFrame == o.inFrame;
    }
};

struct Collected : RelpFramer::Sink {
    std::vector<std::string> frames;
    size_t stopAfter = SIZE_MAX;
    bool frame(const RelpFrame& f) override {
        frames.push_back(std::to_string(f.txnr) + " " + std::string(f.command) + "|" +
                         std::string(f.data, f.length));
        return frames.size() < stopAfter;
    }
};

// The stream in pieces of these sizes (none: whole).
Framed frame(const std::string& stream, const std::vector<size_t>& pieces, RelpFramer& framer) {
    Collected sink;
    size_t at = 0;
    for (size_t i = 0; at < stream.size(); ++i) {
        const size_t n = i < pieces.size() ? pieces[i] : stream.size() - at;
        const bool more = framer.feed(stream.data() + at, n, sink);
        EXPECT_EQ(more, !framer.stopped());
        at += n;
        if (!more) break;
    }
    return {sink.frames, framer.fault(), framer.inFrame()};
}

Framed frame(const std::string& stream, const std::vector<size_t>& pieces = {},
             size_t mostData = RelpFramer::kDefaultMostData) {
    RelpFramer framer(mostData);
    return frame(stream, pieces, framer);
}

// Whole, a byte at a time and in pieces drawn from three seeds: one outcome, and the one the
// kit's model of the rules reads from the stream.
Framed frameEveryWay(const std::string& stream, size_t mostData = RelpFramer::kDefaultMostData) {
    const Framed whole = frame(stream, {}, mostData);
    const testutil::RelpFramesSeen model = testutil::expectedRelpFrames(stream, mostData);
    Framed modelled{{}, model.fault, model.inFrame};
    for (const testutil::RelpFrameSeen& f : model.frames)
        modelled.frames.push_back(std::to_string(f.txnr) + " " + f.command + "|" + f.data);
    EXPECT_EQ(modelled, whole) << "the model";
    EXPECT_EQ(frame(stream, std::vector<size_t>(stream.size(), 1), mostData), whole)
        << "a byte at a time";
    for (uint32_t seed : {1u, 2u, 3u})
        EXPECT_EQ(frame(stream, testutil::randomPieces(stream.size(), seed), mostData), whole)
            << "pieces of seed " << seed;
    return whole;
}

using Frames = std::vector<std::string>;

TEST(RelpFrame, GoodStreams) {
    const std::string letters32(32, 'x');
    struct Case {
        const char* what;
        std::string stream;
        Frames frames;
        bool inFrame;
    } cases[] = {
        // What the common client sent (its open, two messages, close), byte for byte.
        {"a client's session",
         "1 open 86 relp_version=0\nrelp_software=librelp,1.11.0,http://librelp.adiscon.com\n"
         "commands=syslog\n"
         "2 syslog 53 <13>2026-12-13T19:20:28+00:00 vm root: second message\n"
         "3 close 0\n",
         {"1 open|relp_version=0\nrelp_software=librelp,1.11.0,http://librelp.adiscon.com\n"
          "commands=syslog",
          "2 syslog|<13>2026-12-13T19:20:28+00:00 vm root: second message", "3 close|"},
         false},
        {"DATA may hold LF and SP", "4 syslog 6 a\nb c\n\n", {"4 syslog|a\nb c\n"}, false},
        {"DATA may hold NUL and any byte",
         std::string("5 syslog 3 \0\xff\n\n", 15),
         {std::string("5 syslog|\0\xff\n", 12)},
         false},
        {"nine digits of TXNR", "999999999 syslog 1 x\n", {"999999999 syslog|x"}, false},
        {"TXNR with leading zeros is its number", "007 syslog 1 x\n", {"7 syslog|x"}, false},
        {"32 letters of COMMAND, either case",
         "1 " + letters32 + " 0\n2 SysLog 0\n",
         {"1 " + letters32 + "|", "2 SysLog|"},
         false},
        {"a frame cut short at the end is held", "1 close 0\n2 syslog 5 hel", {"1 close|"}, true},
        {"a bare TXNR is inside a frame", "1 close 0\n12", {"1 close|"}, true},
        {"nothing but whole frames", "1 close 0\n", {"1 close|"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Framed f = frameEveryWay(c.stream);
        EXPECT_EQ(f.frames, c.frames);
        EXPECT_EQ(f.fault, RelpFault::kNone);
        EXPECT_EQ(f.inFrame, c.inFrame);
    }
}

TEST(RelpFrame, BrokenStreamsStopAtTheFault) {
    const std::string letters33(33, 'x');
    const std::string ok = "1 close 0\n";  // a frame before the fault is still handed over
    struct Case {
        const char* what;
        std::string stream;
        RelpFault fault;
    } cases[] = {
        {"a letter in TXNR", "1x open 0\n", RelpFault::kTxnr},
        {"an empty TXNR", " open 0\n", RelpFault::kTxnr},
        {"TXNR ended by TAB", "1\topen 0\n", RelpFault::kTxnr},
        {"ten digits of TXNR", "1234567890 open 0\n", RelpFault::kTxnrTooLong},
        {"an empty COMMAND", "2  0\n", RelpFault::kCommand},
        {"a digit in COMMAND", "2 sys1og 1 x\n", RelpFault::kCommand},
        {"COMMAND ended by LF", "2 close\n", RelpFault::kCommand},
        {"33 letters of COMMAND", "2 " + letters33 + " 0\n", RelpFault::kCommandTooLong},
        {"an empty DATALEN", "2 syslog \n", RelpFault::kDataLength},
        {"DATALEN is no number", "2 syslog x\n", RelpFault::kDataLength},
        {"DATALEN with a letter", "2 syslog 5x hello\n", RelpFault::kDataLength},
        {"DATALEN with a leading zero", "2 syslog 05 hello\n", RelpFault::kDataLength},
        {"DATALEN 00", "2 close 00\n", RelpFault::kDataLength},
        {"DATALEN without SP before DATA", "2 syslog 5\nhello\n", RelpFault::kNoSpace},
        {"DATALEN 0 with an SP", "2 close 0 \n", RelpFault::kNoTrailer},
        {"DATALEN 0 and CR LF", "2 close 0\r\n", RelpFault::kNoTrailer},
        {"DATA longer than DATALEN", "2 syslog 5 hello!\n", RelpFault::kNoTrailer},
        {"DATA ended by CR LF", "2 syslog 5 hello\r\n", RelpFault::kNoTrailer},
        {"DATALEN of twenty digits", "2 syslog 99999999999999999999 x", RelpFault::kDataTooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Whatever follows the fault is never read: a good frame after it gives nothing.
        const Framed f = frameEveryWay(ok + c.stream + ok);
        EXPECT_EQ(f.frames, Frames{"1 close|"});
        EXPECT_EQ(f.fault, c.fault);
        EXPECT_STRNE(relpFaultText(c.fault), relpFaultText(RelpFault::kNone));
    }
}

TEST(RelpFrame, DataLengthLimit) {
    const std::string limit(RelpFramer::kDefaultMostData, 'd');
    {
        SCOPED_TRACE("128 KiB exactly");
        const Framed f = frameEveryWay("2 syslog 131072 " + limit + "\n3 close 0\n");
        EXPECT_EQ(f.frames, (Frames{"2 syslog|" + limit, "3 close|"}));
        EXPECT_EQ(f.fault, RelpFault::kNone);
    }
    {
        // Refused at the digit that passes the limit, before a byte of DATA.
        SCOPED_TRACE("one byte over");
        const Framed f = frameEveryWay("2 syslog 131073 " + limit + "d\n");
        EXPECT_TRUE(f.frames.empty());
        EXPECT_EQ(f.fault, RelpFault::kDataTooLong);
    }
    {
        SCOPED_TRACE("the limit as a parameter");
        EXPECT_EQ(frameEveryWay("2 syslog 10 0123456789\n", 10).frames,
                  Frames{"2 syslog|0123456789"});
        EXPECT_EQ(frameEveryWay("2 syslog 11 0123456789a\n", 10).fault, RelpFault::kDataTooLong);
    }
}

// A frame that spans reads is gathered, never more than its DATA; once handed over, a large
// buffer is given back, so an idle connection that once sent 128 KiB does not keep them.
TEST(RelpFrame, MemoryStaysWithinOneFrame) {
    const std::string limit(RelpFramer::kDefaultMostData, 'd');
    const std::string stream = "2 syslog 131072 " + limit + "\n";
    RelpFramer framer;
    Collected sink;
    size_t most = 0;
    for (size_t at = 0; at < stream.size(); at += 1000) {
        ASSERT_TRUE(
            framer.feed(stream.data() + at, std::min<size_t>(1000, stream.size() - at), sink));
        most = std::max(most, framer.heldBytes());
    }
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(most, RelpFramer::kDefaultMostData);
    EXPECT_LT(framer.heldBytes(), 1024u);

    // Small frames gathered across reads keep their buffer: no allocation per frame.
    const std::string small = "3 syslog 100 " + std::string(100, 's') + "\n";
    framer.feed(small.data(), 50, sink);
    framer.feed(small.data() + 50, small.size() - 50, sink);
    const size_t kept = framer.heldBytes();
    EXPECT_GE(kept, 100u);
    framer.feed(small.data(), 50, sink);
    framer.feed(small.data() + 50, small.size() - 50, sink);
    EXPECT_EQ(framer.heldBytes(), kept);
    EXPECT_EQ(sink.frames.size(), 3u);
}

TEST(RelpFrame, SinkStopsTheStream) {
    RelpFramer framer;
    Collected sink;
    sink.stopAfter = 1;
    const std::string stream = "1 close 0\n2 syslog 1 x\n";
    EXPECT_FALSE(framer.feed(stream.data(), stream.size(), sink));
    EXPECT_EQ(sink.frames, Frames{"1 close|"});
    EXPECT_TRUE(framer.stopped());
    EXPECT_EQ(framer.fault(), RelpFault::kNone);
    EXPECT_FALSE(framer.feed("2", 1, sink));
    EXPECT_EQ(sink.frames.size(), 1u);
}

TEST(RelpFrame, WrittenFrames) {
    struct Case {
        uint32_t txnr;
        std::string text;
        std::string bytes;
    } cases[] = {
        {7, "200 OK", "7 rsp 6 200 OK\n"},
        {999999999, "500 unknown command", "999999999 rsp 19 500 unknown command\n"},
        {1, "200 OK\nrelp_version=0\nrelp_software=brindleaf\ncommands=syslog",
         "1 rsp 61 200 OK\nrelp_version=0\nrelp_software=brindleaf\ncommands=syslog\n"},
        {3, "", "3 rsp 0\n"},
    };
    for (const Case& c : cases) {
        std::string out = "before|";
        appendRelpAnswer(out, c.txnr, c.text);
        EXPECT_EQ(out, "before|" + c.bytes);
        // What is written reads back as written.
        EXPECT_EQ(frame(c.bytes).frames, Frames{std::to_string(c.txnr) + " rsp|" + c.text});
    }
    std::string out;
    appendRelpServerClose(out);
    EXPECT_EQ(out, "0 serverclose 0\n");
}

}  // namespace
