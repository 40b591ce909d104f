// Two things a restart must never do with a connection's carried state. A record from the
// store may hold any bytes: decoding them never fails badly, and what it accepts encodes back
// to the very same bytes, every framing in it one a framer restores. And a connection cut
// anywhere goes on as if nothing had happened: a framer fed the bytes before the cut, saved,
// carried through a record and restored gives, with the bytes after it, what one framer fed
// the whole stream gives.
//   input: 4 bytes that seed the cut, then the stream (the whole input is also tried as a
//   record)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "reception/ConnectionCarry.h"
#include "reception/Framing.h"

namespace {

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "carry_fuzz: %s\n", what);
    std::abort();
}

struct Collected : Framer::Sink {
    std::vector<std::string> texts;
    size_t cut = 0;
    void message(const char* text, size_t length) override { texts.emplace_back(text, length); }
    void frameCut() override { ++cut; }
};

void asRecord(const std::string& bytes) {
    std::vector<CarriedConnection> read;
    uint32_t version = 0;
    std::string problem;
    if (carry::decode(bytes, read, version, problem) != carry::Decoded::Ok) {
        check(read.empty(), "nothing read from a record refused");
        return;
    }
    check(carry::encode(read) == bytes, "a record read encodes back to its bytes");
    for (const CarriedConnection& c : read) {
        Framer framer;
        check(framer.restore(c.framing), "every framing read restores");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    asRecord(input);
    if (size < 4) return 0;
    uint32_t seed;
    std::memcpy(&seed, data, 4);
    const std::string stream = input.substr(4);
    const size_t cut = stream.empty() ? 0 : seed % (stream.size() + 1);

    Collected whole;
    Framer one;
    one.feed(stream.data(), stream.size(), whole);
    one.finish(whole);

    Collected carried;
    Framer before;
    before.feed(stream.data(), cut, carried);
    if (before.broken()) return 0;  // closed, never carried
    CarriedConnection c;
    c.name = "tcp-carry-1-0";
    c.idleMs = seed;
    c.framing = before.save();
    std::vector<CarriedConnection> read;
    uint32_t version = 0;
    std::string problem;
    check(carry::decode(carry::encode({c}), read, version, problem) == carry::Decoded::Ok &&
              read.size() == 1,
          "a saved framer's record reads back");
    Framer after;
    check(after.restore(read[0].framing), "a saved framer restores");
    after.feed(stream.data() + cut, stream.size() - cut, carried);
    after.finish(carried);
    check(carried.texts == whole.texts, "the same messages across the cut");
    check(carried.cut == whole.cut, "the same frames cut across the cut");
    return 0;
}
