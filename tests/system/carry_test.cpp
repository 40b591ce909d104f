// Plain TCP connections across restarts of the real binary, with the test as the service
// manager (a notify socket, and a descriptor store that hands everything back through
// LISTEN_FDS at the next start): senders flat out, a hand-made client and rsyslog relays, see
// no restart; a restart that cuts a frame in two leaves it whole; and what the store hands
// back that cannot be read is closed with a line, the rest read on. Senders are bound to
// 127.0.0.x and send to 127.0.0.1 only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/platform.h"
#include "kit/clock.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/load.h"
#include "kit/logs.h"
#include "kit/notify.h"
#include "kit/procfs.h"
#include "kit/scoped.h"
#include "kit/server.h"
#include "reception/ConnectionCarry.h"

using testutil::DescriptorStore;
using testutil::ServerProcess;
using testutil::TcpClient;

namespace {

// The sanitizer builds run this too, on a shared machine.
#ifdef BRINDLEAF_SANITIZED
constexpr uint64_t kRate = 8000;
#else
constexpr uint64_t kRate = 20000;
#endif

std::string frame(const std::string& text) {
    return std::to_string(text.size()) + " " + text;
}

// The texts of a sender's log, in order (the stamp and address taken off).
std::vector<std::string> textsOf(const std::string& logBytes, const std::string& address) {
    std::vector<std::string> texts;
    const std::string middle = ";" + address + ";";
    for (const std::string& line : testutil::splitCrLf(logBytes)) {
        if (line.compare(16, middle.size(), middle) == 0) {
            texts.push_back(line.substr(16 + middle.size()));
        } else {
            texts.push_back("(foreign) " + line);
        }
    }
    return texts;
}

// The peer of a connected socket: "127.0.0.2:40312".
std::string peerOf(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return "?";
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

bool connectionName(const std::string& name) {
    return name.compare(0, 10, "tcp-carry-") == 0 && name.find('-', 10) != std::string::npos;
}

class Carry : public testutil::TempDirTest {
  protected:
    Carry() : notify(dir.file("notify.sock")), store(notify) {
        env.set("NOTIFY_SOCKET", notify.path());
    }
    std::string logs() const { return dir.file("logs"); }
    // A start as the manager makes it: handed whatever the store holds; ready once READY=1.
    std::unique_ptr<ServerProcess> start(unsigned short port) {
        std::unique_ptr<ServerProcess> server(
            new ServerProcess({"-p", std::to_string(port), "-od", logs()}, dir.path(), "", "", 0,
                              -1, -1, store.handed(), store.names()));
        EXPECT_TRUE(store.pump("READY=1", 20000)) << server->err();
        return server;
    }
    // Every buffer written (SIGHUP) until `done` holds.
    bool written(ServerProcess& server, const std::function<bool()>& done) {
        return testutil::eventually(
            [&] {
                kill(server.pid(), SIGHUP);
                store.pump();
                return done();
            },
            20000, 200);
    }
    // The record a stop left in the store, decoded.
    std::vector<CarriedConnection> record() {
        for (const std::string& name : store.held()) {
            if (name.compare(0, 10, "tcp-carry-") != 0 || connectionName(name)) continue;
            const int fd = store.fdOf(name);
            struct stat st;
            fstat(fd, &st);
            std::string bytes(static_cast<size_t>(st.st_size), '\0');
            EXPECT_EQ(pread(fd, &bytes[0], bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
            std::vector<CarriedConnection> entries;
            uint32_t version = 0;
            std::string problem;
            EXPECT_EQ(carry::decode(bytes, entries, version, problem), carry::Decoded::Ok)
                << problem;
            return entries;
        }
        ADD_FAILURE() << "no record in the store";
        return {};
    }
    // The peers of the connections the store holds.
    std::set<std::string> storedPeers() {
        std::set<std::string> peers;
        for (const std::string& name : store.held())
            if (connectionName(name)) peers.insert(peerOf(store.fdOf(name)));
        return peers;
    }

    testutil::ScopedEnv env;
    testutil::NotifyListener notify;
    DescriptorStore store;
};

// A restart while frames are half read, of each framing and at each place a frame can be cut:
// the record carries the half, the next start reads the rest, and every frame is stored once,
// whole. Two senders end during the restart, one with a close and one with a reset: what they
// had sent is read all the same (the store kept them though it saw them hang up).
TEST_F(Carry, ARestartInTheMiddleOfFramesLosesRepeatsAndReframesNothing) {
    const unsigned short port = testutil::pickUdpPort(0);
    testutil::writeFile(dir.file("config.xml"), "<settings><tcp>true</tcp></settings>\n");
    const std::string counted = frame("<13>octet-counted, cut in two");
    const std::string longText = "<13>" + std::string(2000, 'l');
    enum class End { Stays, Closes, Resets };
    struct Case {
        const char* what;
        std::string before;  // sent to the first run
        std::string during;  // sent while no process reads; then it ends as `end` says
        std::string after;   // sent to the next run
        std::string kept;    // of the unfinished frame, as the record carries it
        std::vector<std::string> texts;
        End end;
    } cases[] = {
        {"an octet count cut in its number",
         frame("<13>whole") + counted.substr(0, 1),
         "",
         counted.substr(1) + frame("<13>after"),
         "",
         {"<13>whole", counted.substr(3), "<13>after"},
         End::Stays},
        {"an octet-counted frame cut in its text",
         counted.substr(0, 12),
         "",
         counted.substr(12),
         counted.substr(3, 9),
         {counted.substr(3)},
         End::Stays},
        {"an LF-framed one",
         "<13>before\n<13>lf-framed, ha",
         "lf ",
         "done\n",
         "<13>lf-framed, ha",
         {"<13>before", "<13>lf-framed, half done"},
         End::Stays},
        {"between CR and LF",
         "<13>cr lf\r",
         "",
         "\n<13>next\n",
         "<13>cr lf\r",
         {"<13>cr lf", "<13>next"},
         End::Stays},
        {"past the kept 1024 bytes",
         longText.substr(0, 1500),
         "",
         longText.substr(1500) + "\n",
         longText.substr(0, 1024),
         {longText.substr(0, 1024)},
         End::Stays},
        {"the sender closes during the restart",
         "<13>then clo",
         "sed\n<13>last",
         "",
         "<13>then clo",
         {"<13>then closed", "<13>last"},
         End::Closes},
        {"the sender resets during the restart",
         "<13>sent, th",
         "en reset\n",
         "",
         "<13>sent, th",
         {"<13>sent, then reset"},
         End::Resets},
    };
    const auto address = [](size_t i) { return "127.0.0." + std::to_string(2 + i); };

    std::unique_ptr<ServerProcess> server = start(port);
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (size_t i = 0; i < std::size(cases); ++i) {
        clients.emplace_back(new TcpClient(address(i), port));
        ASSERT_TRUE(clients.back()->send(cases[i].before));
    }
    // Read by the server: nothing waits in the kernel.
    ASSERT_TRUE(testutil::eventually([&] {
        const std::vector<testutil::TcpSocketRow> rows = testutil::tcpConnectionsOfPort(port);
        return rows.size() == 2 * std::size(cases) &&
               std::all_of(rows.begin(), rows.end(), [](const testutil::TcpSocketRow& r) {
                   return r.rxQueue == 0 && r.txQueue == 0;
               });
    }));
    const pid_t first = server->pid();
    EXPECT_EQ(testutil::stopTakingStore(*server, store), 0);
    EXPECT_EQ(server->err(), "");
    EXPECT_EQ(store.count("tcp-carry-" + std::to_string(first)), std::size(cases) + 1);
    std::map<std::string, std::string> kept;  // by peer address
    for (const CarriedConnection& c : record()) kept[addressText(c.peer)] = c.framing.kept;
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(kept[address(i)], cases[i].kept) << cases[i].what;

    // Meanwhile, no process reads.
    for (size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(cases[i].during.empty() || clients[i]->send(cases[i].during));
        if (cases[i].end == End::Closes) clients[i]->close();
        if (cases[i].end == End::Resets) {
            linger abort{1, 0};
            setsockopt(clients[i]->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            clients[i]->close();
        }
    }
    platform::sleepMs(50);  // the resets seen
    store.pump();
    EXPECT_EQ(store.count("tcp-carry-" + std::to_string(first)), std::size(cases) + 1)
        << "the store keeps a connection it sees hang up";
    server = start(port);
    store.pump();
    EXPECT_EQ(store.count("tcp-carry-"), 0u) << "the start took every carried name out";
    for (size_t i = 0; i < std::size(cases); ++i)
        ASSERT_TRUE(cases[i].end != End::Stays || clients[i]->send(cases[i].after));
    const auto whole = [&] {
        for (size_t i = 0; i < std::size(cases); ++i)
            if (textsOf(testutil::readSenderLog(logs() + "/" + address(i)), address(i)) !=
                cases[i].texts)
                return false;
        return true;
    };
    const bool done = written(*server, whole);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(textsOf(testutil::readSenderLog(logs() + "/" + address(i)), address(i)),
                  cases[i].texts);
        if (cases[i].end == End::Stays) {
            EXPECT_FALSE(clients[i]->closedByServer(0)) << "no sender saw its connection end";
        }
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(testutil::stopTakingStore(*server, store), 0);
    EXPECT_EQ(server->err(), "");
}

// Four connections of a hand-made client (both framings) and two rsyslog relays (one for each
// of its framings, one over IPv6) through two restarts under load: every message once and in
// order, and no sender sees its connection end (the store holds the same six at every stop).
TEST_F(Carry, SendersUnderLoadSeeNoRestartAndLoseNothing) {
    ASSERT_TRUE(testutil::fileExists(testutil::kRsyslogd))
        << "rsyslogd missing: scripts/setup.sh installs rsyslog";
    const unsigned short port = testutil::pickUdpPort(1);
    testutil::writeFile(dir.file("config.xml"),
                        "<settings><tcp>true</tcp><ipv6>true</ipv6></settings>\n");
    std::unique_ptr<ServerProcess> server = start(port);
    struct Relay {
        const char* framing;
        const char* target;  // the relay's address as the server sees it
        unsigned short port;
        std::unique_ptr<ServerProcess> process;
        std::unique_ptr<testutil::StreamLoad> feed;
    } relays[] = {{"octet-counted", "127.0.0.1", testutil::pickUdpPort(2), nullptr, nullptr},
                  {"traditional", "::1", testutil::pickUdpPort(3), nullptr, nullptr}};
    unsigned sender = 4;
    for (Relay& r : relays) {
        const std::string work = dir.file(std::string("rsyslog-") + r.framing);
        ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
        testutil::writeFile(work + "/rsyslog.conf",
                            "global(workDirectory=\"" + work +
                                "\")\n"
                                "module(load=\"imtcp\")\n"
                                "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" +
                                std::to_string(r.port) +
                                "\" ruleset=\"relay\")\n"
                                "template(name=\"asIs\" type=\"string\" string=\"%rawmsg%\")\n"
                                "ruleset(name=\"relay\") {\n"
                                "  action(type=\"omfwd\" target=\"" +
                                r.target + "\" port=\"" + std::to_string(port) +
                                "\" protocol=\"tcp\" template=\"asIs\" TCP_Framing=\"" + r.framing +
                                "\")\n}\n");
        r.process = testutil::startRsyslog(work);
        ASSERT_TRUE(testutil::waitTcpListening(r.port)) << r.process->err();
        r.feed.reset(new testutil::StreamLoad(r.port, 1, 1000, testutil::StreamLoad::Framing::Lf,
                                              120, sender++));
    }
    testutil::StreamLoad load(port, 4, static_cast<double>(kRate),
                              testutil::StreamLoad::Framing::Both);
    ASSERT_TRUE(load.start()) << load.error();
    for (Relay& r : relays) ASSERT_TRUE(r.feed->start()) << r.feed->error();
    std::set<std::string> peers;
    for (int restart = 0; restart < 2; ++restart) {
        SCOPED_TRACE("restart " + std::to_string(restart));
        const uint64_t before = load.sentInAll();
        ASSERT_TRUE(testutil::eventually([&] { return load.sentInAll() > before + kRate / 2; }));
        EXPECT_EQ(testutil::stopTakingStore(*server, store), 0);
        EXPECT_EQ(server->err(), "");
        if (restart == 0) peers = storedPeers();
        EXPECT_EQ(peers.size(), 6u);
        EXPECT_EQ(storedPeers(), peers) << "the same connections at every stop";
        server = start(port);
    }
    const uint64_t before = load.sentInAll();
    ASSERT_TRUE(testutil::eventually([&] { return load.sentInAll() > before + kRate / 2; }));
    load.stop();
    for (Relay& r : relays) r.feed->stop();
    EXPECT_EQ(load.reconnects(), 0u);
    // Everything sent is read and written, then the last stop.
    const auto tally = [&](unsigned s, const std::string& address, uint64_t sent) {
        return testutil::tallyLoad(testutil::readSenderLog(logs() + "/" + address), s, sent,
                                   address);
    };
    const auto all = [&] {
        for (unsigned s = 0; s < 4; ++s)
            if (tally(s, testutil::SteadyLoad::address(s), load.sent(s)).present < load.sent(s))
                return false;
        for (unsigned i = 0; i < 2; ++i)
            if (tally(4 + i, relays[i].target, relays[i].feed->sent(0)).present <
                relays[i].feed->sent(0))
                return false;
        return true;
    };
    EXPECT_TRUE(written(*server, all));
    EXPECT_EQ(testutil::stopTakingStore(*server, store), 0);
    EXPECT_EQ(server->err(), "");
    for (unsigned s = 0; s < 4; ++s) {
        const testutil::LoadTally t = tally(s, testutil::SteadyLoad::address(s), load.sent(s));
        EXPECT_TRUE(t.perfect()) << testutil::SteadyLoad::address(s) << ": " << t.describe();
    }
    for (unsigned i = 0; i < 2; ++i) {
        const testutil::LoadTally t = tally(4 + i, relays[i].target, relays[i].feed->sent(0));
        EXPECT_TRUE(t.perfect()) << relays[i].framing << ": " << t.describe();
        EXPECT_EQ(relays[i].process->stop(SIGTERM, 10000), 0) << relays[i].process->err();
    }
}

// What the store hands back that cannot be read: a record of another version, a damaged one,
// a record without one of its connections, a connection without its record. Each is one line,
// closed ones are counted, and the rest is read on. No name stays in the store.
TEST_F(Carry, WhatCannotBeReadIsClosedWithALineAndTheRestAdopted) {
    const unsigned short port = testutil::pickUdpPort(4);
    testutil::writeFile(dir.file("config.xml"), "<settings><tcp>true</tcp><stats_file>" +
                                                    dir.file("stats.prom") +
                                                    "</stats_file></settings>\n");
    // Connections of a run that never was: accepted here, held by the store.
    const int listener = testutil::bindWildcardSocket(AF_INET, SOCK_STREAM, 0, true, true, 8);
    sockaddr_in at{};
    socklen_t length = sizeof at;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length), 0);
    std::vector<std::unique_ptr<TcpClient>> clients;
    const auto connection = [&](const std::string& address, const std::string& name) {
        clients.emplace_back(new TcpClient(address, ntohs(at.sin_port)));
        store.put(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK), name);
    };
    const auto record = [&](const std::string& name, const std::string& bytes) {
        const int fd = memfd_create("record", MFD_CLOEXEC);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        store.put(fd, name);
    };
    const auto entry = [](const std::string& name, const std::string& address,
                          const std::string& half) {
        CarriedConnection c;
        c.name = name;
        parseAddress(address, c.peer);
        if (!half.empty()) c.framing = {Framer::Saved::Delimited, 0, 0, half.size(), false, half};
        return c;
    };
    std::string otherVersion = carry::encode({entry("tcp-carry-91-0", "127.0.0.2", "")});
    otherVersion[16] = 2;
    std::string damaged = carry::encode({entry("tcp-carry-92-0", "127.0.0.3", "")});
    damaged[damaged.size() - 1] ^= 1;
    record("tcp-carry-91", otherVersion);
    connection("127.0.0.2", "tcp-carry-91-0");
    record("tcp-carry-92", damaged);
    connection("127.0.0.3", "tcp-carry-92-0");
    record("tcp-carry-93", carry::encode({entry("tcp-carry-93-0", "127.0.0.4", "<13>adopted, ha"),
                                          entry("tcp-carry-93-1", "127.0.0.5", "<13>gone half")}));
    connection("127.0.0.4", "tcp-carry-93-0");
    connection("127.0.0.6", "tcp-carry-94-0");
    close(listener);

    std::unique_ptr<ServerProcess> server = start(port);
    store.pump();
    EXPECT_EQ(store.count("tcp-carry-"), 0u);
    for (size_t i : {size_t{0}, size_t{1}, size_t{3}})
        EXPECT_TRUE(clients[i]->closedByServer()) << i;
    ASSERT_TRUE(clients[2]->send("lf done\n"));
    EXPECT_FALSE(clients[2]->closedByServer(100));
    const auto stats = [this] {
        return testutil::promSamples(testutil::readFile(dir.file("stats.prom")));
    };
    ASSERT_TRUE(testutil::eventually([&] {
        kill(server->pid(), SIGUSR1);
        return stats()["brindleaf_tcp_connections_carried_total{outcome=\"adopted\"}"] == "1";
    }));
    EXPECT_EQ(stats()["brindleaf_tcp_connections_carried_total{outcome=\"closed\"}"], "3");
    EXPECT_EQ(testutil::stopTakingStore(*server, store), 0);
    EXPECT_EQ(server->err(),
              "brindleaf: tcp: the record of carried connections \"tcp-carry-91\" is of version 2 "
              "(this server reads 1); its 1 connection closed\n"
              "brindleaf: tcp: the record of carried connections \"tcp-carry-92\" is damaged "
              "(checksum); its 1 connection closed\n"
              "brindleaf: tcp: 1 connection of the record \"tcp-carry-93\" did not come back from "
              "the service manager (\"tcp-carry-93-1\"); what each had sent of a frame is kept as "
              "it stands\n"
              "brindleaf: tcp: 1 carried connection came without its record "
              "(\"tcp-carry-94-0\"); closed\n");
    EXPECT_EQ(textsOf(testutil::readSenderLog(logs() + "/127.0.0.4"), "127.0.0.4"),
              std::vector<std::string>{"<13>adopted, half done"});
    EXPECT_EQ(textsOf(testutil::readSenderLog(logs() + "/127.0.0.5"), "127.0.0.5"),
              std::vector<std::string>{"<13>gone half"});
}

// Without a service manager the stop is as it always was: every connection read to its end,
// its partial frame stored as it stands, and closed.
TEST_F(Carry, WithoutAManagerTheStopReadsAndClosesAsBefore) {
    env.set("NOTIFY_SOCKET", "");
    const unsigned short port = testutil::pickUdpPort(5);
    testutil::writeFile(dir.file("config.xml"), "<settings><tcp>true</tcp></settings>\n");
    ServerProcess server({"-p", std::to_string(port), "-od", logs()}, dir.path());
    ASSERT_TRUE(testutil::waitTcpListening(port));
    TcpClient client("127.0.0.2", port);
    ASSERT_TRUE(client.send("<13>whole\n<13>partial"));
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.err(), "");
    EXPECT_TRUE(client.closedByServer());
    EXPECT_EQ(textsOf(testutil::readSenderLog(logs() + "/127.0.0.2"), "127.0.0.2"),
              (std::vector<std::string>{"<13>whole", "<13>partial"}));
    EXPECT_TRUE(notify.next(0).empty()) << "nothing was said to a manager";
}

}  // namespace
