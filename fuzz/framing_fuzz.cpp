// Feeds an arbitrary byte stream through the TCP framing (Framer) whole, a byte at a time and
// cut at points drawn from the input itself, and checks that every way gives the same
// messages, the same count of cut frames and the same end, and that they are what the test
// kit's model of the rules (kit/oracle.h) takes from the stream.
//   input: 4 bytes that seed the cut points, then the stream
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/DatagramText.h"
#include "kit/oracle.h"
#include "reception/Framing.h"

namespace {

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "framing_fuzz: %s\n", what);
    std::abort();
}

struct Collected : Framer::Sink {
    std::vector<std::string> texts;
    size_t cut = 0;
    bool broken = false;
    void message(const char* text, size_t length) override {
        check(length > 0 && length <= static_cast<size_t>(ECHOMAX), "text length");
        texts.emplace_back(text, length);
    }
    void frameCut() override { ++cut; }
};

// The stream in pieces of the given sizes (the last piece takes the rest), then its end.
Collected framed(const std::string& stream, const std::vector<size_t>& pieces) {
    Collected out;
    Framer framer;
    size_t at = 0;
    for (size_t i = 0; at < stream.size(); ++i) {
        const size_t n =
            i < pieces.size() ? std::min(pieces[i], stream.size() - at) : stream.size() - at;
        const bool ok = framer.feed(stream.data() + at, n, out);
        check(ok == !framer.broken(), "feed's result is the framer's state");
        at += n;
        if (!ok) break;
    }
    out.broken = framer.broken();
    framer.finish(out);
    return out;
}

void same(const Collected& a, const Collected& b, const char* what) {
    check(a.texts == b.texts, what);
    check(a.cut == b.cut, what);
    check(a.broken == b.broken, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t seed;
    std::memcpy(&seed, data, 4);
    const std::string stream(reinterpret_cast<const char*>(data) + 4, size - 4);

    const Collected whole = framed(stream, {});
    same(whole, framed(stream, std::vector<size_t>(stream.size(), 1)), "a byte at a time");
    std::mt19937 random(seed);
    std::vector<size_t> pieces;
    for (size_t total = 0; total < stream.size();) {
        // Mostly short pieces, now and then a long one: cuts fall inside counts, bodies,
        // CR LF pairs and the kept first 1024 bytes alike.
        const size_t n = random() % 8 == 0 ? random() % 3000 : random() % 9;
        pieces.push_back(n);
        total += n;
    }
    same(whole, framed(stream, pieces), "cut at drawn points");

    const testutil::StreamTexts expected = testutil::expectedStreamTexts(stream);
    check(whole.texts == expected.texts, "texts as the model takes them");
    check(whole.cut == expected.cut, "cut frames as the model counts them");
    check(whole.broken == expected.broken, "broken as the model says");
    return 0;
}
