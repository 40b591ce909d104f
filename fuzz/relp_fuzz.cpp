// Feeds an arbitrary byte stream to a RELP session (framing and session rules) whole, a byte
// at a time and in pieces drawn from the input, with the messages marked safe in a drawn
// order between the pieces, and checks that:
// - every way takes the same messages and ends the same way, and gives the same answers once
//   every message is safe;
// - the frames taken are those the test kit's model of the framing (kit/oracle.h) reads, the
//   messages are the syslog frames among them, and a framing fault is the model's;
// - the answers are well-formed RELP, one per command taken, in the order the commands came;
// - the framer never holds more than one frame's DATA, and never more than the limit.
//   input: 4 bytes that seed the cuts and the order of marking, then the stream
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kit/oracle.h"
#include "kit/pieces.h"
#include "reception/RelpFrame.h"
#include "reception/RelpSession.h"

namespace {

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "relp_fuzz: %s\n", what);
    std::abort();
}

struct Owner : RelpSession::Owner {
    std::vector<testutil::RelpFrameSeen> messages;
    std::vector<uint32_t> waiting;
    void message(uint32_t txnr, const char* text, size_t length) override {
        messages.push_back({txnr, "syslog", std::string(text, length)});
        waiting.push_back(txnr);
    }
};

struct Outcome {
    std::vector<testutil::RelpFrameSeen> messages;
    std::string answers;
    RelpFault fault;
    bool over;
};

Outcome converse(const std::string& stream, const std::vector<size_t>& pieces, uint32_t seed,
                 size_t mostData) {
    RelpSession::Limits limits;
    limits.mostData = mostData;
    RelpSession session(limits);
    Owner owner;
    std::mt19937 random(seed);
    std::string answers;
    size_t at = 0;
    for (size_t i = 0; at < stream.size(); ++i) {
        const size_t n = i < pieces.size() ? pieces[i] : stream.size() - at;
        const bool more = session.feed(stream.data() + at, n, owner);
        at += n;
        // Some of the waiting messages become safe, in a drawn order, one by one or all up
        // to one of them.
        std::shuffle(owner.waiting.begin(), owner.waiting.end(), random);
        const size_t marked = owner.waiting.empty() ? 0 : random() % (owner.waiting.size() + 1);
        for (size_t m = 0; m < marked; ++m) {
            // Either may find the message answered already, marked through another.
            if (random() % 4 == 0) {
                session.markReadyThrough(owner.waiting[m]);
            } else {
                session.markReady(owner.waiting[m]);
            }
        }
        owner.waiting.erase(owner.waiting.begin(),
                            owner.waiting.begin() + static_cast<std::ptrdiff_t>(marked));
        session.drainAnswers(answers);
        check(session.unanswered() <= 16384, "unanswered within the bound");
        if (!more) break;
    }
    for (uint32_t txnr : owner.waiting) session.markReady(txnr);
    session.drainAnswers(answers);
    check(session.unanswered() == 0, "everything answered once every message is safe");
    return {owner.messages, answers, session.fault(), session.over()};
}

void same(const Outcome& a, const Outcome& b, const char* what) {
    check(a.messages == b.messages, what);
    check(a.answers == b.answers, what);
    check(a.fault == b.fault, what);
    check(a.over == b.over, what);
}

// The answers, read back: "rsp" frames with TXNR 1, 2, 3... (one per command taken), and
// after a refused open the hint "0 serverclose 0". Returns the number of answers.
size_t readAnswers(const Outcome& o) {
    struct Answers : RelpFramer::Sink {
        std::vector<testutil::RelpFrameSeen> frames;
        bool frame(const RelpFrame& f) override {
            frames.push_back({f.txnr, std::string(f.command), std::string(f.data, f.length)});
            return true;
        }
    } read;
    RelpFramer framer;
    check(framer.feed(o.answers.data(), o.answers.size(), read) && !framer.inFrame(),
          "answers are RELP frames");
    size_t answers = 0;
    for (const auto& f : read.frames) {
        if (f.command == "serverclose") {
            check(f.txnr == 0 && f.data.empty() && &f == &read.frames.back() && o.over,
                  "the hint comes last and ends the session");
            check(answers == 1 && read.frames[0].data.compare(0, 4, "500 ") == 0,
                  "the hint follows a refused open");
            continue;
        }
        check(f.command == "rsp", "answers are rsp");
        check(f.txnr == ++answers, "answers in the order of the commands");
        check(f.data.compare(0, 6, "200 OK") == 0 || f.data.compare(0, 4, "500 ") == 0,
              "an answer is 200 or 500");
    }
    return answers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t seed;
    std::memcpy(&seed, data, 4);
    const std::string stream(reinterpret_cast<const char*>(data) + 4, size - 4);
    // Now and then a small limit, so that inputs reach it.
    const size_t mostData = seed % 4 == 0 ? 40 : RelpFramer::kDefaultMostData;

    const Outcome whole = converse(stream, {}, seed, mostData);
    same(whole, converse(stream, std::vector<size_t>(stream.size(), 1), seed + 1, mostData),
         "a byte at a time");
    same(whole, converse(stream, testutil::randomPieces(stream.size(), seed), seed + 2, mostData),
         "cut at drawn points");

    // The model's frames: those taken are the first `answers` of them (each command taken is
    // answered once), the messages are the syslog frames among those.
    const testutil::RelpFramesSeen model = testutil::expectedRelpFrames(stream, mostData);
    const size_t answers = readAnswers(whole);
    check(answers <= model.frames.size(), "no more commands taken than the model reads");
    std::vector<testutil::RelpFrameSeen> messages;
    for (size_t i = 0; i < answers; ++i) {
        if (model.frames[i].command == "syslog") messages.push_back(model.frames[i]);
    }
    check(whole.messages == messages, "messages are the syslog frames taken");
    const bool framingFault =
        whole.fault != RelpFault::kNone && whole.fault < RelpFault::kNotOpened;
    if (framingFault || (whole.fault == RelpFault::kNone && !whole.over)) {
        check(answers == model.frames.size(), "every frame the model reads is taken");
        check(whole.fault == model.fault, "the fault is the model's");
    }

    // The framer alone holds no more than one frame's DATA, cut anywhere.
    struct Nothing : RelpFramer::Sink {
        bool frame(const RelpFrame&) override { return true; }
    } nothing;
    RelpFramer framer(mostData);
    size_t at = 0;
    for (size_t n : testutil::randomPieces(stream.size(), seed ^ 0x5a5a5a5au)) {
        framer.feed(stream.data() + at, n, nothing);
        at += n;
        check(framer.heldBytes() <= std::max<size_t>(mostData, 64), "memory within the limit");
    }
    return 0;
}
