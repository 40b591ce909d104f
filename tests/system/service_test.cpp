// The real binary as a service: what it tells the service manager, the statistics file an
// operator watches, and the long options. Every sender is bound to a 127.0.0.x address and
// sends to 127.0.0.1 only.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/clock.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/logs.h"
#include "kit/notify.h"
#include "kit/oracle.h"
#include "kit/procfs.h"
#include "kit/scoped.h"
#include "kit/server.h"

using testutil::NotifyListener;
using testutil::ServerProcess;
using testutil::UdpSender;

namespace {

// Result of one run that ended by itself: the exit status as `ServerProcess::wait` returned it,
// with everything the process wrote to stdout and stderr.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs the binary with `args` in `workDir` and gives it 10 s to exit. If it is still running, it
// is killed and the test fails, but the negative status and the output so far are still returned
// so the caller's own checks can report them too.
Outcome runToEnd(const std::vector<std::string>& args, const std::string& workDir) {
    ServerProcess p(args, workDir);
    // A negative value from `wait` is what this helper takes to mean the process did not end in
    // time.
    const int status = p.wait(10000);
    if (status < 0) {
        p.stop(SIGKILL);
        ADD_FAILURE() << "did not end by itself";
    }
    return {status, p.out(), p.err()};
}

// Each test gets a temporary directory, which is also the server's working directory, so the
// relative paths in config.xml resolve inside it.
class Service : public testutil::TempDirTest {
  protected:
    // Output directory passed with -od, or named by output_dir in `writeConfig`.
    std::string logs() const { return dir.file("logs"); }
    // The same path that `writeConfig` gives as stats_file, seen from the test rather than from
    // the server's working directory.
    std::string stats() const { return dir.file("stats/brindleaf.prom"); }
    // config.xml with the statistics file; an hour's interval, so only the start, SIGUSR1 and
    // the stop write it.
    void writeConfig(unsigned short port) {
        // The statistics directory is created here, before the server runs. If that fails,
        // ASSERT_EQ returns from `writeConfig` and the test goes on without a config.
        ASSERT_EQ(mkdir(dir.file("stats").c_str(), 0755), 0);
        testutil::writeFile(dir.file("config.xml"),
                            "<settings>\n"
                            "  <output_dir>logs</output_dir>\n"
                            "  <port>" +
                                std::to_string(port) +
                                "</port>\n"
                                "  <stats_file>stats/brindleaf.prom</stats_file>\n"
                                "  <stats_interval>3600</stats_interval>\n"
                                "</settings>\n");
    }
    // Asks for the statistics with SIGUSR1 until `done` holds for them (or 10 s passed).
    std::map<std::string, std::string> askStats(
        ServerProcess& server,
        const std::function<bool(std::map<std::string, std::string>&)>& done) {
        // Filled on every attempt, so when `done` never holds, the caller still gets the last
        // reading and its EXPECTs show what was wrong.
        std::map<std::string, std::string> samples;
        testutil::eventually(
            [&] {
                // Each attempt asks for a fresh write and waits 50 ms before rereading, because
                // the file can still hold an earlier write. The return value of `eventually` is
                // ignored on purpose here.
                kill(server.pid(), SIGUSR1);
                platform::sleepMs(50);
                samples = testutil::promSamples(testutil::readFile(stats()));
                // `done` receives a non-const map so it can use `operator[]`, which inserts an
                // empty string for a sample the file lacks.
                return done(samples);
            },
            10000, 50);
        return samples;
    }
};

// Reads the one-letter state from /proc/PID/stat. The process name sits in parentheses and may
// itself contain ')', so the search starts from the last one. Example: "1234 (brindleaf) T 1 ..."
// has ')' at index 15, so the state is at 17: 'T'. A missing file or a line that is too short
// gives '?'.
char processState(pid_t pid) {
    const std::string stat = testutil::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

// ---- The service manager -----------------------------------------------------------------

// READY=1 says the server takes datagrams: not while its port is held by another socket, and
// only once what an earlier run left in the journal is in the files. WATCHDOG=1 comes at
// least twice a watchdog interval; STOPPING=1 when SIGTERM begins the stop.
TEST_F(Service, ReadyOnlyOnceBoundAndRecoveredKeepAliveAndStopping) {
    const unsigned short port = testutil::pickUdpPort(0);
    // Every notification from a server started in this test arrives on this datagram socket while
    // NOTIFY_SOCKET names it.
    NotifyListener notify(dir.file("notify.sock"));
    testutil::ScopedEnv env;
    env.set("NOTIFY_SOCKET", notify.path());
    // 300000 µs is a 300 ms watchdog interval.
    env.set("WATCHDOG_USEC", "300000");

    {
        SCOPED_TRACE("port held");
        // Any address on the same port, bound first, makes the server's own bind fail; the server
        // must then exit with status 1.
        const int holder = testutil::bindUdpSocket("0.0.0.0", port);
        ASSERT_GE(holder, 0) << std::strerror(errno);
        ServerProcess blocked({"-p", std::to_string(port), "-od", logs()}, dir.path());
        EXPECT_EQ(blocked.wait(10000), 1) << blocked.err();
        // Closed only after the blocked run has ended, so the later runs can bind the port.
        close(holder);
        std::vector<std::string> seen;
        // Even 300 ms after that exit, no READY=1 may have arrived; `seen` gathers whatever did.
        EXPECT_FALSE(notify.waitFor("READY=1", 300, &seen));
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "READY=1"), 0);
    }

    // A run killed with its lines still in memory: only the journal holds them.
    const time_t begin = time(nullptr);
    std::vector<std::string> texts;
    {
        testutil::ScopedEnv quiet;
        // Notifications from the run that gets killed are kept away from the listener, so they
        // cannot be mistaken for the READY=1 awaited further down.
        quiet.set("NOTIFY_SOCKET", "");
        ServerProcess killed({"-p", std::to_string(port), "-od", logs()}, dir.path());
        ASSERT_TRUE(killed.waitListening(port)) << killed.err();
        UdpSender sender("127.0.0.2", port);
        for (int i = 0; i < 20; ++i) {
            texts.push_back("before the crash " + std::to_string(i));
            ASSERT_TRUE(sender.send(texts.back()));
        }
        // The receive queue being empty shows that the server has read all 20 datagrams. The sleep
        // then gives it time to journal them before SIGKILL, which leaves it no chance to write
        // them anywhere else.
        ASSERT_TRUE(killed.waitQueueEmpty(port));
        platform::sleepMs(200);  // from the socket into the journal
        killed.stop(SIGKILL);
    }
    // With no lines in the sender's log, the only copy is in the journal, so finding them after
    // the restart proves the recovery.
    ASSERT_EQ(testutil::readSenderLog(logs() + "/127.0.0.2"), "");

    // Same port and output directory as the killed run, with NOTIFY_SOCKET pointing at the
    // listener again.
    ServerProcess server({"-p", std::to_string(port), "-od", logs()}, dir.path());
    std::vector<std::string> seen;
    ASSERT_TRUE(notify.waitFor("READY=1", 10000, &seen)) << server.err();
    const testutil::UdpSocketRow row = server.socketRow(port);
    // The port must already have a socket row, in state 7, the state this check accepts as bound.
    EXPECT_TRUE(row.found && row.state == 7) << "READY=1 before the port was bound";
    // All 20 recovered lines must be stored with timestamps between the killed run's start and
    // now.
    EXPECT_TRUE(testutil::holdsLogLines(testutil::readSenderLog(logs() + "/127.0.0.2"), "127.0.0.2",
                                        testutil::expectedStoredTexts(texts),
                                        testutil::stampsBetween(begin, time(nullptr))))
        << "READY=1 before the recovery was done";

    seen.clear();
    const int64_t from = platform::monotonicMs();
    // Collects notifications for 1.2 s. With a 300 ms interval that is four intervals, hence the
    // floor of 4 keep-alives, well below the roughly eight that a 150 ms cadence gives.
    while (platform::monotonicMs() - from < 1200) {
        for (const std::string& l : notify.next(200)) seen.push_back(l);
    }
    EXPECT_GE(std::count(seen.begin(), seen.end(), "WATCHDOG=1"), 4)
        << "a 300 ms watchdog wants a keep-alive every 150 ms";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "STOPPING=1"), 0);

    // SIGTERM must produce STOPPING=1 within 5 s and a clean exit 0 with nothing on stderr.
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    EXPECT_TRUE(notify.waitFor("STOPPING=1", 5000));
    EXPECT_EQ(server.wait(30000), 0) << server.err();
    EXPECT_EQ(server.err(), "");
}

// ---- Statistics ----------------------------------------------------------------------------

// Known numbers of ordinary, empty and over-long datagrams from three senders come back
// exactly, per sender too, after SIGUSR1; at the stop the file holds what was written.
TEST_F(Service, StatisticsCountEveryKindOfDatagramPerSender) {
    const unsigned short port = testutil::pickUdpPort(0);
    writeConfig(port);
    const time_t begin = time(nullptr);
    // No arguments, so everything comes from ./config.xml written just above.
    ServerProcess server({}, dir.path());
    ASSERT_TRUE(server.waitListening(port)) << server.err();
    // The file must appear at the start, before any datagram, and show zero received.
    ASSERT_TRUE(testutil::eventually([&] { return testutil::fileExists(stats()); }, 5000))
        << "no statistics file at the start";
    EXPECT_EQ(
        testutil::promSamples(testutil::readFile(stats()))["brindleaf_datagrams_received_total"],
        "0");

    // One datagram to send: the source address and its exact bytes.
    struct Sent {
        const char* from;
        std::string bytes;
    };
    const std::string ordinary = "<13>an ordinary message";
    // 12 datagrams: 6 from .2, 3 from .3, 3 from .4. Five are counted empty: "" and "\n" from .2,
    // and "", "\0after" and "\r\n" from .4. Two are over 1024 bytes (1025 and 4000), while exactly
    // 1024 is not. Of the rest, 4 from .2 and 3 from .3 carry text, giving the 7 lines checked at
    // the stop.
    const std::vector<Sent> sent = {
        {"127.0.0.2", ordinary},
        {"127.0.0.2", ""},
        {"127.0.0.2", ordinary},
        {"127.0.0.2", std::string(1025, 'L')},
        {"127.0.0.2", "\n"},
        {"127.0.0.2", ordinary},
        {"127.0.0.3", ordinary},
        {"127.0.0.3", std::string(1024, 'x')},  // not over
        {"127.0.0.3", std::string(4000, 'y')},
        {"127.0.0.4", ""},
        {"127.0.0.4", std::string("\0after", 6)},
        {"127.0.0.4", "\r\n"},
    };
    // One sender per source address, so every datagram from one address leaves from the same
    // socket.
    std::map<std::string, std::unique_ptr<UdpSender>> senders;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
        senders[from].reset(new UdpSender(from, port));
    for (const Sent& s : sent) ASSERT_TRUE(senders[s.from]->send(s.bytes));
    // All 12 have been read off the socket before statistics are requested.
    ASSERT_TRUE(server.waitQueueEmpty(port));
    const std::string received = "brindleaf_datagrams_received_total";
    auto samples = askStats(server, [&](std::map<std::string, std::string>& m) {
        return m[received] == "12" &&
               m["brindleaf_sender_datagrams_total{sender=\"127.0.0.4\"}"] == "3";
    });
    // Taken after the reading, so it bounds every last-seen time from above, just as `begin`
    // bounds it from below.
    const time_t end = time(nullptr);
    EXPECT_EQ(samples[received], "12");
    EXPECT_EQ(samples["brindleaf_datagrams_empty_total"], "5");
    EXPECT_EQ(samples["brindleaf_datagrams_truncated_total"], "2");
    EXPECT_EQ(samples["brindleaf_socket_drops_total"], "0");
    EXPECT_EQ(samples["brindleaf_sender_datagrams_total{sender=\"127.0.0.2\"}"], "6");
    EXPECT_EQ(samples["brindleaf_sender_datagrams_total{sender=\"127.0.0.3\"}"], "3");
    EXPECT_EQ(samples["brindleaf_sender_datagrams_total{sender=\"127.0.0.4\"}"], "3");
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        const std::string key =
            std::string("brindleaf_sender_last_seen_seconds{sender=\"") + from + "\"}";
        const long long seen = std::atoll(samples[key].c_str());
        EXPECT_TRUE(seen >= begin && seen <= end) << key << " " << samples[key];
    }
    // Only .2 and .3 left something to store; .4 sent only empty datagrams.
    EXPECT_EQ(samples["brindleaf_rotators"], "2") << "127.0.0.4 sent nothing to store";
    // The hour-long interval from `writeConfig` means nothing has been written yet, so the stored
    // text is still held in memory.
    EXPECT_EQ(samples["brindleaf_lines_written_total"], "0") << "no write pass was due yet";
    EXPECT_NE(samples["brindleaf_buffered_bytes"], "0");
    const long long started = std::atoll(samples["brindleaf_start_time_seconds"].c_str());
    // One second of slack below `begin` for a start time taken in whole seconds.
    EXPECT_TRUE(started >= begin - 1 && started <= end) << started;
    // The version in this label is the one `--version` prints.
    EXPECT_EQ(samples["brindleaf_build_info{version=\"1.06\"}"], "1");

    // The stop writes the file one last time. Everything buffered is now on disk, so the bytes
    // written must equal the summed size of the .2 and .3 logs.
    EXPECT_EQ(server.stop(), 0) << server.err();
    EXPECT_EQ(server.err(), "");
    samples = testutil::promSamples(testutil::readFile(stats()));
    size_t onDisk = 0;
    for (const char* from : {"127.0.0.2", "127.0.0.3"})
        onDisk += testutil::readSenderLog(logs() + "/" + from).size();
    EXPECT_EQ(samples["brindleaf_lines_written_total"], "7");
    EXPECT_EQ(samples["brindleaf_bytes_written_total"], std::to_string(onDisk));
    EXPECT_EQ(samples["brindleaf_buffered_bytes"], "0");
    EXPECT_EQ(samples[received], "12");
    // Only the statistics file itself may be left in its directory.
    EXPECT_EQ(testutil::listNames(dir.file("stats")), std::vector<std::string>{"brindleaf.prom"});
}

// Held with SIGSTOP while a burst overflows its receive buffer, the server counts the kernel's
// drops for its socket: the same number as /proc/net/udp, and with what it read, every
// datagram sent.
TEST_F(Service, SocketDropsAreTheKernelsDropsOfTheSocket) {
    const unsigned short port = testutil::pickUdpPort(0);
    writeConfig(port);
    ServerProcess server({}, dir.path());
    ASSERT_TRUE(server.waitListening(port)) << server.err();
    // SIGSTOP takes effect asynchronously, so the state is polled for up to about a second until
    // it shows 'T' (stopped).
    ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
    for (int i = 0; i < 1000 && processState(server.pid()) != 'T'; ++i) usleep(1000);
    ASSERT_EQ(processState(server.pid()), 'T');
    // The server asks for 16 MiB (32 MiB of the kernel's accounting): far more datagrams
    // than that holds.
    constexpr uint64_t kSent = 150000;
    {
        UdpSender sender("127.0.0.2", port);
        const std::string bytes(200, 'd');
        for (uint64_t i = 0; i < kSent; ++i) ASSERT_TRUE(sender.send(bytes));
    }
    // Drops the kernel counted for this socket while the server was stopped; there must be some,
    // or the test proves nothing.
    const unsigned long held = server.socketRow(port).drops;
    ASSERT_GT(held, 0u) << "the burst fit the receive buffer";
    ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
    ASSERT_TRUE(server.waitQueueEmpty(port, 60000));
    const unsigned long kernelDrops = server.socketRow(port).drops;
    // After SIGCONT and a full drain, the count has not moved, so every drop happened during the
    // stop.
    EXPECT_EQ(kernelDrops, held);

    const std::string sender = "brindleaf_sender_datagrams_total{sender=\"127.0.0.2\"}";
    // The "0" prefix turns a sample the file lacks (empty text) into 0 instead of an exception
    // from `stoull`; "123" becomes "0123", which is still 123. The wait ends when read plus
    // dropped equals all 150000 sent.
    auto samples = askStats(server, [&](std::map<std::string, std::string>& m) {
        return std::stoull("0" + m[sender]) +
                   std::stoull("0" + m["brindleaf_socket_drops_total"]) ==
               kSent;
    });
    EXPECT_EQ(samples["brindleaf_socket_drops_total"], std::to_string(kernelDrops));
    EXPECT_EQ(samples["brindleaf_datagrams_received_total"], std::to_string(kSent - kernelDrops));
    EXPECT_EQ(samples[sender], std::to_string(kSent - kernelDrops));

    // The file written at the stop keeps the socket's last reading.
    EXPECT_EQ(server.stop(SIGTERM, 120000), 0) << server.err();
    samples = testutil::promSamples(testutil::readFile(stats()));
    EXPECT_EQ(samples["brindleaf_socket_drops_total"], std::to_string(kernelDrops));
    // Every datagram that was read became one stored line.
    EXPECT_EQ(samples["brindleaf_lines_written_total"], std::to_string(kSent - kernelDrops));
}

// ---- Long options --------------------------------------------------------------------------

TEST_F(Service, VersionAndHelpStartNothing) {
    // A config.xml in the working directory is not read (no echo) for --version.
    testutil::writeFile(dir.file("config.xml"), "<settings><port>1</port></settings>");
    // --version wins over options before it, and the config.xml beside it (port 1) leaves no trace
    // on either stream.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"-o", "--version"}, {"-fs", "4", "--version"}}) {
        Outcome r = runToEnd(args, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "brindleaf 1.06\n");
        EXPECT_EQ(r.err, "");
    }
    // "-?" first wins; the value of -od is a directory, not an option.
    Outcome help = runToEnd({"-?", "--version"}, dir.path());
    // Output is "1\n0\n" followed by the help text for this binary's path.
    EXPECT_EQ(help.out, "1\n0\n" + testutil::expectedHelpText(testutil::binaryPath()));
    // Neither run created anything in the working directory.
    EXPECT_EQ(testutil::listNames(dir.path()), std::vector<std::string>{"config.xml"});
}

// Every kind of problem the reader of config.xml reports is a problem here: named with the
// file, counted, and the exit status 1. The values shown are those the server would use.
TEST_F(Service, CheckConfigShowsTheValuesAndEveryProblem) {
    // A complete file. Group routers lists its addresses out of order, and the shown values list
    // them sorted.
    const std::string good =
        "<?xml version=\"1.0\"?>\n"
        "<settings>\n"
        "  <output_screen>true</output_screen>\n"
        "  <output_dir>/var/log/brindleaf</output_dir>\n"
        "  <port>514</port>\n"
        "  <stats_file>/var/log/brindleaf/brindleaf.prom</stats_file>\n"
        "  <stats_interval>30</stats_interval>\n"
        "  <keep_days>90</keep_days>\n"
        "</settings>\n"
        "<maps>\n"
        "  <group name=\"routers\"><ip>192.0.2.11</ip><ip>192.0.2.10</ip></group>\n"
        "  <group name=\"servers\"><ip>198.51.100.7</ip></group>\n"
        "</maps>\n";
    // Expected stdout after the "file" line: settings the file leaves out appear with the values
    // the server would use, then a count of groups and problems.
    const std::string goodValues =
        "output_screen   true\n"
        "raw             false\n"
        "output_dir      /var/log/brindleaf\n"
        "port            514\n"
        "journal_sync_ms 0\n"
        "stats_file      /var/log/brindleaf/brindleaf.prom\n"
        "stats_interval  30\n"
        "keep_days       90\n"
        "group routers   192.0.2.10 192.0.2.11\n"
        "group servers   198.51.100.7\n"
        "tcp             false\n"
        "ipv6            false\n"
        "tcp_max_connections 1024\n"
        "tcp_idle_seconds 600\n"
        "tls             false\n"
        "2 groups, 0 problems\n";
    // Wraps single settings in the settings element for the cases below.
    auto withSettings = [](const std::string& inner) {
        return "<settings>" + inner + "</settings>";
    };
    // One config text and the stderr lines expected for it, in output order. As the last case
    // shows, that order follows the setting, not its place in the text: output_dir is reported
    // before port even though port comes first.
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> problems;  // after "brindleaf: FILE: "
    } cases[] = {
        {"good file", good, {}},
        {"output_dir without text",
         withSettings("<output_dir> </output_dir>"),
         {"output_dir without text passed over"}},
        {"port without text", withSettings("<port/>"), {"port without text passed over"}},
        {"a number out of its range",
         withSettings("<stats_interval>0</stats_interval>"),
         {"stats_interval takes a whole number from 1 to 86400, not \"0\"; passed over"}},
        {"a number that is no number",
         withSettings("<journal_sync_ms>1e3</journal_sync_ms>"),
         {"journal_sync_ms takes a whole number from 0 to 3600000, not \"1e3\"; passed over"}},
        {"retention past its range",
         withSettings("<keep_days>36501</keep_days>"),
         {"keep_days takes a whole number from 0 to 36500, not \"36501\"; passed over"}},
        {"a text setting without text",
         withSettings("<stats_file/>"),
         {"stats_file without text passed over"}},
        {"group without a name",
         "<maps><group><ip>10.0.0.1</ip></group></maps>",
         {"group without a name attribute passed over, with its addresses"}},
        {"group name that is no directory name",
         "<maps><group name=\"../up\"><ip>10.0.0.1</ip></group></maps>",
         {"group name \"../up\" is not a directory name; its addresses get their own "
          "directories"}},
        {"ip without text",
         "<maps><group name=\"g\"><ip/></group></maps>",
         {"ip without text in group \"g\" passed over"}},
        {"two listeners on one port",
         withSettings("<tcp>true</tcp><tls>true</tls><tls_port>514</tls_port>"
                      "<tls_certificate>/nonexistent/s.crt</tls_certificate>"
                      "<tls_key>/nonexistent/s.key</tls_key>"),
         {"tls_certificate /nonexistent/s.crt: No such file or directory",
          "port (TCP) and tls_port (TLS) are both TCP port 514; each needs a port of its own"}},
        {"three problems in one file",
         withSettings("<port/><output_dir/>") + "<maps><group name=\"g\"><ip/></group></maps>",
         {"output_dir without text passed over", "port without text passed over",
          "ip without text in group \"g\" passed over"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case rewrites the same file, so each run sees only its own text.
        const std::string file = dir.file("checked.xml");
        testutil::writeFile(file, c.text);
        Outcome r = runToEnd({"--check-config", file}, dir.path());
        // Any problem at all makes the exit status 1.
        EXPECT_EQ(r.status, c.problems.empty() ? 0 : 1);
        std::string err;
        for (const std::string& p : c.problems) err += "brindleaf: " + file + ": " + p + "\n";
        EXPECT_EQ(r.err, err);
        // `rfind` from position 0 is a starts-with test: stdout always opens with the file's path,
        // even when there are problems.
        ASSERT_EQ(r.out.rfind("file            " + file + "\n", 0), 0u) << r.out;
        // Singular for exactly one ("1 problem"), plural otherwise, including "0 problems".
        const std::string count = std::to_string(c.problems.size()) +
                                  (c.problems.size() == 1 ? " problem\n" : " problems\n");
        EXPECT_EQ(r.out.substr(r.out.size() - count.size()), count) << r.out;
        // Only the good file is compared in full; the others are checked at both ends.
        if (c.problems.empty()) {
            EXPECT_EQ(r.out, "file            " + file + "\n" + goodValues);
        }
    }

    // Without FILE: ./config.xml, also when an option follows.
    testutil::writeFile(dir.file("config.xml"), good);
    // --check-config alone reads ./config.xml, and a following "-o" is not taken as the file to
    // check.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--check-config"}, {"--check-config", "-o"}}) {
        Outcome r = runToEnd(args, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "file            config.xml\n" + goodValues);
        EXPECT_EQ(r.err, "");
    }
    // A file that cannot be read at all.
    struct Unreadable {
        std::string file;
        std::string err;
    } unreadable[] = {
        {dir.file("missing.xml"),
         "brindleaf: cannot open " + dir.file("missing.xml") + ": No such file or directory\n"},
        {dir.path(), "brindleaf: " + dir.path() + " is a directory, not a config.xml\n"},
    };
    for (const Unreadable& u : unreadable) {
        Outcome r = runToEnd({"--check-config", u.file}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, u.err);
    }
    // Nothing was started: no output directory, no journal.
    EXPECT_EQ(testutil::listNames(dir.path()),
              (std::vector<std::string>{"checked.xml", "config.xml"}));
}

}  // namespace
