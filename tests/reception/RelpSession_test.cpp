// The RELP session's rules: open first with its offers, TXNRs in order (and round the wrap),
// answers in the order the commands came whatever order the messages become safe in,
// close, and the faults that end a session. Streams are fed whole, a byte at a time and in
// drawn pieces, with one outcome.
#include "reception/RelpSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/pieces.h"
#include "kit/relp.h"

namespace {

using testutil::relpFrame;

// An open with TXNR 1 whose DATALEN 30 counts "relp_version=0" (14), its newline (1) and
// "commands=syslog" (15); the last newline is the frame's trailer, outside the count.
const std::string kOpen = "1 open 30 relp_version=0\ncommands=syslog\n";
// The answer to kOpen: DATALEN 61 is "200 OK" and three offer lines, 6+1+14+1+23+1+15, with the
// trailer after it.
const std::string kOpened =
    "1 rsp 61 200 OK\nrelp_version=0\nrelp_software=brindleaf\ncommands=syslog\n";

// An owner that records each message as "txnr text". With readyAtOnce set, it marks each message
// ready inside the callback itself, so run() can drain every answer without a separate marking
// step.
struct Messages : RelpSession::Owner {
    std::vector<std::string> texts;  // "txnr text"
    RelpSession* readyAtOnce = nullptr;
    void message(uint32_t txnr, const char* text, size_t length) override {
        texts.push_back(std::to_string(txnr) + " " + std::string(text, length));
        if (readyAtOnce) {
            // Inside the callback the TXNR is a syslog command still waiting, so marking it must
            // succeed.
            EXPECT_TRUE(readyAtOnce->markReady(txnr));
        }
    }
};

// Everything one run lets a test see, so runs that feed the same stream in different pieces can be
// compared as a whole.
struct Outcome {
    std::vector<std::string> messages;
    std::string answers;  // drained after every message was marked ready
    RelpFault fault;
    bool over;
    bool operator==(const Outcome& o) const {
        return messages == o.messages && answers == o.answers && fault == o.fault && over == o.over;
    }
};

// Feeds the stream in the sizes given by `pieces`, and then whatever is left in one feed. For
// example, 10 bytes with pieces {3, 3} are fed as 3, 3 and 4. Answers are drained after every
// feed.
Outcome run(const std::string& stream, const std::vector<size_t>& pieces,
            const RelpSession::Limits& limits) {
    RelpSession session(limits);
    Messages owner;
    owner.readyAtOnce = &session;
    std::string answers;
    size_t at = 0;
    for (size_t i = 0; at < stream.size(); ++i) {
        // Once the pieces run out, the rest of the stream goes in a single feed.
        const size_t n = i < pieces.size() ? pieces[i] : stream.size() - at;
        const bool more = session.feed(stream.data() + at, n, owner);
        session.drainAnswers(answers);
        at += n;
        // The break comes after the drain, so answers made by the last feed are kept. Bytes after
        // a close or a fault are never fed, as a server would stop reading there.
        if (!more) break;
    }
    return {owner.texts, answers, session.fault(), session.over()};
}

// Runs the stream whole, a byte at a time, and in three seeded random splits. All of these must
// give the same Outcome as the whole run, which is what the function returns.
Outcome runEveryWay(const std::string& stream, const RelpSession::Limits& limits = {}) {
    const Outcome whole = run(stream, {}, limits);
    EXPECT_EQ(run(stream, std::vector<size_t>(stream.size(), 1), limits), whole)
        << "a byte at a time";
    for (uint32_t seed : {1u, 2u, 3u})
        EXPECT_EQ(run(stream, testutil::randomPieces(stream.size(), seed), limits), whole)
            << "pieces of seed " << seed;
    return whole;
}

using Texts = std::vector<std::string>;

// Lines may come in any order and blank lines are skipped. A version list is accepted when it
// names version 0 or 1. Values must match exactly, so "00", " 0" and "SYSLOG" fail. A key given
// twice is refused.
TEST(RelpOffers, WhatOpenIsAnswered) {
    struct Case {
        std::string offers;
        RelpOpen open;
    } cases[] = {
        // The common client's offers, byte for byte.
        {"relp_version=0\nrelp_software=librelp,1.11.0,http://librelp.adiscon.com\n"
         "commands=syslog",
         RelpOpen::kVersion0},
        {"commands=syslog\nrelp_version=1\n", RelpOpen::kVersion1},
        {"relp_version=2,1\ncommands=rsp,syslog", RelpOpen::kVersion1},
        {"relp_version=0,1\ncommands=syslog", RelpOpen::kVersion0},
        {"\n\nrelp_version=0\n\ncommands=syslog\n\n", RelpOpen::kVersion0},
        {"", RelpOpen::kNoVersion},
        {"commands=syslog", RelpOpen::kNoVersion},
        {"relp_versionx=0\ncommands=syslog", RelpOpen::kNoVersion},
        {"relp_version\ncommands=syslog", RelpOpen::kUnsupportedVersion},
        {"relp_version=2\ncommands=syslog", RelpOpen::kUnsupportedVersion},
        {"relp_version=00\ncommands=syslog", RelpOpen::kUnsupportedVersion},
        {"relp_version= 0\ncommands=syslog", RelpOpen::kUnsupportedVersion},
        {"relp_version=0\nrelp_version=7\ncommands=syslog", RelpOpen::kUnsupportedVersion},
        {"relp_version=0", RelpOpen::kNoSyslog},
        {"relp_version=0\ncommands=", RelpOpen::kNoSyslog},
        {"relp_version=0\ncommands=syslogx,rsp", RelpOpen::kNoSyslog},
        {"relp_version=0\ncommands=SYSLOG", RelpOpen::kNoSyslog},
        {"relp_version=0\ncommands=syslog\ncommands=rsp", RelpOpen::kNoSyslog},
    };
    for (const Case& c : cases) {
        // The offers are streamed with a failure, so a failing case can be told from the others.
        EXPECT_EQ(readRelpOffers(c.offers.data(), c.offers.size()), c.open) << c.offers;
    }
}

TEST(RelpSession, ASessionOfTheCommonClient) {
    // Its open, two messages and close, byte for byte as it sent them.
    const std::string stream =
        "1 open 86 relp_version=0\nrelp_software=librelp,1.11.0,http://librelp.adiscon.com\n"
        "commands=syslog\n" +
        relpFrame(2, "syslog", "<13>2026-12-13T19:20:28.974618+00:00 vm root first message") +
        relpFrame(3, "syslog", "<13>2026-12-13T19:20:28+00:00 vm root: second message") +
        "4 close 0\n";
    // runEveryWay marks each message ready as it arrives, so every command here is answered.
    const Outcome o = runEveryWay(stream);
    EXPECT_EQ(o.messages, (Texts{"2 <13>2026-12-13T19:20:28.974618+00:00 vm root first message",
                                 "3 <13>2026-12-13T19:20:28+00:00 vm root: second message"}));
    // The close gets its own 200 OK, after the answers to the messages before it.
    EXPECT_EQ(o.answers, kOpened + "2 rsp 6 200 OK\n3 rsp 6 200 OK\n4 rsp 6 200 OK\n");
    EXPECT_EQ(o.fault, RelpFault::kNone);
    EXPECT_TRUE(o.over);
}

// No readyAtOnce here: a message stays unanswered until the test marks it.
TEST(RelpSession, AnswersLeaveInTheOrderOfTheCommands) {
    RelpSession session;
    Messages owner;
    const std::string stream = kOpen + relpFrame(2, "syslog", "a") + relpFrame(3, "syslog", "b") +
                               "4 starttls 0\n" + relpFrame(5, "syslog", "c") +
                               relpFrame(6, "syslog", "") + "7 close 0\n";
    // feed returns false once it reads the close, even though answers are still pending.
    EXPECT_FALSE(session.feed(stream.data(), stream.size(), owner));  // close: no more input
    EXPECT_EQ(owner.texts, (Texts{"2 a", "3 b", "5 c", "6 "}));
    // Commands 1 to 7 all count, the open included, because nothing has been drained yet.
    EXPECT_EQ(session.unanswered(), 7u);

    std::string out;
    session.drainAnswers(out);
    // The open's answer does not wait for any message.
    EXPECT_EQ(out, kOpened);  // the messages are not safe yet

    // Safe out of order: nothing goes past the first message not yet safe.
    out.clear();
    EXPECT_TRUE(session.markReady(3));
    EXPECT_TRUE(session.markReady(6));
    session.drainAnswers(out);
    // TXNRs 3 and 6 are safe, but 2 is not, and it holds both of them back.
    EXPECT_EQ(out, "");
    EXPECT_TRUE(session.markReady(2));
    session.drainAnswers(out);
    // The unknown starttls gets its 500 in its own turn. The drain stops at 5, which is not yet
    // safe, so 6 and the close wait behind it.
    EXPECT_EQ(out, "2 rsp 6 200 OK\n3 rsp 6 200 OK\n4 rsp 19 500 unknown command\n");
    // The session is not over until the close's answer has gone out.
    EXPECT_FALSE(session.over());

    // Only a syslog command still waiting can be marked: not one answered, not an unknown
    // command, not close, not one to come, not TXNR 0.
    for (uint32_t txnr : {2u, 4u, 6u, 7u, 8u, 0u, 1000000000u}) {
        // 1000000000 is past the nine-digit range of a TXNR.
        EXPECT_FALSE(session.markReady(txnr)) << txnr;
    }
    out.clear();
    EXPECT_TRUE(session.markReady(5));
    session.drainAnswers(out);
    // Once 5 is safe, 6 and the close follow, and only then is the session over.
    EXPECT_EQ(out, "5 rsp 6 200 OK\n6 rsp 6 200 OK\n7 rsp 6 200 OK\n");
    EXPECT_TRUE(session.over());
    EXPECT_EQ(session.unanswered(), 0u);
    EXPECT_EQ(session.fault(), RelpFault::kNone);
}

// markReadyThrough marks every waiting syslog command up to and including the given TXNR. It fails
// for a TXNR that has not been read or that is already answered.
TEST(RelpSession, MarkedReadyThroughATxnr) {
    RelpSession session;
    Messages owner;
    const std::string stream = kOpen + relpFrame(2, "syslog", "a") + relpFrame(3, "syslog", "b") +
                               relpFrame(4, "syslog", "c");
    EXPECT_TRUE(session.feed(stream.data(), stream.size(), owner));
    EXPECT_FALSE(session.markReadyThrough(5));  // not read yet
    EXPECT_TRUE(session.markReadyThrough(3));
    std::string out;
    session.drainAnswers(out);
    EXPECT_EQ(out, kOpened + "2 rsp 6 200 OK\n3 rsp 6 200 OK\n");
    EXPECT_FALSE(session.markReadyThrough(3));  // answered
    // Only TXNR 4 is left.
    EXPECT_EQ(session.unanswered(), 1u);
}

TEST(RelpSession, TxnrWrapsAfterNineNines) {
    // firstTxnr starts the session just below 999999999, the highest TXNR, after which numbering
    // goes on at 1.
    RelpSession::Limits limits;
    limits.firstTxnr = 999999998;
    RelpSession session(limits);
    Messages owner;
    const std::string stream = "999999998 open 30 relp_version=0\ncommands=syslog\n" +
                               relpFrame(999999999, "syslog", "a") + relpFrame(1, "syslog", "b") +
                               relpFrame(2, "syslog", "c");
    EXPECT_TRUE(session.feed(stream.data(), stream.size(), owner));
    EXPECT_EQ(owner.texts, (Texts{"999999999 a", "1 b", "2 c"}));
    // Marked across the wrap, out of order.
    EXPECT_TRUE(session.markReady(2));
    EXPECT_TRUE(session.markReady(1));
    std::string out;
    session.drainAnswers(out);
    // Only the open is answered, since 999999999 is not yet safe and holds 1 and 2 back. The first
    // ten characters show the TXNR.
    EXPECT_EQ(out.substr(0, 10), "999999998 ");
    out.clear();
    // Marking through 999999999 releases it, and the already-safe 1 and 2 after the wrap go with
    // it.
    EXPECT_TRUE(session.markReadyThrough(999999999));
    session.drainAnswers(out);
    EXPECT_EQ(out, "999999999 rsp 6 200 OK\n1 rsp 6 200 OK\n2 rsp 6 200 OK\n");

    // After the wrap 0 is never due.
    RelpSession again(limits);
    const std::string zero = "999999998 open 30 relp_version=0\ncommands=syslog\n" +
                             relpFrame(999999999, "syslog", "a") + relpFrame(0, "syslog", "b");
    // After 999999999 the next TXNR is 1, so 0 is out of order.
    EXPECT_FALSE(again.feed(zero.data(), zero.size(), owner));
    EXPECT_EQ(again.fault(), RelpFault::kTxnrOrder);
}

// A refused open gets a 500 with the reason, then a serverclose with TXNR 0. Nothing after it is
// passed on, yet the fault stays kNone. For example, 28 is "500 " (4) plus "relp_version not
// offered" (24).
TEST(RelpSession, RefusedOpenIsAnsweredThenClosed) {
    struct Case {
        std::string offers;
        std::string answer;
    } cases[] = {
        {"relp_software=x", "1 rsp 28 500 relp_version not offered\n"},
        {"relp_version=3\ncommands=syslog",
         "1 rsp 43 500 relp_version not supported: 0 and 1 are\n"},
        {"relp_version=0\ncommands=rsp", "1 rsp 30 500 command syslog not offered\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offers);
        // What the client sends after the refusal is not read.
        const std::string stream = "1 open " + std::to_string(c.offers.size()) + " " + c.offers +
                                   "\n" + relpFrame(2, "syslog", "a") + "3 close 0\n";
        const Outcome o = runEveryWay(stream);
        EXPECT_EQ(o.answers, c.answer + "0 serverclose 0\n");
        EXPECT_TRUE(o.messages.empty());
        EXPECT_EQ(o.fault, RelpFault::kNone);
        EXPECT_TRUE(o.over);
    }
    // A client offering version 1 is answered in version 1.
    const std::string v1 = "1 open 30 relp_version=1\ncommands=syslog\n";
    EXPECT_EQ(runEveryWay(v1).answers,
              "1 rsp 61 200 OK\nrelp_version=1\nrelp_software=brindleaf\ncommands=syslog\n");
}

// starttls, a second open and the uppercase SYSLOG each get a 500, but the session goes on to the
// message and close after them.
TEST(RelpSession, OtherCommandsAreRefusedAndTheSessionGoesOn) {
    const std::string stream = kOpen + "2 starttls 0\n3 open 14 relp_version=0\n" +
                               "4 SYSLOG 1 x\n" + relpFrame(5, "syslog", "kept") + "6 close 0\n";
    const Outcome o = runEveryWay(stream);
    EXPECT_EQ(o.messages, Texts{"5 kept"});
    EXPECT_EQ(o.answers, kOpened +
                             "2 rsp 19 500 unknown command\n"
                             "3 rsp 24 500 session already open\n"
                             "4 rsp 19 500 unknown command\n"
                             "5 rsp 6 200 OK\n6 rsp 6 200 OK\n");
    EXPECT_TRUE(o.over);
}

// In each case, messages before the fault are kept. The session is never over, because no close
// was answered.
TEST(RelpSession, FaultsEndTheSession) {
    const std::string kept = kOpen + relpFrame(2, "syslog", "kept");
    struct Case {
        const char* what;
        std::string stream;
        Texts messages;
        RelpFault fault;
    } cases[] = {
        {"a message before open", relpFrame(1, "syslog", "a") + kOpen, {}, RelpFault::kNotOpened},
        {"close before open", "1 close 0\n", {}, RelpFault::kNotOpened},
        {"open with TXNR 2",
         "2 open 30 relp_version=0\ncommands=syslog\n",
         {},
         RelpFault::kTxnrOrder},
        {"open with TXNR 0",
         "0 open 30 relp_version=0\ncommands=syslog\n",
         {},
         RelpFault::kTxnrOrder},
        {"a TXNR skipped", kept + relpFrame(4, "syslog", "b"), {"2 kept"}, RelpFault::kTxnrOrder},
        {"a TXNR repeated", kept + relpFrame(2, "syslog", "b"), {"2 kept"}, RelpFault::kTxnrOrder},
        {"a TXNR with leading zeros is its number",
         kept + relpFrame(3, "syslog", "b").insert(0, "00") + relpFrame(5, "syslog", "c"),
         {"2 kept", "3 b"},
         RelpFault::kTxnrOrder},
        {"a framing fault",
         kept + "3 syslog 1 xy\n" + relpFrame(4, "syslog", "c"),
         {"2 kept"},
         RelpFault::kNoTrailer},
        {"DATALEN over the limit", kept + "3 syslog 131073 ", {"2 kept"}, RelpFault::kDataTooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = runEveryWay(c.stream);
        EXPECT_EQ(o.messages, c.messages);
        EXPECT_EQ(o.fault, c.fault);
        EXPECT_FALSE(o.over);
    }
}

TEST(RelpSession, UnansweredCommandsAreBounded) {
    RelpSession::Limits limits;
    // The limit counts the open, whose answer is ready but not drained: open plus 2, 3 and 4 make
    // four, so 5 is one too many.
    limits.mostUnanswered = 4;
    RelpSession session(limits);
    Messages owner;
    // Open and three messages unanswered: the fourth message is one too many.
    const std::string stream = kOpen + relpFrame(2, "syslog", "a") + relpFrame(3, "syslog", "b") +
                               relpFrame(4, "syslog", "c") + relpFrame(5, "syslog", "d");
    EXPECT_FALSE(session.feed(stream.data(), stream.size(), owner));
    EXPECT_EQ(session.fault(), RelpFault::kTooManyUnanswered);
    EXPECT_EQ(owner.texts, (Texts{"2 a", "3 b", "4 c"}));
    // A broken session still gives the answers already ready.
    EXPECT_TRUE(session.markReady(2));
    std::string out;
    session.drainAnswers(out);
    EXPECT_EQ(out, kOpened + "2 rsp 6 200 OK\n");

    // Drained as they come, the same bound holds a long session.
    RelpSession flowing(limits);
    Messages flowingOwner;
    flowingOwner.readyAtOnce = &flowing;
    std::string many = kOpen;
    for (uint32_t txnr = 2; txnr < 2000; ++txnr) many += relpFrame(txnr, "syslog", "m");
    for (size_t at = 0; at < many.size(); at += 30) {
        ASSERT_TRUE(
            flowing.feed(many.data() + at, std::min<size_t>(30, many.size() - at), flowingOwner));
        flowing.drainAnswers(out);
    }
    // The 1998 messages are TXNRs 2 through 1999.
    EXPECT_EQ(flowingOwner.texts.size(), 1998u);
    EXPECT_EQ(flowing.unanswered(), 0u);
    EXPECT_EQ(flowing.fault(), RelpFault::kNone);
}

}  // namespace
