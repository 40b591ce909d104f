// The framing of syslog over TCP, byte for byte: which frames a stream holds and the text each
// gives. The fuzz target (fuzz/framing_fuzz.cpp) checks that any cutting of a stream gives the
// same; here the cases that matter are pinned, each fed whole and a byte at a time.
#include "reception/Framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/oracle.h"

namespace {

// Counts frameCut calls; the table below expects one for each frame past 64 KiB.
struct Collected : Framer::Sink {
    std::vector<std::string> texts;
    size_t cut = 0;
    void message(const char* text, size_t length) override { texts.emplace_back(text, length); }
    void frameCut() override { ++cut; }
};

// `broken` is taken before finish, as it stood once the last piece was fed.
struct Framed {
    std::vector<std::string> texts;
    size_t cut = 0;
    bool broken = false;
};

// Feeds the stream in pieces of `piece` bytes, the last one shorter: 10 bytes in pieces of 7 go as
// 7 and 3. It stops once the framer breaks. Finish then gives any partial frame.
Framed frame(const std::string& stream, size_t piece) {
    Collected sink;
    Framer framer;
    for (size_t at = 0; at < stream.size() && !framer.broken(); at += piece)
        framer.feed(stream.data() + at, std::min(piece, stream.size() - at), sink);
    Framed out{{}, 0, framer.broken()};
    framer.finish(sink);
    out.texts = sink.texts;
    out.cut = sink.cut;
    return out;
}

using Texts = std::vector<std::string>;

// A NUL in a string literal would end it when it is turned into std::string, so the NUL is added
// as a character.
std::string nul(const std::string& before, const std::string& after) {
    return before + std::string(1, '\0') + after;
}

// Worked example: "9 <13>a\nb c8 <13>last" is a count of 9 taking "<13>a\nb c", LF and space
// included, then a count of 8 taking "<13>last". A count that is 0, not a number, missing its
// space, past 1 GiB or of 11 digits breaks the stream. So does a frame that begins with digits
// followed by anything other than a space. 1073741824 is exactly 1 GiB and is accepted; its frame
// is counted as cut since it passes 64 KiB.
TEST(Framing, FramesAndTheirTexts) {
    const std::string k1024(1024, 'k'), big(70000, 'b');
    struct Case {
        const char* what;
        std::string stream;
        Texts texts;
        size_t cut;
        bool broken;
    } cases[] = {
        {"LF framing", "<13>one\n<13>two\n", {"<13>one", "<13>two"}, 0, false},
        {"CR LF: the CR is the trailer's",
         "<13>one\r\n<13>two\r\n",
         {"<13>one", "<13>two"},
         0,
         false},
        {"a CR elsewhere stays", "a\rb\r\r\n", {"a\rb\r"}, 0, false},
        {"NUL ends a frame too", nul("<13>a", "<13>b\n"), {"<13>a", "<13>b"}, 0, false},
        {"empty frames leave nothing", "\n\n" + nul("", "") + "\r\nx\n", {"x"}, 0, false},
        {"octet counting", "9 <13>a\nb c8 <13>last", {"<13>a\nb c", "<13>last"}, 0, false},
        {"counted: one trailing line end dropped",
         "7 <13>ab\n9 <13>a\r\n\r\n",
         {"<13>ab", "<13>a\r\n"},
         0,
         false},
        {"counted: up to its first NUL",
         "9 " + nul("<13>a", "xyz") + "3 end",
         {"<13>a", "end"},
         0,
         false},
        {"the two framings mixed",
         "5 <13>a<13>b\n6 <13>cd<13>e",
         {"<13>a", "<13>b", "<13>cd", "<13>e"},
         0,
         false},
        {"a text is its first 1024 bytes",
         k1024 + "XYZ\n1030 " + k1024 + "ABCDEF",
         {k1024, k1024},
         0,
         false},
        {"1023 bytes and CR LF", k1024.substr(1) + "\r\n", {k1024.substr(1)}, 0, false},
        {"1024 bytes and CR LF", k1024 + "\r\n", {k1024}, 0, false},
        {"a frame past 64 KiB is cut and counted; the next one stands",
         big + "\nafter\n",
         {big.substr(0, 1024), "after"},
         1,
         false},
        {"counted past 64 KiB",
         "70000 " + big + "after\n",
         {big.substr(0, 1024), "after"},
         1,
         false},
        {"64 KiB exactly is not cut",
         std::string(65536, 'c') + "\n",
         {std::string(1024, 'c')},
         0,
         false},
        {"a partial frame at the end is given as it stands",
         "<13>a\n<13>partial",
         {"<13>a", "<13>partial"},
         0,
         false},
        {"a partial counted frame likewise", "20 <13>only part", {"<13>only part"}, 0, false},
        {"a partial count gives nothing", "<13>a\n12", {"<13>a"}, 0, false},
        {"count 0 breaks the stream", "<13>a\n0 <13>b\n", {"<13>a"}, 0, true},
        {"a count that is no number", "<13>a\n12x <13>b\n", {"<13>a"}, 0, true},
        {"a count without its space", "5\n<13>b\n", {}, 0, true},
        {"1 GiB is a count", "1073741824 <13>b", {"<13>b"}, 1, false},
        {"past 1 GiB is none", "1073741825 <13>b", {}, 0, true},
        {"11 digits are none", "00000000001 x", {}, 0, true},
        {"a date at a frame's start is no count", "2026-12-11 text\n", {}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The kit's model of the rules agrees with the table.
        const testutil::StreamTexts model = testutil::expectedStreamTexts(c.stream);
        EXPECT_EQ(model.texts, c.texts);
        EXPECT_EQ(model.cut, c.cut);
        EXPECT_EQ(model.broken, c.broken);
        // Each stream is fed whole, a byte at a time, and in 7-byte pieces. Raising a piece to at
        // least 1 keeps the loop's step from being 0 on an empty stream.
        for (size_t piece : {c.stream.size(), size_t{1}, size_t{7}}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            const Framed got = frame(c.stream, std::max<size_t>(piece, 1));
            EXPECT_EQ(got.texts, c.texts);
            EXPECT_EQ(got.cut, c.cut);
            EXPECT_EQ(got.broken, c.broken);
        }
    }
}

TEST(Framing, NothingIsTakenOnceBroken) {
    Collected sink;
    Framer framer;
    // This frame begins with 'x', so the "1" inside it is no count. "0 " then arrives at the next
    // frame's start: a count of 0, which breaks the stream, and feed says false.
    EXPECT_TRUE(framer.feed("x 1 a\n", 6, sink));  // an LF frame: no count at its start
    EXPECT_FALSE(framer.feed("0 ", 2, sink));
    EXPECT_TRUE(framer.broken());
    EXPECT_FALSE(framer.feed("<13>later\n", 10, sink));
    framer.finish(sink);
    EXPECT_EQ(sink.texts, Texts{"x 1 a"});
}

// Compares every field of a saved state, in the order the struct lists them.
bool operator==(const Framer::Saved& a, const Framer::Saved& b) {
    return a.phase == b.phase && a.count == b.count && a.digits == b.digits &&
           a.frameBytes == b.frameBytes && a.lastCr == b.lastCr && a.kept == b.kept;
}

// A restart at any byte: the framer saved after the bytes before the cut and restored in a new
// one, which reads the rest, gives what one framer reading the whole stream gives, frame for
// frame, cut frames counted once. (What a connection carries across a restart.)
TEST(Framing, ARestoredFramerGoesOnWhereTheSavedOneStopped) {
    const std::string counted = "<13>" + std::string(1500, 'c');
    // The first stream holds every phase: a count with leading zeros (007), a counted frame of
    // 1504 bytes, a delimited one over 1200 bytes, frames ended by NUL or by LF after a CR, and an
    // unfinished last frame. The second holds an LF frame of 70004 bytes and a counted frame of
    // exactly 70000.
    const std::string streams[] = {
        "11 <13>counted<13>lf\r\n<13>nul" + std::string(1, '\0') + "9 <13>whole" +
            std::to_string(counted.size()) + " " + counted + "<13>" + std::string(1200, 'd') +
            "\r\n\n007 <13>abc<13>cr\r<13>end\n<13>unfinished",
        // A frame past 64 KiB: counted as cut once, whichever side of the cut it is on.
        "<13>" + std::string(70000, 'l') + "\n70000 <13>" + std::string(69996, 'o') + "<13>tail",
    };
    for (const std::string& stream : streams) {
        Collected whole;
        Framer one;
        one.feed(stream.data(), stream.size(), whole);
        one.finish(whole);
        // The short stream is cut at every byte; the long ones every 997 bytes to keep the run
        // short. The bound includes the stream's size, so cuts at 0 and at the end are both tried.
        const size_t step = stream.size() > 10000 ? 997 : 1;
        for (size_t cut = 0; cut <= stream.size(); cut += step) {
            Collected got;
            Framer before, after;
            before.feed(stream.data(), cut, got);
            const Framer::Saved saved = before.save();
            // A restored framer must save the very state it was given. The fed text is then
            // compared frame for frame with one unbroken framer, with cut frames counted once.
            ASSERT_TRUE(after.restore(saved)) << "cut at " << cut;
            EXPECT_TRUE(after.save() == saved) << "cut at " << cut;
            after.feed(stream.data() + cut, stream.size() - cut, got);
            after.finish(got);
            ASSERT_EQ(got.texts, whole.texts) << "cut at " << cut;
            ASSERT_EQ(got.cut, whole.cut) << "cut at " << cut;
        }
    }
}

// A record from elsewhere may hold anything: a state no stream can leave is refused, and the
// framer is then as new.
TEST(Framing, RestoreRefusesWhatNoStreamLeaves) {
    using S = Framer::Saved;
    const std::string k1024(1024, 'k');
    // Each case breaks one rule a stream keeps. A count has 1 to 10 digits and is no wider than
    // they are. A counted frame still has bytes to come, and its count with the bytes read stays
    // within 1 GiB. Kept bytes are the first of the frame, at most 1024. A delimited frame has no
    // count and starts with a byte that is not a digit, with no LF or NUL inside. The CR flag
    // matches the last kept byte.
    const struct Case {
        const char* what;
        S saved;
    } cases[] = {
        {"an unknown phase", {9, 0, 0, 0, false, ""}},
        {"Start with kept bytes", {S::Start, 0, 0, 0, false, "x"}},
        {"Start with a count", {S::Start, 5, 0, 0, false, ""}},
        {"a count of no digits", {S::Count, 0, 0, 0, false, ""}},
        {"a count of 11 digits", {S::Count, 1, 11, 0, false, ""}},
        {"a count wider than its digits", {S::Count, 123, 2, 0, false, ""}},
        {"a count past 1 GiB", {S::Count, Framer::kMostOctetCount + 1, 10, 0, false, ""}},
        {"a count with kept bytes", {S::Count, 1, 1, 0, false, "x"}},
        {"a counted frame with nothing to come", {S::Counted, 0, 0, 3, false, "abc"}},
        {"a counted frame past 1 GiB", {S::Counted, Framer::kMostOctetCount, 0, 1, false, "a"}},
        {"kept bytes short of the frame", {S::Counted, 5, 0, 3, false, "ab"}},
        {"kept bytes past the frame", {S::Counted, 5, 0, 3, false, "abcd"}},
        {"kept bytes past 1024", {S::Delimited, 0, 0, 1025, false, k1024 + "k"}},
        {"a delimited frame of no bytes", {S::Delimited, 0, 0, 0, false, ""}},
        {"a delimited frame that begins with a digit", {S::Delimited, 0, 0, 2, false, "1x"}},
        {"an LF inside a delimited frame", {S::Delimited, 0, 0, 3, false, "a\nb"}},
        {"a NUL inside a delimited frame", {S::Delimited, 0, 0, 3, false, std::string("a\0b", 3)}},
        {"a CR said to be last that is not", {S::Delimited, 0, 0, 2, true, "ab"}},
        {"a last CR not said", {S::Delimited, 0, 0, 2, false, "a\r"}},
        {"a delimited frame with a count", {S::Delimited, 4, 0, 1, false, "a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Framer framer;
        Collected sink;
        // A partial frame is fed first. A refused restore must leave the framer as new: nothing
        // saved, and only the later frame given, without "<13>a".
        framer.feed("<13>a", 5, sink);
        EXPECT_FALSE(framer.restore(c.saved));
        EXPECT_TRUE(framer.save() == S());
        framer.feed("<13>new\n", 8, sink);
        EXPECT_EQ(sink.texts, Texts{"<13>new"});
    }
    // Past 1024 bytes the last one is not kept: any CR flag goes.
    Framer framer;
    // With 5000 bytes read and only the first 1024 kept, the last byte is not kept, so the CR flag
    // cannot be checked against it and is taken as given.
    EXPECT_TRUE(framer.restore({S::Delimited, 0, 0, 5000, true, k1024}));
}

}  // namespace
