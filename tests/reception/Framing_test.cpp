// The framing of syslog over TCP, byte for byte: which frames a stream holds and the text each
// gives. The fuzz target (fuzz/framing_fuzz.cpp) checks that any cutting of a stream gives the
// same; here the cases that matter are pinned, each fed whole and a byte at a time.
#include "reception/Framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/oracle.h"

namespace {

struct Collected : Framer::Sink {
    std::vector<std::string> texts;
    size_t cut = 0;
    void message(const char* text, size_t length) override { texts.emplace_back(text, length); }
    void frameCut() override { ++cut; }
};

struct Framed {
    std::vector<std::string> texts;
    size_t cut = 0;
    bool broken = false;
};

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

std::string nul(const std::string& before, const std::string& after) {
    return before + std::string(1, '\0') + after;
}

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
    EXPECT_TRUE(framer.feed("x 1 a\n", 6, sink));  // an LF frame: no count at its start
    EXPECT_FALSE(framer.feed("0 ", 2, sink));
    EXPECT_TRUE(framer.broken());
    EXPECT_FALSE(framer.feed("<13>later\n", 10, sink));
    framer.finish(sink);
    EXPECT_EQ(sink.texts, Texts{"x 1 a"});
}

}  // namespace
