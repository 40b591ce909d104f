#include "app/brindleaf.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/platform.h"
#include "files/LogRotator.h"
#include "kit/clock.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/oracle.h"
#include "kit/scoped.h"
#include "kit/server.h"
#include "reception/PracticalSocket.h"

using testutil::readFile;

namespace {

// ---- Command line -----------------------------------------------------------------------

struct Parsed {
    ArgumentOutcome outcome;
    StartupValues values;
    std::string out, err;
};

Parsed parse(std::vector<const char*> args) {
    args.insert(args.begin(), "brindleaf");
    Parsed p;
    std::ostringstream out, err;
    p.outcome = parseArguments(static_cast<int>(args.size()), args.data(), p.values, out, err);
    p.out = out.str();
    p.err = err.str();
    return p;
}

TEST(Arguments, ValuesAndFlags) {
    Parsed d = parse({});
    EXPECT_EQ(d.outcome, ArgumentOutcome::Run);
    EXPECT_FALSE(d.values.output);
    EXPECT_FALSE(d.values.raw);
    EXPECT_EQ(d.values.logfilesize, 10485760);
    EXPECT_EQ(d.values.outputdir, ".");
    EXPECT_EQ(d.values.echoServPort, 514);

    Parsed p = parse({"-o", "-r", "-fs", "1", "-od", "logs/", "-p", "1514", "-O", "stray"});
    EXPECT_EQ(p.outcome, ArgumentOutcome::Run);
    EXPECT_TRUE(p.values.output);
    EXPECT_TRUE(p.values.raw);
    EXPECT_EQ(p.values.logfilesize, 1024);
    EXPECT_EQ(p.values.outputdir, "logs/");
    EXPECT_EQ(p.values.echoServPort, 1514);
    EXPECT_EQ(p.out + p.err, "");

    // Later values replace earlier ones; a value is taken whatever it looks like.
    Parsed later = parse({"-p", "1", "-p", "2", "-od", "-o"});
    EXPECT_EQ(later.values.echoServPort, 2);
    EXPECT_EQ(later.values.outputdir, "-o");
    EXPECT_FALSE(later.values.output);
}

// A port is a whole number from 1 to 65535: 0 would bind a port the kernel picks, 70000 would
// wrap to 4464. Anything else is refused like a bad -fs.
TEST(Arguments, PortsAreWholeNumbersFrom1To65535) {
    struct Case {
        const char* text;
        unsigned short port;  // 0: refused
    } cases[] = {{"1", 1},      {"514", 514}, {"65535", 65535}, {" +99", 99},
                 {"0", 0},      {"65536", 0}, {"70000", 0},     {"abc", 0},
                 {"514abc", 0}, {"-1", 0},    {"", 0},          {"99999999999999999999", 0}};
    for (const Case& c : cases) {
        Parsed p = parse({"-p", c.text});
        if (c.port) {
            EXPECT_EQ(p.outcome, ArgumentOutcome::Run) << c.text;
            EXPECT_EQ(p.values.echoServPort, c.port) << c.text;
        } else {
            EXPECT_EQ(p.outcome, ArgumentOutcome::Error) << c.text;
            EXPECT_EQ(p.err,
                      std::string("brindleaf: -p takes a port number from 1 to 65535, not \"") +
                          c.text + "\"\n");
        }
    }
}

TEST(Arguments, AnEmptyOutputDirectoryIsRefused) {
    Parsed p = parse({"-od", ""});
    EXPECT_EQ(p.outcome, ArgumentOutcome::Error);
    EXPECT_EQ(p.err, "brindleaf: -od takes a directory, not an empty text\n");
}

TEST(Arguments, CutSizes) {
    struct Case {
        const char* text;
        int bytes;  // 0: refused
    } cases[] = {{"1", 1024},       {" +7", 7 * 1024}, {"2097151", 2097151 * 1024},
                 {"0", 0},          {"-1", 0},         {"abc", 0},
                 {"5abc", 0},       {"", 0},           {"2097152", 0},
                 {"4294967297", 0}, {"-o", 0},         {"-?", 0},
                 {"++1", 0}};
    for (const Case& c : cases) {
        Parsed p = parse({"-fs", c.text});
        if (c.bytes) {
            EXPECT_EQ(p.outcome, ArgumentOutcome::Run) << c.text;
            EXPECT_EQ(p.values.logfilesize, c.bytes) << c.text;
        } else {
            EXPECT_EQ(p.outcome, ArgumentOutcome::Error) << c.text;
            EXPECT_NE(p.err.find("-fs"), std::string::npos) << c.text;
            EXPECT_EQ(p.out, "") << c.text;
        }
    }
}

TEST(Arguments, AValueOptionWithoutItsValueIsRefused) {
    for (const char* option : {"-fs", "-od", "-p"}) {
        Parsed p = parse({"-o", option});
        EXPECT_EQ(p.outcome, ArgumentOutcome::Error) << option;
        EXPECT_EQ(p.err, std::string("brindleaf: option ") + option + " needs a value\n");
    }
}

TEST(Arguments, HelpEndsTheWalk) {
    const std::string help = testutil::expectedHelpText("brindleaf");
    for (auto args : {std::vector<const char*>{"-?"}, {"-o", "-?"}, {"-?", "-o"}, {"-?", "-fs"}}) {
        Parsed p = parse(args);
        EXPECT_EQ(p.outcome, ArgumentOutcome::Help);
        EXPECT_EQ(p.out, help);
    }
}

// ---- Receiver ---------------------------------------------------------------------------

TEST(TrimLineEnd, DropsOneTrailingLineEnd) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"abc\n", "abc"},   {"abc\r\n", "abc"}, {"abc\n\n", "abc\n"},
                 {"abc\r", "abc\r"}, {"\n", ""},         {"\r\n", ""},
                 {"", ""},           {"a\nb", "a\nb"}};
    for (const Case& c : cases) {
        std::string in = c.in;
        EXPECT_EQ(in.substr(0, trimLineEnd(in.data(), in.size())), c.out) << c.in;
    }
}

int gLoad = 0;
int fakeLoad() {
    return gLoad;
}

TEST(MemoryGuard, PausesFromNinetyPercentAndSaysSoAtMostOnceASecond) {
    testutil::ScopedHooks hooks;
    hooks->memoryLoad = fakeLoad;
    FILE* out = tmpfile();
    Reporter reporter(out, stderr);
    ReceiverCounters counters;
    MemoryGuard guard(reporter, &counters);
    gLoad = 89;
    EXPECT_FALSE(guard.mustPause(0));
    gLoad = 90;
    EXPECT_FALSE(guard.mustPause(50));  // the reading of 0 ms still holds
    EXPECT_TRUE(guard.mustPause(100));
    EXPECT_TRUE(guard.mustPause(110));  // while dropping every test reads afresh
    EXPECT_TRUE(guard.mustPause(900));
    EXPECT_TRUE(guard.mustPause(1100));  // a second after the first report
    gLoad = 89;
    EXPECT_FALSE(guard.mustPause(1110));
    gLoad = 100;
    EXPECT_TRUE(guard.mustPause(1300));  // a new state begins: reported at once
    // Two pauses; the first lasted from 100 to 1110 ms, the second has only begun.
    EXPECT_EQ(counters.memoryPauses.get(), 2u);
    EXPECT_EQ(counters.memoryPauseMs.get(), 1010u);
    EXPECT_TRUE(guard.mustPause(1450));
    EXPECT_EQ(counters.memoryPauseMs.get(), 1160u) << "a pause in progress counts as it goes";

    std::fflush(out);
    rewind(out);
    char buf[256] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, out);
    std::fclose(out);
    EXPECT_EQ(std::string(buf, n), "dropping messages\ndropping messages\ndropping messages\n");
}

// Runs the receiver thread on a port; stop() ends it and returns what it queued.
class ReceiverRun {
  public:
    explicit ReceiverRun(unsigned short port) : receiver_(list_, port, Reporter::standard()) {
        pthread_create(&thread_, nullptr, receiver, &receiver_);
        for (int i = 0; i < 500 && !receiver_.ready() && !list_.finished(); ++i) {
            platform::sleepMs(10);
        }
    }
    ~ReceiverRun() {
        if (!joined_) stop();
    }
    std::vector<message> stop() {
        receiver_.stop();
        pthread_join(thread_, nullptr);
        joined_ = true;
        MessageBatch batch;
        list_.takeAll(batch);
        return batch.toMessages();
    }
    const Receiver& receiverOfDatagrams() const { return receiver_; }
    bool done() const { return list_.finished(); }

  private:
    IncomingList list_;
    Receiver receiver_;
    pthread_t thread_;
    bool joined_ = false;
};

TEST(Receiver, QueuesEachDatagramWithItsSenderInOrder) {
    const unsigned short port = testutil::pickUdpPort(1);
    ReceiverRun run(port);
    ASSERT_TRUE(run.receiverOfDatagrams().ready());
    UDPSocket a("127.0.0.2", 0), b("127.0.0.3", 0);
    const std::string k1024(1024, 'k');
    const std::string k1025 = std::string(1024, 'm') + "Z";
    struct Sent {
        UDPSocket* from;
        std::string bytes;
        std::string text;
    } sent[] = {
        {&a, "<13>first", "<13>first"},
        {&b, "from b", "from b"},
        {&a, k1024, k1024},
        {&a, k1025, std::string(1024, 'm')},
        {&b, std::string("abc\0def", 7), "abc"},
        {&b, std::string("\0xyz", 4), ""},
        {&a, "", ""},
        {&a, "line end\n", "line end"},
        {&a, "crlf\r\n", "crlf"},
        {&a, "\n", ""},
        {&b, "last", "last"},
    };
    for (const Sent& s : sent) {
        s.from->sendTo(s.bytes.data(), static_cast<int>(s.bytes.size()), "127.0.0.1", port);
    }
    platform::sleepMs(100);
    std::vector<message> got = run.stop();
    ASSERT_EQ(got.size(), std::size(sent));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].sourceaddress, sent[i].from == &a ? "127.0.0.2" : "127.0.0.3") << i;
        EXPECT_EQ(got[i].m_message, sent[i].text) << i;
    }
    // Three gave no text; only the one over 1024 bytes was cut (1024 exactly is whole).
    const ReceiverCounters& counted = run.receiverOfDatagrams().counters();
    EXPECT_EQ(counted.datagrams.get(), std::size(sent));
    EXPECT_EQ(counted.empty.get(), 3u);
    EXPECT_EQ(counted.truncated.get(), 1u);
    EXPECT_EQ(run.receiverOfDatagrams().socketDrops(), 0u);
}

TEST(Receiver, APortInUseEndsWithTheSocketLayersText) {
    const unsigned short port = testutil::pickUdpPort(2);
    UDPSocket holder(port);
    testutil::StderrCapture err;
    ReceiverRun run(port);
    run.stop();
    EXPECT_EQ(err.take(), std::string("brindleaf: Set of local port failed (bind()): ") +
                              std::strerror(EADDRINUSE) + "\n");
    EXPECT_TRUE(run.receiverOfDatagrams().failed());
    EXPECT_TRUE(run.done());
}

// ---- Dispatcher -------------------------------------------------------------------------

uint32_t ip(const char* text) {
    struct in_addr a {};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

class DispatcherTest : public testutil::TempDirTest {
  protected:
    DispatcherTest() {
        s.outputdir = dir.path() + "/logs";
        s.logfilesize = 1 << 20;
        s.clock = &clock;
    }
    ~DispatcherTest() override {
        if (echo) std::fclose(echo);
    }
    std::string echoed() {
        std::fflush(echo);
        rewind(echo);
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, echo)) > 0) text.append(buf, n);
        return text;
    }
    std::string logOf(const std::string& group, const char* date) {
        return readFile(s.outputdir + "/" + group + "/log" + date + ".0.csv");
    }
    void send(Dispatcher& d, const char* from, const std::string& text) {
        d.dispatch(clock.now(), ip(from), text.data(), text.size());
    }
    settings s;  // its clock: `clock`
    FILE* echo = tmpfile();
    Reporter toEcho{echo, stderr};  // echo lines (and trace lines) into `echo`
    testutil::FakeClock clock{testutil::localTimeOf(2008, 12, 9, 18, 27, 5)};
};

TEST_F(DispatcherTest, EchoesWithOutputOnAndOnlyThen) {
    s.output = true;
    s.reporter = &toEcho;
    Dispatcher d(s);
    send(d, "10.0.0.7", "hello");
    send(d, "10.0.0.7", "two\nlines");
    EXPECT_EQ(
        echoed(),
        "[09-12-2008;18:27] - [10.0.0.7] hello\n[09-12-2008;18:27] - [10.0.0.7] two#012lines\n");

    settings quiet = s;
    quiet.output = false;
    FILE* none = tmpfile();
    Reporter toNone(none, stderr);
    quiet.reporter = &toNone;
    Dispatcher q(quiet);
    send(q, "10.0.0.7", "hello");
    EXPECT_EQ(std::ftell(none), 0);
    std::fclose(none);
}

TEST_F(DispatcherTest, GroupsShareARotatorAndEachLineKeepsItsSender) {
    s.mymap["192.168.0.5"] = "routers";
    s.mymap["192.168.0.6"] = "routers";
    s.mymap["192.168.0.9"] = "10.0.0.7";  // a group named like an unmapped sender
    {
        Dispatcher d(s);
        send(d, "192.168.0.5", "a");
        send(d, "192.168.0.6", "b");
        send(d, "10.0.0.7", "c");
        send(d, "192.168.0.9", "d");
        send(d, "10.0.0.8", "");  // empty: nothing at all
        EXPECT_EQ(d.rotatorCount(), 2u);
        testutil::StdoutCapture out;
        EXPECT_EQ(d.flushAll(0), 0u);
    }
    EXPECT_EQ(logOf("routers", "09122008"),
              "09-12-2008;18:27;192.168.0.5;a\r\n09-12-2008;18:27;192.168.0.6;b\r\n");
    EXPECT_EQ(logOf("10.0.0.7", "09122008"),
              "09-12-2008;18:27;10.0.0.7;c\r\n09-12-2008;18:27;192.168.0.9;d\r\n");
    EXPECT_EQ(testutil::listNames(s.outputdir), (std::vector<std::string>{"10.0.0.7", "routers"}));
}

TEST_F(DispatcherTest, AMessageRunsTheDuePassesInOrderOfCreationBeforeItsEntry) {
    Dispatcher d(s);
    testutil::StdoutCapture out;
    send(d, "10.0.0.1", "first");  // created at t
    clock.advance(5);
    send(d, "10.0.0.2", "second");  // created at t+5
    clock.advance(50);
    send(d, "10.0.0.3", "third");  // created at t+55
    clock.advance(57);             // t+112: the first two are due, the third is not
    send(d, "10.0.0.3", "fourth");
    std::string trace = out.take();
    const std::string one = s.outputdir + "/10.0.0.1/log09122008.0.csv  33  ][  0\n";
    const std::string two = s.outputdir + "/10.0.0.2/log09122008.0.csv  34  ][  0\n";
    EXPECT_EQ(trace, one + two);
    EXPECT_EQ(logOf("10.0.0.3", "09122008"), "");  // not due: still buffered, "fourth" too
    EXPECT_EQ(d.rotators()[2]->bufferedBytes(), 33u + 34u);
}

TEST_F(DispatcherTest, ARotatorMadeForAMessageGetsNoPassForIt) {
    Dispatcher d(s);
    testutil::StdoutCapture out;
    send(d, "10.0.0.1", "x");
    clock.advance(120);
    send(d, "10.0.0.2", "y");  // the first rotator's pass runs, the new one's does not
    EXPECT_EQ(out.take(), s.outputdir + "/10.0.0.1/log09122008.0.csv  29  ][  0\n");
}

TEST_F(DispatcherTest, BuffersPastHalfTheMemoryBoundAreWrittenEarlyNotDropped) {
    std::string err;
    {
        Dispatcher d(s, 6000);
        MessageBatch batch;
        const std::string text(100, 'x');  // 128-byte lines
        for (int i = 0; i < 30; ++i)
            batch.add(ip(i % 2 ? "10.0.0.1" : "10.0.0.2"), text.data(), text.size());
        testutil::StdoutCapture out;
        testutil::StderrCapture capture;
        d.dispatch(batch, clock.now());  // 3840 bytes: past half the bound, within one second
        err = capture.take();
        EXPECT_EQ(d.memoryBound().unwritten(), 0);
    }
    EXPECT_EQ(err, "");
    EXPECT_EQ(logOf("10.0.0.1", "09122008").size(), 15u * 128);
    EXPECT_EQ(logOf("10.0.0.2", "09122008").size(), 15u * 128);
}

// Rounds with a write budget (the dispatcher thread's): buffers that outgrow the cut size in
// the same round are written out over the next rounds, no round writing more than its
// budget, not all before the next look at the list. Each write-out still goes whole into its
// file, and one that gets no more entries is not forgotten.
TEST_F(DispatcherTest, WriteOutsAreSpreadOverRoundsOfAtMostTheBudget) {
    s.logfilesize = 1000;
    Dispatcher d(s);
    d.limitWritesPerRound(1000);
    const std::string text(100, 'x');  // 128-byte lines
    const char* const senders[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    auto onDisk = [&] {
        size_t bytes = 0;
        for (const char* from : senders)
            bytes += testutil::readSenderLog(s.outputdir + "/" + from).size();
        return bytes;
    };
    d.beginRound(clock.now());
    for (int line = 0; line < 9; ++line) {
        for (const char* from : senders) send(d, from, text);
    }
    // The ninth line of each found 1024 bytes buffered; only a budget's worth is written.
    EXPECT_EQ(onDisk(), 1000u);
    int rounds = 1;
    for (size_t before = onDisk(); d.writesLeft() && rounds < 20; ++rounds, before = onDisk()) {
        d.beginRound(clock.now());
        EXPECT_LE(onDisk() - before, 1000u) << "round " << rounds;
    }
    EXPECT_EQ(rounds, 4);  // 3328 bytes at most 1000 a round
    // 10.0.0.1 wrote out 1024 bytes (its ninth line came after), the others 1152: whole, in
    // file 0, and the next file begins.
    EXPECT_EQ(logOf("10.0.0.1", "09122008").size(), 1024u);
    EXPECT_EQ(logOf("10.0.0.2", "09122008").size(), 9u * 128);
    EXPECT_EQ(logOf("10.0.0.3", "09122008").size(), 9u * 128);
    for (LogRotator* r : d.rotators()) EXPECT_EQ(r->currentFileNumber(), 1);
    EXPECT_EQ(d.rotators()[0]->bufferedBytes(), 128u);
    EXPECT_EQ(d.rotators()[1]->bufferedBytes(), 0u);
}

TEST_F(DispatcherTest, DuePassesBeyondTheRoundsBudgetComeInTheNextRoundInOrder) {
    Dispatcher d(s);
    d.limitWritesPerRound(1000);
    const std::string text(572, 'x');  // 600-byte lines
    d.beginRound(clock.now());
    for (const char* from : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) send(d, from, text);
    clock.advance(61);
    const std::string head = s.outputdir + "/10.0.0.";
    const std::string tail = "/log09122008.0.csv  600  ][  0\n";
    {
        testutil::StdoutCapture out;
        d.beginRound(clock.now());
        send(d, "10.0.0.4", "x");  // the passes of the first two, then the budget is spent
        EXPECT_EQ(out.take(), head + "1" + tail + head + "2" + tail);
    }
    EXPECT_TRUE(d.writesLeft());
    {
        testutil::StdoutCapture out;
        d.beginRound(clock.now());
        d.idlePasses(clock.now());
        EXPECT_EQ(out.take(), head + "3" + tail);
    }
    EXPECT_EQ(logOf("10.0.0.3", "09122008").size(), 600u);
    EXPECT_FALSE(d.writesLeft());
}

std::error_code refuseWrites(const std::string&) {
    return platform::errnoCode(ENOSPC);
}

// Per sender: every datagram, empty ones too, and the second of the latest, in address order
// (10.0.0.10 after 10.0.0.9). Lines count once, when their last byte is written, whatever
// file cuts fall inside them; a refused write is an error and writes nothing.
TEST_F(DispatcherTest, StatisticsCountEachSenderAndEachLineOnce) {
    s.logfilesize = 40;  // the 30- and 31-byte lines below are cut across files
    Dispatcher d(s);
    testutil::StdoutCapture out;
    const time_t t0 = clock.now();
    send(d, "10.0.0.10", "aa");
    send(d, "10.0.0.10", "");
    send(d, "10.0.0.8", "");  // only empty datagrams: alive, but no directory
    clock.advance(3);
    send(d, "10.0.0.9", "cc");
    send(d, "10.0.0.10", "bb");

    StatsSnapshot before;
    d.gather(before);
    ASSERT_EQ(before.senders.size(), 3u);
    const std::vector<std::string> order = {before.senders[0].sender, before.senders[1].sender,
                                            before.senders[2].sender};
    EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.8", "10.0.0.9", "10.0.0.10"}));
    EXPECT_EQ(before.senders[0].datagrams, 1u);
    EXPECT_EQ(before.senders[0].lastSeen, t0);
    EXPECT_EQ(before.senders[1].datagrams, 1u);
    EXPECT_EQ(before.senders[1].lastSeen, t0 + 3);
    EXPECT_EQ(before.senders[2].datagrams, 3u);
    EXPECT_EQ(before.senders[2].lastSeen, t0 + 3);
    EXPECT_EQ(before.rotators, 2u);
    EXPECT_EQ(before.bufferedBytes, 31u + 30 + 31);
    EXPECT_EQ(before.linesWritten, 0u);

    {
        testutil::ScopedHooks hooks;
        hooks->writeFile = refuseWrites;
        testutil::StderrCapture err;
        EXPECT_EQ(d.flushAll(0), 3u);
    }
    StatsSnapshot refused;
    d.gather(refused);
    EXPECT_EQ(refused.writeErrors, 2u);  // one per directory
    EXPECT_EQ(refused.linesWritten, 0u);
    EXPECT_EQ(refused.bytesWritten, 0u);

    EXPECT_EQ(d.flushAll(0), 0u);
    StatsSnapshot after;
    d.gather(after);
    EXPECT_EQ(after.linesWritten, 3u);
    EXPECT_EQ(after.bytesWritten, 31u + 30 + 31);
    EXPECT_EQ(after.bufferedBytes, 0u);
    EXPECT_EQ(after.writeErrors, 2u);
    EXPECT_EQ(after.linesDropped, 0u);
    EXPECT_EQ(testutil::listNames(s.outputdir + "/10.0.0.10").size(), 2u);  // 40 + 22 bytes
}

// The dispatcher thread on its own, fed through the incoming list.
class DispatcherThread {
  public:
    DispatcherThread(settings& s, const platform::Clock& clock) : run(s), s_(s) {
        s_.messageBuffer = &list;
        s_.clock = &clock;
        pthread_create(&thread_, nullptr, logrotate, &run);
    }
    ~DispatcherThread() { stop(); }
    // Closes the list (the receiver's part) and waits for the thread to end.
    void stop() {
        if (joined_) return;
        list.close();
        pthread_join(thread_, nullptr);
        joined_ = true;
    }
    int exitStatus() const { return run.exitStatus; }
    IncomingList list;
    DispatcherRun run;
    platform::Event& finished = run.finished;

  private:
    settings& s_;
    pthread_t thread_;
    bool joined_ = false;
};

TEST_F(DispatcherTest, IdleBuffersReachTheirFilesOnceTheirPassIsDue) {
    testutil::StdoutCapture out;
    DispatcherThread t(s, clock);
    t.list.append(message{"10.0.0.7", "quiet hour"});
    ASSERT_TRUE(testutil::eventually([&] { return t.list.empty(); }, 5000));
    platform::sleepMs(50);
    EXPECT_EQ(logOf("10.0.0.7", "09122008"), "");
    clock.advance(61);
    EXPECT_TRUE(testutil::eventually([&] { return !logOf("10.0.0.7", "09122008").empty(); }, 3000));
    EXPECT_EQ(logOf("10.0.0.7", "09122008"), "09-12-2008;18:27;10.0.0.7;quiet hour\r\n");
    t.stop();
    EXPECT_EQ(t.exitStatus(), 0);
}

// The same while the wall clock is set back an hour: the dispatcher's wake-ups go by the
// steady clock too, so the pass comes about a minute after the last write all the same.
TEST_F(DispatcherTest, IdleBuffersReachTheirFilesAlsoWhenTheWallClockIsSetBack) {
    testutil::StdoutCapture out;
    DispatcherThread t(s, clock);
    t.list.append(message{"10.0.0.7", "quiet hour"});
    ASSERT_TRUE(testutil::eventually([&] { return t.list.empty(); }, 5000));
    platform::sleepMs(50);
    clock.set(clock.now() - 3600);
    clock.advance(62);
    EXPECT_TRUE(testutil::eventually([&] { return !logOf("10.0.0.7", "09122008").empty(); }, 3000));
    EXPECT_EQ(logOf("10.0.0.7", "09122008"), "09-12-2008;18:27;10.0.0.7;quiet hour\r\n");
}

// SIGHUP's "every buffer now" also covers what was read before it but still waits in the list:
// the messages read while an earlier run's journal is replayed, say, before the first batch.
TEST_F(DispatcherTest, WriteNowAlsoWritesWhatWaitedInTheListWhenItCame) {
    testutil::StdoutCapture out;
    DispatcherRequests requests;
    s.requests = &requests;
    platform::Event replayed;
    s.beforeFirstBatch = [&replayed] { replayed.wait(5000); };
    DispatcherThread t(s, clock);
    t.list.append(message{"10.0.0.7", "read during the replay"});
    requests.writeNow.store(true);
    t.list.poke();
    replayed.raise();
    // Well before the pass a minute later (the clock stands still here).
    EXPECT_TRUE(testutil::eventually([&] { return !logOf("10.0.0.7", "09122008").empty(); }, 3000));
    EXPECT_EQ(logOf("10.0.0.7", "09122008"),
              "09-12-2008;18:27;10.0.0.7;read during the replay\r\n");
}

TEST_F(DispatcherTest, TheStopWritesEveryBufferAndQueuedMessage) {
    testutil::StdoutCapture out;
    DispatcherThread t(s, clock);
    for (int i = 0; i < 100; ++i)
        t.list.append(message{"10.0.0." + std::to_string(i % 5), std::to_string(i)});
    t.stop();
    EXPECT_EQ(t.exitStatus(), 0);
    for (int k = 0; k < 5; ++k) {
        std::string expected;
        for (int i = k; i < 100; i += 5)
            expected +=
                "09-12-2008;18:27;10.0.0." + std::to_string(k) + ";" + std::to_string(i) + "\r\n";
        EXPECT_EQ(logOf("10.0.0." + std::to_string(k), "09122008"), expected);
    }
}

// The statistics file: at the start, when asked (SIGUSR1's request), every interval while
// nothing arrives, and at the stop with the final figures, the other threads' ones included.
TEST_F(DispatcherTest, TheStatisticsFileIsWrittenAtTheStartWhenAskedOnTimeAndAtTheStop) {
    std::atomic<int> gathered{0};
    StatsSettings stats;
    stats.file = dir.file("brindleaf.prom");
    stats.intervalSeconds = 1;
    stats.startTime = 1234;
    stats.gatherOthers = [&gathered](StatsSnapshot& snapshot) {
        snapshot.datagramsReceived = static_cast<uint64_t>(++gathered);
    };
    DispatcherRequests requests;
    s.stats = &stats;
    s.requests = &requests;
    auto has = [&](const std::string& line) {
        return testutil::readFile(stats.file).find("\n" + line + "\n") != std::string::npos;
    };
    testutil::StdoutCapture out;
    DispatcherThread t(s, clock);
    ASSERT_TRUE(
        testutil::eventually([&] { return has("brindleaf_start_time_seconds 1234"); }, 5000));
    t.list.append(message{"10.0.0.7", "one"});
    ASSERT_TRUE(testutil::eventually([&] { return t.list.empty(); }, 5000));
    requests.writeStats.store(true);
    t.list.poke();
    ASSERT_TRUE(testutil::eventually(
        [&] { return has("brindleaf_sender_datagrams_total{sender=\"10.0.0.7\"} 1"); }, 5000));
    // Nothing arrives: the interval alone brings the next files.
    const int asked = gathered.load();
    EXPECT_TRUE(testutil::eventually([&] { return gathered.load() >= asked + 2; }, 5000));
    t.stop();
    EXPECT_TRUE(has("brindleaf_lines_written_total 1"));
    EXPECT_TRUE(has("brindleaf_datagrams_received_total " + std::to_string(gathered.load())));
    EXPECT_EQ(testutil::listNames(dir.path()),
              (std::vector<std::string>{"brindleaf.prom", "logs"}));
}

// The directory of 10.0.0.66 cannot be listed while this is set (the dispatcher's thread lists).
std::atomic<bool> gListingFails{false};
std::error_code listUnlessBad(const std::string& path, std::vector<std::string>& names) {
    if (gListingFails && path.find("/10.0.0.66/") != std::string::npos)
        return platform::errnoCode(EACCES);
    testutil::ScopedHooks real;  // every other directory is listed for real
    real->listDirectory = nullptr;
    return platform::listDirectory(path, names);
}

// One directory that cannot be listed holds up its own lines only: the others are written at
// their passes, and its lines once it can be listed (here before the stop; one that never can
// is counted at the stop, exit status 1: see the end-to-end tests).
TEST_F(DispatcherTest, AnUnlistableDirectoryHoldsUpOnlyItsOwnLines) {
    testutil::ScopedHooks hooks;
    hooks->listDirectory = listUnlessBad;
    gListingFails = true;
    std::string trace, errors;
    {
        testutil::StdoutCapture out;
        testutil::StderrCapture err;
        DispatcherThread t(s, clock);
        // One batch: its lines carry the clock's reading when the dispatcher took it.
        MessageBatch batch;
        for (const char* text : {"kept", "held", "held too"}) {
            batch.add(ip(text[0] == 'k' ? "10.0.0.1" : "10.0.0.66"), text, std::strlen(text));
        }
        t.list.appendBatch(batch);
        ASSERT_TRUE(testutil::eventually(
            [&] { return platform::pathStatus(s.outputdir + "/10.0.0.66/").isDirectory; }));
        clock.advance(61);  // the next pass writes 10.0.0.1's line
        ASSERT_TRUE(testutil::eventually([&] { return !logOf("10.0.0.1", "09122008").empty(); }));
        EXPECT_FALSE(t.finished.raised());
        EXPECT_FALSE(testutil::fileExists(s.outputdir + "/10.0.0.66/log09122008.0.csv"));
        gListingFails = false;
        t.stop();
        EXPECT_EQ(t.exitStatus(), 0);
        trace = out.take();
        errors = err.take();
    }
    EXPECT_EQ(
        trace.find("Invalid File Handle. GetLastError reports " + std::to_string(EACCES) + "\n"),
        trace.rfind("Invalid File Handle"))
        << "printed once: " << trace;
    EXPECT_NE(trace.find("Invalid File Handle"), std::string::npos) << trace;
    EXPECT_EQ(errors, "brindleaf: cannot list the directory " + s.outputdir +
                          "/10.0.0.66/: Permission denied; its lines wait for a later pass\n"
                          "brindleaf: using the directory " +
                          s.outputdir + "/10.0.0.66/ again\n");
    EXPECT_EQ(logOf("10.0.0.1", "09122008"), "09-12-2008;18:27;10.0.0.1;kept\r\n");
    EXPECT_EQ(logOf("10.0.0.66", "09122008"),
              "09-12-2008;18:27;10.0.0.66;held\r\n09-12-2008;18:27;10.0.0.66;held too\r\n");
}

}  // namespace
