// The real binary end to end: command line, loopback traffic, the files on disk, the stop.
// Every sender is bound to a 127.0.0.x address and sends to 127.0.0.1 only.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kit/clock.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/logs.h"
#include "kit/oracle.h"
#include "kit/procfs.h"
#include "kit/server.h"

using testutil::ServerProcess;
using testutil::stampOf;
using testutil::stampsBetween;
using testutil::UdpSender;

namespace {

// Matches the whole string, not a part of it, against the 16-character stamp layout
// DD-MM-YYYY;HH:MM, so a stamp with any trailing character fails; the regex is static, so it is
// compiled once and reused by every call.
bool hasStampShape(const std::string& s) {
    static const std::regex shape(R"(\d\d-\d\d-\d{4};\d\d:\d\d)");
    return std::regex_match(s, shape);
}

// A sender's directory holds exactly these CSV lines, in order, each stamped within `stamps`.
::testing::AssertionResult holdsCsvLines(const std::string& directory, const std::string& address,
                                         const std::vector<std::string>& texts,
                                         const std::set<std::string>& stamps) {
    // The sender's log is compared with the stored (escaped) form of each text, not the raw text;
    // the directory is appended to the result whether it passed or failed, so a failure names
    // which sender's directory was read.
    return testutil::holdsLogLines(testutil::readSenderLog(directory), address,
                                   testutil::expectedStoredTexts(texts), stamps)
           << " (" << directory << ")";
}

// Exit status plus everything the process wrote to stdout and stderr, captured for one run of the
// binary.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs the binary to its end (at most 10 s; a server that started instead is stopped).
Outcome runToEnd(const std::vector<std::string>& args, const std::string& workDir,
                 const std::string& argv0 = "") {
    ServerProcess p(args, workDir, argv0);
    // A negative result means the process was still running after 10 s; it is then killed and the
    // test fails without aborting, and that negative status is still returned, so the caller's own
    // status check fails too.
    int status = p.wait(10000);
    if (status < 0) {
        p.stop(SIGKILL);
        ADD_FAILURE() << "did not end by itself";
    }
    return {status, p.out(), p.err()};
}

// One line, "brindleaf: ..." naming `word`.
::testing::AssertionResult isOneMessageNaming(const std::string& err, const std::string& word) {
    // Three checks must all pass: the text starts with the prefix, its first newline is also its
    // last character (exactly one line, ending in a newline), and `word` occurs somewhere in it.
    // An empty string already fails the prefix check, so the size()-1 comparison is never reached
    // for it.
    if (err.rfind("brindleaf: ", 0) != 0 || err.find('\n') != err.size() - 1 ||
        err.find(word) == std::string::npos)
        return ::testing::AssertionFailure() << "stderr \"" << err << "\"";
    return ::testing::AssertionSuccess();
}

// TempDirTest supplies `dir`, a fresh working directory; logs() is the path handed to the binary
// as -od, and senderDir() names one group's or one address's subdirectory below it.
class E2e : public testutil::TempDirTest {
  protected:
    std::string logs() const { return dir.file("logs"); }
    std::string senderDir(const std::string& group) const { return logs() + "/" + group; }

    // Sends datagrams in bursts of `burst`, waiting after each burst until the kernel holds at
    // most 128 KiB for the server: well under any receive buffer, so nothing is dropped.
    void pacedSend(ServerProcess& server, unsigned short port, UdpSender& sender,
                   const std::string& bytes, unsigned& sinceCheck, unsigned burst = 100) {
        // A fatal assertion here only leaves this helper, so each caller checks HasFatalFailure()
        // after the call. `sinceCheck` is passed by reference and shared by every sender, so the
        // queue check comes every `burst` datagrams in total, not per sender.
        ASSERT_TRUE(sender.send(bytes));
        if (++sinceCheck >= burst) {
            sinceCheck = 0;
            ASSERT_TRUE(server.waitQueueAtMost(port, 128 * 1024, 20000))
                << "the server stopped reading";
        }
    }
};

// ---- Command line ------------------------------------------------------------------------

TEST_F(E2e, HelpIsPrintedByteForByteAndNothingStarts) {
    // By default argv0 is the real binary path; the expected help text is built from the argv0
    // given, so it must show the name exactly as it was passed.
    const std::string binary = testutil::binaryPath();
    struct Case {
        std::vector<std::string> args;
        std::string argv0;
    } cases[] = {
        {{"-?"}, binary},
        {{"-?"}, "./some dir/brindleaf"},  // the name as typed, path and blank included
        {{"-o", "-?"}, binary},
        {{"-?", "-o"}, binary},
        {{"-?", "-fs"}, binary},  // nothing after "-?" is looked at
        {{"--help"}, binary},     // the long name of "-?"
        {{"-o", "--help", "-p"}, "./brindleaf"},
    };
    // All cases run in the same working directory; the check after the loop proves that none of
    // them created a file or directory there.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Outcome r = runToEnd(c.args, dir.path(), c.argv0);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, testutil::expectedHelpText(c.argv0));
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(testutil::listNames(dir.path()).empty());
}

// With no options and no config.xml in the working directory, the binary must exit 0 without
// printing anything or creating anything.
TEST_F(E2e, NoArgumentAndNoConfigEndsAtOnceSilently) {
    Outcome r = runToEnd({}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(testutil::listNames(dir.path()).empty());
}

TEST_F(E2e, ValueOptionWithoutValueIsRefused) {
    // Each option that needs a value comes last, so no value follows it; "-o" before it shows that
    // an earlier valid option does not change the refusal, which is exit 2 and one stderr line
    // naming the option.
    for (const char* option : {"-p", "-od", "-fs"}) {
        SCOPED_TRACE(option);
        Outcome r = runToEnd({"-o", option}, dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(isOneMessageNaming(r.err, option));
    }
}

TEST_F(E2e, FileSizeOutOfRangeOrNotANumberIsRefused) {
    const unsigned short port = testutil::pickUdpPort(0);
    // Zero, negative, non-numeric, trailing garbage, empty, one past the largest accepted value
    // (2097151 below), a value too large for 32 bits, another option taken as the value, and a
    // trailing blank are all refused.
    for (const char* value :
         {"0", "-1", "abc", "5abc", "", "2097152", "4294967297", "-o", "-?", "1 "}) {
        SCOPED_TRACE(std::string("-fs \"") + value + "\"");
        Outcome r = runToEnd({"-p", std::to_string(port), "-od", logs(), "-fs", value}, dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");  // "-fs -?" takes "-?" as its value: no help
        EXPECT_TRUE(isOneMessageNaming(r.err, "-fs"));
    }
    // No output directory is created, so the refusal happens before the binary touches the disk.
    EXPECT_FALSE(testutil::fileExists(logs()));
}

// The stop writes the buffer with byte-exact cuts: the lines are sent so that the buffer just
// passes the limit with the last one (more would be written out whole, past the limit, as
// entries arrive). Then the first file holds exactly the limit, the second the rest.
TEST_F(E2e, FileSizeInKilobytesCutsTheFilesThere) {
    struct Case {
        const char* value;
        size_t bytes;
    } cases[] = {{"1", 1024}, {" +7", 7 * 1024}, {"2097151", 2097151ull * 1024}};
    // One port serves every case, because each server is stopped before the next one starts.
    const unsigned short port = testutil::pickUdpPort(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("-fs \"") + c.value + "\"");
        // Clearing the logs keeps the files of the previous case out of this case's size list.
        testutil::removeTree(logs());
        const time_t begin = time(nullptr);
        ServerProcess server({"-p", std::to_string(port), "-od", logs(), "-fs", c.value},
                             dir.path());
        ASSERT_TRUE(server.waitListening(port)) << server.err();
        UdpSender sender("127.0.0.2", port);
        std::vector<std::string> texts;
        size_t total = 0;  // "DD-MM-YYYY;HH:MM;127.0.0.2;" text CR LF
        // Each text is "line N " plus 900 letters, 907 bytes, so each stored line is 27+907+2 =
        // 936 bytes. For "1" (1024 bytes) two lines are sent, 1872 in total, and the files are
        // expected to hold 1024 and 848 bytes. For " +7" (7168) eight lines are sent, 7488 in
        // total, giving 7168 and 320. For 2097151, ten lines are sent, 9360 in total, which stays
        // under the limit and gives a single file.
        while (total <= c.bytes && texts.size() < 10) {
            texts.push_back("line " + std::to_string(texts.size()) + " " +
                            std::string(900, static_cast<char>('a' + texts.size())));
            total += 27 + texts.back().size() + 2;
            ASSERT_TRUE(sender.send(texts.back()));
        }
        // Every datagram has been read before the stop, so the files hold what the stop wrote from
        // the buffer.
        ASSERT_TRUE(server.waitQueueEmpty(port));
        EXPECT_EQ(server.stop(), 0) << server.err();
        EXPECT_EQ(server.err(), "");
        const std::string directory = senderDir("127.0.0.2");
        EXPECT_TRUE(
            holdsCsvLines(directory, "127.0.0.2", texts, stampsBetween(begin, time(nullptr))));
        std::vector<size_t> sizes;
        for (const std::string& name : testutil::senderLogFiles(directory))
            sizes.push_back(testutil::readFile(directory + "/" + name).size());
        if (total > c.bytes)
            EXPECT_EQ(sizes, (std::vector<size_t>{c.bytes, total - c.bytes}));
        else
            EXPECT_EQ(sizes, std::vector<size_t>{total});
    }
}

TEST_F(E2e, PortInUseEndsWithTheBindMessage) {
    const unsigned short port = testutil::pickUdpPort(0);
    const int holder = testutil::bindUdpSocket("0.0.0.0", port);
    ASSERT_GE(holder, 0) << std::strerror(errno);
    Outcome r = runToEnd({"-p", std::to_string(port), "-od", logs()}, dir.path());
    close(holder);
    EXPECT_EQ(r.status, 1);
    // The whole message, including the system's error text for EADDRINUSE, is matched exactly,
    // with exit status 1.
    EXPECT_EQ(r.err, "brindleaf: Set of local port failed (bind()): Address already in use\n");
    EXPECT_EQ(r.out, "");
}

// ---- Traffic -----------------------------------------------------------------------------

// 4 x 25,000 messages, cut into 64 KiB files: every line once, in order, in the CSV layout.
TEST_F(E2e, FourSendersManyMessagesEveryLineOnceInOrder) {
    // 4 x 25,000 = 100,000 datagrams; with -fs 64 the files are cut at 65,536 bytes.
    constexpr int kSenders = 4, kMessages = 25000;
    const unsigned short port = testutil::pickUdpPort(0);
    const time_t begin = time(nullptr);
    ServerProcess server({"-p", std::to_string(port), "-od", logs(), "-fs", "64"}, dir.path());
    ASSERT_TRUE(server.waitListening(port)) << server.err();
    // This counter covers the whole machine, so it is only printed for information; the pass/fail
    // check relies on the server socket's own drop count.
    const int64_t rcvbufErrorsBefore = testutil::udpRcvbufErrors();

    std::vector<std::unique_ptr<UdpSender>> senders;
    std::vector<std::vector<std::string>> texts(kSenders);
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back(new UdpSender("127.0.0." + std::to_string(s + 2), port));
    const auto started = std::chrono::steady_clock::now();
    unsigned sinceCheck = 0;
    for (int m = 0; m < kMessages; ++m) {
        for (int s = 0; s < kSenders; ++s) {
            // Lengths vary, and ";" and TAB must pass as they are.
            texts[s].push_back("s" + std::to_string(s) + ";m" + std::to_string(m) + "\t" +
                               std::string(static_cast<size_t>(m % 41), 'x'));
            pacedSend(server, port, *senders[s], texts[s].back(), sinceCheck);
            if (HasFatalFailure()) return;
        }
    }
    // Stopped at once: what the kernel still holds, and what is queued inside, must be kept.
    const testutil::UdpSocketRow atStop = server.socketRow(port);
    EXPECT_EQ(server.stop(), 0) << server.err();
    const unsigned long drops = atStop.drops;
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
    std::cout << "[ info ] " << kSenders * kMessages << " datagrams sent and stored in "
              << seconds.count() << " s; the kernel held " << atStop.rxQueue
              << " bytes at the stop; RcvbufErrors of the machine grew by "
              << testutil::udpRcvbufErrors() - rcvbufErrorsBefore << "\n";
    // A fatal assertion, so the log checks are skipped when the kernel lost datagrams, because
    // missing lines would then say nothing about the server.
    ASSERT_EQ(drops, 0u) << "the kernel dropped datagrams: the pacing, not the server";
    EXPECT_EQ(server.err(), "");

    const std::set<std::string> stamps = stampsBetween(begin, time(nullptr));
    // Exactly one directory per sender address under logs.
    EXPECT_EQ(testutil::listNames(logs()).size(), static_cast<size_t>(kSenders));
    for (int s = 0; s < kSenders; ++s) {
        const std::string address = "127.0.0." + std::to_string(s + 2);
        EXPECT_TRUE(holdsCsvLines(senderDir(address), address, texts[s], stamps));
        const std::vector<std::string> files = testutil::senderLogFiles(senderDir(address));
        EXPECT_GT(files.size(), 10u);  // the numeric order of the series is exercised
        // Cut at the limit by a pass, or past it when the buffer outgrew the limit between
        // passes and was written out whole (at most the limit plus one line).
        for (size_t i = 0; i + 1 < files.size(); ++i) {
            const size_t size = testutil::readFile(senderDir(address) + "/" + files[i]).size();
            EXPECT_GE(size, 65536u) << files[i];
            EXPECT_LE(size, 2 * 65536u + 1100) << files[i];
        }
    }
}

// Far more senders than the process may hold files open (1024, soft and hard limit alike, so
// raising its own limit is no way out): no line is lost.
TEST_F(E2e, FiveThousandSendersEveryLineOnDisk) {
    constexpr int kSenders = 5000, kMessages = 2;
    const unsigned short port = testutil::pickUdpPort(0);
    const time_t begin = time(nullptr);
    // The trailing 1024 is the open-file limit the process is started with, as described above;
    // the two empty strings leave argv0 and the binary at their defaults.
    ServerProcess server({"-p", std::to_string(port), "-od", logs()}, dir.path(), "", "", 1024);
    ASSERT_TRUE(server.waitListening(port)) << server.err();
    auto addressOf = [](int i) {
        return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
    };
    const auto started = std::chrono::steady_clock::now();
    unsigned sinceCheck = 0;
    for (int i = 0; i < kSenders; ++i) {
        // A new socket for each sender, closed after its two datagrams, so the test itself never
        // holds thousands of sockets.
        UdpSender sender(addressOf(i), port);
        for (int m = 0; m < kMessages; ++m) {
            pacedSend(server, port, sender,
                      "sender " + std::to_string(i) + " #" + std::to_string(m), sinceCheck);
            if (HasFatalFailure()) return;
        }
    }
    // Up to 60 s for the server to read everything; the drop count is read only after that.
    ASSERT_TRUE(server.waitQueueEmpty(port, 60000));
    const unsigned long drops = server.socketRow(port).drops;
    const auto sent = std::chrono::steady_clock::now();
    // SIGTERM with up to 120 s, because the stop has to write buffered lines for 5000 senders.
    EXPECT_EQ(server.stop(SIGTERM, 120000), 0) << server.err();
    const auto stopped = std::chrono::steady_clock::now();
    std::cout << "[ info ] " << kSenders << " senders: sent and read in "
              << std::chrono::duration<double>(sent - started).count() << " s, stop took "
              << std::chrono::duration<double>(stopped - sent).count() << " s\n";
    ASSERT_EQ(drops, 0u) << "the kernel dropped datagrams: the pacing, not the server";
    EXPECT_EQ(server.err(), "");

    const std::set<std::string> stamps = stampsBetween(begin, time(nullptr));
    EXPECT_EQ(testutil::listNames(logs()).size(), static_cast<size_t>(kSenders));
    int failures = 0;
    // Checking stops after five failing senders to keep the output short; the directory count
    // above still covers all 5000.
    for (int i = 0; i < kSenders && failures < 5; ++i) {
        const std::string address = addressOf(i);
        std::vector<std::string> texts;
        for (int m = 0; m < kMessages; ++m)
            texts.push_back("sender " + std::to_string(i) + " #" + std::to_string(m));
        ::testing::AssertionResult ok = holdsCsvLines(senderDir(address), address, texts, stamps);
        if (!ok) ++failures;
        EXPECT_TRUE(ok);
    }
}

// util-linux logger, a client no one here wrote. What it sends is caught on a socket of our
// own first; the server's line must hold those bytes, escaped. Only the time stamp in the
// datagram differs from run to run, so it is masked in both.
TEST_F(E2e, LoggerDatagramsAreStoredByteForByte) {
    const std::string loggerPath = "/usr/bin/logger";
    ASSERT_TRUE(testutil::fileExists(loggerPath))
        << "logger missing: scripts/setup.sh installs bsdutils";
    struct Form {
        const char* name;
        std::vector<std::string> options;
        // Group 1 is the priority prefix (and, for RFC 5424, the version) before the stamp, and
        // group 2 is the blank after it; both are kept when the stamp is masked.
        std::regex time;  // the time stamp, kept with what stands around it in $1 and $2
    } forms[] = {
        {"RFC 5424",
         {},
         std::regex(R"(^(<\d+>1 )\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?(?:Z|[+-]\d\d:\d\d)( ))")},
        {"RFC 3164",
         {"--rfc3164"},
         std::regex(R"(^(<\d+>)[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d( ))")},
    };
    // The message includes a ";", a tab, non-ASCII bytes and the control bytes 0x01, ESC and DEL,
    // so it tests how each kind of byte is escaped.
    const std::string message = "e2e; tab\there \xc3\xbc ctl\x01 esc\x1b[0m del\x7f end";
    auto runLogger = [&](const Form& f, unsigned short toPort) {
        // These are util-linux logger options: -d sends over UDP, -n sets the server and -P sets
        // the port; the form's own options come before the message.
        std::vector<std::string> args = {"-d", "-n", "127.0.0.1", "-P", std::to_string(toPort)};
        args.insert(args.end(), f.options.begin(), f.options.end());
        args.push_back(message);
        ServerProcess logger(args, dir.path(), "logger", loggerPath);
        EXPECT_EQ(logger.wait(10000), 0) << logger.err();
    };

    // Capture.
    const unsigned short capturePort = testutil::pickUdpPort(1);
    const int catcher = testutil::bindUdpSocket("127.0.0.1", capturePort);
    ASSERT_GE(catcher, 0) << std::strerror(errno);
    timeval fiveSeconds{5, 0};
    // A 5 s receive timeout makes recv fail instead of blocking forever when logger sends nothing;
    // the ASSERT below then reports it.
    setsockopt(catcher, SOL_SOCKET, SO_RCVTIMEO, &fiveSeconds, sizeof fiveSeconds);
    std::vector<std::string> datagrams;
    for (const Form& f : forms) {
        runLogger(f, capturePort);
        char buf[4096];
        // One recv call per form, in form order, so datagrams[i] matches forms[i].
        ssize_t n = recv(catcher, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << f.name << ": nothing caught";
        datagrams.emplace_back(buf, static_cast<size_t>(n));
    }
    close(catcher);

    // The server.
    const unsigned short port = testutil::pickUdpPort(0);
    ServerProcess server({"-p", std::to_string(port), "-od", logs()}, dir.path());
    ASSERT_TRUE(server.waitListening(port)) << server.err();
    // Both forms go to the server in the same order as the capture, so lines[i] is compared with
    // datagrams[i].
    for (const Form& f : forms) runLogger(f, port);
    ASSERT_TRUE(server.waitQueueEmpty(port));
    EXPECT_EQ(server.stop(), 0) << server.err();

    std::string rest;
    const std::vector<std::string> lines =
        testutil::splitCrLf(testutil::readSenderLog(senderDir("127.0.0.1")), &rest);
    EXPECT_EQ(rest, "");
    ASSERT_EQ(lines.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const Form& f = forms[i];
        SCOPED_TRACE(f.name);
        // The expected stored text is what the server should make of the captured datagram,
        // escaped the way the log stores it.
        const std::string expected =
            testutil::expectedStoredText(testutil::expectedDatagramText(datagrams[i]));
        // Checks that the test message is still present in the expected text, so the comparison
        // below really covers the escaped bytes.
        EXPECT_NE(expected.find(testutil::expectedStoredText(message)), std::string::npos)
            << expected;
        ASSERT_TRUE(hasStampShape(lines[i].substr(0, 16))) << lines[i];
        ASSERT_EQ(lines[i].substr(16, 11), ";127.0.0.1;") << lines[i];
        const std::string stored = lines[i].substr(27);
        // Both sides must contain the stamp, so that the replacement below actually masks
        // something on each side.
        ASSERT_TRUE(std::regex_search(expected, f.time)) << expected;
        ASSERT_TRUE(std::regex_search(stored, f.time)) << stored;
        // Only the stamp is replaced with "<time>", keeping $1 and $2, so every other byte must be
        // the same.
        EXPECT_EQ(std::regex_replace(stored, f.time, "$1<time>$2"),
                  std::regex_replace(expected, f.time, "$1<time>$2"));
    }
}

// Raw lines are the bare texts; the datagram rules show byte for byte.
TEST_F(E2e, RawModeWritesBareTexts) {
    struct Case {
        std::string datagram;
        // In -r mode the expected file holds just these lines, each followed by CR LF, with no
        // stamp and no address.
        std::string line;  // "" : no line at all
    } cases[] = {
        {"plain", "plain"},
        {"with;semicolon\tand tab", "with;semicolon\tand tab"},
        {"trailing line end\r\n", "trailing line end"},
        {"only one LF goes\n\n", "only one LF goes#012"},
        {"inner\nline\x01"
         "end",
         "inner#012line#001end"},
        {std::string("abc\0def", 7), "abc"},
        {std::string("\0first", 6), ""},
        {"", ""},
        {"\n", ""},
        {std::string(1100, 'L'), std::string(1024, 'L')},
        {"last", "last"},
    };
    // The cases show these rules: one trailing CR LF or LF is dropped; any other LF or control
    // byte is written as # and three octal digits; a NUL ends the text; a text that is empty after
    // this gives no line; and texts are cut at 1024 bytes. "last" shows that the empty cases did
    // not stop later lines.
    const unsigned short port = testutil::pickUdpPort(0);
    ServerProcess server({"-r", "-p", std::to_string(port), "-od", logs()}, dir.path());
    ASSERT_TRUE(server.waitListening(port)) << server.err();
    UdpSender sender("127.0.0.2", port);
    std::string expected;
    for (const Case& c : cases) {
        ASSERT_TRUE(sender.send(c.datagram));
        // Cases with an empty expected line add nothing, so the expected file skips them.
        if (!c.line.empty()) expected += c.line + "\r\n";
    }
    ASSERT_TRUE(server.waitQueueEmpty(port));
    EXPECT_EQ(server.stop(), 0) << server.err();
    // The whole file is compared byte for byte, in send order.
    EXPECT_EQ(testutil::readSenderLog(senderDir("127.0.0.2")), expected);
    EXPECT_EQ(testutil::listNames(logs()), std::vector<std::string>{"127.0.0.2"});
}

TEST_F(E2e, EchoOnScreenOnlyWithOptionO) {
    const unsigned short port = testutil::pickUdpPort(0);
    // The two runs share one port one after the other, and the logs are cleared between them.
    for (bool echo : {true, false}) {
        SCOPED_TRACE(echo ? "-o" : "no -o");
        testutil::removeTree(logs());
        std::vector<std::string> args = {"-p", std::to_string(port), "-od", logs()};
        if (echo) args.push_back("-o");
        const time_t begin = time(nullptr);
        ServerProcess server(args, dir.path());
        ASSERT_TRUE(server.waitListening(port)) << server.err();
        // A temporary sender, closed as soon as its single datagram has gone.
        UdpSender("127.0.0.2", port).send("hello");
        ASSERT_TRUE(server.waitQueueEmpty(port));
        EXPECT_EQ(server.stop(), 0) << server.err();
        const std::set<std::string> stamps = stampsBetween(begin, time(nullptr));

        static const std::regex echoLine(
            R"(\[(\d\d-\d\d-\d{4};\d\d:\d\d)\] - \[127\.0\.0\.2\] hello)");
        std::vector<std::string> echoed;
        std::istringstream out(server.out());
        // Lines that do not start with '[' are allowed, but any '['-led line that is not the
        // expected echo fails, so an echo printed without -o is also caught.
        for (std::string line; std::getline(out, line);) {
            std::smatch m;
            if (std::regex_match(line, m, echoLine)) {
                EXPECT_TRUE(stamps.count(m[1])) << line;
                echoed.push_back(line);
            } else {
                EXPECT_NE(line.rfind('[', 0), 0u) << "unexpected echo: " << line;
            }
        }
        // With -o exactly one echo line is expected, and without it none; the file check below
        // holds in both runs.
        EXPECT_EQ(echoed.size(), echo ? 1u : 0u) << server.out();
        EXPECT_TRUE(holdsCsvLines(senderDir("127.0.0.2"), "127.0.0.2", {"hello"}, stamps));
    }
}

// ---- config.xml ------------------------------------------------------------------------

std::string configText(unsigned short port, const std::string& groups) {
    // output_dir is the relative path "logs", so the tests that use this config work inside `dir`;
    // `groups` is placed inside <maps> as it is.
    return "<?xml version=\"1.0\"?>\n"
           "<settings>\n"
           "  <output_dir>logs</output_dir>\n"
           "  <port>" +
           std::to_string(port) +
           "</port>\n"
           "</settings>\n"
           "<maps>\n" +
           groups + "</maps>\n";
}

// Started with no argument: config.xml alone sets the port and directory, and the group.
TEST_F(E2e, ConfigGroupSharesOneDirectoryWithEachSendersAddress) {
    const unsigned short port = testutil::pickUdpPort(0);
    testutil::writeFile(dir.file("config.xml"), configText(port,
                                                           "  <group name=\"routers\">\n"
                                                           "    <ip>127.0.0.2</ip>\n"
                                                           "    <ip>127.0.0.3</ip>\n"
                                                           "  </group>\n"));
    const time_t begin = time(nullptr);
    // No arguments, so the port, the directory and the groups come only from config.xml in the
    // working directory.
    ServerProcess server({}, dir.path());
    ASSERT_TRUE(server.waitListening(port)) << server.out() << server.err();
    UdpSender two("127.0.0.2", port), three("127.0.0.3", port), four("127.0.0.4", port);
    std::vector<std::string> routers;
    // Sends go in the order two, three, four, so the "routers" file alternates between .2 and .3
    // lines, while .4, which is in no group, gets a directory of its own.
    for (int i = 0; i < 3; ++i) {
        routers.push_back("two " + std::to_string(i));
        two.send(routers.back());
        routers.push_back("three " + std::to_string(i));
        three.send(routers.back());
        four.send("four " + std::to_string(i));
    }
    ASSERT_TRUE(server.waitQueueEmpty(port));
    EXPECT_EQ(server.stop(), 0) << server.err();
    const std::set<std::string> stamps = stampsBetween(begin, time(nullptr));

    // stdout must begin with this exact echo of the config: the directory, the port, the group
    // name, its addresses, and then "1".
    const std::string echo =
        "logs\n" + std::to_string(port) + "\nrouters\n127.0.0.2\n127.0.0.3\n1\n";
    EXPECT_EQ(server.out().substr(0, echo.size()), echo);
    EXPECT_EQ(server.err(), "");
    // Only two directories are created: the group's directory and the one for the ungrouped
    // address.
    EXPECT_EQ(testutil::listNames(logs()), (std::vector<std::string>{"127.0.0.4", "routers"}));
    // Each line carries its own sender's address: check the two addresses line by line.
    std::string rest;
    const std::vector<std::string> lines =
        testutil::splitCrLf(testutil::readSenderLog(senderDir("routers")), &rest);
    EXPECT_EQ(rest, "");
    ASSERT_EQ(lines.size(), routers.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string address = i % 2 == 0 ? "127.0.0.2" : "127.0.0.3";
        // Everything after the 16-character stamp is compared: the sender's own address and the
        // text.
        EXPECT_EQ(lines[i].substr(16), ";" + address + ";" + routers[i]);
        EXPECT_TRUE(stamps.count(lines[i].substr(0, 16))) << lines[i];
    }
    EXPECT_TRUE(
        holdsCsvLines(senderDir("127.0.0.4"), "127.0.0.4", {"four 0", "four 1", "four 2"}, stamps));
}

TEST_F(E2e, ConfigEchoComesBeforeTheHelp) {
    testutil::writeFile(dir.file("config.xml"),
                        configText(5514, "  <group name=\"servers\"><ip>127.0.0.9</ip></group>\n"));
    // "-?" still exits 0 after the config echo; the configured port is never bound, and nothing
    // besides config.xml appears.
    Outcome r = runToEnd({"-?"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "logs\n5514\nservers\n127.0.0.9\n1\n" +
                         testutil::expectedHelpText(testutil::binaryPath()));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testutil::listNames(dir.path()), std::vector<std::string>{"config.xml"});
}

// A group named ".." would put its files beside the output directory, not below it.
TEST_F(E2e, ConfigGroupDotDotIsRefused) {
    const unsigned short port = testutil::pickUdpPort(0);
    testutil::writeFile(dir.file("config.xml"),
                        configText(port, "  <group name=\"..\"><ip>127.0.0.2</ip></group>\n"));
    const time_t begin = time(nullptr);
    // The server still starts with a group named ".." and receives traffic.
    ServerProcess server({}, dir.path());
    ASSERT_TRUE(server.waitListening(port)) << server.out() << server.err();
    UdpSender("127.0.0.2", port).send("escape attempt");
    ASSERT_TRUE(server.waitQueueEmpty(port));
    EXPECT_EQ(server.stop(), 0) << server.err();

    // One stderr line that names the group in quotes.
    EXPECT_TRUE(isOneMessageNaming(server.err(), "\"..\""));
    const std::string echo = "logs\n" + std::to_string(port) + "\n..\n127.0.0.2\n1\n";
    EXPECT_EQ(server.out().substr(0, echo.size()), echo);
    EXPECT_EQ(testutil::listNames(dir.path()), (std::vector<std::string>{"config.xml", "logs"}));
    EXPECT_EQ(testutil::listNames(logs()), std::vector<std::string>{"127.0.0.2"});
    EXPECT_TRUE(holdsCsvLines(senderDir("127.0.0.2"), "127.0.0.2", {"escape attempt"},
                              stampsBetween(begin, time(nullptr))));
}

// ---- The stop ----------------------------------------------------------------------------

char processState(pid_t pid) {
    // The process state is the field after ") " in /proc/<pid>/stat; rfind is used because the
    // command name in parentheses may itself contain ')'. '?' is returned when the file is
    // unreadable or too short.
    const std::string stat = testutil::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

// Lines younger than a write pass and smaller than the cut are still in memory, and more
// datagrams wait in the kernel (the server was held with SIGSTOP while they came): the stop
// keeps them all.
TEST_F(E2e, StopSignalWritesBufferedAndPendingLines) {
    const unsigned short port = testutil::pickUdpPort(0);
    // The same scenario runs for both stop signals, each time with a new server and cleared logs.
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        testutil::removeTree(logs());
        const time_t begin = time(nullptr);
        ServerProcess server({"-p", std::to_string(port), "-od", logs()}, dir.path());
        ASSERT_TRUE(server.waitListening(port)) << server.err();
        UdpSender two("127.0.0.2", port), three("127.0.0.3", port);
        std::vector<std::string> texts = {"first", "second", "third"};
        std::vector<std::string> threes = {"first of three", "second of three", "third of three"};
        for (size_t i = 0; i < texts.size(); ++i) {
            two.send(texts[i]);
            three.send(threes[i]);
        }
        // After every datagram has been read, the sender's log is still empty, so the three lines
        // are held in memory and not yet written.
        ASSERT_TRUE(server.waitQueueEmpty(port));
        EXPECT_EQ(testutil::readSenderLog(senderDir("127.0.0.2")), "") << "written before the stop";

        // Polls for up to about one second until the state is 'T' (stopped); datagrams sent after
        // that stay in the kernel.
        ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
        for (int i = 0; i < 1000 && processState(server.pid()) != 'T'; ++i) usleep(1000);
        ASSERT_EQ(processState(server.pid()), 'T');
        for (int i = 0; i < 200; ++i) {  // about 200 KiB of the kernel's accounting
            texts.push_back("pending " + std::to_string(i));
            two.send(texts.back());
        }
        // A non-empty queue with no drops proves the pending datagrams are all held by the kernel.
        const testutil::UdpSocketRow held = server.socketRow(port);
        ASSERT_GT(held.rxQueue, 0u);
        ASSERT_EQ(held.drops, 0u);
        // The stop signal is sent while the process is stopped and stays pending, so it takes
        // effect once SIGCONT resumes the process.
        ASSERT_EQ(kill(server.pid(), signal), 0);
        ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
        // Up to 30 s for the process to exit with status 0 on its own.
        EXPECT_EQ(server.wait(30000), 0) << server.err();
        EXPECT_EQ(server.err(), "");
        const std::set<std::string> stamps = stampsBetween(begin, time(nullptr));
        // The expected texts include the 200 datagrams sent while the server was stopped, in order
        // after the first three.
        EXPECT_TRUE(holdsCsvLines(senderDir("127.0.0.2"), "127.0.0.2", texts, stamps));
        EXPECT_TRUE(holdsCsvLines(senderDir("127.0.0.3"), "127.0.0.3", threes, stamps));
    }
}

}  // namespace
